// A gateway in a few lines: one reading of a point, stamped with a fixed
// time, written to the storage named on the command line.
#include <cstdio>

#include <fiap/fiap.h>

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: gateway STORAGE-URL\n");
    return 2;
  }
  fiap::ClientSettings settings;
  settings.url = argv[1];
  fiap::Client client(settings);
  fiap::WriteRequest request;
  request.add("http://example.org/building/room1/temperature", "2012-03-31T07:26:07+09:00", "21.5");
  fiap::Outcome outcome = client.write(request.body());
  std::printf("%s\n", outcome.ok() ? "stored" : outcome.message.c_str());
  return outcome.ok() ? 0 : 1;
}

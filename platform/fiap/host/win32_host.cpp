// The host on Windows: UTF-16 arguments and file names turned into UTF-8,
// binary standard streams, and input read by a thread of its own, since a
// pipe cannot be waited on with a bound. Files are flushed with
// FlushFileBuffers, replaced with MoveFileExW and held by opening them
// with no sharing.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <deque>

#include "host.h"

namespace fiap {
namespace host {
namespace {

const std::size_t kPieceBytes = 64 * 1024;
const std::size_t kWaitingPieces = 4;

std::string utf8(const wchar_t *text) {
  int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return std::string();
  std::string out(static_cast<std::size_t>(size - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], size, nullptr, nullptr);
  return out;
}

std::wstring wide(const std::string &text) {
  int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  if (size <= 1) return std::wstring();
  std::wstring out(static_cast<std::size_t>(size - 1), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, &out[0], size);
  return out;
}

std::string systemMessage(DWORD code) {
  wchar_t *text = nullptr;
  DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                    FORMAT_MESSAGE_IGNORE_INSERTS,
                                nullptr, code, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
  std::string message = length > 0 ? utf8(text) : "error " + std::to_string(code);
  LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
    message.pop_back();
  }
  return message;
}

}  // namespace

bool isTerminal(Stream stream) {
  DWORD which = stream == Stream::kInput ? STD_INPUT_HANDLE
                : stream == Stream::kOutput ? STD_OUTPUT_HANDLE
                                            : STD_ERROR_HANDLE;
  DWORD mode;
  return GetConsoleMode(GetStdHandle(which), &mode) != 0;
}

void useBinaryStreams() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
}

std::vector<std::string> arguments(int argc, char **argv) {
  int count = 0;
  wchar_t **wideArgs = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wideArgs == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(utf8(wideArgs[i]));
  LocalFree(wideArgs);
  return args;
}

std::FILE *openFile(const std::string &path, const char *mode) {
  std::string binary = std::string(mode) + "b";
  return _wfopen(wide(path).c_str(), wide(binary).c_str());
}

// A thread reads into a few pieces; the program takes them with a bounded
// wait. A program that stops before the end of its input leaves the thread
// blocked in its read, and the process ends it. The thread never ends on
// its own: once the input has ended or the program has let it go, it waits
// for the process to end it too. Under Wine, a thread that ends by itself
// just as the process exits can leave the process with exit status 0
// instead of the program's.
struct Input::State {
  HANDLE handle;
  CRITICAL_SECTION lock;
  CONDITION_VARIABLE changed;
  std::deque<std::string> pieces;
  bool ended = false;
  DWORD error = 0;
  bool abandoned = false;
  long users = 2;  // the program and the thread; the last one frees it

  void release() {
    if (InterlockedDecrement(&users) == 0) {
      DeleteCriticalSection(&lock);
      delete this;
    }
  }

  // Gives up the thread's share of the state and waits for the process to
  // end.
  [[noreturn]] void park() {
    release();
    for (;;) Sleep(INFINITE);
  }

  static DWORD WINAPI read(void *self) {
    State *state = static_cast<State *>(self);
    std::string buffer(kPieceBytes, '\0');
    for (;;) {
      DWORD got = 0;
      BOOL ok = ReadFile(state->handle, &buffer[0], static_cast<DWORD>(buffer.size()), &got, nullptr);
      DWORD error = ok ? 0 : GetLastError();
      EnterCriticalSection(&state->lock);
      if (!ok || got == 0) {
        state->ended = true;
        // The writer's end of a pipe closing is the end of the input.
        state->error = error == ERROR_BROKEN_PIPE ? 0 : error;
        WakeAllConditionVariable(&state->changed);
        LeaveCriticalSection(&state->lock);
        state->park();
      }
      while (state->pieces.size() >= kWaitingPieces && !state->abandoned) {
        SleepConditionVariableCS(&state->changed, &state->lock, INFINITE);
      }
      bool abandoned = state->abandoned;
      if (!abandoned) state->pieces.emplace_back(buffer, 0, got);
      WakeAllConditionVariable(&state->changed);
      LeaveCriticalSection(&state->lock);
      if (abandoned) state->park();
    }
  }
};

Input::Input(std::FILE *file) : state_(new State) {
  state_->handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  InitializeCriticalSection(&state_->lock);
  InitializeConditionVariable(&state_->changed);
  HANDLE thread = CreateThread(nullptr, 0, &State::read, state_, 0, nullptr);
  if (thread == nullptr) {
    state_->ended = true;
    state_->error = GetLastError();
    state_->users = 1;
  } else {
    CloseHandle(thread);
  }
}

Input::~Input() {
  EnterCriticalSection(&state_->lock);
  state_->abandoned = true;
  WakeAllConditionVariable(&state_->changed);
  LeaveCriticalSection(&state_->lock);
  state_->release();
}

Input::Status Input::next(std::string &piece, long waitMs) {
  EnterCriticalSection(&state_->lock);
  ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(waitMs < 0 ? 0 : waitMs);
  while (state_->pieces.empty() && !state_->ended) {
    ULONGLONG now = GetTickCount64();
    if (now >= deadline) {
      LeaveCriticalSection(&state_->lock);
      return kQuiet;
    }
    SleepConditionVariableCS(&state_->changed, &state_->lock, static_cast<DWORD>(deadline - now));
  }
  Status status = kPiece;
  if (!state_->pieces.empty()) {
    piece = std::move(state_->pieces.front());
    state_->pieces.pop_front();
    WakeAllConditionVariable(&state_->changed);
  } else {
    status = state_->error != 0 ? kError : kEnd;
  }
  LeaveCriticalSection(&state_->lock);
  return status;
}

std::string Input::error() const { return systemMessage(state_->error); }

// A thread of its own for each job: jobs are few and long, and the
// compilers that build this do not all have std::thread.
struct Task::State {
  std::function<void()> job;
  HANDLE thread = nullptr;

  static DWORD WINAPI run(void *self) {
    static_cast<State *>(self)->job();
    return 0;
  }
};

Task::Task() : state_(new State) {}

Task::~Task() {
  wait();
  delete state_;
}

void Task::start(const std::function<void()> &job) {
  wait();
  state_->job = job;
  state_->thread = CreateThread(nullptr, 0, &State::run, state_, 0, nullptr);
  if (state_->thread == nullptr) job();
}

void Task::wait() {
  if (state_->thread == nullptr) return;
  WaitForSingleObject(state_->thread, INFINITE);
  CloseHandle(state_->thread);
  state_->thread = nullptr;
}

namespace {

HANDLE asHandle(long long handle) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(handle)); }
long long fromHandle(HANDLE handle) { return static_cast<long long>(reinterpret_cast<intptr_t>(handle)); }
const long long kNoHandle = fromHandle(INVALID_HANDLE_VALUE);

bool writeAll(HANDLE handle, const char *data, std::size_t size) {
  while (size > 0) {
    DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    DWORD put = 0;
    if (!WriteFile(handle, data, chunk, &put, nullptr) || put == 0) return false;
    data += put;
    size -= put;
  }
  return true;
}

}  // namespace

bool makeFolder(const std::string &path, std::string &why) {
  std::wstring name = wide(path);
  if (CreateDirectoryW(name.c_str(), nullptr)) return true;
  DWORD error = GetLastError();
  DWORD attributes = GetFileAttributesW(name.c_str());
  if (error == ERROR_ALREADY_EXISTS && attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return true;
  }
  why = path + ": " + systemMessage(error);
  return false;
}

bool syncFolder(const std::string &, std::string &) { return true; }

bool replaceFile(const std::string &path, const std::string &data, std::string &why) {
  std::string temporary = path + ".new";
  HANDLE file = CreateFileW(wide(temporary).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    why = temporary + ": " + systemMessage(GetLastError());
    return false;
  }
  bool ok = writeAll(file, data.data(), data.size()) && FlushFileBuffers(file);
  if (!ok) why = temporary + ": " + systemMessage(GetLastError());
  CloseHandle(file);
  if (ok && !MoveFileExW(wide(temporary).c_str(), wide(path).c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    why = path + ": " + systemMessage(GetLastError());
    ok = false;
  }
  return ok;
}

FileLock::FileLock() : handle_(kNoHandle) {}

FileLock::~FileLock() {
  if (handle_ != kNoHandle) CloseHandle(asHandle(handle_));
}

FileLock::Result FileLock::take(const std::string &path, std::string &why) {
  // No sharing: another open of the file fails until this handle closes,
  // which the system does when the process ends, however it ends.
  HANDLE file = CreateFileW(wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    why = path + ": " + systemMessage(error);
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ? kBusy : kFailed;
  }
  if (handle_ != kNoHandle) CloseHandle(asHandle(handle_));
  handle_ = fromHandle(file);
  return kHeld;
}

AppendFile::AppendFile() : handle_(kNoHandle) {}

AppendFile::~AppendFile() { close(); }

bool AppendFile::open(const std::string &path, std::string &why) {
  close();
  // Others may read it (the spool's reader opens it again) but not write.
  HANDLE file = CreateFileW(wide(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    why = path + ": " + systemMessage(GetLastError());
    return false;
  }
  handle_ = fromHandle(file);
  return true;
}

bool AppendFile::write(const std::string &data, std::string &why) {
  if (writeAll(asHandle(handle_), data.data(), data.size())) return true;
  why = systemMessage(GetLastError());
  return false;
}

bool AppendFile::sync(std::string &why) {
  if (FlushFileBuffers(asHandle(handle_))) return true;
  why = systemMessage(GetLastError());
  return false;
}

void AppendFile::close() {
  if (handle_ != kNoHandle) CloseHandle(asHandle(handle_));
  handle_ = kNoHandle;
}

bool AppendFile::isOpen() const { return handle_ != kNoHandle; }

LocalTime localNow() {
  FILETIME utcFile, localFile;
  GetSystemTimeAsFileTime(&utcFile);
  FileTimeToLocalFileTime(&utcFile, &localFile);
  SYSTEMTIME local;
  FileTimeToSystemTime(&localFile, &local);
  ULARGE_INTEGER utc, there;
  utc.LowPart = utcFile.dwLowDateTime;
  utc.HighPart = utcFile.dwHighDateTime;
  there.LowPart = localFile.dwLowDateTime;
  there.HighPart = localFile.dwHighDateTime;
  // FILETIME counts 100 ns; the zone is the difference in minutes.
  long long offset = (static_cast<long long>(there.QuadPart) - static_cast<long long>(utc.QuadPart)) / 600000000LL;
  return LocalTime{local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond,
                   local.wMilliseconds, static_cast<int>(offset)};
}

int localMidnightOffset(int year, int month, int day) {
  SYSTEMTIME local = {};
  local.wYear = static_cast<WORD>(year);
  local.wMonth = static_cast<WORD>(month);
  local.wDay = static_cast<WORD>(day);
  SYSTEMTIME utc;
  FILETIME localFile, utcFile;
  if (!TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc) || !SystemTimeToFileTime(&local, &localFile) ||
      !SystemTimeToFileTime(&utc, &utcFile)) {
    return 0;
  }
  ULARGE_INTEGER a, b;
  a.LowPart = localFile.dwLowDateTime;
  a.HighPart = localFile.dwHighDateTime;
  b.LowPart = utcFile.dwLowDateTime;
  b.HighPart = utcFile.dwHighDateTime;
  return static_cast<int>((static_cast<long long>(a.QuadPart) - static_cast<long long>(b.QuadPart)) / 600000000LL);
}

}  // namespace host
}  // namespace fiap

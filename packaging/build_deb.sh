#!/usr/bin/env bash
# Builds the Debian packages of the toolkit from this tree, for this
# machine's architecture and Debian release, with dpkg-deb:
#
#   fiap-toolkit   the storage service (in /usr/share/fiap-storage, run as
#                  /usr/bin/fiap-storage), its systemd unit, its
#                  configuration in /etc/fiap-storage (conffiles), the fiap
#                  program, their man pages, and the README and docs/ as in
#                  this tree, so that the pages' links hold;
#   libfiap-dev    the client library: headers, static libraries, its
#                  CMake package (find_package(Fiap)) and pkg-config file.
#
#   packaging/build_deb.sh [OUTPUT_DIR]      (default build/deb; ./run package)
#
# The compiled parts are built with the preset "package" (Release, no
# tests, Debian's hardening flags from dpkg-buildflags). The four console
# programs are not packaged: their site settings are baked in at build time.
# The version is the newest entry of packaging/changelog.
set -euo pipefail
umask 022
cd "$(dirname "$0")/.."

OUT=${1:-build/deb}
PACKAGING=packaging
VERSION=$(dpkg-parsechangelog -l "$PACKAGING/changelog" -S Version)
ARCH=$(dpkg --print-architecture)
MULTIARCH=$(dpkg-architecture -q DEB_HOST_MULTIARCH)
MAINTAINER=$(dpkg-parsechangelog -l "$PACKAGING/changelog" -S Maintainer)
STAGE=build/package/stage

# Debian 12 keeps units in /lib/systemd/system, Debian 13 in
# /usr/lib/systemd/system: the folder where this release's systemd package
# puts its own.
unit_dir() {
  # grep reads the whole list (-q would end the pipe early, and pipefail
  # count dpkg-query's broken pipe as a failure).
  if dpkg-query -L systemd 2>/dev/null | grep '^/lib/systemd/system/[^/]*\.service$' >/dev/null; then
    echo /lib/systemd/system
  else
    echo /usr/lib/systemd/system
  fi
}

# ------------------------------------------------------------- the build
# Debian's flags for a package: optimisation with debugging information
# (stripped below), the hardening options, and full RELRO and PIE.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)
cmake --preset package --fresh -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags"
cmake --build --preset package -j 2 --target fiap fiap_library
rm -rf "$STAGE"
mkdir -p "$STAGE" "$OUT"
# Only this script's own packages go from the output folder.
rm -f "$OUT"/fiap-toolkit_*.deb "$OUT"/libfiap-dev_*.deb
DESTDIR=$PWD/$STAGE/install cmake --install build/package/cmake

# --------------------------------------------------------------- helpers
# The documentation folder every package has: copyright and changelog.
doc_dir() {
  local root=$1 package=$2
  install -d "$root/usr/share/doc/$package"
  install -m 0644 "$PACKAGING/copyright" "$root/usr/share/doc/$package/copyright"
  # A native package's changelog is changelog.gz; -n keeps the build
  # reproducible.
  gzip -9n <"$PACKAGING/changelog" >"$root/usr/share/doc/$package/changelog.gz"
  chmod 0644 "$root/usr/share/doc/$package/changelog.gz"
}

# Writes DEBIAN/control, DEBIAN/md5sums and the .deb of a staged root.
# Arguments: root, package, section, relations (control lines such as
# "Depends: ..."), synopsis; the long description, each line starting with
# a space, on standard input.
build_package() {
  local root=$1 package=$2 section=$3 relations=$4 synopsis=$5 size deb
  size=$(du -sk --apparent-size --exclude=DEBIAN "$root" | cut -f1)
  install -d "$root/DEBIAN"
  {
    echo "Package: $package"
    echo "Version: $VERSION"
    echo "Architecture: $ARCH"
    echo "Maintainer: $MAINTAINER"
    echo "Installed-Size: $size"
    echo "$relations"
    echo "Section: $section"
    echo "Priority: optional"
    echo "Description: $synopsis"
    cat
  } >"$root/DEBIAN/control"
  (cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z |
    xargs -0 -r md5sum) >"$root/DEBIAN/md5sums"
  chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"
  deb=$OUT/${package}_${VERSION}_${ARCH}.deb
  dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
  echo "$deb"
}

# The Depends of the shared libraries that ELF files link, by dpkg-shlibdeps
# (libcurl's package is libcurl4 on Debian 12 and libcurl4t64 on Debian 13).
shlib_depends() {
  local work
  work=$(mktemp -d)
  mkdir "$work/debian"
  printf 'Source: fiap-toolkit\n\nPackage: fiap-toolkit\nArchitecture: any\n' >"$work/debian/control"
  local -a files=()
  local file
  for file in "$@"; do files+=("$(realpath "$file")"); done
  (cd "$work" && dpkg-shlibdeps -O "${files[@]}") | sed -n 's/^shlibs:Depends=//p'
  rm -rf "$work"
}

# ----------------------------------------------------------- fiap-toolkit
root=$STAGE/fiap-toolkit
install -d "$root/usr/bin" "$root/usr/share/man/man1" "$root/usr/share/man/man8"
install -m 0755 "$STAGE/install/usr/bin/fiap" "$root/usr/bin/fiap"
strip --remove-section=.comment --remove-section=.note --strip-unneeded "$root/usr/bin/fiap"
gzip -9n <"$STAGE/install/usr/share/man/man1/fiap.1" >"$root/usr/share/man/man1/fiap.1.gz"
gzip -9n <storage/fiap-storage.8 >"$root/usr/share/man/man8/fiap-storage.8.gz"
chmod 0644 "$root/usr/share/man/man1/fiap.1.gz" "$root/usr/share/man/man8/fiap-storage.8.gz"

# The service: its launcher and its package, without bytecode (postinst
# compiles it).
install -d "$root/usr/share/fiap-storage"
install -m 0755 storage/fiap_storage.py "$root/usr/share/fiap-storage/fiap_storage.py"
(cd storage && find fiapstorage -name __pycache__ -prune -o -type f ! -name '*.pyc' -print) |
  while read -r file; do
    install -D -m 0644 "storage/$file" "$root/usr/share/fiap-storage/$file"
  done
# The command: the launcher itself, which finds its package beside it
# (Python looks beside the link's target).
ln -s ../share/fiap-storage/fiap_storage.py "$root/usr/bin/fiap-storage"
install -D -m 0644 storage/fiap-storage.service "$root$(unit_dir)/fiap-storage.service"
install -d "$root/etc/fiap-storage"
for file in storage/etc/*; do
  install -m 0644 "$file" "$root/etc/fiap-storage/${file##*/}"
done
doc_dir "$root" fiap-toolkit
# The README and every page of docs/ in the tree's own layout, so that
# their links to each other resolve installed as they do in the tree.
install -m 0644 README.md "$root/usr/share/doc/fiap-toolkit/README.md"
install -d "$root/usr/share/doc/fiap-toolkit/docs"
install -m 0644 docs/*.md docs/*.png "$root/usr/share/doc/fiap-toolkit/docs/"

install -d "$root/DEBIAN"
(cd "$root" && find etc -type f -printf '/%p\n' | LC_ALL=C sort) >"$root/DEBIAN/conffiles"
for script in postinst prerm postrm; do
  install -m 0755 "$PACKAGING/fiap-toolkit/$script" "$root/DEBIAN/$script"
done
# tomllib, which reads the access rules, came with Python 3.11.
# psycopg only for a database on PostgreSQL.
relations="Depends: python3 (>= 3.11), python3-h11, python3-uvloop, adduser, $(shlib_depends "$root/usr/bin/fiap")
Suggests: python3-psycopg"
build_package "$root" fiap-toolkit net "$relations" "FIAP (IEEE 1888) storage service and command-line client" <<'EOF'
 FIAP (IEEE 1888) stores timestamped readings of named points, written by
 a building's gateways, in a storage service, from which applications
 fetch them back, as SOAP 1.1 over HTTP/1.1.
 .
 This package holds the storage service (fiap-storage.service), on
 SQLite or PostgreSQL, with its access rules and its pages for people;
 and fiap, the command-line client that writes readings from arguments,
 CSV files or a sensor's pipe and queries them back as CSV, JSON lines or
 a table.
 .
 The storage's own command, fiap-storage, also copies its database while
 it runs (backup) and exports readings as CSV (export).
 .
 As installed, the service listens on 127.0.0.1 only and only this
 machine may write: see /etc/fiap-storage/ for the address and the rules.
EOF

# ------------------------------------------------------------ libfiap-dev
root=$STAGE/libfiap-dev
install -d "$root/usr/include" "$root/usr/lib/$MULTIARCH"
cp -r "$STAGE/install/usr/include/fiap" "$root/usr/include/"
cp -r "$STAGE/install/usr/lib/$MULTIARCH/." "$root/usr/lib/$MULTIARCH/"
find "$root/usr/lib/$MULTIARCH" -name '*.a' -exec \
  strip --strip-debug --remove-section=.comment --remove-section=.note --enable-deterministic-archives {} +
find "$root/usr" -type f -exec chmod 0644 {} +
find "$root/usr" -type d -exec chmod 0755 {} +
doc_dir "$root" libfiap-dev
# The CMake package and fiap.pc ask for CURL and EXPAT, whose headers,
# libraries and pkg-config files these bring.
build_package "$root" libfiap-dev libdevel "Depends: libcurl4-openssl-dev | libcurl-dev, libexpat1-dev" \
  "FIAP (IEEE 1888) client library - development files" <<'EOF'
 FIAP (IEEE 1888) stores timestamped readings of named points, written by
 a building's gateways, in a storage service, from which applications
 fetch them back, as SOAP 1.1 over HTTP/1.1.
 .
 This package holds the client library that the fiap program stands on:
 write and query requests, the reader of their answers, the storage's CSV
 and a client over libcurl. It is a static library with its headers and a
 CMake package: find_package(Fiap) gives the target Fiap::fiap; for other
 build systems, pkg-config --cflags --libs fiap.
EOF

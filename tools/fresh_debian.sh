#!/usr/bin/env bash
# The set-up commands on a fresh machine: makes a pristine minimal root of a
# Debian release with debootstrap, runs ./run demo and ./run test in it as
# a newcomer would, and installs and removes the Debian packages as an
# administrator would, reporting each step's result and time.
#
#   tools/fresh_debian.sh [options] RELEASE        (as root; RELEASE: bookworm, trixie, ...)
#     --work DIR     folder for the root and the logs (default: a new one under /var/tmp);
#                    outside the checkout
#     --source DIR   the checkout to try (default: the one this script is in); its files
#                    that git tracks or would track are copied, build/ is not
#     --mirror URL   Debian mirror (default: debootstrap's own)
#     --keep         keep the roots afterwards (about 3 GB); the logs are always kept
#     --packages-only  only step 5, after ./run install package: the Debian packages
#
# Steps, each timed, its output in WORK/logs/:
#   1. debootstrap --variant=minbase RELEASE
#   2. as an ordinary user: ./run demo and ./run test only name the packages
#      they need
#   3. as root: ./run install demo (the packages that ./run demo installs,
#      over the network), then ./run demo inside a network namespace of its
#      own with only loopback in it, so that its ports meet nothing else on
#      the machine; it must exit 0 and Lisvane2 must have printed the
#      reading that Quenmoor uploaded
#   4. the same for ./run test
#   5. ./run package, then in a second pristine root (a copy of the first
#      as debootstrap left it): apt install of the two packages, which
#      brings their dependencies over the network; the installed unit's
#      command line, with the installed options, run by hand as the
#      service's user with its one capability, in a network namespace of
#      its own, serving a write and a query that the installed fiap sends
#      and reads; systemd-analyze verify (and security) on the installed
#      unit; apt remove, which must leave the data and the configuration,
#      and apt purge, which must leave the data only
# As in any chroot, services that packages bring along are not started.
#
# It needs root, debootstrap, unshare and ip, and takes a quarter of an hour
# or more. Whatever it mounted is unmounted however it ends; it also runs in
# a mount namespace of its own, so that nothing stays mounted even if it is
# killed outright.

# Functions here run through traps and through step, out of shellcheck's sight.
# shellcheck disable=SC2317
set -euo pipefail

usage() {
  sed -n '7,14p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

SOURCE=$(cd "$(dirname "$0")/.." && pwd)
WORK=""
MIRROR=""
KEEP=false
PACKAGES_ONLY=false
RELEASE=""
while [ $# -gt 0 ]; do
  case "$1" in
    --work) WORK=$2; shift 2 ;;
    --source) SOURCE=$(cd "$2" && pwd); shift 2 ;;
    --mirror) MIRROR=$2; shift 2 ;;
    --keep) KEEP=true; shift ;;
    --packages-only) PACKAGES_ONLY=true; shift ;;
    -h | --help) usage ;;
    -*) usage ;;
    *) [ -z "$RELEASE" ] || usage; RELEASE=$1; shift ;;
  esac
done
[ -n "$RELEASE" ] || usage

if [ "$(id -u)" -ne 0 ]; then
  echo "tools/fresh_debian.sh needs root: debootstrap, chroot, mounts and network namespaces." >&2
  exit 1
fi
for tool in debootstrap unshare ip chroot git tar; do
  command -v "$tool" >/dev/null || { echo "tools/fresh_debian.sh needs $tool" >&2; exit 1; }
done

# Everything below runs in a mount namespace of its own: the mounts of the
# root vanish with it, whatever happens to this script.
if [ -z "${FRESH_DEBIAN_MOUNT_NS:-}" ]; then
  args=(--source "$SOURCE")
  [ -n "$MIRROR" ] && args+=(--mirror "$MIRROR")
  [ -n "$WORK" ] && args+=(--work "$WORK")
  $KEEP && args+=(--keep)
  $PACKAGES_ONLY && args+=(--packages-only)
  FRESH_DEBIAN_MOUNT_NS=1 exec unshare --mount --propagation private "$0" "${args[@]}" "$RELEASE"
fi

if [ -z "$WORK" ]; then
  WORK=$(mktemp -d "/var/tmp/fiap-fresh-$RELEASE-XXXXXX")
else
  mkdir -p "$WORK"
  WORK=$(cd "$WORK" && pwd)
fi
case "$WORK/" in
  "$SOURCE"/*)
    echo "--work $WORK is inside the checkout; choose a folder outside it" >&2
    exit 2
    ;;
esac
ROOT=$WORK/root
# The packages' pristine root, a copy of ROOT as debootstrap left it.
PKGROOT=$WORK/pkgroot
LOGS=$WORK/logs
CHECKOUT=/home/newcomer/fiap
if [ -e "$ROOT" ] || [ -e "$PKGROOT" ]; then
  echo "$ROOT or $PKGROOT exists already; give another --work folder" >&2
  exit 2
fi
mkdir -p "$LOGS"

# ------------------------------------------------------------------ clean-up
# The processes still running inside either root (a Wine server, say).
processes_in_root() {
  local proc root
  for proc in /proc/[0-9]*; do
    root=$(readlink "$proc/root" 2>/dev/null) || continue
    [ "$root" = "$ROOT" ] || [ "$root" = "$PKGROOT" ] && echo "${proc#/proc/}"
  done
  return 0
}

# Mount points at or under either root, deepest first.
mounts_in_root() {
  local _id _parent _dev _rootdir mountpoint _rest
  while read -r _id _parent _dev _rootdir mountpoint _rest; do
    case "$mountpoint" in "$ROOT" | "$ROOT"/* | "$PKGROOT" | "$PKGROOT"/*) echo "$mountpoint" ;; esac
  done </proc/self/mountinfo | sort -r
}

cleanup() {
  local status=$? pids mountpoint
  trap - EXIT INT TERM
  pids=$(processes_in_root)
  if [ -n "$pids" ]; then
    # shellcheck disable=SC2086
    kill -TERM $pids 2>/dev/null || true
    sleep 2
    pids=$(processes_in_root)
    # shellcheck disable=SC2086
    [ -z "$pids" ] || kill -KILL $pids 2>/dev/null || true
  fi
  for mountpoint in $(mounts_in_root); do
    umount "$mountpoint" 2>/dev/null || umount -l "$mountpoint" || true
  done
  if ! $KEEP; then
    if [ -z "$(mounts_in_root)" ]; then
      rm -rf --one-file-system "$ROOT" "$PKGROOT"
    else
      echo "left $ROOT and $PKGROOT in place: something is still mounted in them" >&2
    fi
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# --------------------------------------------------------------------- steps
STEP=0
REPORT=()
FAILED=0

# step NAME EXPECT COMMAND...: runs COMMAND with its output in a log file
# and times it. EXPECT is the exit status that means success. The caller
# may give a finer verdict in LAST_RESULT before it reports the step.
step() {
  local name=$1 expect=$2 start status=0 log
  shift 2
  STEP=$((STEP + 1))
  log=$LOGS/$(printf '%02d' "$STEP")-$(echo "$name" | tr -c 'a-zA-Z0-9\n' '-' | tr -s '-' | sed 's/^-//; s/-$//').log
  printf '[%s] %s ...\n' "$(date +%H:%M:%S)" "$name"
  start=$SECONDS
  "$@" >"$log" 2>&1 </dev/null || status=$?
  LAST_LOG=$log
  LAST_SECONDS=$((SECONDS - start))
  if [ "$status" -eq "$expect" ]; then
    LAST_RESULT=ok
  else
    LAST_RESULT="FAILED (exit status $status)"
    FAILED=1
    echo "    failed; the end of $log:"
    tail -n 30 "$log" | sed 's/^/    | /'
  fi
}

report() {
  REPORT+=("$(printf '%-46s %-24s %6s s   %s' "$1" "$LAST_RESULT" "$LAST_SECONDS" "${2:-}")")
  printf '    %s, %s s%s\n' "$LAST_RESULT" "$LAST_SECONDS" "${2:+: $2}"
}

# The packages installed in a root (by default ROOT).
installed_in_root() {
  # shellcheck disable=SC2016
  chroot "${1:-$ROOT}" dpkg-query -W -f='${db:Status-Abbrev}\n' | grep -c '^ii' || true
}

# in_root USER NETNS COMMAND: runs a shell command in the checkout inside
# the root, as USER (root or newcomer) with a login's plain environment;
# with NETNS "netns", in a network namespace of its own with only loopback.
in_root() {
  local user=$1 netns=$2 command=$3 home=/root path=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
  local -a run_it=(chroot)
  if [ "$user" != root ]; then
    home=/home/$user
    path=/usr/local/bin:/usr/bin:/bin:/usr/games
    run_it+=(--userspec="$user:$user")
  fi
  run_it+=("$ROOT" env -i PATH="$path" HOME="$home" USER="$user" LOGNAME="$user" TERM=dumb
           bash -c "cd $CHECKOUT && $command")
  in_netns "$netns" "${run_it[@]}"
}

# in_netns NETNS COMMAND...: with NETNS "netns", runs COMMAND in a network
# namespace of its own with only loopback; otherwise as it is.
in_netns() {
  local netns=$1
  shift
  if [ "$netns" = netns ]; then
    unshare --net sh -c 'ip link set lo up && exec "$@"' sh "$@"
  else
    "$@"
  fi
}

# The last line of a log that is not empty: ./run's summary of its stages.
last_line() {
  grep -v '^[[:space:]]*$' "$1" | tail -n 1
}

make_root() {
  debootstrap --variant=minbase "$RELEASE" "$ROOT" ${MIRROR:+"$MIRROR"}
}

# The mounts, the name service and the policy that starts no service, in
# a root.
mount_root() {
  local root=$1
  mount -t proc proc "$root/proc"
  mount -t sysfs -o ro sysfs "$root/sys"
  mount --rbind /dev "$root/dev"
  mount --make-rslave "$root/dev"
  # No service that a package brings along is started in the root.
  printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
  chmod 755 "$root/usr/sbin/policy-rc.d"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
}

prepare_root() {
  mount_root "$ROOT"
  chroot "$ROOT" useradd --create-home --shell /bin/bash newcomer
  mkdir -p "$ROOT$CHECKOUT"
  # The checkout as a clone of it would have it: the files git tracks, and
  # new ones it does not ignore (a file deleted but not yet committed is
  # left out).
  git -C "$SOURCE" ls-files -z --cached --others --exclude-standard |
    (cd "$SOURCE" && tar --null --ignore-failed-read -T - -cf - 2>/dev/null) |
    tar -xf - -C "$ROOT$CHECKOUT"
  chroot "$ROOT" chown -R newcomer:newcomer "$CHECKOUT"
}

# ./run as an ordinary user: it must stop at once and name the packages.
user_check() {
  local command=$1 named
  step "./run $command as a user: names the packages" 1 in_root newcomer netns "./run $command"
  if [ "$LAST_RESULT" = ok ] && ! grep -q 'apt-get install --no-install-recommends' "$LAST_LOG"; then
    LAST_RESULT="FAILED (no packages named)"
    FAILED=1
  fi
  named=$(grep -o 'apt-get install --no-install-recommends.*' "$LAST_LOG" | wc -w)
  report "./run $command as a user: names the packages" "$((named > 3 ? named - 3 : 0)) packages named"
}

# ./run COMMAND as root: its packages first, over the network, then the
# command itself in a network namespace of its own.
root_run() {
  local command=$1 before
  before=$(installed_in_root)
  step "./run install $command (root)" 0 in_root root host "./run install $command"
  report "./run install $command (root)" "$(($(installed_in_root) - before)) packages installed"
  step "./run $command (root, own network namespace)" 0 in_root root netns "./run $command"
  # The clients end with status 0 whatever the storage answered; the demo
  # worked when Lisvane2 printed the Temperature reading that Quenmoor has
  # just uploaded, each value on a line of its own.
  if [ "$command" = demo ] && [ "$LAST_RESULT" = ok ] && ! grep -qx -- '-5.87' "$LAST_LOG"; then
    LAST_RESULT="FAILED (no reading fetched)"
    FAILED=1
  fi
  report "./run $command (root, own network namespace)" "$(last_line "$LAST_LOG")"
}

# ------------------------------------------------------ the Debian packages
# in_pkgroot NETNS COMMAND: runs a shell command as root in the packages'
# root, as in_root does.
in_pkgroot() {
  local netns=$1 command=$2
  local -a run_it=(chroot "$PKGROOT" env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
                   HOME=/root USER=root LOGNAME=root TERM=dumb DEBIAN_FRONTEND=noninteractive
                   bash -c "cd /root && set -euo pipefail && $command")
  in_netns "$netns" "${run_it[@]}"
}

# check DESCRIPTION TEST...: a finer verdict on the step just run; each
# failed check is named in its result and in its log.
check() {
  local what=$1
  shift
  if ! "$@"; then
    echo "check failed: $what" >>"$LAST_LOG"
    if [ "$LAST_RESULT" = ok ]; then LAST_RESULT="FAILED ($what)"; fi
    FAILED=1
  fi
}

# The owner and mode of a path in the packages' root, where the service's
# user has its name.
owner_and_mode() {
  chroot "$PKGROOT" stat -c '%U %a' "$1" 2>/dev/null
}

# dpkg's status of a package in the packages' root ("install ok
# installed"), empty for a package it does not know.
package_status() {
  # shellcheck disable=SC2016
  chroot "$PKGROOT" dpkg-query -W -f='${Status}' "$1" 2>/dev/null || true
}

# The unit's command line, with the installed options, started by hand as
# the unit would: as the service's user, with CAP_NET_BIND_SERVICE and no
# other capability. It must serve a write and a query that the installed
# fiap sends and reads on 127.0.0.1:80, and stop on SIGTERM; then
# fiap-storage must back its database up and export the reading.
serve_by_hand() {
  # shellcheck disable=SC2016
  in_pkgroot netns '
    unit=$(dpkg -L fiap-toolkit | grep "/systemd/system/fiap-storage.service$")
    set -a; . /etc/fiap-storage/service.conf; set +a
    command_line=$(sed -n "s/^ExecStart=//p" "$unit")
    eval "set -- $command_line"
    echo "starting: $*"
    # UMask=0077 as in the unit: the database is for the service user alone.
    umask 0077
    setpriv --reuid=fiap-storage --regid=fiap-storage --init-groups --no-new-privs \
      --inh-caps=-all,+net_bind_service --ambient-caps=+net_bind_service --bounding-set=-all,+net_bind_service \
      "$@" >/root/storage.log 2>&1 &
    service=$!
    for i in $(seq 100); do
      grep -q "^listening on" /root/storage.log && break
      kill -0 $service 2>/dev/null || break
      sleep 0.1
    done
    cat /root/storage.log
    grep -q "^listening on 127.0.0.1:80$" /root/storage.log
    point=http://fiap.example.org/fresh/Temperature
    fiap write --storage http://127.0.0.1 "$point=-5.87@2012-03-31T07:26:07+09:00"
    fiap query --storage http://127.0.0.1 --format csv "$point" | tee /root/query.csv
    grep -q "^$point,2012-03-31T07:26:07.000+09:00,2012-03-30 22:26:07.000,-5.87" /root/query.csv
    kill -TERM $service
    for i in $(seq 100); do kill -0 $service 2>/dev/null || break; sleep 0.1; done
    if kill -0 $service 2>/dev/null; then echo "the service did not stop on SIGTERM"; exit 1; fi
    wait $service
    cat /root/storage.log
    # fiap-storage, as the operating guide gives it.
    fiap-storage backup --db "$FIAP_STORAGE_DB" /root/backup.sqlite3
    fiap-storage export --db /root/backup.sqlite3 --point "$point" | grep -q -- ",-5.87"'
}

package_checks() {
  local deb debs=() before
  step "./run package (root, own network namespace)" 0 in_root root netns "./run package"
  report "./run package (root, own network namespace)" "$(last_line "$LAST_LOG")"
  for deb in "$ROOT$CHECKOUT"/build/deb/*.deb; do
    [ -e "$deb" ] || continue
    # In /tmp, which apt's unprivileged download user may read.
    cp "$deb" "$PKGROOT/tmp/"
    debs+=("/tmp/${deb##*/}")
  done
  [ "${#debs[@]}" -eq 2 ] || { echo "    no packages to install"; FAILED=1; return; }

  mount_root "$PKGROOT"
  before=$(installed_in_root "$PKGROOT")
  step "apt install ${debs[*]} (pristine root)" 0 in_pkgroot host "apt-get update && apt install -y ${debs[*]}"
  check "fiap-toolkit installed" test "$(package_status fiap-toolkit)" = "install ok installed"
  check "libfiap-dev installed" test "$(package_status libfiap-dev)" = "install ok installed"
  check "the data folder is the service user's alone" \
    test "$(owner_and_mode /var/lib/fiap-storage)" = "fiap-storage 700"
  check "the configuration in /etc/fiap-storage" \
    test -f "$PKGROOT/etc/fiap-storage/rules.toml" -a -f "$PKGROOT/etc/fiap-storage/service.conf"
  report "apt install the packages (pristine root)" \
    "$(($(installed_in_root "$PKGROOT") - before)) packages installed"

  step "the installed service serves fiap's write and query (by hand, own network namespace)" 0 serve_by_hand
  check "the readings in /var/lib/fiap-storage, the service user's" \
    test "$(owner_and_mode /var/lib/fiap-storage/fiap.sqlite3)" = "fiap-storage 600"
  report "installed service and fiap: write and query" "127.0.0.1:80, as fiap-storage"

  # shellcheck disable=SC2016
  step "systemd-analyze verify and security on the installed unit" 0 in_pkgroot host '
    apt-get install -y --no-install-recommends systemd >/dev/null
    unit=$(dpkg -L fiap-toolkit | grep "/systemd/system/fiap-storage.service$")
    systemd-analyze verify "$unit"
    systemd-analyze security --offline=yes "$unit" | tail -n 1'
  report "systemd-analyze verify on the installed unit" "$(grep -o 'exposure level.*' "$LAST_LOG" | head -n 1)"

  # An administrator's change to the configuration, which remove must keep.
  echo "# changed by the administrator" >>"$PKGROOT/etc/fiap-storage/rules.toml"
  step "apt remove fiap-toolkit" 0 in_pkgroot host "apt remove -y fiap-toolkit"
  check "the configuration kept, with the change" grep -q "^# changed by the administrator" "$PKGROOT/etc/fiap-storage/rules.toml"
  check "the options kept" test -f "$PKGROOT/etc/fiap-storage/service.conf"
  check "the readings kept" test -s "$PKGROOT/var/lib/fiap-storage/fiap.sqlite3"
  check "the programs gone" test ! -e "$PKGROOT/usr/bin/fiap" -a ! -e "$PKGROOT/usr/bin/fiap-storage" -a ! -e "$PKGROOT/usr/share/fiap-storage"
  check "only the configuration left" test "$(package_status fiap-toolkit)" = "deinstall ok config-files"
  report "apt remove: data and configuration stay" "$(package_status fiap-toolkit)"

  step "apt purge fiap-toolkit" 0 in_pkgroot host "apt purge -y fiap-toolkit"
  check "the configuration gone" test ! -e "$PKGROOT/etc/fiap-storage"
  check "the readings kept" test -s "$PKGROOT/var/lib/fiap-storage/fiap.sqlite3"
  check "the package gone" test -z "$(package_status fiap-toolkit)"
  report "apt purge: the data alone stays" "$(cd "$PKGROOT/var/lib/fiap-storage" && echo ./*)"
}

echo "Fresh Debian $RELEASE (debootstrap --variant=minbase) in $ROOT"
echo "Source: $SOURCE"
echo "Logs: $LOGS"
step "debootstrap --variant=minbase $RELEASE" 0 make_root
report "debootstrap --variant=minbase $RELEASE" "$(installed_in_root 2>/dev/null) packages"
[ "$LAST_RESULT" = ok ] || exit 1
cp -a "$ROOT" "$PKGROOT"
prepare_root
if $PACKAGES_ONLY; then
  step "./run install package (root)" 0 in_root root host "./run install package"
  report "./run install package (root)" "$(last_line "$LAST_LOG")"
else
  user_check demo
  user_check test
  root_run demo
  root_run test
fi
package_checks

echo
echo "Fresh Debian $RELEASE, source $SOURCE"
printf '%s\n' "${REPORT[@]}"
echo "Logs: $LOGS"
exit "$FAILED"

#!/bin/bash
# Builds the Debian packages from an existing build tree, unpacks each into a
# throw-away root and checks its files, its dependencies and the systemd unit.
#   package_test.sh BUILD_DIR [CPACK [DEB...]]
# With DEBs (made from BUILD_DIR), those packages are checked instead of ones
# packed here. Exit 77 (skipped) when a tool it needs is missing.
set -euo pipefail
build=$(cd "$1" && pwd)
cpack=${2:-cpack}
shift $(( $# < 2 ? $# : 2 ))

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*"; exit 1; }

command -v "$cpack" >/dev/null || skip "cpack is not installed"
command -v dpkg-deb >/dev/null || skip "dpkg-deb is not installed"
[ -x "$build/src/app/velora" ] || skip "velora is not built in $build"
[ -f "$build/velora.1.gz" ] || skip "the manual page is not built in $build"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Packages of their own folder, so parallel tests never see half a file.
debs=("$@")
if [ ${#debs[@]} -eq 0 ]; then
  (cd "$work" && "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1) ||
    { cat "$work/cpack.log"; fail "cpack -G DEB failed"; }
  debs=("$work"/out/*.deb)
fi
core="" gui=""
for deb in "${debs[@]}"; do
  [ -f "$deb" ] || fail "no package $deb"
  case $(dpkg-deb -f "$deb" Package) in
    velora) core=$deb ;;
    velora-gui) gui=$deb ;;
    *) fail "unexpected package $deb" ;;
  esac
done
[ -n "$core" ] || fail "no velora package was made"
version=$(dpkg-deb -f "$core" Version)
echo "packages: $(basename "$core") ${gui:+$(basename "$gui")}"

# unpack DEB NAME: the package's files in $work/NAME, its control files in
# $work/NAME.control.
unpack() {
  dpkg-deb -x "$1" "$work/$2"
  dpkg-deb -e "$1" "$work/$2.control"
}

# Files of the package, the documentation of Debian packages included.
has_files() {  # root, files...
  local root=$1; shift
  for file in "$@"; do
    [ -e "$root/$file" ] || fail "$file is missing from the package $(basename "$root")"
  done
}

# ---- velora: the command line and the service, no Qt
unpack "$core" velora
root=$work/velora
has_files "$root" usr/bin/velora usr/share/man/man1/velora.1.gz usr/lib/systemd/system/velora.service \
  usr/share/velora/smd.interfaces.conf etc/logrotate.d/velora \
  usr/share/doc/velora/copyright usr/share/doc/velora/changelog.Debian.gz
[ ! -e "$root/usr/bin/velora-gui" ] || fail "the window is in the velora package"
for script in postinst prerm postrm; do
  [ -x "$work/velora.control/$script" ] || fail "the $script script is missing"
done
grep -qxF /etc/logrotate.d/velora "$work/velora.control/conffiles" || fail "the logrotate file is not a conffile"
grep -q 'adduser --quiet --system' "$work/velora.control/postinst" || fail "postinst does not create the system user"
zcat "$root/usr/share/doc/velora/changelog.Debian.gz" | head -1 | grep -qF "velora ($version)" ||
  fail "the changelog's newest entry is not $version"
grep -q 'SIGHUP\|reload' "$root/etc/logrotate.d/velora" || fail "logrotate does not tell the node to reopen its logs"

# No Qt: neither in the package's dependencies nor in what the binary loads.
depends=$(dpkg-deb -f "$core" Depends)
echo "velora depends on: $depends"
if grep -qi 'qt' <<<"$depends"; then fail "velora depends on Qt: $depends"; fi
if command -v ldd >/dev/null; then
  libs=$(ldd "$root/usr/bin/velora")
  if grep -qi 'libQt' <<<"$libs"; then fail "the packed velora loads Qt: $(grep -i libQt <<<"$libs")"; fi
fi

# The packed program runs, names its version and its manual page covers every
# command and the sections an administrator looks for.
"$root/usr/bin/velora" --version | grep -qF "velora ${version%-*} (" || fail "the packed velora does not name $version"
manpage=$(zcat "$root/usr/share/man/man1/velora.1.gz")
for command in $("$root/usr/bin/velora" help | sed -n 's/^  \([a-z][a-z0-9-]*\)  .*/\1/p'); do
  grep -q "^\.SS $command\$" <<<"$manpage" || fail "the manual page lacks the command $command"
done
for section in NAME SYNOPSIS DESCRIPTION COMMANDS FILES ENVIRONMENT 'EXIT STATUS' EXAMPLES 'SEE ALSO'; do
  grep -qxE "\.SH \"?$section\"?" <<<"$manpage" || fail "the manual page lacks the section $section"
done
if command -v man >/dev/null; then
  # Rendered without a complaint from groff.
  if ! warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l "$root/usr/share/man/man1/velora.1.gz" 2>&1 >/dev/null) ||
     [ -n "$warnings" ]; then
    echo "$warnings"
    fail "the manual page of velora does not render cleanly"
  fi
fi

unit=$root/usr/lib/systemd/system/velora.service
for line in 'Type=notify' 'User=velora' 'ExecStart=/usr/bin/velora run --home /var/lib/velora --log -' \
            'ExecReload=/bin/kill -HUP $MAINPID' 'Restart=on-failure' 'WatchdogSec=5min' \
            'KillSignal=SIGTERM' 'ProtectSystem=strict' 'ReadWritePaths=/var/lib/velora' 'PrivateTmp=yes' \
            'NoNewPrivileges=yes'; do
  grep -qxF "$line" "$unit" || fail "the unit lacks $line"
done

# ---- velora-gui: the window, built or not
if [ -x "$build/src/gui/velora-gui" ]; then
  [ -n "$gui" ] || fail "velora-gui is built but no velora-gui package was made"
  unpack "$gui" velora-gui
  groot=$work/velora-gui
  has_files "$groot" usr/bin/velora-gui usr/share/man/man1/velora-gui.1.gz \
    usr/share/applications/velora-gui.desktop usr/share/icons/hicolor/scalable/apps/velora-gui.svg \
    usr/share/doc/velora-gui/copyright usr/share/doc/velora-gui/changelog.Debian.gz
  [ ! -e "$groot/usr/bin/velora" ] || fail "the command line is in the velora-gui package"
  dpkg-deb -f "$gui" Depends | grep -qF "velora (= $version)" || fail "velora-gui does not depend on velora $version"
  if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$groot/usr/share/applications/velora-gui.desktop" || fail "the desktop entry is not valid"
  fi
  zcat "$groot/usr/share/man/man1/velora-gui.1.gz" | grep -q '^\.SH SEE ALSO' || fail "velora-gui(1) lacks SEE ALSO"
elif [ -n "$gui" ]; then
  fail "a velora-gui package was made though the window is not built"
fi

if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze is not installed: the unit was not verified (SKIPPED part)"
  exit 0
fi
# The unit as it will run, but with the program from the unpacked root (its
# manual page is checked above: verify would look for it on this machine).
mkdir -p "$work/units"
sed "s#^ExecStart=/usr/bin/velora#ExecStart=$root/usr/bin/velora#" "$unit" >"$work/units/velora.service"
if ! out=$(SYSTEMD_LOG_LEVEL=warning systemd-analyze verify --man=no "$work/units/velora.service" 2>&1); then
  echo "$out"
  fail "systemd-analyze verify rejected the unit"
fi
if [ -n "$out" ]; then
  echo "$out"
  # Remarks on the surroundings (no running systemd, the user not created
  # here) are not faults of the unit; anything naming the unit's own lines is.
  if grep -E 'velora\.service:[0-9]+:' <<<"$out" >/dev/null; then fail "systemd-analyze verify complained about the unit"; fi
fi
echo "unit verified with systemd-analyze"

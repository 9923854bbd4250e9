#!/bin/bash
# Builds the Debian package from an existing build tree, unpacks it into a
# throw-away root and checks its files and its systemd unit.
#   package_test.sh BUILD_DIR [CPACK [DEB]]
# With DEB, that package (made from BUILD_DIR) is checked instead of one packed
# here. Exit 77 (skipped) when a tool it needs is missing.
set -euo pipefail
build=$(cd "$1" && pwd)
cpack=${2:-cpack}

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*"; exit 1; }

command -v "$cpack" >/dev/null || skip "cpack is not installed"
command -v dpkg-deb >/dev/null || skip "dpkg-deb is not installed"
[ -x "$build/src/app/velora" ] || skip "velora is not built in $build"
[ -f "$build/velora.1.gz" ] || skip "the manual page is not built in $build"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A package of its own folder, so parallel tests never see half a file.
if [ -n "${3:-}" ]; then
  deb=$3
  [ -f "$deb" ] || fail "no package $deb"
else
  (cd "$work" && "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1) ||
    { cat "$work/cpack.log"; fail "cpack -G DEB failed"; }
  deb=$(ls "$work"/out/*.deb 2>/dev/null | head -1)
fi
[ -n "$deb" ] || fail "no .deb was made"
echo "package: $(basename "$deb")"

root=$work/root
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$work/control"

for file in usr/bin/velora usr/share/man/man1/velora.1.gz usr/lib/systemd/system/velora.service \
            usr/share/velora/smd.interfaces.conf; do
  [ -e "$root/$file" ] || fail "$file is missing from the package"
done
if [ -x "$build/src/gui/velora-gui" ]; then
  [ -e "$root/usr/bin/velora-gui" ] || fail "velora-gui is built but missing from the package"
fi
for script in postinst prerm postrm; do
  [ -x "$work/control/$script" ] || fail "the $script script is missing"
done
grep -q 'adduser --system' "$work/control/postinst" || fail "postinst does not create the system user"

# The packed program runs and its manual page covers every command.
"$root/usr/bin/velora" --version >/dev/null || fail "the packed velora does not run"
manpage=$(zcat "$root/usr/share/man/man1/velora.1.gz")
for command in $("$root/usr/bin/velora" help | sed -n 's/^  \([a-z][a-z0-9-]*\)  .*/\1/p'); do
  grep -q "^\.SS $command\$" <<<"$manpage" || fail "the manual page lacks the command $command"
done

unit=$root/usr/lib/systemd/system/velora.service
for line in 'User=velora' 'ExecStart=/usr/bin/velora run --home /var/lib/velora' 'Restart=on-failure' \
            'KillSignal=SIGTERM' 'ProtectSystem=strict' 'ReadWritePaths=/var/lib/velora' 'PrivateTmp=yes' \
            'NoNewPrivileges=yes'; do
  grep -qxF "$line" "$unit" || fail "the unit lacks $line"
done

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

#!/bin/sh
# The Debian package as installed starts: its configuration, with Debian's own tools,
# passes every tool check of the start-up and, on a machine without drives, stops only
# at "Cannot autodetect a writer.". The package is made with CPack, unpacked into a
# throwaway root, and its daemon run from there as an unprivileged user (nobody), with
# only the paths of the package's own files moved into that root.
#   package-start-test.sh BUILD_DIR       exit 77: skipped (the reason on stdout)
set -eu
build=$1
skip() { echo "skipped: $*"; exit 77; }
command -v dpkg-deb >/dev/null 2>&1 || skip "no dpkg-deb on this machine"
[ "$(id -u)" = 0 ] || skip "the daemon must start as root to switch to its user"
grep -q '^nobody:' /etc/passwd && grep -q '^nogroup:' /etc/group || skip "no user nobody, group nogroup"
for tool in wodim genisoimage readom growisofs dvd+rw-format dvd+rw-mediainfo sox; do
    command -v $tool >/dev/null 2>&1 || skip "$tool (a dependency of the package) is not installed"
done

stage=$(mktemp -d /tmp/qvbpackage-XXXXXX)
daemon=""
trap 'if [ -n "$daemon" ]; then kill $daemon 2>/dev/null || true; wait $daemon 2>/dev/null || true; fi; rm -rf "$stage"' EXIT
fail() { echo "FAIL: $*" >&2; [ -f "$stage/daemon.out" ] && tail -40 "$stage/daemon.out" >&2; exit 1; }
# The server's user must reach everything below the stage.
chmod 0755 "$stage"

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$stage/pkg" > "$stage/cpack.out" 2>&1 ||
    { cat "$stage/cpack.out" >&2; fail "cpack"; }
deb=$(ls "$stage"/pkg/*.deb)
depends=$(dpkg-deb -f "$deb" Depends)
for p in wodim genisoimage growisofs dvd+rw-tools sox; do
    echo ", $depends," | grep -qF ", $p," || fail "the package does not depend on $p: $depends"
done
root=$stage/root
dpkg-deb -x "$deb" "$root"
installed=$root/etc/QVBserver/config
grep -q '^cdrecordPath=/usr/bin/wodim$' "$installed" || fail "the package's cdrecord is not wodim"

# What the set-up script does for the server's group, here for nogroup.
for helper in QVBrootGate QVBverify setScheduler; do
    chown root:nogroup "$root/usr/bin/$helper"
    chmod 4750 "$root/usr/bin/$helper"
done
etc=$stage/etc
var=$stage/var
mkdir -p "$etc" "$var/spool" "$var/log" "$var/projects" "$var/export"
# The installed configuration; a path that names a file of the package points into the
# throwaway root, every other line (Debian's tools, the switches) stays as installed.
while IFS= read -r line; do
    value=${line#*=}
    case "$line" in
        \#*|"") ;;
        *=/*) [ -e "$root$value" ] && line="${line%%=*}=$root$value" ;;
    esac
    printf '%s\n' "$line"
done < "$installed" > "$etc/config"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# The tool checks log at levels 2 and 3.
cat >> "$etc/config" <<CONF
logLevel=3
portNo=$port
spoolDir=$var/spool
logDir=$var/log
projectsDir=$var/projects
exportDir=$var/export
CONF
printf 'user=nobody\ngroup=nogroup\n' > "$etc/config-root"
cp "$root/etc/QVBserver/mime.types" "$etc/"
: > "$etc/accounts"
chown -R nobody:nogroup "$etc" "$var"
chown root:root "$etc/config-root"

QVBserverConfig=$etc/config "$root/usr/sbin/QVBserver" --fg --stdout > "$stage/daemon.out" 2>&1 &
daemon=$!
i=0
until grep -q -e 'reload(): ' -e 'CD-writer used' "$stage/daemon.out"; do
    i=$((i + 1))
    [ $i -lt 150 ] || fail "the reload did not end"
    kill -0 $daemon 2>/dev/null || fail "the daemon ended"
    sleep 0.2
done
out=$stage/daemon.out
error=$(sed -n 's/.*reload(): //p' "$out" | head -1)
# Every tool check passed, with Debian's tools as the package names them.
for line in "cdrecord = /usr/bin/wodim" "mkisofs = /usr/bin/genisoimage" "growisofs = /usr/bin/growisofs" \
            "sox = /usr/bin/sox" "setScheduler = $root/usr/bin/setScheduler" "verify = $root/usr/bin/QVBverify" \
            "Config::testMkisofs(): genisoimage"; do
    grep -q "$line" "$out" || fail "no \"$line\" in the log; the start-up check stopped at: $error"
done
if [ -z "$(ls /sys/block 2>/dev/null | grep '^sr')" ]; then
    [ "$error" = "Cannot autodetect a writer." ] || fail "the start-up check stopped at: $error"
else
    # Drives here: discovery may find them; no tool check may be what stops it.
    case "$error" in
        ""|"Cannot autodetect a writer."|"Cannot find writer "*|"The raw device "*|"Cannot read and/or write the raw device "*) ;;
        *) fail "the start-up check stopped at: $error" ;;
    esac
fi
echo "package start test passed ($error)"

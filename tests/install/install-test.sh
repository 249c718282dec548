#!/bin/sh
# make install's layout and modes in a staging directory, the installed daemon started
# from it, the unit checked by systemd-analyze where it runs, and (with a .deb given)
# the package installed and purged in a throwaway root.
#   install-test.sh BUILD_DIR [DEB | package]   ("package": made here with CPack)
set -eu
build=$1
deb=${2:-}
stage=$(mktemp -d /tmp/qvbinstall-XXXXXX)
trap 'kill $daemon 2>/dev/null || true; rm -rf "$stage"' EXIT
daemon=""
fail() { echo "FAIL: $*" >&2; exit 1; }

DESTDIR=$stage/root cmake --install "$build" --prefix /usr >/dev/null
r=$stage/root

mode() { stat -c '%a %U' "$1"; }
for f in usr/sbin/QVBserver usr/sbin/QVBserver-setup usr/bin/qvb usr/bin/setScheduler; do
    [ -x "$r/$f" ] || fail "$f missing"
done
for f in QVBpasswd QVBuseradd; do
    [ "$(readlink "$r/usr/sbin/$f")" = QVBserver ] || fail "$f is not a link to QVBserver"
done
for f in QVBrootGate QVBverify setScheduler; do
    [ "$(stat -c %a "$r/usr/bin/$f")" = 4750 ] || fail "$f has mode $(stat -c %a "$r/usr/bin/$f")"
done
for f in etc/QVBserver/config etc/QVBserver/config-root etc/QVBserver/mime.types \
         usr/share/QVBserver/http/status.html usr/lib/systemd/system/QVBserver.service \
         usr/share/man/man1/qvb.1 usr/share/man/man8/QVBserver.8; do
    [ -f "$r/$f" ] || fail "$f missing"
done
# Nothing of the emulator.
[ -z "$(find "$r" -name 'qvbsim*' -o -name '*-dummy')" ] || fail "emulator files installed"
grep -q "^httpDir=/usr/share/QVBserver/http$" "$r/etc/QVBserver/config" || fail "httpDir"
grep -q "^rootGatePath=/usr/bin/QVBrootGate$" "$r/etc/QVBserver/config" || fail "rootGatePath"
grep -q "^ExecStart=/usr/sbin/QVBserver --fg$" "$r/usr/lib/systemd/system/QVBserver.service" ||
    fail "ExecStart"
# A second install keeps the configuration and puts the new sample beside it.
echo "# edited" >> "$r/etc/QVBserver/config"
DESTDIR=$r cmake --install "$build" --prefix /usr >/dev/null
grep -q "^# edited" "$r/etc/QVBserver/config" || fail "an installed configuration was replaced"
[ -f "$r/etc/QVBserver/config.dist" ] || fail "config.dist missing"

if command -v systemd-analyze >/dev/null 2>&1; then
    # The unit names the staged paths for the check.
    sed "s|/usr/sbin/QVBserver|$r/usr/sbin/QVBserver|" "$r/usr/lib/systemd/system/QVBserver.service" \
        > "$stage/QVBserver.service"
    out=$(systemd-analyze verify "$stage/QVBserver.service" 2>&1 || true)
    echo "$out" | grep -v -e "Failed to connect" -e "^$" -e "System has not been booted" \
        -e "Failed to open /sys/fs/cgroup" -e "Unit .*not found" -e "Failed to initialize manager" \
        -e "Failed to setup working directory" -e "PrivateTmp" > "$stage/analyze" || true
    if grep -qi -e "unknown key" -e "invalid" -e "failed to parse" "$stage/analyze"; then
        cat "$stage/analyze" >&2
        fail "systemd-analyze verify"
    fi
fi

# The installed daemon starts from the staged tree (its directories given on top).
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$stage/var/spool" "$stage/var/log" "$stage/var/projects" "$stage/var/export"
# The drives and their tools are the emulator's (this machine has neither).
grep -v -e '^httpDir=' -e '^binDir=' -e '^rootGatePath=' -e '^verifyPath=' -e '^setSchedulerPath=' \
    -e '^cdrecord' -e '^readcd' "$r/etc/QVBserver/config" > "$stage/config"
cat >> "$stage/config" <<CONF
simulation=on
cdrecordSimulationPath=$build/bin/cdrecord-dummy
cdrecordInternalPath=$build/bin/cdrecord-dummy
cdrecordPath=/usr/bin/wodim
cdrdaoSimulationPath=$build/bin/cdrdao-dummy
cdrdaoInternalPath=$build/bin/cdrdao-dummy
readcdInternalPath=$build/bin/readcd-dummy
readcdPath=/usr/bin/readom
growisofsSimulationPath=$build/bin/growisofs-dummy
dvd+rw-formatSimulationPath=$build/bin/dvd+rw-format-dummy
dvd+rw-mediainfoPath=$build/bin/dvd+rw-mediainfo-dummy
verifySimulationPath=$build/bin/QVBverify-dummy
CONF
cat >> "$stage/config" <<CONF
portNo=$port
httpDir=$r/usr/share/QVBserver/http
binDir=$r/usr/bin
rootGatePath=$r/usr/bin/QVBrootGate
verifyPath=$r/usr/bin/QVBverify
setSchedulerPath=$r/usr/bin/setScheduler
spoolDir=$stage/var/spool
logDir=$stage/var/log
projectsDir=$stage/var/projects
exportDir=$stage/var/export
CONF
printf 'user=%s\ngroup=%s\n' "$(id -un)" "$(id -gn)" > "$stage/config-root"
cp "$r/etc/QVBserver/mime.types" "$stage/"
mkdir -p "$stage/sim"
"$build/bin/qvbsim" --dir "$stage/sim" add-drive cd --cd > /dev/null
QVBSIM_DIR=$stage/sim QVBserverConfig=$stage/config "$r/usr/sbin/QVBserver" --fg --stdout > "$stage/daemon.out" 2>&1 &
daemon=$!
i=0
until "$r/usr/bin/qvb" --plain --server 127.0.0.1:$port status > "$stage/qvb.out" 2>&1; do
    i=$((i + 1))
    [ $i -lt 50 ] || { cat "$stage/qvb.out" "$stage/daemon.out" >&2; fail "the installed daemon does not answer"; }
    sleep 0.2
done
kill $daemon; wait $daemon 2>/dev/null || true; daemon=""

if [ "$deb" = package ]; then
    cpack -G DEB --config "$build/CPackConfig.cmake" -B "$stage/pkg" > "$stage/cpack.out" 2>&1 ||
        { cat "$stage/cpack.out" >&2; fail "cpack"; }
    deb=$(ls "$stage"/pkg/*.deb)
fi
if [ -n "$deb" ]; then
    root=$stage/deb-root
    mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/etc"
    touch "$root/var/lib/dpkg/status"
    # The accounts files the set-up adds the server's user to.
    for f in passwd group shadow gshadow; do
        grep -E '^(root|cdrom):' "/etc/$f" > "$root/etc/$f" || true
    done
    cp /etc/login.defs "$root/etc/" 2>/dev/null || true
    dpkg="dpkg --root=$root --force-script-chrootless --force-depends --force-not-root --log=/dev/null"
    $dpkg -i "$deb" > "$stage/dpkg.out" 2>&1 || { cat "$stage/dpkg.out" >&2; fail "dpkg -i"; }
    grep -q '^qvbserver:' "$root/etc/passwd" || fail "no qvbserver user after install"
    gid=$(awk -F: '$1 == "qvbserver" { print $3 }' "$root/etc/group")
    for f in QVBrootGate QVBverify setScheduler; do
        [ "$(stat -c '%a %g' "$root/usr/bin/$f")" = "4750 $gid" ] || fail "$f after dpkg -i: $(stat -c '%a %g' "$root/usr/bin/$f")"
    done
    [ -d "$root/var/spool/QVBserver" ] || fail "no spool directory"
    $dpkg --purge qvbserver > "$stage/dpkg.out" 2>&1 || { cat "$stage/dpkg.out" >&2; fail "dpkg --purge"; }
    [ ! -e "$root/usr/sbin/QVBserver" ] || fail "QVBserver left after purge"
    [ ! -e "$root/etc/QVBserver" ] || fail "/etc/QVBserver left after purge"
    [ ! -e "$root/var/spool/QVBserver" ] || fail "spool left after purge"
    ! grep -q '^qvbserver:' "$root/etc/passwd" || fail "qvbserver user left after purge"
fi
echo "install test passed"

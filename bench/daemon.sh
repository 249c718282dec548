# Shared by the benchmarks that run the daemon (sourced, not run): the release
# daemon in a temporary installation of its own below $QVB_BENCH_DIR (default /tmp),
# in simulation mode with two emulated drives, as in the demo.
#
# The caller sets `name` (the benchmark's name for its messages), `bin` and `root`, and
# calls daemon_setup with any further configuration lines; afterwards $work and $port
# are set, $daemon is the daemon's pid, and the daemon runs until the script exits.
# daemon_config prints the configuration lines all benchmark daemons share,
# daemon_start starts the daemon and daemon_cleanup stops it and removes $work.

port_free() {
    ! socat -u /dev/null "TCP:127.0.0.1:$1,connect-timeout=1" 2>/dev/null
}
free_port() {
    local p=$((20000 + RANDOM % 20000))
    while ! port_free $p; do
        p=$((20000 + RANDOM % 20000))
    done
    echo $p
}

# The configuration lines every benchmark daemon has: port, directories below $work,
# simulation mode with the emulator's tools in $bin, the Debian tools.
daemon_config() {
    cat <<CONFIG
portNo=$port
logDir=$work/log
spoolDir=$work/spool
projectsDir=$work/projects
exportDir=$work/export
httpDir=$work/http
logLevel=1
simulation=on
binDir=$bin
cdrecordSimulationPath=$bin/cdrecord-dummy
cdrdaoSimulationPath=$bin/cdrdao-dummy
growisofsSimulationPath=$bin/growisofs-dummy
dvd+rw-formatSimulationPath=$bin/dvd+rw-format-dummy
dvd+rw-mediainfoPath=$bin/dvd+rw-mediainfo-dummy
verifySimulationPath=$bin/QVBverify-dummy
verifyPath=$bin/QVBverify
rootGatePath=$bin/QVBrootGate
setSchedulerPath=$bin/setScheduler
cdrecordInternalPath=$bin/cdrecord-dummy
cdrdaoInternalPath=$bin/cdrdao-dummy
readcdInternalPath=$bin/readcd-dummy
mkisofsPath=/usr/bin/genisoimage
mkisofsInternalPath=/usr/bin/genisoimage
cdrecordPath=/usr/bin/wodim
cdrdaoPath=/usr/bin/cdrdao
readcdPath=/usr/bin/readom
growisofsPath=/usr/bin/growisofs
dvd+rw-formatPath=/usr/bin/dvd+rw-format
mpg123Path=/usr/bin/mpg123
ogg123Path=/usr/bin/ogg123
soxPath=/usr/bin/sox
CONFIG
}

daemon_cleanup() {
    if [ -n "$daemon" ]; then
        kill "$daemon" 2>/dev/null || true
        wait "$daemon" 2>/dev/null || true
    fi
    [ -n "${QVB_BENCH_KEEP:-}" ] || rm -rf "$work"
}

daemon_setup() {
    work=$(mktemp -d "${QVB_BENCH_DIR:-/tmp}/qvbbench-$name.XXXXXX")
    daemon=
    trap daemon_cleanup EXIT
    mkdir -p "$work/etc" "$work/spool" "$work/log" "$work/projects" "$work/export" "$work/http"
    chmod 700 "$work/spool" "$work/log" "$work/projects"
    port=$(free_port)
    {
        daemon_config
        printf '%s\n' "$*"
    } > "$work/etc/config"
    printf 'user=%s\ngroup=%s\n' "$(id -un)" "$(id -gn)" > "$work/etc/config-root"
    # The configuration check wants drives: two emulated ones, as in the demo.
    "$root/scripts/demo-drives" "$work/sim" "$bin/qvbsim" > /dev/null
    daemon_start daemon_listening
}

daemon_listening() {
    ! port_free $port
}

# Starts the daemon on the configuration in $work and waits until the command given
# succeeds (for example daemon_listening).
daemon_start() {
    QVBSIM_DIR="$work/sim" QVBserverConfig="$work/etc/config" pidFile="$work/QVBserver.pid" \
        "$bin/QVBserver" --fg > "$work/daemon.out" 2>&1 &
    daemon=$!
    local _
    for _ in $(seq 200); do
        if "$@" 2>/dev/null; then
            return 0
        fi
        if ! kill -0 "$daemon" 2>/dev/null; then
            echo "$name: failed (the daemon did not start)"
            exit 1
        fi
        sleep 0.1
    done
    echo "$name: failed (the daemon does not answer)"
    exit 1
}

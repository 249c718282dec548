# Shared by the recording benchmarks (sourced, not run): a release daemon in a
# temporary installation with two emulated drives writing at full speed, a tree of
# random files in its export area, and a small protocol client.
#
# The caller sets `name` (the benchmark's name for its messages) and then calls
# recording_setup; afterwards $work, $bin, $port, $tree, $cdwriter, $client are set
# and the daemon runs until the script exits.

root=$(cd "$(dirname "$0")/.." && pwd)
bin=${QVB_BENCH_BIN:-$root/build/release/bin}
rounds=${QVB_BENCH_ROUNDS:-3}
mib=${QVB_BENCH_MIB:-600}

. "$root/bench/daemon.sh"

now() { date +%s%N; }

recording_skip_unless_ready() {
    local tool
    for tool in python3 genisoimage; do
        if ! command -v $tool >/dev/null 2>&1; then
            echo "$name: skipped ($tool missing)"
            exit 0
        fi
    done
    if [ ! -x "$bin/QVBserver" ] || [ ! -x "$bin/qvbbenchclient" ]; then
        echo "$name: skipped (no $bin/QVBserver or qvbbenchclient; run make build)"
        exit 0
    fi
}

# Six files of random bytes, $mib MiB together, made once and kept in build/bench/.
recording_tree() {
    local cache=$root/build/bench/tree-${mib}MiB i
    if [ ! -s "$cache/part6.bin" ]; then
        mkdir -p "$cache"
        for i in 1 2 3 4 5 6; do
            head -c $((mib * 1048576 / 6)) /dev/urandom > "$cache/part$i.bin"
        done
    fi
    tree=$cache
}

recording_setup() {
    recording_skip_unless_ready
    recording_tree
    work=$(mktemp -d "${QVB_BENCH_DIR:-/tmp}/qvbbench-$name.XXXXXX")
    daemon=
    trap daemon_cleanup EXIT
    mkdir -p "$work/etc" "$work/spool" "$work/log" "$work/projects" "$work/http" "$work/out"
    chmod 700 "$work/spool" "$work/log" "$work/projects"
    # The export area holds the tree: sessions link its files instead of uploading them.
    ln -s "$tree" "$work/export"
    port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    # Only the CD writer is configured, listed by its disc file, so that every job
    # finds its blank CD-R there.
    cat > "$work/etc/config" <<CONFIG
$(daemon_config)
maxMBytesPerSession=$((mib * 2))
maxMBytesInSpoolDir=$((mib * 4))
transferLimitMB=$((mib * 4))
ejectOnReservation=off
ejectOnDone=off
devices=$work/sim/cdwriter/disc($work/sim/cdwriter/disc)
CONFIG
    printf 'user=%s\ngroup=%s\n' "$(id -un)" "$(id -gn)" > "$work/etc/config-root"
    "$root/scripts/demo-drives" "$work/sim" "$bin/qvbsim" > /dev/null
    cdwriter=$work/sim/cdwriter/disc
    export QVBSIM_DIR=$work/sim QVBSIM_RATE=0
    daemon_start "$client" "$port" probe
}

# A fresh blank CD-R in the CD writer.
recording_blank_cd() {
    "$bin/qvbsim" --dir "$work/sim" eject cdwriter
    "$bin/qvbsim" --dir "$work/sim" insert cdwriter CD-R --blank
}

# The client (bench/client): $client PORT probe | burn | image OUTFILE opens a session,
# links the six files of the export area and runs the job; it prints the nanoseconds
# from sending the job's command to its final reply, and fails on an "ERR" reply.
client=$bin/qvbbenchclient

# The best of several nanosecond figures.
best() {
    local b= t
    for t in "$@"; do
        if [ -z "$b" ] || [ "$t" -lt "$b" ]; then b=$t; fi
    done
    echo "$b"
}

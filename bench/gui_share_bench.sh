#!/usr/bin/env bash
# Window-thread share: how much of the installer's CPU time its window (main)
# thread takes. Builds packages with vex-pkg-tool, installs each with
# vex-pkg-install -p in the sandbox of e2e_install_bench.sh (offscreen
# window), and reads the CPU time of the main thread (schedstat, ns) and of
# the whole process (/proc/<pid>/stat, every thread, also those that ended):
#   (p) plain file chunks, --plain-mib MiB in files of 32 MiB;
#   (s) --small-files plain files of 4 KiB.
# Printed per case, median of the rounds: the share over the install
# thread's life (from its start to its end, the goal: < 2 %), the share of
# the threads to which Qt hands parts of the window's painting over the same
# span, and the window's share over the whole run (start-up and the first
# paint included, for information).
# The installer is left running after its outcome (no VEX_QUIT_WHEN_DONE)
# so that the process's own figures can be read, then stopped.
#
#   bench/gui_share_bench.sh [--rounds N] [--plain-mib N] [--small-files N] [--cases ps]
# Uses build/bin (or $VEX_BUILD_DIR/bin); scratch space under $TMPDIR or /tmp.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
# shellcheck source=bench/e2e_install_bench_lib.sh
source bench/e2e_install_bench_lib.sh

rounds=3
plain_mib=256
small_files=2000
cases='ps'
while (($#)); do
    case $1 in
        --rounds) rounds=$2; shift 2 ;;
        --plain-mib) plain_mib=$2; shift 2 ;;
        --small-files) small_files=$2; shift 2 ;;
        --cases) cases=$2; shift 2 ;;
        -h | --help) sed -n '2,18p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) fail "unknown argument '$1' (see --help)" ;;
    esac
done
((rounds >= 1 && plain_mib >= 1 && small_files >= 1)) || fail "--rounds, --plain-mib and --small-files need positive sizes"
find_programs
ticks=$(getconf CLK_TCK)

work=$(mktemp -d "${TMPDIR:-/tmp}/gui_share_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM
printf '#!/bin/sh\nexit 0\n' > "$work/pre.sh"
chmod +x "$work/pre.sh"

# package DIR COUNT SIZE: DIR/files.pkg with COUNT random files of SIZE bytes.
package() {
    local dir=$1 count=$2 size=$3 i name
    mkdir -p "$dir/src"
    head -c $((count * size)) /dev/urandom | (cd "$dir/src" && split -a 5 -d -b "$size" --additional-suffix=.bin - f)
    {
        echo '<package>'
        echo '  <header type="3"/>'
        echo '  <script name="pre.sh" source="../pre.sh"/>'
        echo '  <dir path="/rootfs/bench" mode="755"/>'
        for ((i = 0; i < count; ++i)); do
            name=$(printf 'f%05d.bin' "$i")
            echo "  <file source=\"src/$name\" destination=\"/rootfs/bench/$name\" mode=\"644\"/>"
        done
        echo '</package>'
    } > "$dir/manifest.xml"
    "$tool" build "$dir/manifest.xml" -o "$dir/files.pkg" > "$dir/build.log" 2>&1 || { cat "$dir/build.log" >&2; fail "vex-pkg-tool build failed"; }
    rm -rf "$dir/src"
}

# CPU time in ns of the whole process $1 (user + system of all its threads).
process_ns() {
    local stat
    read -r stat < "/proc/$1/stat"
    stat=${stat##*) }
    # shellcheck disable=SC2086 # split into the fields after the command name
    set -- $stat
    echo $(((${12} + ${13}) * 1000000000 / ticks))
}

# CPU time in ns of thread $2 of process $1.
thread_ns() {
    local run _
    read -r run _ < "/proc/$1/task/$2/schedstat"
    echo "$run"
}

# CPU time in ns of the threads of process $1 named $2, together.
threads_ns() {
    local task comm run _ sum=0
    for task in /proc/"$1"/task/*; do
        read -r comm < "$task/comm" 2> /dev/null || continue
        [[ $comm == "$2" ]] || continue
        read -r run _ < "$task/schedstat" 2> /dev/null && sum=$((sum + run))
    done
    echo "$sum"
}

# The id of the thread of process $1 named $2, or nothing.
thread_named() {
    local task comm
    for task in /proc/"$1"/task/*; do
        read -r comm < "$task/comm" 2> /dev/null || continue
        [[ $comm == "$2" ]] && { echo "${task##*/}"; return; }
    done
    return 0
}

# Qt's paint helpers: the raster engine hands large fills to the global pool.
pool='Thread (pooled)'

# measure PACKAGE: one run; sets life_share, pool_share and run_share
# (percent) and the figures behind them.
measure() {
    local pkg=$1 sb="$work/sb" pid tid='' w0 p0 q0
    make_sandbox "$sb"
    settle "$pkg"
    (
        cd "$top/app" || exit
        exec env VEX_EMMC_ROOT="$sb/emmc" VEX_TEMP_ROOT="$sb/tmp" VEX_BOOT_PARAMS_DEVICE="$sb/ocm_ram" \
            VEX_PRODUCT_ID_FILE="$sb/board_product_id" VEX_POWER_OFF_COMMAND=true VEX_FAT_ATTRIBUTES=xattr \
            VEX_STANDIN_STATE="$sb/standin" PATH="$sb/bin:$PATH" XDG_RUNTIME_DIR="$sb/xdg" \
            QT_QPA_PLATFORM=offscreen "$installer" -p "$pkg"
    ) > "$work/inst.log" 2>&1 &
    pid=$!
    while [[ -z $tid ]]; do
        [[ $(ps -o stat= -p "$pid" 2> /dev/null) == [^Z]* ]] || fail "the installer ended before its install thread was seen"
        tid=$(thread_named "$pid" InstallThread)
        [[ -n $tid ]] || sleep 0.005
    done
    w0=$(thread_ns "$pid" "$pid") p0=$(process_ns "$pid") q0=$(threads_ns "$pid" "$pool")
    while [[ -e /proc/$pid/task/$tid ]]; do sleep 0.02; done
    # The outcome reaches the window queued; let it be shown.
    sleep 0.3
    window_ns=$(thread_ns "$pid" "$pid") whole_ns=$(process_ns "$pid") pool_ns=$(threads_ns "$pid" "$pool")
    kill "$pid"
    wait "$pid" 2> /dev/null || true
    compgen -G "$sb/emmc/update/LOG/*_success.log" > /dev/null || { tail -n 20 "$sb"/emmc/update/LOG/*.log >&2 || true; fail "the installer wrote no success log"; }
    life_window_ns=$((window_ns - w0)) life_whole_ns=$((whole_ns - p0)) life_pool_ns=$((pool_ns - q0))
    life_share=$(awk -v w="$life_window_ns" -v p="$life_whole_ns" 'BEGIN { printf "%.2f", 100 * w / (p > 0 ? p : 1) }')
    pool_share=$(awk -v w="$life_pool_ns" -v p="$life_whole_ns" 'BEGIN { printf "%.2f", 100 * w / (p > 0 ? p : 1) }')
    run_share=$(awk -v w="$window_ns" -v p="$whole_ns" 'BEGIN { printf "%.2f", 100 * w / (p > 0 ? p : 1) }')
    rm -rf "$sb"
}

ms() { awk -v ns="$1" 'BEGIN { printf "%.0f", ns / 1e6 }'; }

results=()
# run_case TAG DESCRIPTION PACKAGE
run_case() {
    local tag=$1 desc=$2 pkg=$3 r
    local -a life=() pools=() run=() lines=()
    for ((r = 0; r <= rounds; ++r)); do
        measure "$pkg"
        echo "($tag) round $r of $rounds$( ((r)) || echo ' (warm-up)'): install thread's life: window $(ms "$life_window_ns") ms of $(ms "$life_whole_ns") ms = $life_share % (paint pool $pool_share %); whole run: $(ms "$window_ns") of $(ms "$whole_ns") ms = $run_share %"
        ((r == 0)) && continue
        life+=("$life_share") pools+=("$pool_share") run+=("$run_share")
    done
    local l q w
    l=$(median "${life[@]}") q=$(median "${pools[@]}") w=$(median "${run[@]}")
    lines+=("($tag) $desc")
    lines+=("    window thread / whole process, install thread's life: $l % (goal < 2: $(awk -v v="$l" 'BEGIN { print (v < 2) ? "met" : "ABOVE GOAL" }'))")
    lines+=("    Qt's paint pool / whole process, same span:           $q %")
    lines+=("    window thread / whole process, whole run:             $w %")
    results+=("$(printf '%s\n' "${lines[@]}")")
}

if [[ $cases == *p* ]]; then
    echo "(p) building ${plain_mib} MiB of plain files..."
    package "$work/p" $(((plain_mib + 31) / 32)) $((32 * MiB))
    run_case p "$(((plain_mib + 31) / 32)) plain files of 32 MiB" "$work/p/files.pkg"
    rm -rf "$work/p"
fi
if [[ $cases == *s* ]]; then
    echo "(s) building $small_files files of 4 KiB..."
    package "$work/s" "$small_files" 4096
    run_case s "$small_files plain files of 4 KiB" "$work/s/files.pkg"
    rm -rf "$work/s"
fi

echo
echo "Window-thread share of the installer's CPU time, median of $rounds rounds after a warm-up (load: $(cut -d' ' -f1-3 /proc/loadavg))"
printf '%s\n' "${results[@]}"

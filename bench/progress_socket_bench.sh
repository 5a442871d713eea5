#!/usr/bin/env bash
# Progress socket benchmark: the whole install of a package of plain file
# chunks (random bytes in files of 1 to 64 MiB) with vex-pkg-install -p in a
# sandbox, once without a progress socket (the reference) and once with
# VEX_PROGRESS_SOCKET set and one client reading every line
# (vex-pkg-tool watch --json > /dev/null). Rounds alternate the two; the
# median of each is shown. Ratio = reference time / time with the client:
# 1.00 is parity, goal: within noise (>= 0.97).
#
#   bench/progress_socket_bench.sh [--rounds N] [--files-mib N]
# Uses build/bin (or $VEX_BUILD_DIR/bin); scratch space under $TMPDIR or /tmp.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
source bench/e2e_install_bench_lib.sh

rounds=5
files_mib=512
parse_rounds_and_files_mib "$@"
find_programs
[[ -x /usr/bin/time ]] || fail "GNU time is missing (scripts/install-deps installs it)"

work=$(mktemp -d "${TMPDIR:-/tmp}/progress_socket_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

printf '#!/bin/sh\nexit 0\n' > "$work/pre.sh"
mkdir -p "$work/src"
mapfile -t sizes < <(file_sizes $((files_mib * MiB)) "$MiB" $((64 * MiB)) 20261221)
{
    echo '<package>'
    echo '  <header type="3"/>'
    echo '  <script name="pre.sh" source="pre.sh"/>'
    echo '  <dir path="/rootfs/bench" mode="755"/>'
    for i in "${!sizes[@]}"; do
        name=$(printf 'f%03d.bin' "$i")
        head -c "${sizes[$i]}" /dev/urandom > "$work/src/$name"
        echo "  <file source=\"src/$name\" destination=\"/rootfs/bench/$name\" mode=\"644\"/>"
    done
    echo '</package>'
} > "$work/manifest.xml"
"$tool" build "$work/manifest.xml" -o "$work/files.pkg" > "$work/build.log" 2>&1 || { cat "$work/build.log" >&2; fail "vex-pkg-tool build failed"; }
rm -rf "$work/src"

installed_ok() {
    compgen -G "$work/sb/emmc/update/LOG/*_success.log" > /dev/null || fail "the installer wrote no success log"
}

# The installer with one client reading the whole stream.
run_with_client() {
    local sb=$1 pkg=$2 watcher status=0
    VEX_PROGRESS_SOCKET="$sb/progress.sock" "$tool" watch --json --timeout 60 > "$sb/stream.jsonl" &
    watcher=$!
    VEX_PROGRESS_SOCKET="$sb/progress.sock" run_installer "$sb" "$pkg" || status=$?
    wait "$watcher" || status=$?
    grep -q '"event":"done","t_ms":[0-9]*,"result":"success"' "$sb/stream.jsonl" || status=1
    return "$status"
}

plain=() client=() lines=0
for ((r = 0; r <= rounds; ++r)); do
    echo "round $r of $rounds$( ((r)) || echo ' (warm-up)')"
    make_sandbox "$work/sb"
    settle "$work/files.pkg"
    timed "$work/plain.log" run_installer "$work/sb" "$work/files.pkg"
    installed_ok
    ((r == 0)) || plain+=("$wall_ns")

    make_sandbox "$work/sb"
    settle "$work/files.pkg"
    timed "$work/client.log" run_with_client "$work/sb" "$work/files.pkg"
    installed_ok
    lines=$(wc -l < "$work/sb/stream.jsonl")
    ((r == 0)) || client+=("$wall_ns")
done
rm -rf "$work/sb"

plain_ns=$(median "${plain[@]}")
client_ns=$(median "${client[@]}")
r=$(ratio "$plain_ns" "$client_ns")
echo
echo "Progress socket benchmark: $(mib $((files_mib * 1024))) MiB in ${#sizes[@]} plain file chunks, median of $rounds rounds"
printf '    %-44s %8s s\n' "without a socket (reference):" "$(seconds "$plain_ns")"
printf '    %-44s %8s s   (%s lines read)\n' "with the socket and one reading client:" "$(seconds "$client_ns")" "$lines"
printf '    ratio reference/with client: %s (goal >= 0.97: %s)\n' "$r" "$(at_least "$r" 0.97 && echo met || echo BELOW GOAL)"

#!/bin/sh
# Building a package of plain files against the least any packager must do
# with them: copy them into one output (cat) and digest them (md5sum).
# Prints the throughput ratio reference time / build time (goal: >= 1.0).
# With OTHER_BUILD_DIR, that build's tool runs between the same runs too, so
# that two versions compare under the same load.
#
# Usage: bench/pkg_tool_build_bench.sh [BUILD_DIR] [TOTAL_MIB] [RUNS] [OTHER_BUILD_DIR]
set -eu

build_dir=${1:-build}
total_mib=${2:-1024}
runs=${3:-3}
tool=$build_dir/bin/vex-pkg-tool
[ -x "$tool" ] || { echo "$tool: not built" >&2; exit 2; }
other=${4:+$4/bin/vex-pkg-tool}
[ -z "$other" ] || [ -x "$other" ] || { echo "$other: not built" >&2; exit 2; }

files=16
file_mib=$((total_mib / files))
[ "$file_mib" -gt 0 ] || { echo "TOTAL_MIB must be at least $files" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/pkg_tool_build_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

mkdir "$work/src"
printf '#!/bin/sh\nexit 0\n' > "$work/src/script.sh"
{
    echo '<package>'
    echo '  <header type="2"/>'
    echo '  <dir path="/rootfs/data" mode="0755"/>'
    for script in pre.sh clean.sh post.sh; do
        echo "  <script name=\"$script\" source=\"src/script.sh\"/>"
    done
    i=0
    while [ "$i" -lt "$files" ]; do
        head -c "$((file_mib * 1048576))" /dev/urandom > "$work/src/f$i"
        echo "  <file source=\"src/f$i\" destination=\"/rootfs/data/f$i\"/>"
        i=$((i + 1))
    done
    echo '</package>'
} > "$work/manifest.xml"

now() { date +%s%N; }

reference() {
    cat "$work"/src/f* > "$work/reference.out"
    md5sum "$work"/src/f* > /dev/null
    rm -f "$work/reference.out"
}

tool_build() {
    "$1" build "$work/manifest.xml" -o "$work/bench.pkg" > /dev/null
    rm -f "$work/bench.pkg"
}

# Both start from the page cache, as they would on a release machine that
# has just produced the files.
cat "$work"/src/f* > /dev/null
best_ref=
best_tool=
best_other=0
r=0
while [ "$r" -lt "$runs" ]; do
    t0=$(now); reference; t1=$(now); tool_build "$tool"; t2=$(now)
    ref=$((t1 - t0)); built=$((t2 - t1))
    [ -z "$best_ref" ] || [ "$ref" -lt "$best_ref" ] && best_ref=$ref
    [ -z "$best_tool" ] || [ "$built" -lt "$best_tool" ] && best_tool=$built
    if [ -n "$other" ]; then
        t0=$(now); tool_build "$other"; t1=$(now)
        [ "$best_other" -eq 0 ] || [ "$((t1 - t0))" -lt "$best_other" ] && best_other=$((t1 - t0))
    fi
    r=$((r + 1))
done

awk -v mib="$((file_mib * files))" -v ref="$best_ref" -v built="$best_tool" -v other="$best_other" 'BEGIN {
    printf "plain files: %d MiB in %d files, best of the runs\n", mib, '"$files"'
    printf "cat + md5sum:        %8.3f s  %7.1f MiB/s\n", ref / 1e9, mib / (ref / 1e9)
    printf "vex-pkg-tool build:  %8.3f s  %7.1f MiB/s\n", built / 1e9, mib / (built / 1e9)
    printf "ratio build/reference (throughput, goal >= 1.0): %.2f\n", ref / built
    if (other > 0) {
        printf "other build:         %8.3f s  %7.1f MiB/s\n", other / 1e9, mib / (other / 1e9)
        printf "ratio other/reference: %.2f\n", ref / other
    }
}'

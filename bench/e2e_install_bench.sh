#!/usr/bin/env bash
# End-to-end install benchmark: builds two packages with vex-pkg-tool,
# installs each with vex-pkg-install -p into a sandbox device tree, and
# compares the installer's wall time with standard tools doing the same
# work in the same run:
#   (a) plain file chunks (1 GiB of random bytes in files of 1 to 64 MiB):
#       reference = cp of the files into place, then md5sum -c of each;
#   (b) one tar.gz chunk (a 512 MiB tree, gzip'ed by the tool):
#       reference = tar -xzf of the same archive bytes, then md5sum -c.
#       The tree has files of 1 KiB to 8 MiB (log-uniform) in 24
#       directories: 2/5 of them random bytes, 2/5 slices of the system's
#       C headers, 1/5 slices of its shared libraries, so that gzip works
#       as on a real root file system (the archive is about 56 %).
# Ratio = reference time / installer time: higher is better, 1.00 is
# parity. Goals: (a) >= 0.90, (b) >= 0.80, installer peak RSS < 64 MiB.
#
# Cache state: warm. Every input is read once before each run and the
# previous run's writes are flushed (sync) first. Both sides make their
# output durable: the installer flushes what it wrote before it reports
# success, the reference ends with "sync -f" of its target (its time is
# also shown on its own, as the cost of the flush). Round 0 of each case is an untimed warm-up of both sides
# (it also checks the installed tree); rounds 1..N alternate reference and
# installer, and the median of each side is shown.
#
#   bench/e2e_install_bench.sh [--rounds N] [--files-mib N] [--tar-mib N] [--keep]
# Uses build/bin (or $VEX_BUILD_DIR/bin); scratch space under $TMPDIR or /tmp.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
source bench/e2e_install_bench_lib.sh

rounds=3
files_mib=1024
tar_mib=512
keep=0
while (($#)); do
    case $1 in
        --rounds) rounds=$2; shift 2 ;;
        --files-mib) files_mib=$2; shift 2 ;;
        --tar-mib) tar_mib=$2; shift 2 ;;
        --keep) keep=1; shift ;;
        -h | --help) sed -n '2,24p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) fail "unknown argument '$1' (see --help)" ;;
    esac
done
((rounds >= 1 && files_mib >= 2 && tar_mib >= 1)) || fail "--rounds, --files-mib and --tar-mib need positive sizes"

bin="$top/${VEX_BUILD_DIR:-build}/bin"
installer="$bin/vex-pkg-install"
tool="$bin/vex-pkg-tool"
for program in "$installer" "$tool"; do
    [[ -x $program ]] || fail "build $program first (scripts/build, or cmake --build <dir> --target $(basename "$program"))"
done
[[ -x /usr/bin/time ]] || fail "GNU time is missing (scripts/install-deps installs it)"

scratch_root="${TMPDIR:-/tmp}"
need_mib=$(( (files_mib > tar_mib ? files_mib : tar_mib) * 3 + 512 ))
avail_mib=$(( $(df -Pk "$scratch_root" | awk 'NR == 2 { print $4 }') / 1024 ))
((avail_mib >= need_mib)) || fail "$scratch_root has $avail_mib MiB free; this run needs about $need_mib MiB"
work=$(mktemp -d "$scratch_root/e2e_install_bench.XXXXXX")
if ((keep)); then
    echo "scratch directory kept: $work"
else
    trap 'rm -rf "$work"' EXIT
    trap 'exit 130' INT TERM
fi

printf '#!/bin/sh\nexit 0\n' > "$work/pre.sh"
chmod +x "$work/pre.sh"

build_package() {
    local manifest=$1 out=$2
    "$tool" build "$manifest" -o "$out" > "$work/build.log" 2>&1 || { cat "$work/build.log" >&2; fail "vex-pkg-tool build $manifest failed"; }
}

installed_ok() {
    local sb=$1
    compgen -G "$sb/emmc/update/LOG/*_success.log" > /dev/null || { tail -n 20 "$sb"/emmc/update/LOG/*.log >&2 || true; fail "the installer wrote no success log"; }
}

# ---- fixed cost: start-up, the window's start delay, a package with no payload
cat > "$work/empty.xml" <<'EOF'
<package>
  <header type="3"/>
  <script name="pre.sh" source="pre.sh"/>
  <dir path="/rootfs/bench" mode="755"/>
</package>
EOF
build_package "$work/empty.xml" "$work/empty.pkg"
fixed_times=()
for ((r = 0; r <= rounds; ++r)); do
    make_sandbox "$work/sb"
    settle "$work/empty.pkg"
    timed "$work/empty.log" run_installer "$work/sb" "$work/empty.pkg"
    installed_ok "$work/sb"
    ((r == 0)) || fixed_times+=("$wall_ns")
done
rm -rf "$work/sb"
fixed_ns=$(median "${fixed_times[@]}")

# ---- (a) plain file chunks
echo "(a) generating ${files_mib} MiB of random file contents (/dev/urandom), files of 1 to 64 MiB..."
mkdir -p "$work/a/src"
mapfile -t sizes < <(file_sizes $((files_mib * MiB)) "$MiB" $((64 * MiB)) 20261220)
{
    echo '<package>'
    echo '  <header type="3"/>'
    echo '  <script name="pre.sh" source="../pre.sh"/>'
    echo '  <dir path="/rootfs/bench" mode="755"/>'
    for i in "${!sizes[@]}"; do
        name=$(printf 'f%03d.bin' "$i")
        head -c "${sizes[$i]}" /dev/urandom > "$work/a/src/$name"
        echo "  <file source=\"src/$name\" destination=\"/rootfs/bench/$name\" mode=\"644\"/>"
    done
    echo '</package>'
} > "$work/a/manifest.xml"
(cd "$work/a/src" && md5sum -- *) > "$work/a/files.md5"
read -r min_size max_size < <(printf '%s\n' "${sizes[@]}" | sort -n | awk 'NR == 1 { lo = $1 } END { print lo, $1 }')
a_desc="$(mib $((files_mib * 1024))) MiB in ${#sizes[@]} files of $(mib $((min_size / 1024))) to $(mib $((max_size / 1024))) MiB"
echo "(a) building the package: $a_desc"
build_package "$work/a/manifest.xml" "$work/a/files.pkg"

# shellcheck disable=SC2016 # expanded by the reference's own shell
ref_a='cp -- "$1"/* "$2"/ && cd "$2" && md5sum -c --quiet "$3" && t=$(date +%s%N) && sync -f . && echo $(($(date +%s%N) - t)) > "$4"'
a_ref=() a_inst=() a_peak=0 a_ref_peak=0 a_flush=()
for ((r = 0; r <= rounds; ++r)); do
    echo "(a) round $r of $rounds$( ((r)) || echo ' (warm-up)')"
    rm -rf "$work/a/out"
    mkdir "$work/a/out"
    settle "$work/a/src"/* "$work/a/files.md5"
    timed "$work/a/ref.log" run_reference "$ref_a" "$work/a/src" "$work/a/out" "$work/a/files.md5" "$work/a/flush_ns"
    if ((r > 0)); then
        a_ref+=("$wall_ns")
        a_flush+=("$(cat "$work/a/flush_ns")")
        a_ref_peak=$(( peak_kib > a_ref_peak ? peak_kib : a_ref_peak ))
    fi
    rm -rf "$work/a/out"

    make_sandbox "$work/sb"
    settle "$work/a/files.pkg"
    timed "$work/a/inst.log" run_installer "$work/sb" "$work/a/files.pkg"
    installed_ok "$work/sb"
    if ((r == 0)); then
        (cd "$work/sb/emmc/rootfs/bench" && md5sum -c --quiet "$work/a/files.md5") || fail "(a) the installed files differ from the sources"
    else
        a_inst+=("$wall_ns")
        a_peak=$(( peak_kib > a_peak ? peak_kib : a_peak ))
    fi
    rm -rf "$work/sb"
done
rm -rf "$work/a"

# ---- (b) one tar.gz chunk
echo "(b) generating a ${tar_mib} MiB tree: 2/5 of the files random bytes, 2/5 C headers, 1/5 shared libraries..."
mkdir -p "$work/b/tree"
make_corpus "$work/b/text.corpus" $((64 * MiB)) /usr/include '*.h'
make_corpus "$work/b/elf.corpus" $((64 * MiB)) /usr/lib/x86_64-linux-gnu '*.so*' 
text_size=$(stat -c %s "$work/b/text.corpus")
elf_size=$(stat -c %s "$work/b/elf.corpus")
RANDOM=1220
count=0
while read -r size; do
    dir="$work/b/tree/dir$((count % 8))/sub$((count % 3))"
    mkdir -p "$dir"
    offset=$((RANDOM * 32768 + RANDOM))
    case $((count % 5)) in
        0 | 1) head -c "$size" /dev/urandom > "$dir/media$count.bin" ;;
        2 | 3) slice "$work/b/text.corpus" $((size < text_size ? offset % (text_size - size + 1) : 0)) "$size" > "$dir/text$count.h" ;;
        4) slice "$work/b/elf.corpus" $((size < elf_size ? offset % (elf_size - size + 1) : 0)) "$size" > "$dir/lib$count.so" ;;
    esac
    count=$((count + 1))
done < <(tree_sizes $((tar_mib * MiB)) 1024 $((8 * MiB)) 1220)
rm -f "$work/b/text.corpus" "$work/b/elf.corpus"
(cd "$work/b/tree" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum) > "$work/b/tree.md5"
cat > "$work/b/manifest.xml" <<'EOF'
<package>
  <header type="3"/>
  <script name="pre.sh" source="../pre.sh"/>
  <dir path="/rootfs/bench" mode="755"/>
  <tar source="tree" destination="/rootfs/bench" compression="gzip"/>
</package>
EOF
echo "(b) building the package ($count files, gzip by the tool)..."
build_package "$work/b/manifest.xml" "$work/b/tree.pkg"
rm -rf "$work/b/tree"

# The reference reads the very archive bytes the package carries: after the
# 8-byte chunk header, a tar body holds 16 + 4 + 2 bytes and the archive path
# with its NUL before the archive.
archive_path=/rootfs/bench/tree.tar.gz
read -r chunk_offset chunk_size < <("$tool" list "$work/b/tree.pkg" | awk -v p="$archive_path" '$2 == "tar" && $NF == p { print $1, $3 }')
[[ -n ${chunk_offset:-} ]] || fail "(b) no tar chunk for $archive_path in the package listing"
head_size=$((16 + 4 + 2 + ${#archive_path} + 1))
slice "$work/b/tree.pkg" $((chunk_offset + 8 + head_size)) $((chunk_size - head_size)) > "$work/b/tree.tar.gz"
gzip -t "$work/b/tree.tar.gz" || fail "(b) the archive cut from the package is not a gzip stream"
b_desc="$(mib $((tar_mib * 1024))) MiB in $count files, archive $(mib $(( $(stat -c %s "$work/b/tree.tar.gz") / 1024 ))) MiB"

# shellcheck disable=SC2016
ref_b='tar -xzf "$1" -C "$2" && cd "$2" && md5sum -c --quiet tree_md5 && t=$(date +%s%N) && sync -f . && echo $(($(date +%s%N) - t)) > "$3"'
b_ref=() b_inst=() b_peak=0 b_ref_peak=0 b_flush=()
for ((r = 0; r <= rounds; ++r)); do
    echo "(b) round $r of $rounds$( ((r)) || echo ' (warm-up)')"
    rm -rf "$work/b/out"
    mkdir "$work/b/out"
    settle "$work/b/tree.tar.gz"
    timed "$work/b/ref.log" run_reference "$ref_b" "$work/b/tree.tar.gz" "$work/b/out" "$work/b/flush_ns"
    if ((r > 0)); then
        b_ref+=("$wall_ns")
        b_flush+=("$(cat "$work/b/flush_ns")")
        b_ref_peak=$(( peak_kib > b_ref_peak ? peak_kib : b_ref_peak ))
    fi
    rm -rf "$work/b/out"

    make_sandbox "$work/sb"
    settle "$work/b/tree.pkg"
    timed "$work/b/inst.log" run_installer "$work/sb" "$work/b/tree.pkg"
    installed_ok "$work/sb"
    if ((r == 0)); then
        (cd "$work/sb/emmc/rootfs/bench" && md5sum -c --quiet "$work/b/tree.md5") || fail "(b) the installed tree differs from the source tree"
    else
        b_inst+=("$wall_ns")
        b_peak=$(( peak_kib > b_peak ? peak_kib : b_peak ))
    fi
    rm -rf "$work/sb"
done

# ---- report
verdict() { if at_least "$1" "$2"; then echo "goal met"; else echo "BELOW GOAL"; fi; }
report() {
    local name=$1 desc=$2 ref_name=$3 ref_ns=$4 inst_ns=$5 goal=$6 peak=$7 ref_peak=$8
    local r net
    r=$(ratio "$ref_ns" "$inst_ns")
    net=$(ratio "$ref_ns" $((inst_ns > fixed_ns ? inst_ns - fixed_ns : 1)))
    printf '%s: %s\n' "$name" "$desc"
    printf '    %-36s %8s s   peak %8s MiB\n' "reference ($ref_name):" "$(seconds "$ref_ns")" "$(mib "$ref_peak")"
    printf '    %-36s %8s s   peak %8s MiB (goal < 64.00: %s)\n' "installer (vex-pkg-install -p):" \
        "$(seconds "$inst_ns")" "$(mib "$peak")" "$( ((peak < 64 * 1024)) && echo met || echo EXCEEDED)"
    printf '    ratio reference/installer: %s (goal >= %s: %s); without the fixed cost: %s\n' \
        "$r" "$goal" "$(verdict "$r" "$goal")" "$net"
}
echo
echo "End-to-end install benchmark, median of $rounds rounds after a warm-up, warm page cache"
echo "(ratio = reference time / installer wall time: higher is better, 1.00 = as fast as the standard tools)"
printf 'installer fixed cost: %s s (a package without payload: start-up, the window'"'"'s 250 ms start delay,\n' "$(seconds "$fixed_ns")"
echo "    the sandbox's mount/umount/df stand-in scripts, exit); \"without the fixed cost\" subtracts it"
echo "    from the installer's time, for information: the goals apply to the full ratio)"
report "(a) plain file chunks" "$a_desc" "cp + md5sum -c + sync -f" "$(median "${a_ref[@]}")" "$(median "${a_inst[@]}")" 0.90 "$a_peak" "$a_ref_peak"
printf '    flush on its own (the reference'"'"'s sync -f):  %8s s\n' "$(seconds "$(median "${a_flush[@]}")")"
report "(b) one tar.gz chunk" "$b_desc" "tar -xzf + md5sum -c + sync -f" "$(median "${b_ref[@]}")" "$(median "${b_inst[@]}")" 0.80 "$b_peak" "$b_ref_peak"
printf '    flush on its own (the reference'"'"'s sync -f):  %8s s\n' "$(seconds "$(median "${b_flush[@]}")")"

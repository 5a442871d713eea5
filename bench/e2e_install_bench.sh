#!/usr/bin/env bash
# End-to-end install benchmark: builds packages with vex-pkg-tool, installs
# each with vex-pkg-install -p into a sandbox device tree, and compares the
# installer with standard tools doing the same work in the same run:
#   (a) plain file chunks (1 GiB of random bytes in files of 1 to 64 MiB):
#       reference = cp of the files into place, then md5sum -c of each;
#   (b) one tar.gz chunk (a 512 MiB tree, gzip'ed by the tool):
#       reference = tar -xzf of the same archive bytes, then md5sum -c.
#       The tree has files of 1 KiB to 8 MiB (log-uniform) in 24
#       directories: 2/5 of them random bytes, 2/5 slices of the system's
#       C headers, 1/5 slices of its shared libraries, so that gzip works
#       as on a real root file system (the archive is about 56 %);
#   (c) 1,000, 10,000 and 100,000 plain files of 4 KiB: reference = cp +
#       md5sum -c; compared per file, the installer's fixed cost taken off,
#       and the system calls per file of both sides counted (strace -c -f,
#       one untimed run of each at the count given by --strace-files);
#   (d), (e) one 256 MiB file encrypted with Blowfish / DES: reference =
#       openssl enc -d of the same plaintext encrypted whole, then md5sum -c;
#   (f) one 256 MiB file of 16-bit mono samples (tones over a little noise,
#       so that FLAC compresses it as a recording), FLAC-compressed by the
#       tool: reference = flac -d of the same samples, encoded once by the
#       flac program at the tool's level (-5), then md5sum -c.
# Each case prints the wall-time ratio and the CPU-time ratio (user +
# system time of the whole process tree), reference / installer: higher is
# better, 1.00 is parity; and the peak RSS of each side. Goals: (a) (built
# with --no-integrity), (d), (e) wall >= 1.20 and CPU >= 1.00; (b) wall >=
# 2.50 (2.79 before); (c) at most 1.3 times the reference's time per file,
# wall >= 0.75 at 100,000 files, at most 22 system calls per file; (f) wall
# >= 1.07 (as before); installer peak RSS < 64 MiB.
#
# The machine may be shared: --cpus LIST pins both sides to the same CPUs
# (taskset), and the load average is printed at the start and the end.
# --compare-with DIR runs DIR/bin/vex-pkg-install (another build, an earlier
# commit say) as a third side in the same rounds, and prints its times and
# how much faster this build is.
#
# Cache state: warm. Every input is read once before each run and the
# previous run's writes are flushed (sync) first. Both sides make their
# output durable: the installer flushes what it wrote before it reports
# success, each reference ends with "sync -f" of its target. Round 0 of each case is
# an untimed warm-up of both sides (it also checks the installed tree);
# rounds 1..N alternate reference and installer, and the median of each
# side is shown.
#
#   bench/e2e_install_bench.sh [--rounds N] [--files-mib N] [--tar-mib N]
#       [--cipher-mib N] [--small-files N,N...] [--strace-files N]
#       [--flac-mib N] [--cases abcdef] [--cpus LIST] [--compare-with DIR]
#       [--keep]
# Uses build/bin (or $VEX_BUILD_DIR/bin); scratch space under $TMPDIR or /tmp.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
source bench/e2e_install_bench_lib.sh

rounds=3
files_mib=1024
tar_mib=512
cipher_mib=256
small_files=1000,10000,100000
strace_files=10000
flac_mib=256
cpus=
compare_dir=
cases=abcdef
keep=0
arguments=("$@")
while (($#)); do
    case $1 in
        --rounds) rounds=$2; shift 2 ;;
        --files-mib) files_mib=$2; shift 2 ;;
        --tar-mib) tar_mib=$2; shift 2 ;;
        --cipher-mib) cipher_mib=$2; shift 2 ;;
        --small-files) small_files=$2; shift 2 ;;
        --flac-mib) flac_mib=$2; shift 2 ;;
        --strace-files) strace_files=$2; shift 2 ;;
        --cpus) cpus=$2; shift 2 ;;
        --compare-with) compare_dir=$2; shift 2 ;;
        --cases) cases=$2; shift 2 ;;
        --keep) keep=1; shift ;;
        -h | --help) sed -n '2,51p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) fail "unknown argument '$1' (see --help)" ;;
    esac
done
IFS=, read -r -a small_counts <<< "$small_files"
for count in "${small_counts[@]}" "$strace_files"; do
    [[ $count =~ ^[0-9]+$ ]] && ((count >= 1)) || fail "--small-files and --strace-files need positive counts"
done
((rounds >= 1 && files_mib >= 2 && tar_mib >= 1 && cipher_mib >= 1 && flac_mib >= 1)) ||
    fail "--rounds, --files-mib, --tar-mib, --cipher-mib and --flac-mib need positive sizes"
if [[ -n $cpus && -z ${E2E_BENCH_PINNED:-} ]]; then
    command -v taskset > /dev/null || fail "--cpus needs taskset (util-linux)"
    E2E_BENCH_PINNED=$cpus exec taskset -c "$cpus" "$0" "${arguments[@]}"
fi
wants() { [[ $cases == *$1* ]]; }

bin="$top/${VEX_BUILD_DIR:-build}/bin"
installer="$bin/vex-pkg-install"
tool="$bin/vex-pkg-tool"
for program in "$installer" "$tool"; do
    [[ -x $program ]] || fail "build $program first (scripts/build, or cmake --build <dir> --target $(basename "$program"))"
done
earlier=
if [[ -n $compare_dir ]]; then
    earlier=$(cd "$compare_dir" && pwd)/bin/vex-pkg-install
    [[ -x $earlier ]] || fail "--compare-with: no $earlier"
fi
[[ -x /usr/bin/time ]] || fail "GNU time is missing (scripts/install-deps installs it)"
! wants f || command -v flac > /dev/null || fail "flac is missing (scripts/install-deps installs it)"
key=$(sed -n 's/^VEX_PAYLOAD_KEY:STRING=//p' "$bin/../CMakeCache.txt" 2>/dev/null || true)
key=${key:-5645584b45593031}

scratch_root="${TMPDIR:-/tmp}"
largest_mib=$files_mib
for mib_option in "$tar_mib" "$cipher_mib" "$flac_mib"; do
    largest_mib=$((mib_option > largest_mib ? mib_option : largest_mib))
done
need_mib=$((largest_mib * 3 + 512))
avail_mib=$(( $(df -Pk "$scratch_root" | awk 'NR == 2 { print $4 }') / 1024 ))
((avail_mib >= need_mib)) || fail "$scratch_root has $avail_mib MiB free; this run needs about $need_mib MiB"
work=$(mktemp -d "$scratch_root/e2e_install_bench.XXXXXX")
load_at_start=$(cut -d' ' -f1-3 /proc/loadavg)
if ((keep)); then
    echo "scratch directory kept: $work"
else
    trap 'rm -rf "$work"' EXIT
    trap 'exit 130' INT TERM
fi

printf '#!/bin/sh\nexit 0\n' > "$work/pre.sh"
chmod +x "$work/pre.sh"

# build_package MANIFEST OUT [TOOL OPTIONS...]
build_package() {
    local manifest=$1 out=$2
    shift 2
    "$tool" build "$manifest" -o "$out" "$@" > "$work/build.log" 2>&1 || { cat "$work/build.log" >&2; fail "vex-pkg-tool build $manifest failed"; }
}

installed_ok() {
    local sb=$1
    compgen -G "$sb/emmc/update/LOG/*_success.log" > /dev/null || { tail -n 20 "$sb"/emmc/update/LOG/*.log >&2 || true; fail "the installer wrote no success log"; }
}

maximum() { echo $(( $1 > $2 ? $1 : $2 )); }
cpu_seconds() { awk -v m="$1" 'BEGIN { printf "%.2f", m / 1000 }'; }

# run_pair TAG PACKAGE CHECKSUMS: rounds of the reference ($ref_script with
# the arguments in ref_args, output into $work/out, inputs in ref_inputs)
# alternating with the installer on PACKAGE. Round 0 warms both up and
# checks the installed /rootfs/bench against CHECKSUMS (md5sum -c format).
# Sets ref_wall inst_wall ref_cpu inst_cpu (medians) and ref_peak inst_peak.
run_pair() {
    local tag=$1 pkg=$2 sums=$3 r
    local -a rw=() iw=() rc=() ic=() ew=() ec=()
    ref_peak=0 inst_peak=0
    for ((r = 0; r <= rounds; ++r)); do
        echo "($tag) round $r of $rounds$( ((r)) || echo ' (warm-up)')"
        rm -rf "$work/out"
        mkdir "$work/out"
        settle "${ref_inputs[@]}"
        timed "$work/ref.log" run_reference "$ref_script" "${ref_args[@]}"
        if ((r > 0)); then
            rw+=("$wall_ns") rc+=("$cpu_ms")
            ref_peak=$(maximum "$peak_kib" "$ref_peak")
        fi
        rm -rf "$work/out"

        make_sandbox "$work/sb"
        settle "$pkg"
        timed "$work/inst.log" run_installer "$work/sb" "$pkg"
        installed_ok "$work/sb"
        if ((r == 0)); then
            (cd "$work/sb/emmc/rootfs/bench" && md5sum -c --quiet "$sums") || fail "($tag) the installed files differ from the sources"
        else
            iw+=("$wall_ns") ic+=("$cpu_ms")
            inst_peak=$(maximum "$peak_kib" "$inst_peak")
        fi
        rm -rf "$work/sb"
        if [[ -n $earlier ]]; then
            make_sandbox "$work/sb"
            settle "$pkg"
            installer=$earlier timed "$work/earlier.log" run_installer "$work/sb" "$pkg"
            installed_ok "$work/sb"
            ((r == 0)) || { ew+=("$wall_ns"); ec+=("$cpu_ms"); }
            rm -rf "$work/sb"
        fi
    done
    if [[ -n $earlier ]]; then
        earlier_wall=$(median "${ew[@]}") earlier_cpu=$(median "${ec[@]}")
    fi
    ref_wall=$(median "${rw[@]}") inst_wall=$(median "${iw[@]}")
    ref_cpu=$(median "${rc[@]}") inst_cpu=$(median "${ic[@]}")
}

# Results, one block per case, printed at the end.
results=()
verdict() { if at_least "$1" "$2"; then echo "met"; else echo "BELOW GOAL"; fi; }
# clear_of_fixed NS: whether an installer time of NS lies clearly above the
# fixed cost: by more than three times the fixed cost's spread over its rounds
# and by more than a quarter of it. Closer than that, what is left after
# subtracting the fixed cost is mostly noise (or negative), and any figure
# divided by it is meaningless.
clear_of_fixed() { (($1 - fixed_ns > fixed_margin_ns)); }
# The installer's time less the fixed cost, as a ratio of the reference's, or
# why it is not shown.
net_ratio() {
    if clear_of_fixed "$inst_wall"; then
        ratio "$ref_wall" $((inst_wall - fixed_ns))
    else
        echo "not shown (the installer's $(seconds "$inst_wall") s is not clearly above the fixed cost)"
    fi
}
# record NAME DESC REFERENCE WALL_GOAL CPU_GOAL (a goal of - is shown without a verdict)
record() {
    local name=$1 desc=$2 ref_name=$3 wall_goal=$4 cpu_goal=$5 wr cr net
    wr=$(ratio "$ref_wall" "$inst_wall")
    cr=$(ratio "$((ref_cpu > 0 ? ref_cpu : 1))" "$((inst_cpu > 0 ? inst_cpu : 1))")
    net=$(net_ratio)
    results+=("$(
        printf '%s: %s\n' "$name" "$desc"
        printf '    %-34s wall %7s s   CPU %7s s\n' "reference ($ref_name):" "$(seconds "$ref_wall")" "$(cpu_seconds "$ref_cpu")"
        printf '    %-34s wall %7s s   CPU %7s s\n' "installer (vex-pkg-install -p):" "$(seconds "$inst_wall")" "$(cpu_seconds "$inst_cpu")"
        if [[ -n $earlier ]]; then
            printf '    %-34s wall %7s s   CPU %7s s   (this build %sx as fast in wall time, %sx in CPU time)\n' \
                "earlier build ($compare_dir):" "$(seconds "$earlier_wall")" "$(cpu_seconds "$earlier_cpu")" \
                "$(ratio "$earlier_wall" "$inst_wall")" \
                "$(ratio "$((earlier_cpu > 0 ? earlier_cpu : 1))" "$((inst_cpu > 0 ? inst_cpu : 1))")"
        fi
        if [[ $wall_goal != - ]]; then
            printf '    wall-time ratio: %s (goal >= %s: %s); without the fixed cost: %s\n' "$wr" "$wall_goal" "$(verdict "$wr" "$wall_goal")" "$net"
        else
            printf '    wall-time ratio: %s; without the fixed cost: %s\n' "$wr" "$net"
        fi
        if [[ $cpu_goal != - ]]; then
            printf '    CPU-time ratio:  %s (goal >= %s: %s)\n' "$cr" "$cpu_goal" "$(verdict "$cr" "$cpu_goal")"
        else
            printf '    CPU-time ratio:  %s\n' "$cr"
        fi
        printf '    peak RSS: reference %s MiB, installer %s MiB (goal < 64.00: %s)' "$(mib "$ref_peak")" \
            "$(mib "$inst_peak")" "$( ((inst_peak < 64 * 1024)) && echo met || echo EXCEEDED)"
    )")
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
fixed_times=() fixed_cpus=()
for ((r = 0; r <= rounds; ++r)); do
    make_sandbox "$work/sb"
    settle "$work/empty.pkg"
    timed "$work/empty.log" run_installer "$work/sb" "$work/empty.pkg"
    installed_ok "$work/sb"
    ((r == 0)) || { fixed_times+=("$wall_ns"); fixed_cpus+=("$cpu_ms"); }
done
rm -rf "$work/sb"
fixed_ns=$(median "${fixed_times[@]}")
fixed_cpu=$(median "${fixed_cpus[@]}")
read -r fixed_min fixed_max < <(printf '%s\n' "${fixed_times[@]}" | sort -n | awk 'NR == 1 { lo = $1 } END { print lo, $1 }')
fixed_margin_ns=$(maximum $((3 * (fixed_max - fixed_min))) $((fixed_ns / 4)))

# plain_package DIR TOOL_OPTIONS SIZES...: DIR/src/fNNNNN.bin of the given
# sizes (random bytes), DIR/manifest.xml installing them to /rootfs/bench,
# DIR/files.md5 and DIR/files.pkg (built with the tool's options, words in
# one argument). Many files all of the first size are cut from one stream.
plain_package() {
    local dir=$1 tool_options=$2 i size name
    shift 2
    mkdir -p "$dir/src"
    {
        echo '<package>'
        echo '  <header type="3"/>'
        echo '  <script name="pre.sh" source="../pre.sh"/>'
        echo '  <dir path="/rootfs/bench" mode="755"/>'
        i=0
        for size in "$@"; do
            name=$(printf 'f%05d.bin' "$i")
            echo "  <file source=\"src/$name\" destination=\"/rootfs/bench/$name\" mode=\"644\"/>"
            i=$((i + 1))
        done
        echo '</package>'
    } > "$dir/manifest.xml"
    if (($# > 100)); then
        head -c "$(($# * $1))" /dev/urandom | (cd "$dir/src" && split -a 5 -d -b "$1" --additional-suffix=.bin - f)
    else
        i=0
        for size in "$@"; do
            head -c "$size" /dev/urandom > "$dir/src/$(printf 'f%05d.bin' "$i")"
            i=$((i + 1))
        done
    fi
    (cd "$dir/src" && find . -type f -printf '%P\0' | LC_ALL=C sort -z | xargs -0 md5sum) > "$dir/files.md5"
    # shellcheck disable=SC2086 # the options are words
    build_package "$dir/manifest.xml" "$dir/files.pkg" $tool_options
}

# shellcheck disable=SC2016 # expanded by the reference's own shell
ref_copy='cp -- "$1"/* "$2"/ && cd "$2" && md5sum -c --quiet "$3" && sync -f .'

# ---- (a) plain file chunks
if wants a; then
    echo "(a) generating ${files_mib} MiB of random file contents (/dev/urandom), files of 1 to 64 MiB..."
    mapfile -t sizes < <(file_sizes $((files_mib * MiB)) "$MiB" $((64 * MiB)) 20261220)
    read -r min_size max_size < <(printf '%s\n' "${sizes[@]}" | sort -n | awk 'NR == 1 { lo = $1 } END { print lo, $1 }')
    plain_package "$work/a" --no-integrity "${sizes[@]}"
    ref_script=$ref_copy ref_args=("$work/a/src" "$work/out" "$work/a/files.md5") ref_inputs=("$work/a/src"/* "$work/a/files.md5")
    run_pair a "$work/a/files.pkg" "$work/a/files.md5"
    record "(a) plain file chunks" "$(mib $((files_mib * 1024))) MiB in ${#sizes[@]} files of $(mib $((min_size / 1024))) to $(mib $((max_size / 1024))) MiB, --no-integrity" \
        "cp + md5sum -c" 1.20 1.00
    rm -rf "$work/a"
fi

# ---- (b) one tar.gz chunk
if wants b; then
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
    # shellcheck disable=SC2016
    ref_script='tar -xzf "$1" -C "$2" && cd "$2" && md5sum -c --quiet tree_md5 && sync -f .'
    ref_args=("$work/b/tree.tar.gz" "$work/out") ref_inputs=("$work/b/tree.tar.gz")
    run_pair b "$work/b/tree.pkg" "$work/b/tree.md5"
    record "(b) one tar.gz chunk" "$(mib $((tar_mib * 1024))) MiB in $count files, archive $(mib $(( $(stat -c %s "$work/b/tree.tar.gz") / 1024 ))) MiB" \
        "tar -xzf + md5sum -c" 2.50 -
    rm -rf "$work/b"
fi

# ---- (c) many small files
# calls_per_file STRACE_OUTPUT N: the system calls counted by strace -c in
# the file, divided by N.
calls_per_file() { awk -v n="$2" '$NF == "total" { printf "%.1f", $4 / n }' "$1"; }
small_case() {
    local n=$1 ref_us inst_us factor wr
    echo "(c) generating $n files of 4 KiB..."
    mapfile -t sizes < <(yes 4096 | head -n "$n")
    plain_package "$work/c" "" "${sizes[@]}"
    # The tree is copied whole: 100,000 names would not fit in one command line.
    # shellcheck disable=SC2016
    ref_script='cp -r -T -- "$1" "$2" && cd "$2" && md5sum -c --quiet "$3" && sync -f .'
    ref_args=("$work/c/src" "$work/out" "$work/c/files.md5") ref_inputs=("$work/c/src" "$work/c/files.md5")
    run_pair c "$work/c/files.pkg" "$work/c/files.md5"
    wr=$(ratio "$ref_wall" "$inst_wall")
    if ((n >= 100000)); then
        record "(c) small plain files" "$n files of 4 KiB" "cp + md5sum -c" 0.75 -
    else
        record "(c) small plain files" "$n files of 4 KiB" "cp + md5sum -c" - -
    fi
    ref_us=$(awk -v ns="$ref_wall" -v n="$n" 'BEGIN { printf "%.1f", ns / n / 1000 }')
    if clear_of_fixed "$inst_wall"; then
        inst_us=$(awk -v ns="$inst_wall" -v f="$fixed_ns" -v n="$n" 'BEGIN { printf "%.1f", (ns - f) / n / 1000 }')
        factor=$(awk -v r="$ref_us" -v i="$inst_us" 'BEGIN { printf "%.2f", i / (r > 0 ? r : 1) }')
        results[-1]+=$(printf '\n    per file: reference %s us, installer %s us without its fixed cost: %sx (goal <= 1.30x: %s)' \
            "$ref_us" "$inst_us" "$factor" "$(at_least 1.3 "$factor" && echo met || echo 'ABOVE GOAL')")
        per_file_us+=("$n:$inst_us")
    else
        results[-1]+=$(printf '\n    per file: reference %s us; the installer'"'"'s time is not clearly above its fixed cost, too few files for a figure per file' \
            "$ref_us")
    fi
    if ((n == strace_files)); then
        local ref_calls inst_calls
        rm -rf "$work/out" && mkdir "$work/out"
        strace -c -f -o "$work/ref.strace" bash -c "$ref_script" reference "${ref_args[@]}" > /dev/null 2>&1 ||
            fail "(c) the reference failed under strace"
        ref_calls=$(calls_per_file "$work/ref.strace" "$n")
        rm -rf "$work/out"
        make_sandbox "$work/sb"
        log=$work/inst.log
        installer_prefix=(strace -c -f -o "$work/inst.strace")
        run_installer "$work/sb" "$work/c/files.pkg" > "$log" 2>&1 || fail "(c) the installer failed under strace"
        installed_ok "$work/sb"
        rm -rf "$work/sb"
        # The calls of the package without payload, as the fixed cost of the time.
        make_sandbox "$work/sb"
        installer_prefix=(strace -c -f -o "$work/empty.strace")
        run_installer "$work/sb" "$work/empty.pkg" > "$log" 2>&1 || fail "(c) the installer failed under strace"
        installer_prefix=()
        rm -rf "$work/sb"
        inst_calls=$(calls_per_file "$work/inst.strace" "$n")
        net_calls=$(awk -v all="$inst_calls" -v fixed="$(calls_per_file "$work/empty.strace" "$n")" \
            'BEGIN { printf "%.1f", all - fixed }')
        results[-1]+=$(printf '\n    system calls per file (strace -c -f, all processes): reference %s, installer %s without its fixed cost (goal <= 22: %s), %s with it' \
            "$ref_calls" "$net_calls" "$(at_least 22 "$net_calls" && echo met || echo 'ABOVE GOAL')" "$inst_calls")
    fi
    rm -rf "$work/c"
}
if wants c; then
    command -v strace > /dev/null || fail "strace is missing (scripts/install-deps installs it)"
    per_file_us=()
    for count in "${small_counts[@]}"; do small_case "$count"; done
    if ((${#per_file_us[@]} > 1)); then
        # Linear growth: the cost per file stays the same as the count grows.
        first=${per_file_us[0]} last=${per_file_us[-1]}
        results+=("$(printf '(c) growth: %s us per file at %s files, %s us at %s files: %s times (goal <= 1.15: %s)' \
            "${first#*:}" "${first%%:*}" "${last#*:}" "${last%%:*}" \
            "$(ratio "${last#*:}" "${first#*:}")" "$(at_least 1.15 "$(ratio "${last#*:}" "${first#*:}")" && echo met || echo 'ABOVE GOAL')")")
    fi
fi

# one_file_package DIR ATTRIBUTES: DIR/files.md5 of DIR/src/f00000.bin, and
# DIR/manifest.xml and DIR/files.pkg that install it to /rootfs/bench with
# the given attributes of its file chunk.
one_file_package() {
    local dir=$1 attributes=$2
    (cd "$dir/src" && md5sum f00000.bin) > "$dir/files.md5"
    cat > "$dir/manifest.xml" <<EOF
<package>
  <header type="3"/>
  <script name="pre.sh" source="../pre.sh"/>
  <dir path="/rootfs/bench" mode="755"/>
  <file source="src/f00000.bin" destination="/rootfs/bench/f00000.bin" mode="644" $attributes/>
</package>
EOF
    build_package "$dir/manifest.xml" "$dir/files.pkg"
}

# ---- (d), (e) one encrypted file
cipher_case() {
    local tag=$1 name=$2 manifest_cipher=$3 openssl_cipher=$4 openssl_key=$5 dir="$work/$1"
    echo "($tag) generating ${cipher_mib} MiB of random bytes, $name..."
    mkdir -p "$dir/src"
    head -c $((cipher_mib * MiB)) /dev/urandom > "$dir/src/f00000.bin"
    one_file_package "$dir" "cipher=\"$manifest_cipher\""
    local options="-$openssl_cipher -provider legacy -provider default -K $openssl_key -iv 0706050403020100"
    # shellcheck disable=SC2086 # the options are words
    openssl enc $options -in "$dir/src/f00000.bin" -out "$dir/whole.enc"
    rm -f "$dir/src/f00000.bin"
    # shellcheck disable=SC2016
    ref_script="openssl enc -d $options"' -in "$1" -out "$2/f00000.bin" && cd "$2" && md5sum -c --quiet "$3" && sync -f .'
    ref_args=("$dir/whole.enc" "$work/out" "$dir/files.md5") ref_inputs=("$dir/whole.enc" "$dir/files.md5")
    run_pair "$tag" "$dir/files.pkg" "$dir/files.md5"
    record "($tag) one $name file" "$(mib $((cipher_mib * 1024))) MiB of random bytes" "openssl enc -d + md5sum -c" 1.20 1.00
    rm -rf "$dir"
}
# OpenSSL's Blowfish takes a 16-byte key; the length does not change its speed.
if wants d; then cipher_case d Blowfish-CBC blowfish bf-cbc "${key}0000000000000000"; fi
if wants e; then cipher_case e DES-CBC des des-cbc "$key"; fi

# ---- (f) one FLAC file
if wants f; then
    echo "(f) generating ${flac_mib} MiB of 16-bit samples..."
    mkdir -p "$work/f/src"
    audio_samples "$work/f/src/f00000.bin" $((flac_mib * MiB)) 1221
    echo "(f) building the package (FLAC by the tool) and the reference's .flac (flac -5)..."
    one_file_package "$work/f" 'compression="flac"'
    # The raw format the tool reads; -5 is the tool's level too.
    raw_format=(--force-raw-format --endian=little --sign=signed)
    flac -5 -s "${raw_format[@]}" --channels=1 --bps=16 --sample-rate=44100 \
        -o "$work/f/whole.flac" "$work/f/src/f00000.bin"
    rm -f "$work/f/src/f00000.bin"
    # Both sides are held to the same check list: the reference's own md5sum -c
    # every round and the warm-up's check of the installed file, so the two
    # write the same bytes.
    # shellcheck disable=SC2016
    ref_script='flac -d -s '"${raw_format[*]}"' -o "$2/f00000.bin" "$1" && cd "$2" && md5sum -c --quiet "$3" && sync -f .'
    ref_args=("$work/f/whole.flac" "$work/out" "$work/f/files.md5") ref_inputs=("$work/f/whole.flac" "$work/f/files.md5")
    run_pair f "$work/f/files.pkg" "$work/f/files.md5"
    record "(f) one FLAC file" "$(mib $((flac_mib * 1024))) MiB of 16-bit samples, $(mib $(( $(stat -c %s "$work/f/whole.flac") / 1024 ))) MiB as FLAC" \
        "flac -d + md5sum -c" 1.07 -
    rm -rf "$work/f"
fi

# ---- report
echo
echo "End-to-end install benchmark, median of $rounds rounds after a warm-up, warm page cache"
echo "CPUs: ${E2E_BENCH_PINNED:-not pinned} (of $(nproc --all)); load average at the start $load_at_start, at the end $(cut -d' ' -f1-3 /proc/loadavg)"
echo "(ratio = reference time / installer time: higher is better, 1.00 = as fast as the standard tools;"
echo " CPU time = user + system time of the whole process tree)"
printf 'installer fixed cost: %s s wall, %s s CPU (a package without payload: start-up, the window'"'"'s\n' \
    "$(seconds "$fixed_ns")" "$(cpu_seconds "$fixed_cpu")"
printf '    250 ms start delay, the sandbox'"'"'s mount/umount/df stand-in scripts, exit; spread %s s over its\n' \
    "$(seconds $((fixed_max - fixed_min)))"
echo "    rounds); \"without the fixed cost\" subtracts it from the installer's wall time, for information"
echo "    (only where that time is clearly above it): the goals apply to the full ratio"
printf '%s\n' "${results[@]}"

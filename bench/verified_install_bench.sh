#!/usr/bin/env bash
# The cost of checking every block as it is read, on two media, for one
# signed package of plain files installed with a keyring:
#   medium       the package on a slow medium the page cache cannot hold (a
#                memory cgroup of 256 MiB and a blkio read limit of 30 MB/s):
#                bytes read from the device per package byte, and the
#                install time against `cat PKG > /dev/null` on the same medium;
#   page cache   the package cached, two cores pinned: the install against a
#                reference with the same guarantee (openssl dgst -sha256, cp,
#                md5sum -c, sync -f); the installer's peak memory.
# Both the default (whole first pass) and VEX_VERIFY_FIRST=0 (one read).
#
#   bench/verified_install_bench.sh [--rounds N] [--files-mib N]   (default 3 rounds, 1024 MiB)
#
# The medium part needs root and cgroup v1 memory and blkio controllers; it
# is skipped, with the reason, without them (or with VEX_BENCH_MEDIUM=0).
# Uses build/bin (or $VEX_BUILD_DIR/bin).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
source bench/e2e_install_bench_lib.sh

rounds=3
files_mib=1024
parse_rounds_and_files_mib "$@"
find_programs
command -v openssl > /dev/null || fail "the openssl command line is missing (scripts/install-deps installs it)"
command -v taskset > /dev/null || fail "taskset is missing"

work=$(mktemp -d "${TMPDIR:-/tmp}/verified_install_bench.XXXXXX")
memory_cg= blkio_cg=
cleanup() {
    [[ -n $memory_cg ]] && rmdir "$memory_cg" 2> /dev/null || true
    [[ -n $blkio_cg ]] && rmdir "$blkio_cg" 2> /dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

make_signed_plain_files "$work" "$files_mib" 20270103
(cd "$work/src" && md5sum ./*.bin > ../sums)
pkg=$work/update.pkg
"$tool" build "$work/manifest.xml" -o "$pkg" --sign-key "$work/signer.key" --sign-cert "$work/signer.pem" > /dev/null
pkg_bytes=$(stat -c %s "$pkg")
export VEX_KEYRING="$work/ca.pem"
echo "package: ${files_mib} MiB in ${#sizes[@]} files, $pkg_bytes bytes; $rounds rounds after a warm-up"

# --- the medium -------------------------------------------------------------
medium_reason=
memory_root=/sys/fs/cgroup/memory$(awk -F: '$2 == "memory" { print $3 }' /proc/self/cgroup)
if [[ ${VEX_BENCH_MEDIUM:-1} == 0 ]]; then
    medium_reason="VEX_BENCH_MEDIUM=0"
elif ((EUID != 0)); then
    medium_reason="not root"
elif [[ ! -w $memory_root || ! -d /sys/fs/cgroup/blkio ]]; then
    medium_reason="no writable cgroup v1 memory and blkio controllers"
fi
if [[ -z $medium_reason ]]; then
    device=$(stat -c '%d' "$pkg")
    device="$((device >> 8)):$((device & 255))"
    memory_cg=$memory_root/verified_install_bench.$$
    blkio_cg=/sys/fs/cgroup/blkio/verified_install_bench.$$
    if ! { mkdir "$memory_cg" && mkdir "$blkio_cg" && echo $((256 * MiB)) > "$memory_cg/memory.limit_in_bytes" &&
        echo "$device 31457280" > "$blkio_cg/blkio.throttle.read_bps_device"; } 2> /dev/null; then
        medium_reason="the cgroups cannot be made or limited here"
    fi
fi

# Runs the command (a function too) inside both cgroups, or on two cores.
in_medium() { (echo "$BASHPID" > "$memory_cg/cgroup.procs" && echo "$BASHPID" > "$blkio_cg/cgroup.procs" && "$@"); }
pinned() { (taskset -pc 0,1 "$BASHPID" > /dev/null && "$@"); }
device_reads() { awk -v d="$device" '$1 == d && $2 == "Read" { print $3 }' "$blkio_cg/blkio.throttle.io_service_bytes"; }
# Nothing of the package stays cached between the runs.
evict() { dd if="$pkg" iflag=nocache count=0 status=none; sync; }
cat_package() { cat "$pkg" > /dev/null; }

if [[ -n $medium_reason ]]; then
    echo "medium: skipped ($medium_reason)"
else
    declare -A mtimes mreads
    for ((r = 0; r <= rounds; ++r)); do
        for kind in cat default one-read; do
            make_sandbox "$work/sb"
            sync
            evict
            before=$(device_reads)
            case $kind in
                cat) timed "$work/cat.log" in_medium cat_package ;;
                default) timed "$work/m-default.log" in_medium run_installer "$work/sb" "$pkg" ;;
                one-read) VEX_VERIFY_FIRST=0 timed "$work/m-one.log" in_medium run_installer "$work/sb" "$pkg" ;;
            esac
            after=$(device_reads)
            if [[ $kind != cat ]]; then
                compgen -G "$work/sb/emmc/update/LOG/*_success.log" > /dev/null || fail "medium $kind: no success log"
            fi
            ((r == 0)) || { mtimes[$kind]+="$wall_ns "; mreads[$kind]+="$((after - before)) "; }
        done
    done
    # shellcheck disable=SC2086 # word lists on purpose
    floor=$(median ${mtimes[cat]})
    for kind in cat default one-read; do
        # shellcheck disable=SC2086
        t=$(median ${mtimes[$kind]})
        # shellcheck disable=SC2086
        b=$(median ${mreads[$kind]})
        echo "medium $kind: $(seconds "$t") s, read $(awk -v b="$b" -v p="$pkg_bytes" 'BEGIN { printf "%.3f", b / p }') bytes per package byte (goal default <= 2.02, one read <= 1.02), time/cat $(ratio "$t" "$floor") (goal one read <= 1.10)"
    done
fi

# --- the page cache, two cores ------------------------------------------------
reference='set -e
openssl dgst -sha256 "$1" > /dev/null
mkdir -p "$2"
cp "$3"/*.bin "$2"/
(cd "$2" && md5sum --quiet -c "$4")
sync -f "$2"'
declare -A ptimes peaks
for ((r = 0; r <= rounds; ++r)); do
    for kind in reference default one-read; do
        make_sandbox "$work/sb"
        rm -rf "$work/dest"
        settle "$pkg" "$work/src"/*.bin
        case $kind in
            reference) timed "$work/p-ref.log" pinned run_reference "$reference" "$pkg" "$work/dest" "$work/src" "$work/sums" ;;
            default) timed "$work/p-default.log" pinned run_installer "$work/sb" "$pkg" ;;
            one-read) VEX_VERIFY_FIRST=0 timed "$work/p-one.log" pinned run_installer "$work/sb" "$pkg" ;;
        esac
        if [[ $kind != reference ]]; then
            compgen -G "$work/sb/emmc/update/LOG/*_success.log" > /dev/null || fail "page cache $kind: no success log"
        fi
        ((r == 0)) || { ptimes[$kind]+="$wall_ns "; peaks[$kind]+="$peak_kib "; }
    done
done
# shellcheck disable=SC2086
ref=$(median ${ptimes[reference]})
echo "page cache reference (openssl dgst + cp + md5sum -c + sync -f): $(seconds "$ref") s"
for kind in default one-read; do
    # shellcheck disable=SC2086
    t=$(median ${ptimes[$kind]})
    # shellcheck disable=SC2086
    p=$(median ${peaks[$kind]})
    echo "ratio page cache $kind (reference/this, goal >= 1.2): $(ratio "$ref" "$t") ($(seconds "$t") s), peak memory $(mib "$p") MiB (goal < 64)"
done

#!/usr/bin/env bash
# Whole-install cost of the integrity check: the same package of plain files
# built three ways with vex-pkg-tool (no integrity chunk; digest only; signed,
# installed with a keyring) and installed with vex-pkg-install -p in a fresh
# sandbox each round. Prints the median wall time of each and its ratio to the
# package without the chunk.
#
#   bench/signed_install_bench.sh [--rounds N] [--files-mib N]
#
# Needs the openssl command line for the throw-away CA. Uses build/bin (or
# $VEX_BUILD_DIR/bin); scratch space under $TMPDIR or /tmp.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
source bench/e2e_install_bench_lib.sh

rounds=3
files_mib=256
parse_rounds_and_files_mib "$@"
find_programs
command -v openssl > /dev/null || fail "the openssl command line is missing (scripts/install-deps installs it)"

work=$(mktemp -d "${TMPDIR:-/tmp}/signed_install_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

make_signed_plain_files "$work" "$files_mib" 20261221

kinds=(unprotected digest signed)
"$tool" build "$work/manifest.xml" -o "$work/unprotected.pkg" --no-integrity > /dev/null
"$tool" build "$work/manifest.xml" -o "$work/digest.pkg" > /dev/null
"$tool" build "$work/manifest.xml" -o "$work/signed.pkg" --sign-key "$work/signer.key" --sign-cert "$work/signer.pem" > /dev/null
echo "package: ${files_mib} MiB in ${#sizes[@]} files; $rounds rounds after a warm-up"

declare -A times
for ((r = 0; r <= rounds; ++r)); do
    for kind in "${kinds[@]}"; do
        make_sandbox "$work/sb"
        settle "$work/$kind.pkg"
        if [[ $kind == signed ]]; then export VEX_KEYRING="$work/ca.pem"; else unset VEX_KEYRING; fi
        timed "$work/$kind.log" run_installer "$work/sb" "$work/$kind.pkg"
        compgen -G "$work/sb/emmc/update/LOG/*_success.log" > /dev/null || fail "$kind: the installer wrote no success log"
        ((r == 0)) || times[$kind]+="$wall_ns "
    done
done
unset VEX_KEYRING
# shellcheck disable=SC2086 # word lists on purpose
base=$(median ${times[unprotected]})
for kind in "${kinds[@]}"; do
    # shellcheck disable=SC2086
    t=$(median ${times[$kind]})
    echo "install $kind: $(seconds "$t") s (unprotected/this: $(ratio "$base" "$t"))"
done

# shellcheck shell=bash
# Helpers for bench/e2e_install_bench.sh (sourced, not run). The caller sets
# top (the source tree) and installer (the vex-pkg-install to run); timed
# sets wall_ns, peak_kib and log for it.
# shellcheck disable=SC2034,SC2154

MiB=1048576

fail() {
    echo "e2e_install_bench: $*" >&2
    exit 1
}

# Prints "size" lines (bytes) that add up to exactly $1 bytes, each between
# $2 and $3 bytes, drawn from a fixed seed so that every run builds the
# same package. The last two sizes split what is left so neither falls
# below the minimum (requires max >= 2 * min).
file_sizes() {
    awk -v total="$1" -v lo="$2" -v hi="$3" -v seed="$4" 'BEGIN {
        srand(seed)
        left = total
        while (left > 2 * hi) {
            s = lo + int(rand() * (hi - lo + 1))
            print s
            left -= s
        }
        if (left > hi) {
            half = int(left / 2)
            print half
            print left - half
        } else if (left > 0) {
            print left
        }
    }'
}

# Sizes between $2 and $3 bytes with a log-uniform spread (many small files,
# a few large ones, as in a root file system), adding up to $1 bytes.
tree_sizes() {
    awk -v total="$1" -v lo="$2" -v hi="$3" -v seed="$4" 'BEGIN {
        srand(seed)
        left = total
        while (left > 0) {
            s = int(exp(log(lo) + rand() * (log(hi) - log(lo))))
            if (s > left) s = left
            print s
            left -= s
        }
    }'
}

# Copies $3 bytes from offset $2 of file $1 to standard output.
slice() {
    dd if="$1" bs=1M iflag=skip_bytes,count_bytes skip="$2" count="$3" status=none
}

# make_corpus OUT LIMIT DIR PATTERN: the files named PATTERN under DIR, one
# after the other, up to LIMIT bytes; base64 of random bytes when they give
# less than 16 MiB.
make_corpus() {
    local out=$1 limit=$2 dir=$3 pattern=$4
    find "$dir" -type f -size +0 -name "$pattern" 2>/dev/null | LC_ALL=C sort | xargs -r -d '\n' cat 2>/dev/null |
        head -c "$limit" > "$out" || true
    if (( $(stat -c %s "$out") < 16 * MiB )); then
        head -c $((12 * MiB)) /dev/urandom | base64 > "$out"
    fi
}

# audio_samples OUT BYTES SEED: BYTES (even) of 16-bit little-endian mono
# samples at 44.1 kHz that FLAC compresses as it does recorded sound (to
# about 60 %): three tones with vibrato and tremolo over a little noise.
# awk makes a piece of about 2 MB, which repeats: FLAC codes every block of
# 4096 samples on its own, so the repeats change neither its size nor its
# speed, and the piece's odd length keeps the blocks from lining up.
audio_samples() {
    local out=$1 bytes=$2 seed=$3 piece_samples=1000003 i
    LC_ALL=C awk -v n="$piece_samples" -v seed="$seed" 'BEGIN {
        srand(seed)
        tau = 6.283185307179586
        for (i = 0; i < n; i++) {
            t = i / 44100
            v = 9000 * sin(tau * 220 * t + 2 * sin(tau * 0.3 * t)) \
                + 6000 * sin(tau * 331 * t) * (0.6 + 0.4 * sin(tau * 0.7 * t)) \
                + 2500 * sin(tau * 1250 * t + 3 * sin(tau * 1.1 * t)) \
                + 200 * (rand() + rand() - 1)
            v = int(v < 0 ? v - 0.5 : v + 0.5)
            if (v < 0) v += 65536
            printf "%02X%02X", v % 256, int(v / 256)
        }
    }' | basenc --base16 -d > "$out.piece"
    for ((i = 0; i < bytes / (2 * piece_samples) + 1; ++i)); do cat "$out.piece"; done > "$out"
    truncate -s "$bytes" "$out"
    rm -f "$out.piece"
}

# The sandbox device tree of scripts/run-example: nine partition directories
# mounted read-only in the stand-ins' table, a product id, private XDG dir.
make_sandbox() {
    local sb=$1 p
    rm -rf "$sb"
    mkdir -p "$sb"/{emmc,tmp,bin,standin,xdg}
    chmod 700 "$sb/xdg"
    for p in boot service update kernel rootfs tarn_sys tarn_usr qsm_pcm bkp_pcm; do
        mkdir -p "$sb/emmc/$p"
        printf 'standin on %s type standin (ro,relatime)\n' "$sb/emmc/$p" >> "$sb/standin/mtab"
    done
    mkdir -p "$sb/emmc/update/LOG"
    cp "$top"/bench/standin/{mount,umount,df} "$sb/bin/"
    chmod +x "$sb/bin/"*
    : > "$sb/standin/calls"
    # Room for the large packages in the free-space check (KiB per partition).
    echo 100000000 > "$sb/standin/df_default"
    printf '5\n' > "$sb/board_product_id"
}

# Installs package $2 into sandbox $1 (under timed), the installer started
# through the words in installer_prefix where that is set (strace, say).
installer_prefix=()
run_installer() {
    local sb=$1 pkg=$2
    (
        cd "$top/app" || exit
        env VEX_EMMC_ROOT="$sb/emmc" VEX_TEMP_ROOT="$sb/tmp" VEX_BOOT_PARAMS_DEVICE="$sb/ocm_ram" \
            VEX_PRODUCT_ID_FILE="$sb/board_product_id" VEX_POWER_OFF_COMMAND=true VEX_FAT_ATTRIBUTES=xattr \
            VEX_QUIT_WHEN_DONE=1 VEX_STANDIN_STATE="$sb/standin" PATH="$sb/bin:$PATH" \
            XDG_RUNTIME_DIR="$sb/xdg" QT_QPA_PLATFORM=offscreen \
            "${installer_prefix[@]}" /usr/bin/time -f '%U %S %M' -o "$log.rss" "$installer" -p "$pkg"
    )
}

# timed LOG COMMAND...: runs the command with its output in LOG and sets
# wall_ns, cpu_ms (user + system time of the command and every process it
# waited for) and peak_kib (from LOG.rss, written by the command's
# /usr/bin/time). Fails the benchmark when the command fails.
timed() {
    local t0 t1 status=0 user sys
    log=$1
    shift
    rm -f "$log.rss"
    t0=$(date +%s%N)
    "$@" > "$log" 2>&1 || status=$?
    t1=$(date +%s%N)
    wall_ns=$((t1 - t0))
    read -r user sys peak_kib < <(tail -n 1 "$log.rss" 2>/dev/null || echo 0 0 0)
    cpu_ms=$(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%d", (u + s) * 1000 }')
    if ((status != 0)); then
        echo "--- $log (last lines)" >&2
        tail -n 20 "$log" >&2 || true
        fail "'$*' failed with status $status"
    fi
}

# The reference side: a shell script $1 with its arguments, under /usr/bin/time.
run_reference() {
    local script=$1
    shift
    /usr/bin/time -f '%U %S %M' -o "$log.rss" bash -c "$script" reference "$@"
}

median() {
    printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
}

seconds() { awk -v ns="$1" 'BEGIN { printf "%.2f", ns / 1e9 }'; }
mib() { awk -v kib="$1" 'BEGIN { printf "%.2f", kib / 1024 }'; }
ratio() { awk -v ref="$1" -v inst="$2" 'BEGIN { printf "%.2f", ref / inst }'; }
at_least() { awk -v v="$1" -v goal="$2" 'BEGIN { exit !(v >= goal) }'; }

# Gives every run the same cache state: the previous run's writes are
# flushed so that the next run does not pay for them, and the next run's
# inputs (files, or directories of them) are read so that they come from
# the page cache.
settle() {
    sync
    find "$@" -type f -exec cat {} + > /dev/null
}

# The build's installer and packaging tool: sets bin, installer and tool.
find_programs() {
    bin="$top/${VEX_BUILD_DIR:-build}/bin"
    installer="$bin/vex-pkg-install"
    tool="$bin/vex-pkg-tool"
    local program
    for program in "$installer" "$tool"; do
        [[ -x $program ]] || fail "build $program first (scripts/build)"
    done
}

# --rounds N and --files-mib N into $rounds and $files_mib (their defaults set
# by the caller); --help prints the calling script's lines 2 to 11.
parse_rounds_and_files_mib() {
    while (($#)); do
        case $1 in
            --rounds) rounds=$2; shift 2 ;;
            --files-mib) files_mib=$2; shift 2 ;;
            -h | --help) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
            *) fail "unknown argument '$1' (see --help)" ;;
        esac
    done
    ((rounds >= 1 && files_mib >= 2)) || fail "--rounds and --files-mib need positive sizes"
}

# A throw-away CA (DIR/ca.pem) and code signer (DIR/signer.key, DIR/signer.pem),
# as docs/integrity.md makes them, and a type 3 manifest (DIR/manifest.xml) of
# plain files of 1 to 32 MiB, MIB MiB in all, in DIR/src (their sizes in the
# array sizes): make_signed_plain_files DIR MIB SEED
make_signed_plain_files() {
    local work=$1 files_mib=$2 seed=$3
    openssl req -x509 -newkey rsa:3072 -nodes -keyout "$work/ca.key" -out "$work/ca.pem" -days 30 \
        -subj "/CN=Bench CA" -addext "basicConstraints=critical,CA:TRUE" \
        -addext "keyUsage=critical,keyCertSign" 2> /dev/null
    openssl req -newkey rsa:3072 -nodes -keyout "$work/signer.key" -out "$work/signer.csr" -subj "/CN=Bench Signer" 2> /dev/null
    printf 'keyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' > "$work/signer.ext"
    openssl x509 -req -in "$work/signer.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 30 \
        -extfile "$work/signer.ext" -out "$work/signer.pem" 2> /dev/null

    printf '#!/bin/sh\nexit 0\n' > "$work/pre.sh"
    mkdir -p "$work/src"
    local i name # sizes stays: the callers count the files
    mapfile -t sizes < <(file_sizes $((files_mib * MiB)) "$MiB" $((32 * MiB)) "$seed")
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
}

#!/usr/bin/env bash
# Packs a tree as the packaging tool does (listing "_tart" and check list
# "_md5" first, then the tree, gzip), then has tar_install_bench install it
# as a tar chunk side by side with `tar -xzf` + `md5sum -c` and print the ratio.
#
#   bench/tar_install_bench.sh [size in MiB, default 200] [benchmark options]
# The build directory is build/ or $VEX_BUILD_DIR.
set -euo pipefail
cd "$(dirname "$0")/.."
bench="${VEX_BUILD_DIR:-build}/bin/tar_install_bench"
size_mib="${1:-200}"
shift || true
if [[ ! -x "$bench" ]]; then
    echo "build $bench first (cmake --build <dir> --target tar_install_bench)" >&2
    exit 2
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
src="$work/src"
mkdir -p "$src/usr/share/data" "$src/usr/lib" "$src/etc"

# Half random, half text-like files of 1 MiB, a few small ones, a link.
for ((i = 0; i < size_mib; ++i)); do
    if ((i % 2)); then
        head -c 1048576 /dev/urandom > "$src/usr/share/data/blob$i.bin"
    else
        head -c 1048576 < <(yes "line $i of a compressible text file, with some words in it") \
            > "$src/usr/share/data/text$i.txt"
    fi
done
for ((i = 0; i < 200; ++i)); do echo "setting $i" > "$src/etc/conf$i"; done
echo "library" > "$src/usr/lib/libz.so.1"
ln -s libz.so.1 "$src/usr/lib/libz.so"

(
    cd "$src"
    tar -cf ../tree-only.tar --owner=root --group=root .
    tar -tvf ../tree-only.tar > ../tree_tart
    find . -type f -print0 | xargs -0 md5sum > ../tree_md5
    mv ../tree_tart ../tree_md5 .
    tar -cf ../tree.tar --owner=root --group=root ./tree_tart ./tree_md5
    tar -rf ../tree.tar --owner=root --group=root --exclude=./tree_tart --exclude=./tree_md5 .
    gzip -6 ../tree.tar
)
rm -f "$work/tree-only.tar"
echo "archive: $(du -h "$work/tree.tar.gz" | cut -f1) compressed, ${size_mib} MiB of files"

"$bench" --archive="$work/tree.tar.gz" "$@"

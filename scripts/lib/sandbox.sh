# Sourced by scripts/run-example and scripts/window-screenshot, from the top of
# the tree: a sandbox device tree for vex-pkg-install under one directory.

vex_partitions=(boot service update kernel rootfs tarn_sys tarn_usr qsm_pcm bkp_pcm)

# vex_sandbox_create DIR: an empty DIR with the nine partitions and the log
# directory, the test stand-ins for mount, umount and df in DIR/bin (they keep
# the mount table in DIR/standin; every partition starts mounted read-only, as
# on the instrument) and the board product id 5.
vex_sandbox_create() {
  local box=$1 p
  rm -rf "$box"
  mkdir -p "$box"/{emmc,tmp,bin,standin,xdg} "$box/emmc/update/LOG"
  chmod 700 "$box/xdg"
  cp tests/support/bin/mount tests/support/bin/umount tests/support/bin/df "$box/bin/"
  chmod +x "$box/bin/"*
  : > "$box/standin/calls"
  : > "$box/standin/mtab"
  for p in "${vex_partitions[@]}"; do
    mkdir -p "$box/emmc/$p"
    printf 'standin on %s type standin (ro,relatime)\n' "$box/emmc/$p" >> "$box/standin/mtab"
  done
  printf '5\n' > "$box/board_product_id"
}

# vex_sandbox_export DIR: the sandbox settings that point the installer at DIR,
# its stand-ins first on PATH; it exits when the update has ended.
vex_sandbox_export() {
  local box=$1
  export VEX_EMMC_ROOT="$box/emmc"
  export VEX_TEMP_ROOT="$box/tmp"
  export VEX_BOOT_PARAMS_DEVICE="$box/ocm_ram"
  export VEX_PRODUCT_ID_FILE="$box/board_product_id"
  export VEX_POWER_OFF_COMMAND="true"
  export VEX_FAT_ATTRIBUTES=xattr
  export VEX_QUIT_WHEN_DONE=1
  export VEX_STANDIN_STATE="$box/standin"
  export PATH="$box/bin:$PATH"
  export XDG_RUNTIME_DIR="$box/xdg"
}

#!/bin/sh
# Arguments: format flag, then one 0/1 per partition that receives writes
# (kernel, rootfs, tarn_sys, qsm_pcm, bkp_pcm). Nothing to format here.
echo "format.sh: flags $*"
exit 0

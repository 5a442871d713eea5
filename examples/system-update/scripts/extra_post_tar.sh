#!/bin/sh
# Runs in the extracted directory after the archive is verified.
echo "post_tar.sh: extra libraries in place"
exit 0

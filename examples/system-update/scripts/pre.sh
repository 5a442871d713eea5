#!/bin/sh
# Runs before anything is installed.
echo "pre.sh: preparing the system update"
exit 0

#!/bin/sh
# A type 2 package clears the user partition before it installs.
echo "clean.sh: clearing the user partition"
exit 0

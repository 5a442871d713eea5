#!/bin/sh
# Runs after everything is installed; its output goes into the install log.
echo "post.sh: system update installed"
exit 0

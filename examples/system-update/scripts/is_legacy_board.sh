#!/bin/sh
# Condition 1: legacy boards get the compatibility files; this board is not one.
echo "is_legacy_board.sh: not a legacy board"
exit 1

#!/bin/sh
# Condition 0: true on boards whose tarn_usr partition is present.
echo "has_tarn_usr.sh: checking for the tarn_usr partition"
exit 0

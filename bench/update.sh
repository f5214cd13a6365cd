#!/bin/sh
# The update chain done with plain tools, run from the installation folder:
# the yardstick that bench/run holds the updater's own run of it to.
#
#     sh update.sh PORT
#
# Like the updater it goes on whatever a step returns.
pkill -KILL -x 'vlm\.exe'
curl -s --max-time 300 -o vlm_update.zip "ftp://velmorapro:qz482@127.0.0.1:$1/vlm_update.zip"
7za x vlm_update.zip -aoa >/dev/null
setsid "$PWD/vlm.exe" </dev/null >/dev/null 2>&1 &

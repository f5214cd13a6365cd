#!/bin/sh
# bench/update.sh over explicit FTPS, the server's key checked against its pin
# and nothing else, as the updater built with a pin does.
#
#     sh update-ftps.sh PORT PIN
pkill -KILL -x 'vlm\.exe'
curl -s --max-time 300 --ssl-reqd -k --pinnedpubkey "$2" -o vlm_update.zip \
    "ftp://velmorapro:qz482@127.0.0.1:$1/vlm_update.zip"
7za x vlm_update.zip -aoa >/dev/null
setsid "$PWD/vlm.exe" </dev/null >/dev/null 2>&1 &

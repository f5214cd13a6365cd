#!/bin/sh
# bench/update.sh for a signed archive: the signature is checked with the
# minisign tool before anything is unpacked.
#
#     sh update-signed.sh PORT PUBLIC-KEY-FILE
pkill -KILL -x 'vlm\.exe'
url="ftp://velmorapro:qz482@127.0.0.1:$1"
curl -s --max-time 300 -o vlm_update.zip "$url/vlm_update.zip"
curl -s --max-time 300 -o vlm_update.zip.minisig "$url/vlm_update.zip.minisig"
minisign -Vqm vlm_update.zip -p "$2" && 7za x vlm_update.zip -aoa >/dev/null
setsid "$PWD/vlm.exe" </dev/null >/dev/null 2>&1 &

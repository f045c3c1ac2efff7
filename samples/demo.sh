#!/bin/sh
# Runs sonorel in album mode on a temporary copy of the bundled samples, then
# reads the written tags back with an independent reader (python3-mutagen).
# The samples are made by tests/fixtures/make_fixtures.sh.
# Usage: sh samples/demo.sh path/to/sonorel
set -eu
if [ $# -ne 1 ] || [ ! -x "$1" ]; then
  echo "usage: $0 path/to/sonorel (build it first: make build)" >&2
  exit 2
fi
sonorel=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cp "$here"/01-quiet.mp3 "$here"/02-medium.mp3 "$here"/03-loud.mp3 "$tmp"/
cd "$tmp"

echo "\$ sonorel -a 01-quiet.mp3 02-medium.mp3 03-loud.mp3"
"$sonorel" -a 01-quiet.mp3 02-medium.mp3 03-loud.mp3

echo
echo "Tags read back by python3-mutagen:"
/usr/bin/python3 - <<'PY'
import glob
from mutagen.id3 import ID3
for name in sorted(glob.glob("*.mp3")):
    tag = ID3(name)
    print("%s (ID3v2.%d.%d, %d-byte tag)" % (name, tag.version[1], tag.version[2], tag.size))
    for frame in tag.getall("TXXX"):
        print("  TXXX %-22s %s" % (frame.desc, frame.text[0]))
PY

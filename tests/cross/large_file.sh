#!/bin/sh
# A file of 4.5 GiB, measured and tagged by a cross build under qemu-user
# and by the native build: standard output, standard error (names aside),
# exit status and the file's bytes afterwards must be the same. The file is
# two real MP3 streams with 4.5 GiB of zeros between them (a lost
# synchronisation every block, so -F), written sparse; each tagging moves
# all of it, so about 10 GB of disk are needed in DIR. Not part of the
# suite: it takes a few minutes.
#
# usage: large_file.sh ARCH [DIR]      (after make cross ARCH=ARCH and make)
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
arch=$1
dir=${2:-${TMPDIR:-/tmp}}
case "$arch" in
  arm64) qemu=qemu-aarch64-static ;; armhf) qemu=qemu-arm-static ;;
  i386) qemu=qemu-i386-static ;; s390x) qemu=qemu-s390x-static ;;
  ppc64el) qemu=qemu-ppc64le-static ;; *) echo "unknown ARCH $arch" >&2; exit 2 ;;
esac
work=$(mktemp -d "$dir/sonorel-large-XXXXXX")
trap 'rm -rf "$work"' EXIT
corpus=$(mktemp -d)
sh "$top/tests/cross/make_corpus.sh" "$corpus" >/dev/null
python3 - "$corpus" "$work/large.mp3" <<'PY'
import sys
corpus, out = sys.argv[1:3]
head = open(corpus + "/l3_44_dual.mp3", "rb").read()
tail = open(corpus + "/dmg_overwritten.mp3", "rb").read()
size = 4 * 1024**3 + 512 * 1024**2
with open(out, "wb") as f:
    f.write(head)
    f.truncate(size - len(tail))
    f.seek(size - len(tail))
    f.write(tail)
PY
rm -rf "$corpus"
mkdir "$work/native" "$work/$arch"
cp --sparse=always "$work/large.mp3" "$work/native/large.mp3"
mv "$work/large.mp3" "$work/$arch/large.mp3"
status=0
for options in "-d" "-F" "-F -f -d"; do
  (cd "$work/native" && "$top/build/sonorel" $options large.mp3 >out 2>err; echo $? >status)
  (cd "$work/$arch" && $qemu "$top/build-$arch/sonorel" $options large.mp3 >out 2>err; echo $? >status)
  for f in out err status large.mp3; do
    if ! cmp -s "$work/native/$f" "$work/$arch/$f"; then
      echo "FAIL $options: $f differs"
      status=1
    fi
  done
  [ $status = 0 ] && echo "ok   $options: $(cat "$work/native/status"), $(wc -l < "$work/native/err") lines on stderr, $(stat -c %s "$work/native/large.mp3") bytes"
done
exit $status

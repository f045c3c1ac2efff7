#!/bin/sh
# Measures what changing files costs, side by side with a baseline binary
# (an earlier build, for instance the last one without durable changes), on
# a real disk and on tmpfs: every change of the tool is synced (the file,
# its recovery record and the directory), so a real disk pays for each sync
# while tmpfs does not.
#
# Over the twelve three-minute files of the corpus, copied to DIR:
#   - first tagging: `sonorel -a` on untagged copies (measuring included; the
#     tag is new, so the audio moves up behind it);
#   - re-run in padding: `sonorel -f -g G` on the tagged files, G taking
#     turns between two values, so that the tag changes and is rewritten in
#     its old room (nothing measured, nothing moved);
#   - grow: `sonorel -f -P 65536` on the tagged files (nothing measured; the
#     audio moves up by about 60 KiB);
#   - strip: `sonorel -N` on the tagged files (the audio moves down).
# Each case runs three rounds per binary, the binaries taking turns; the
# fastest round counts. Before each timed run `sync` writes back what the
# copies left dirty, so a run is charged with its own writes only: the
# baseline's unsynced writes are written back by the kernel afterwards, and
# are not in its figure.
#
# usage: bench/changes.sh TOOL [BASELINE_TOOL]
#   CORPUS (default ${TMPDIR:-/tmp}/sonorel-bench-corpus-v2, made by run.sh),
#   DISK_DIR (default /var/tmp) and TMPFS_DIR (default /dev/shm) may be set.
set -eu

tool=$1
base=${2:-}
corpus=${CORPUS:-${TMPDIR:-/tmp}/sonorel-bench-corpus-v2}
disk_dir=${DISK_DIR:-/var/tmp}
tmpfs_dir=${TMPFS_DIR:-/dev/shm}

if [ ! -f "$corpus/complete" ]; then
  echo "No corpus in $corpus: bench/run.sh makes it." >&2
  exit 1
fi
[ -n "$base" ] && [ ! -x "$base" ] && { echo "No baseline $base" >&2; exit 1; }

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# timed LABEL COMMAND...: appends the wall seconds of one run to $out/LABEL
# (GNU date's nanoseconds: a re-run takes milliseconds).
timed() {
  label=$1
  shift
  sync
  begin=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || {
    echo "failed: $*" >&2
    exit 1
  }
  end=$(date +%s.%N)
  echo "$begin $end" | awk '{ printf "%.4f\n", $2 - $1 }' >>"$out/$label"
}

# fresh DIR: the untagged corpus copied into DIR/files.
fresh() {
  rm -rf "$1/files"
  mkdir -p "$1/files"
  cp "$corpus"/t*.mp3 "$1/files/"
}

# tagged DIR: the corpus as the first tagging left it, copied into DIR/files.
tagged() {
  rm -rf "$1/files"
  mkdir -p "$1/files"
  cp "$1/tagged"/*.mp3 "$1/files/"
}

measure() {  # where DIR
  where=$1
  dir=$2/sonorel-bench-changes
  rm -rf "$dir"
  mkdir -p "$dir/tagged"
  fresh "$dir"
  "$tool" -a "$dir"/files/*.mp3 >/dev/null
  cp "$dir"/files/*.mp3 "$dir/tagged/"
  bins="new"
  [ -n "$base" ] && bins="base new"
  for round in 1 2 3; do
    for b in $bins; do
      bin=$tool
      [ "$b" = base ] && bin=$base
      fresh "$dir"
      timed "$where.first.$b" "$bin" -a "$dir"/files/*.mp3
      tagged "$dir"
      timed "$where.rerun.$b" "$bin" -f -g 1 "$dir"/files/*.mp3
      timed "$where.rerun.$b" "$bin" -f -g 2 "$dir"/files/*.mp3
      tagged "$dir"
      timed "$where.grow.$b" "$bin" -f -P 65536 "$dir"/files/*.mp3
      tagged "$dir"
      timed "$where.strip.$b" "$bin" -N "$dir"/files/*.mp3
    done
  done
  rm -rf "$dir"
}

fs_type() { stat -f -c %T "$1"; }
[ -d "$disk_dir" ] && measure "disk" "$disk_dir"
[ -d "$tmpfs_dir" ] && measure "tmpfs" "$tmpfs_dir"

echo "changing files: 12 files of 3 min, fastest of 3 rounds, wall seconds"
echo "  disk: $disk_dir ($(fs_type "$disk_dir")), tmpfs: $tmpfs_dir ($(fs_type "$tmpfs_dir"))"
for where in disk tmpfs; do
  for case in first rerun grow strip; do
    [ -f "$out/$where.$case.new" ] || continue
    new=$(sort -n "$out/$where.$case.new" | head -1)
    if [ -f "$out/$where.$case.base" ]; then
      old=$(sort -n "$out/$where.$case.base" | head -1)
      awk -v w="$where" -v c="$case" -v o="$old" -v n="$new" 'BEGIN {
        printf "  %-6s %-6s baseline %8.4f s   this build %8.4f s   ratio %6.2f\n", w, c, o, n, (o > 0 ? n / o : 0)
      }'
    else
      printf "  %-6s %-6s this build %8.4f s\n" "$where" "$case" "$new"
    fi
  done
done

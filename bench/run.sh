#!/bin/sh
# Measures the cost of the loudness analysis against the cost of decoding
# alone: decode_floor (libmad, samples discarded) and `sonorel -a -d` over the
# same corpus of 30 minutes of 44.1 kHz stereo MP3, each under
# /usr/bin/time. Prints CPU seconds per hour of audio, their ratio and the
# peak resident set size.
#
# usage: bench/run.sh BUILD_DIR
# The corpus is generated once (deterministic PCM from gen_pcm.py, encoded
# with lame) and kept in ${TMPDIR:-/tmp}/sonorel-bench-corpus-v1.
set -eu

build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/.." && pwd)
gen="$top/tests/fixtures/gen_pcm.py"
floor="$build/decode_floor"
tool="$build/sonorel"

need_package() {  # command package
  command -v "$1" >/dev/null 2>&1 && return 0
  if [ "$(id -u)" = 0 ]; then
    echo "Installing $2"
    DEBIAN_FRONTEND=noninteractive apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$2"
  else
    echo "Missing $1. Run:"
    echo "  sudo apt-get install -y $2"
    exit 1
  fi
}
need_package lame lame
[ -x /usr/bin/time ] || need_package /usr/bin/time time
need_package python3 python3

if [ ! -x "$floor" ]; then
  echo "No $floor: build first (cmake --build $build)" >&2
  exit 1
fi

# Ten tracks of three minutes: name kind amplitude frequency.
tracks="
t01 mix 0.50 440
t02 noise 0.25 0
t03 tone 0.70 997
t04 mix 0.15 330
t05 mix 0.90 550
t06 noise 0.60 0
t07 tone 0.30 220
t08 mix 0.40 1500
t09 noise 0.10 0
t10 mix 0.75 660
"
seconds=180
count=10
audio_seconds=$((seconds * count))

corpus="${TMPDIR:-/tmp}/sonorel-bench-corpus-v1"
stamp="$corpus/complete"
if [ ! -f "$stamp" ]; then
  echo "Building the corpus in $corpus ($count x $seconds s, 44100 Hz stereo, 128 kbit/s)..."
  rm -rf "$corpus"
  mkdir -p "$corpus"
  # The tracks are made in parallel; the loop runs in a subshell of the
  # pipe, so it waits for them itself.
  echo "$tracks" | {
    while read -r name kind amp freq; do
      [ -n "$name" ] || continue
      (
        python3 "$gen" "$corpus/$name.wav" 44100 2 "$seconds" "$kind" "$amp" "$freq" &&
          lame --quiet --noreplaygain -m j -b 128 "$corpus/$name.wav" "$corpus/$name.mp3" &&
          rm -f "$corpus/$name.wav"
      ) &
    done
    wait
  }
  n=$(ls "$corpus"/*.mp3 2>/dev/null | wc -l)
  if [ "$n" -ne "$count" ]; then
    echo "Corpus incomplete: $n of $count files" >&2
    exit 1
  fi
  touch "$stamp"
fi
files=$(ls "$corpus"/*.mp3)

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# run LABEL COMMAND...: one timed run; appends "user system maxrss_kb" to
# $out/LABEL.
run() {
  label=$1
  shift
  /usr/bin/time -f '%U %S %M' -o "$out/$label.one" "$@" >/dev/null
  cat "$out/$label.one" >>"$out/$label"
}

# A warm-up pass so that every measured run reads the corpus from the page
# cache. The two programs then take turns for three rounds, and the fastest
# round of each counts: on a shared machine the minimum is the figure least
# disturbed by other load.
cat $files >/dev/null
have_tool=0
[ -x "$tool" ] && have_tool=1
[ "$have_tool" = 1 ] || echo "No $tool yet: measuring the floor alone."
for round in 1 2 3; do
  # shellcheck disable=SC2086
  run floor "$floor" $files
  # shellcheck disable=SC2086
  [ "$have_tool" = 0 ] || run analysis "$tool" -a -d $files
done
[ "$have_tool" = 1 ] || : >"$out/analysis"

awk -v secs="$audio_seconds" -v have="$have_tool" -v f="$out/floor" -v a="$out/analysis" '
  # The round with the least CPU time (user + system); the largest peak RSS.
  function load(path, arr,   line, v, best, first) {
    first = 1
    while ((getline line < path) > 0) {
      split(line, v, " ")
      if (first || v[1] + v[2] < best) { best = v[1] + v[2]; arr[1] = v[1]; arr[2] = v[2] }
      if (first || v[3] > arr[3]) arr[3] = v[3]
      first = 0
    }
    close(path)
  }
  BEGIN {
    load(f, fl); hours = secs / 3600
    fcpu = fl[1] + fl[2]
    printf "corpus: %d s of 44.1 kHz stereo audio; best of 3 rounds\n", secs
    printf "decode floor:  %7.3f CPU s per hour of audio  (user %s, sys %s), peak RSS %.1f MB\n", fcpu / hours, fl[1], fl[2], fl[3] / 1024
    if (have == 1) {
      load(a, an); acpu = an[1] + an[2]
      printf "sonorel -a -d: %7.3f CPU s per hour of audio  (user %s, sys %s), peak RSS %.1f MB\n", acpu / hours, an[1], an[2], an[3] / 1024
      ratio = fcpu > 0 ? acpu / fcpu : 0
      printf "ratio analysis/floor: %.3f (target <= 1.6): %s\n", ratio, ratio <= 1.6 ? "met" : "NOT met"
      printf "peak RSS %.1f MB (target < 16 MB): %s\n", an[3] / 1024, an[3] < 16384 ? "met" : "NOT met"
    }
  }'

#!/bin/sh
# Measures the cost of the loudness analysis against the cost of decoding
# alone, over a corpus of twelve three-minute 44.1 kHz stereo MP3 files, each
# command under /usr/bin/time, side by side:
#   - decode_floor: libmad alone, samples discarded (one core);
#   - `sonorel -d -a` pinned to one core (taskset -c FIRST);
#   - `sonorel -d -a` on every core the shell may use;
#   - `sonorel -d -a` on two cores (peak memory with twelve files at once);
#   - ffmpeg's replaygain filter over the files, one after the other, when
#     ffmpeg is installed.
# Prints CPU and wall seconds per hour of audio, the ratios against the
# targets and the peak resident set sizes.
#
# usage: bench/run.sh BUILD_DIR
# The corpus is generated once (deterministic PCM from gen_pcm.py, encoded
# with lame) and kept in ${TMPDIR:-/tmp}/sonorel-bench-corpus-v2.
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
t11 tone 0.55 880
t12 noise 0.35 0
"
seconds=180
count=12
audio_seconds=$((seconds * count))

corpus="${TMPDIR:-/tmp}/sonorel-bench-corpus-v2"
old_corpus="${TMPDIR:-/tmp}/sonorel-bench-corpus-v1"
stamp="$corpus/complete"
if [ ! -f "$stamp" ]; then
  echo "Building the corpus in $corpus ($count x $seconds s, 44100 Hz stereo, 128 kbit/s)..."
  mkdir -p "$corpus"
  # The first ten tracks are those of the earlier ten-track corpus.
  if [ -d "$old_corpus" ]; then
    for f in "$old_corpus"/t*.mp3; do
      [ -f "$f" ] && [ ! -f "$corpus/${f##*/}" ] && cp "$f" "$corpus/"
    done
  fi
  # The tracks are made in parallel; the loop runs in a subshell of the
  # pipe, so it waits for them itself.
  echo "$tracks" | {
    while read -r name kind amp freq; do
      [ -n "$name" ] || continue
      [ -f "$corpus/$name.mp3" ] && continue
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

# The processors this shell may use: the first one pins the one-core runs.
cpus=$(python3 -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0)))))')
first_cpu=${cpus%%,*}
ncpus=$(python3 -c 'import os; print(len(os.sched_getaffinity(0)))')
two_cpus=$(python3 -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0))[:2])))')

# run LABEL COMMAND...: one timed run; appends "user system wall maxrss_kb"
# to $out/LABEL.
run() {
  label=$1
  shift
  /usr/bin/time -f '%U %S %e %M' -o "$out/$label.one" "$@" >/dev/null 2>&1
  cat "$out/$label.one" >>"$out/$label"
}

# A warm-up pass so that every measured run reads the corpus from the page
# cache. The commands then take turns for three rounds, and the fastest
# round of each counts: on a shared machine the minimum is the figure least
# disturbed by other load.
cat $files >/dev/null
have_tool=0
[ -x "$tool" ] && have_tool=1
[ "$have_tool" = 1 ] || echo "No $tool yet: measuring the floor alone."
have_ffmpeg=0
command -v ffmpeg >/dev/null 2>&1 && have_ffmpeg=1
for round in 1 2 3; do
  # shellcheck disable=SC2086
  run floor taskset -c "$first_cpu" "$floor" $files
  if [ "$have_tool" = 1 ]; then
    # shellcheck disable=SC2086
    run one taskset -c "$first_cpu" "$tool" -d -a $files
    # shellcheck disable=SC2086
    run all "$tool" -d -a $files
    # shellcheck disable=SC2086
    [ "$ncpus" -lt 2 ] || run two taskset -c "$two_cpus" "$tool" -d -a $files
  fi
  if [ "$have_ffmpeg" = 1 ]; then
    # shellcheck disable=SC2086
    run ffmpeg sh -c 'for f in "$@"; do
        ffmpeg -nostdin -hide_banner -nostats -i "$f" -af replaygain -f null - || exit 1
      done' sh $files
  fi
done
for label in one all two ffmpeg; do [ -f "$out/$label" ] || : >"$out/$label"; done

awk -v secs="$audio_seconds" -v files="$count" -v ncpus="$ncpus" -v cpus="$cpus" -v o="$out" '
  # The round with the least CPU time (user + system) and the one with the
  # least wall time; the largest peak RSS of any round.
  function load(path, arr,   line, v, first) {
    first = 1; arr["n"] = 0
    while ((getline line < path) > 0) {
      split(line, v, " ")
      if (first || v[1] + v[2] < arr["cpu"]) arr["cpu"] = v[1] + v[2]
      if (first || v[3] < arr["wall"]) arr["wall"] = v[3]
      if (first || v[4] > arr["rss"]) arr["rss"] = v[4]
      first = 0; arr["n"]++
    }
    close(path)
    return arr["n"]
  }
  function show(name, arr) {
    printf "%-28s %8.3f CPU s/h %8.3f wall s/h   (CPU %6.2f s, wall %6.2f s)  peak RSS %6.1f MB\n", name, arr["cpu"] / hours, arr["wall"] / hours, arr["cpu"], arr["wall"], arr["rss"] / 1024
  }
  BEGIN {
    hours = secs / 3600
    printf "corpus: %d files, %d s of 44.1 kHz stereo audio; best of 3 rounds; %d processors (%s)\n", files, secs, ncpus, cpus
    load(o "/floor", fl); show("decode floor (one core)", fl)
    if (load(o "/one", one) > 0) {
      load(o "/all", all)
      show("sonorel -d -a, one core", one)
      show("sonorel -d -a, all cores", all)
      if (load(o "/two", two) > 0) show("sonorel -d -a, two cores", two)
    }
    if (load(o "/ffmpeg", ff) > 0) show("ffmpeg -af replaygain", ff)
    if (one["n"] > 0) {
      r = fl["cpu"] > 0 ? one["cpu"] / fl["cpu"] : 0
      printf "one core:   CPU ratio to the floor %.3f, wall ratio %.3f (target CPU <= 1.3): %s\n", r, (fl["wall"] > 0 ? one["wall"] / fl["wall"] : 0), (r <= 1.3 ? "met" : "NOT met")
      ways = ncpus < files ? ncpus : files
      ideal = one["wall"] / ways
      r = ideal > 0 ? all["wall"] / ideal : 0
      printf "all cores:  wall %.2f s against one-core wall / %d = %.2f s: ratio %.3f (target <= 1.15): %s; CPU ratio to one core %.3f\n", all["wall"], ways, ideal, r, (r <= 1.15 ? "met" : "NOT met"), (one["cpu"] > 0 ? all["cpu"] / one["cpu"] : 0)
      rss = (two["n"] > 0) ? two["rss"] : all["rss"]
      printf "peak RSS: one core %.1f MB, all cores %.1f MB, %d files on two cores %.1f MB (target < 16 MB): %s\n", one["rss"] / 1024, all["rss"] / 1024, files, rss / 1024, (rss < 16384 && all["rss"] < 16384) ? "met" : "NOT met"
    }
    if (ff["n"] > 0 && one["n"] > 0 && one["cpu"] > 0 && one["wall"] > 0) printf "ffmpeg replaygain against sonorel one core: CPU %.2fx, wall %.2fx\n", ff["cpu"] / one["cpu"], ff["wall"] / one["wall"]
  }'

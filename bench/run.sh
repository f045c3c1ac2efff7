#!/bin/sh
# Measures the cost of the loudness analysis against the cost of decoding
# alone, over a corpus of twelve three-minute 44.1 kHz stereo MP3 files, each
# command under /usr/bin/time, side by side:
#   - decode_floor: libmad alone, samples discarded (one core);
#   - `sonorel -d -a` pinned to one core (taskset -c FIRST);
#   - `sonorel -d -a` on every core the shell may use;
#   - `sonorel -d -a` on two cores (peak memory with twelve files at once);
#   - one `sonorel -d` process per file, all started side by side;
#   - one ten-minute file, and an album of three of the files, on one core
#     and on every core (fewer files than cores: the decoding is spread);
#   - ffmpeg's replaygain filter over the files, one after the other, when
#     ffmpeg is installed;
#   - the filter chain alone (build/filter_speed): one engine, two, and four
#     in SSE2 pairs, in AVX2 lanes and with AVX-512 sums;
#   - the synthesis alone (build/synth_speed): libmad's mad_synth_frame and
#     each path of the tool's on the same frames;
#   - library shapes of 1, 3, 12, 15, 16, 30 and 100 files of skewed lengths
#     (a few long files among many short) on every core, each against its
#     limit: the larger of its one-core CPU time over the processors and the
#     wall time of its longest file alone on every core (that file's filter
#     chain runs on one thread);
#   - what the machine itself loses with every processor busy: the CPU of
#     one one-core run (four files), and of as many such runs at once as
#     there are processors, each pinned to one. A shape bound by CPU cannot
#     come nearer its limit than that factor.
# Prints CPU and wall seconds per hour of audio, the ratios against the
# targets and the peak resident set sizes. Then bench/changes.sh measures
# what changing the files costs (first tagging, a re-run whose tag fits,
# a grow, a strip) on a real disk and on tmpfs, side by side with
# BASELINE_TOOL when one is given (a build of an earlier commit).
#
# usage: bench/run.sh BUILD_DIR [BASELINE_TOOL]
# With BENCH_ONLY=shapes only the library shapes are measured (and the
# corpus built), for a quick look at the scheduler.
# The corpus is generated once (deterministic PCM from gen_pcm.py, encoded
# with lame) and kept in ${TMPDIR:-/tmp}/sonorel-bench-corpus-v2.
set -eu

build=${1:-build}
# Kept now: the library shapes below set the positional parameters.
baseline_tool=${2:-}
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
album="$corpus/t01.mp3 $corpus/t02.mp3 $corpus/t03.mp3"

# One ten-minute file, made once like the rest of the corpus.
long_seconds=600
long="$corpus/long/l10min.mp3"
if [ ! -f "$corpus/long/complete" ]; then
  echo "Building the ten-minute file $long..."
  mkdir -p "$corpus/long"
  python3 "$gen" "$corpus/long/long.wav" 44100 2 "$long_seconds" mix 0.45 523
  lame --quiet --noreplaygain -m j -b 128 "$corpus/long/long.wav" "$long"
  rm -f "$corpus/long/long.wav"
  touch "$corpus/long/complete"
fi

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
cat $files "$long" >/dev/null
have_tool=0
[ -x "$tool" ] && have_tool=1
[ "$have_tool" = 1 ] || echo "No $tool yet: measuring the floor alone."
have_ffmpeg=0
command -v ffmpeg >/dev/null 2>&1 && have_ffmpeg=1
only=${BENCH_ONLY:-}
rounds="1 2 3"
[ "$only" = shapes ] && rounds=""
for round in $rounds; do
  # shellcheck disable=SC2086
  run floor taskset -c "$first_cpu" "$floor" $files
  if [ "$have_tool" = 1 ]; then
    # shellcheck disable=SC2086
    run one taskset -c "$first_cpu" "$tool" -d -a $files
    # shellcheck disable=SC2086
    run all "$tool" -d -a $files
    # shellcheck disable=SC2086
    [ "$ncpus" -lt 2 ] || run two taskset -c "$two_cpus" "$tool" -d -a $files
    # shellcheck disable=SC2086
    run apart sh -c 'tool=$1; shift; for f in "$@"; do "$tool" -d "$f" & done; wait' sh "$tool" $files
    run long_one taskset -c "$first_cpu" "$tool" -d "$long"
    run long_all "$tool" -d "$long"
    # shellcheck disable=SC2086
    run album_one taskset -c "$first_cpu" "$tool" -d -a $album
    # shellcheck disable=SC2086
    run album_all "$tool" -d -a $album
  fi
  if [ "$have_ffmpeg" = 1 ]; then
    # shellcheck disable=SC2086
    run ffmpeg sh -c 'for f in "$@"; do
        ffmpeg -nostdin -hide_banner -nostats -i "$f" -af replaygain -f null - || exit 1
      done' sh $files
  fi
done
for label in one all two apart long_one long_all album_one album_all ffmpeg; do
  [ -f "$out/$label" ] || : >"$out/$label"
done

# The awk function both reports use: load(PATH, ARR) reads the rounds of a
# label, keeping the round with the least CPU time (user + system) and the
# one with the least wall time, and the largest peak RSS of any round.
awk_load='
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
  }'

[ "$only" = shapes ] || awk -v secs="$audio_seconds" -v files="$count" -v ncpus="$ncpus" -v cpus="$cpus" -v o="$out" "$awk_load"'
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
      if (load(o "/apart", apart) > 0) show("one process per file", apart)
    }
    if (load(o "/ffmpeg", ff) > 0) show("ffmpeg -af replaygain", ff)
    if (one["n"] > 0) {
      r = fl["cpu"] > 0 ? one["cpu"] / fl["cpu"] : 0
      printf "one core:   CPU ratio to the floor %.3f, wall ratio %.3f (target CPU <= 0.90): %s\n", r, (fl["wall"] > 0 ? one["wall"] / fl["wall"] : 0), (r <= 0.90 ? "met" : "NOT met")
      ways = ncpus < files ? ncpus : files
      ideal = one["wall"] / ways
      r = ideal > 0 ? all["wall"] / ideal : 0
      printf "all cores:  wall %.2f s against one-core wall / %d = %.2f s: ratio %.3f (target <= 1.15): %s; CPU ratio to one core %.3f\n", all["wall"], ways, ideal, r, (r <= 1.15 ? "met" : "NOT met"), (one["cpu"] > 0 ? all["cpu"] / one["cpu"] : 0)
      if (apart["n"] > 0) printf "all cores against one process per file side by side: wall %.2f s vs %.2f s: ratio %.3f\n", all["wall"], apart["wall"], (apart["wall"] > 0 ? all["wall"] / apart["wall"] : 0)
      load(o "/long_one", lo); load(o "/long_all", la); load(o "/album_one", ao); load(o "/album_all", aa)
      printf "%-28s one core wall %6.2f s, all cores wall %6.2f s: ratio %.3f (target <= 0.30): %s; peak RSS %.1f MB\n", "one 10-minute file:", lo["wall"], la["wall"], (lo["wall"] > 0 ? la["wall"] / lo["wall"] : 0), (lo["wall"] > 0 && la["wall"] / lo["wall"] <= 0.30 ? "met" : "NOT met"), la["rss"] / 1024
      printf "%-28s one core wall %6.2f s, all cores wall %6.2f s: ratio %.3f; peak RSS %.1f MB\n", "album of 3 files (-a):", ao["wall"], aa["wall"], (ao["wall"] > 0 ? aa["wall"] / ao["wall"] : 0), aa["rss"] / 1024
      rss = (two["n"] > 0) ? two["rss"] : all["rss"]
      if (la["rss"] > rss) rss = la["rss"]
      if (aa["rss"] > rss) rss = aa["rss"]
      printf "peak RSS: one core %.1f MB, all cores %.1f MB, largest of any run %.1f MB (target < 16 MB): %s\n", one["rss"] / 1024, all["rss"] / 1024, rss / 1024, (rss < 16384 && all["rss"] < 16384) ? "met" : "NOT met"
    }
    if (ff["n"] > 0 && one["n"] > 0 && one["cpu"] > 0 && one["wall"] > 0) printf "ffmpeg replaygain against sonorel one core: CPU %.2fx, wall %.2fx\n", ff["cpu"] / one["cpu"], ff["wall"] / one["wall"]
  }'

# Library shapes on every core against their limits, in the same run.
# Short tracks of 30 and 20 seconds, four of each made once, then copied
# so that every shape has as many distinct files as it names.
shapes="$corpus/shapes"
if [ ! -f "$shapes/complete" ]; then
  echo "Building the short tracks in $shapes..."
  mkdir -p "$shapes"
  for n in 1 2 3 4; do
    for secs in 30 20; do
      (
        python3 "$gen" "$shapes/s$secs-$n.wav" 44100 2 "$secs" mix "0.$((n + 2))" "$((200 + 150 * n))" &&
          lame --quiet --noreplaygain -m j -b 128 "$shapes/s$secs-$n.wav" "$shapes/s$secs-$n.mp3" &&
          rm -f "$shapes/s$secs-$n.wav"
      ) &
    done
  done
  wait
  for secs in 30 20; do
    for k in $(seq 1 98); do
      cp "$shapes/s$secs-$(( (k - 1) % 4 + 1 )).mp3" "$shapes/c$secs-$k.mp3"
    done
  done
  cp "$long" "$shapes/l10min-2.mp3"
  touch "$shapes/complete"
fi
# shape_files NAME: the files of a shape, the longest first.
shape_files() {
  case $1 in
    1) echo "$long" ;;
    3) echo "$long $corpus/t01.mp3 $corpus/t02.mp3" ;;
    12) echo $files ;;
    15) echo "$long $shapes/l10min-2.mp3"; seq 1 13 | sed "s|.*|$shapes/c30-&.mp3|" ;;
    16) echo "$long $corpus/t01.mp3 $corpus/t02.mp3 $corpus/t03.mp3"; seq 1 12 | sed "s|.*|$shapes/c30-&.mp3|" ;;
    30) echo "$long $shapes/l10min-2.mp3"; seq 1 28 | sed "s|.*|$shapes/c30-&.mp3|" ;;
    100) echo "$corpus/t01.mp3 $corpus/t02.mp3"; seq 1 98 | sed "s|.*|$shapes/c20-&.mp3|" ;;
  esac
}
shape_list="1 3 12 15 16 30 100"
# What every processor busy at once costs this machine by itself: the same
# one-core run (four files side by side) alone, and once on every processor
# at the same time, as independent processes. No scheduler can take a
# shape's wall below its limit times this factor.
machine_files="$corpus/t01.mp3 $corpus/t02.mp3 $corpus/t03.mp3 $corpus/t04.mp3"
if [ "$have_tool" = 1 ]; then
  cat "$shapes"/*.mp3 >/dev/null
  for round in 1 2 3; do
    for shape in $shape_list; do
      set -- $(shape_files "$shape")
      run "shape${shape}_one" taskset -c "$first_cpu" "$tool" -d -a "$@"
      run "shape${shape}_all" "$tool" -d -a "$@"
      run "shape${shape}_longest" "$tool" -d "$1"
    done
    # shellcheck disable=SC2086
    run machine_one taskset -c "$first_cpu" "$tool" -d -a $machine_files
    # shellcheck disable=SC2086
    run machine_every sh -c 'tool=$1; cpus=$2; shift 2
      for c in $(echo "$cpus" | tr , " "); do taskset -c "$c" "$tool" -d -a "$@" & done; wait' \
      sh "$tool" "$cpus" $machine_files
  done
  awk -v ncpus="$ncpus" -v o="$out" -v list="$shape_list" "$awk_load"'
    BEGIN {
      printf "library shapes on %d processors (best of 3 rounds): limit = max(one-core CPU / %d, longest file alone on all cores)\n", ncpus, ncpus
      printf "%-7s %9s %9s %9s %9s %9s %8s %9s\n", "files", "1-core s", "CPU/cores", "longest", "limit", "all wall", "ratio", "peak MB"
      n = split(list, shape, " "); worst = 0; rss_most = 0
      for (k = 1; k <= n; k++) {
        delete one; delete all; delete lon
        load(o "/shape" shape[k] "_one", one); load(o "/shape" shape[k] "_all", all); load(o "/shape" shape[k] "_longest", lon)
        per = one["cpu"] / ncpus
        limit = per > lon["wall"] ? per : lon["wall"]
        r = limit > 0 ? all["wall"] / limit : 0
        if (r > worst) worst = r
        rss = all["rss"] > one["rss"] ? all["rss"] : one["rss"]
        if (rss > rss_most) rss_most = rss
        printf "%-7s %9.2f %9.2f %9.2f %9.2f %9.2f %8.3f %9.1f\n", shape[k], one["cpu"], per, lon["wall"], limit, all["wall"], r, rss / 1024
      }
      printf "worst wall / limit %.3f (target <= 1.15): %s; peak RSS of any shape %.1f MB (target < 16 MB): %s\n", worst, (worst <= 1.15 ? "met" : "NOT met"), rss_most / 1024, (rss_most < 16384 ? "met" : "NOT met")
      delete m1; delete me
      load(o "/machine_one", m1); load(o "/machine_every", me)
      if (m1["cpu"] > 0) printf "this machine with every processor busy: %d independent one-core runs at once take %.2f times the CPU of one alone\n", ncpus, me["cpu"] / (ncpus * m1["cpu"])
    }'
fi

[ "$only" = shapes ] && exit 0

# The synthesis by itself, in the same run.
if [ -x "$build/synth_speed" ]; then
  taskset -c "$first_cpu" "$build/synth_speed" "$corpus/t01.mp3" "$corpus/t02.mp3"
fi

# The filter chain by itself, in the same run.
if [ -x "$build/filter_speed" ]; then
  taskset -c "$first_cpu" "$build/filter_speed" 30
fi

# What changing the files costs, against the baseline when one is given.
if [ "$have_tool" = 1 ]; then
  sh "$here/changes.sh" "$tool" "$baseline_tool"
fi

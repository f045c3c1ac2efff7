#!/bin/sh
# Cross builds and their tests, on a Debian 12 machine of any architecture
# that runs amd64 binaries (the native build is the reference).
#
#   cross.sh build ARCH   build-ARCH/sonorel, statically linked, and the unit
#                         tests build-ARCH/unit_tests
#   cross.sh test ARCH    the build, then the unit tests and an end-to-end
#                         comparison with the native build, under qemu-user
#
# ARCH: arm64, armhf, i386, s390x or ppc64el. What is missing is installed
# with apt-get when run as root (the cross compiler, qemu-user-static, the
# target's -dev packages unpacked into build-ARCH/sysroot with `apt-get
# download` and `dpkg -x`, since libmad0-dev and libid3tag0-dev cannot be
# installed beside the machine's own). SYSTEM_LIBMAD=1 links the target's
# Debian libmad instead of one built from Debian's source.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
action=${1:-}
arch=${2:-}
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

# arch: compiler triplet, Debian multiarch directory, CMake processor, qemu,
# and whether Debian's libmad for it uses another fixed-point mode than
# amd64's FPM_64BIT (then libmad is built from source with FPM_64BIT).
case "$arch" in
  arm64)   triplet=aarch64-linux-gnu     multiarch=aarch64-linux-gnu     cpu=aarch64 qemu=qemu-aarch64-static own_libmad=1 ;;
  armhf)   triplet=arm-linux-gnueabihf   multiarch=arm-linux-gnueabihf   cpu=arm     qemu=qemu-arm-static     own_libmad=1 ;;
  i386)    triplet=i686-linux-gnu        multiarch=i386-linux-gnu        cpu=i686    qemu=qemu-i386-static    own_libmad=0 ;;
  s390x)   triplet=s390x-linux-gnu       multiarch=s390x-linux-gnu       cpu=s390x   qemu=qemu-s390x-static   own_libmad=1 ;;
  ppc64el) triplet=powerpc64le-linux-gnu multiarch=powerpc64le-linux-gnu cpu=ppc64le qemu=qemu-ppc64le-static own_libmad=1 ;;
  *)
    echo "usage: make cross ARCH=<arch> | make test-cross ARCH=<arch>" >&2
    echo "  <arch>: arm64, armhf, i386, s390x or ppc64el" >&2
    exit 2
    ;;
esac
if [ "${SYSTEM_LIBMAD:-0}" = 1 ]; then own_libmad=0; fi

out="$top/build-$arch"
sysroot="$out/sysroot"
mkdir -p "$out"

as_root() {  # what: command...
  what=$1
  shift
  if [ "$(id -u)" = 0 ]; then
    "$@"
  else
    echo "Missing: $what. Run as root, or run:" >&2
    echo "  sudo $*" >&2
    exit 1
  fi
}

host_packages() {
  missing=""
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
  done
  [ -z "$missing" ] && return 0
  echo "Installing:$missing"
  as_root "$missing" sh -c "DEBIAN_FRONTEND=noninteractive apt-get update -qq &&
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing"
}

# The target's packages, unpacked into the sysroot once.
target_packages() {
  stamp="$sysroot/.packages"
  want="libid3tag0 libid3tag0-dev zlib1g zlib1g-dev libgtest-dev libmad0 libmad0-dev"
  [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] && return 0
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    as_root "the $arch architecture in dpkg" dpkg --add-architecture "$arch"
    as_root "the $arch package lists" apt-get update -qq
  elif ! apt-cache show "libid3tag0-dev:$arch" >/dev/null 2>&1; then
    as_root "the $arch package lists" apt-get update -qq
  fi
  rm -rf "$sysroot" "$out/debs"
  mkdir -p "$sysroot" "$out/debs"
  list=""
  for p in $want; do list="$list $p:$arch"; done
  (cd "$out/debs" && apt-get download -qq $list)
  for deb in "$out/debs"/*.deb; do
    case "$deb" in
      */libmad0*) dpkg -x "$deb" "$sysroot/system-libmad" ;;
      *) dpkg -x "$deb" "$sysroot" ;;
    esac
  done
  echo "$want" > "$stamp"
}

# Applies the patch series in SRC/debian/patches; prints how many.
apply_series() {  # src
  [ -f "$1/debian/patches/series" ] || { echo 0; return 0; }
  n=0
  for p in $(grep -v '^#' "$1/debian/patches/series"); do
    (cd "$1" && patch -s -p1 < "debian/patches/$p")
    n=$((n + 1))
  done
  echo "$n patches"
}

# Debian's changes to libmad from the source package of the next suite, for
# a mirror that serves the machine's suite's source without its Debian part.
# Taken only when they are for the same upstream tarball (its checksum) and
# their changelog goes back to VERSION, so that they are VERSION's patches
# carried on: Debian has changed only the packaging of libmad since
# 0.15.1b-10.1 (10.2 the source format, 11 the build helper), never a patch.
# The package lists of that suite are kept apart from the machine's own.
later_debian_changes() {  # src version orig
  apt="$out/libmad-later"
  rm -rf "$apt"
  mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/parts" "$apt/source"
  printf '%s\n' 'Types: deb-src' 'URIs: http://deb.debian.org/debian' 'Suites: trixie' \
    'Components: main' 'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg' \
    > "$apt/parts/later.sources"
  set -- "$1" "$2" "$3" -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$apt/parts" \
    -o Dir::State::Lists="$apt/lists" -o Dir::Cache="$apt/cache" -o Debug::NoLocking=1
  later_src=$1 want=$2 tarball=$3
  shift 3
  apt-get "$@" update -qq >/dev/null 2>&1 || return 1
  (cd "$apt/source" && apt-get "$@" source --download-only -qq libmad >/dev/null 2>&1) || return 1
  later_dsc=$(ls "$apt/source"/libmad_*.dsc 2>/dev/null | head -n 1)
  debian=$(ls "$apt/source"/libmad_*.debian.tar.* 2>/dev/null | head -n 1)
  [ -n "$later_dsc" ] && [ -n "$debian" ] || return 1
  [ "$(sha256sum < "$apt/source/${tarball##*/}" 2>/dev/null)" = "$(sha256sum < "$tarball")" ] || return 1
  rm -rf "$apt/debian"
  mkdir -p "$apt/debian"
  tar -xf "$debian" -C "$apt/debian"
  grep -q "^libmad ($want) " "$apt/debian/debian/changelog" || return 1
  later_version=$(sed -n 's/^Version: //p' "$later_dsc" | head -n 1)
  rm -rf "$later_src/debian"
  cp -R "$apt/debian/debian" "$later_src/debian"
}

# libmad from Debian's source package, with the fixed-point mode of amd64.
source_libmad() {
  prefix="$out/libmad"
  [ -f "$prefix/lib/libmad.a" ] && [ -f "$prefix/include/mad.h" ] && return 0
  # Any deb-src entry in any of apt's formats gives apt a Sources target.
  if ! apt-get indextargets --no-release-info --format '$(CREATED_BY)' 2>/dev/null | grep -qx Sources; then
    suite=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
    as_root "a deb-src entry for $suite" sh -c "printf '%s\n' 'Types: deb-src' \
      'URIs: http://deb.debian.org/debian' 'Suites: $suite' 'Components: main' \
      'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg' \
      > /etc/apt/sources.list.d/sonorel-deb-src.sources && apt-get update -qq"
  fi
  fetch="$out/libmad-source"
  rm -rf "$fetch"
  mkdir -p "$fetch"
  # The Debian changes (.diff.gz) may be missing from a mirror; the
  # upstream tarball is then built alone, and that is said.
  (cd "$fetch" && apt-get source --download-only -qq libmad) || true
  dsc=$(ls "$fetch"/libmad_*.dsc 2>/dev/null | head -n 1)
  orig=$(ls "$fetch"/libmad_*.orig.tar.gz 2>/dev/null | head -n 1)
  if [ -z "$dsc" ] || [ -z "$orig" ]; then
    echo "apt-get source libmad fetched no source package (a deb-src entry is needed)" >&2
    exit 1
  fi
  # Every file fetched must have the checksum that the .dsc gives.
  for f in "$fetch"/libmad_*; do
    [ "$f" = "$dsc" ] && continue
    name=${f##*/}
    sum=$(awk -v n="$name" '/^Checksums-Sha256:/ { s = 1; next } /^[^ ]/ { s = 0 }
                            s && $3 == n { print $1 }' "$dsc")
    if [ -z "$sum" ] || [ "$(sha256sum "$f" | cut -d' ' -f1)" != "$sum" ]; then
      echo "$name: not the file that $dsc lists" >&2
      exit 1
    fi
  done
  tar -xzf "$orig" -C "$fetch"
  src=$(ls -d "$fetch"/libmad-*/ | head -n 1)
  diff=$(ls "$fetch"/libmad_*.diff.gz 2>/dev/null | head -n 1)
  version=$(sed -n 's/^Version: //p' "$dsc" | head -n 1)
  if [ -n "$diff" ]; then
    (cd "$src" && zcat "$diff" | patch -s -p1)
    patches="Debian's $(apply_series "$src") of $version"
  elif later_debian_changes "$src" "$version" "$orig"; then
    patches="Debian's $(apply_series "$src") of $later_version, the same as $version's"
    patches="$patches (the mirror does not serve $version's Debian changes)"
  else
    echo "libmad: neither $version's Debian changes nor a later version's came; its patches" >&2
    echo "(length checks against hostile streams among them) cannot be applied" >&2
    exit 1
  fi
  sh "$top/cross/build_libmad.sh" "$src" "$prefix" "$triplet-gcc" -O2 > "$out/libmad-build.log" 2>&1 ||
    { cat "$out/libmad-build.log" >&2; exit 1; }
  echo "$(basename "$dsc" .dsc), patches: $patches" > "$prefix/source"
}

build() {
  host_packages "g++-$triplet" cmake make patch
  target_packages
  if [ "$own_libmad" = 1 ]; then
    source_libmad
    mad_include="$out/libmad/include" mad_library="$out/libmad/lib/libmad.a"
    mad_from="built from Debian's source package with FPM_64BIT: $(cat "$out/libmad/source")"
  else
    mad_include="$sysroot/system-libmad/usr/include"
    mad_library="$sysroot/system-libmad/usr/lib/$multiarch/libmad.a"
    mad_from="the $arch package libmad0-dev, $(sed -n 's/^# *define \(FPM_[A-Z0-9]*\).*/\1/p' "$mad_include/mad.h" | head -n 1)"
  fi
  cat > "$out/toolchain.cmake" <<EOT
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR $cpu)
set(CMAKE_C_COMPILER $triplet-gcc)
set(CMAKE_CXX_COMPILER $triplet-g++)
set(CMAKE_LIBRARY_ARCHITECTURE $multiarch)
set(CMAKE_FIND_ROOT_PATH $sysroot)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR $qemu)
EOT
  echo "libmad for $arch: $mad_from"
  cmake -S "$top" -B "$out" -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE="$out/toolchain.cmake" \
    -DSONOREL_STATIC=ON -DSONOREL_TEST_BUILD=${SONOREL_TEST_BUILD:-OFF} \
    -DMAD_INCLUDE_DIR="$mad_include" -DMAD_LIBRARY="$mad_library" >"$out/configure.log" 2>&1 ||
    { cat "$out/configure.log" >&2; exit 1; }
  cmake --build "$out" -j "$jobs" --target sonorel unit_tests
  if command -v file >/dev/null 2>&1; then
    echo "$out/sonorel: $(file -b "$out/sonorel" | cut -d, -f1-2,4)"
  else
    echo "$out/sonorel: built"
  fi
}

case "$action" in
  build)
    build
    ;;
  test)
    build
    host_packages qemu-user-static python3 lame ffmpeg
    # The reference: the native build (as it stands when there is one).
    if [ -f "$top/build/CMakeCache.txt" ]; then
      cmake --build "$top/build" -j "$jobs" --target sonorel >/dev/null
    else
      make -C "$top" --no-print-directory build >/dev/null
    fi
    started=$(date +%s)
    # The unit tests under emulation, less five that take minutes there:
    # the two that run metaflac on long generated tracks, and the three
    # widest sweeps of files side by side (every pair, every group, every
    # piece plan of a spread measurement), whose arithmetic the filter path
    # tests and the comparison below cover.
    $qemu "$out/unit_tests" --gtest_brief=1 \
      --gtest_filter='-CrossCheckTest.*:PairMeasureTest.EveryPairMatchesTheFilesMeasuredAlone:Paths/GroupMeasureTest.EveryGroupMatchesTheFilesMeasuredAlone/*:PiecesTest.SpreadMeasurementMatchesTheOnePieceMeasurement'
    # Made again whenever its scripts change.
    corpus="$out/corpus"
    recipe=$(cat "$top/tests/cross/make_corpus.sh" "$top/tests/cross/layer1.py" \
             "$top/tests/fixtures/gen_pcm.py" | sha256sum | cut -d' ' -f1)
    if [ "$(cat "$corpus/complete" 2>/dev/null)" != "$recipe" ]; then
      rm -rf "$corpus"
      sh "$top/tests/cross/make_corpus.sh" "$corpus"
      echo "$recipe" > "$corpus/complete"
    fi
    /usr/bin/python3 "$top/tests/cross/compare.py" "$top/build/sonorel" "$qemu $out/sonorel" \
      "$corpus" "$top/tests/fixtures" "$top/samples"
    echo "test-cross $arch: $(($(date +%s) - started)) s under emulation"
    ;;
  *)
    echo "usage: cross.sh build|test ARCH" >&2
    exit 2
    ;;
esac

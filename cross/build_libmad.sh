#!/bin/sh
# Builds libmad as a static library from the source in SRC (as unpacked by
# `apt-get source libmad`, with Debian's patches applied) with the 64-bit
# fixed-point mode that Debian's amd64 package uses: FPM_64BIT, products
# truncated (no OPT_ACCURACY). Installs mad.h and libmad.a into
# PREFIX/include and PREFIX/lib.
#
# usage: build_libmad.sh SRC PREFIX CC [CFLAGS...]
# Without libmad's configure: its 2004 config.sub knows none of today's
# 64-bit targets, and its optimisation flags are gone from GCC. config.h
# and mad.h are made here the way its Makefile makes them.
set -eu
src=$1 prefix=$2 cc=$3
shift 3
cflags=${*:--O2}
work="$prefix/obj"
rm -rf "$work"
mkdir -p "$work" "$prefix/include" "$prefix/lib"

sizeof() {  # the C type's size on the target, from the compiler's own macros
  "$cc" -dM -E -x c - </dev/null | sed -n "s/^#define __SIZEOF_$1__ //p"
}
int=$(sizeof INT) long=$(sizeof LONG) longlong=$(sizeof LONG_LONG)
cat > "$work/config.h" <<EOC
#define FPM_64BIT 1
#define HAVE_ASSERT_H 1
#define HAVE_LIMITS_H 1
#define HAVE_UNISTD_H 1
#define HAVE_FCNTL_H 1
#define HAVE_SYS_TYPES_H 1
#define HAVE_SYS_WAIT_H 1
#define HAVE_ERRNO_H 1
#define HAVE_STDLIB_H 1
#define HAVE_STRING_H 1
#define HAVE_FORK 1
#define HAVE_WAITPID 1
#define HAVE_PIPE 1
#define HAVE_FCNTL 1
#define STDC_HEADERS 1
#define SIZEOF_INT $int
#define SIZEOF_LONG $long
#define SIZEOF_LONG_LONG $longlong
#define inline __inline__
EOC

# mad.h: the Makefile's rule, with the mode and the sizes of this target.
{
  sed -e '1s|.*|/*|' -e '1b' -e '$s|.*| */|' -e '$b' -e 's/^.*/ *&/' "$src/COPYRIGHT"
  echo
  echo "# ifdef __cplusplus"
  echo 'extern "C" {'
  echo "# endif"
  echo
  echo "# define FPM_64BIT"
  echo
  sed -ne 's/^# *define  *\(SIZEOF_.*\)/# define \1/p' "$work/config.h"
  for header in version.h fixed.h bit.h timer.h stream.h frame.h synth.h decoder.h; do
    echo
    sed -n -f "$src/mad.h.sed" "$src/$header"
  done
  echo
  echo "# ifdef __cplusplus"
  echo '}'
  echo "# endif"
} > "$prefix/include/mad.h"

objects=""
for unit in version fixed bit timer stream frame synth decoder layer12 layer3 huffman; do
  "$cc" $cflags -DHAVE_CONFIG_H -I"$work" -I"$src" -c "$src/$unit.c" -o "$work/$unit.o"
  objects="$objects $work/$unit.o"
done
rm -f "$prefix/lib/libmad.a"
ar rcs "$prefix/lib/libmad.a" $objects
echo "libmad: built $prefix/lib/libmad.a from $src (FPM_64BIT)"

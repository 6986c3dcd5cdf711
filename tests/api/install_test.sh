#!/usr/bin/env bash
# Installs the build tree into a scratch prefix, then configures, builds and
# runs a small consumer project against it with find_package(qpk); also
# checks that the programs, qpkinfo and the manual pages were installed.
# Arguments: build dir, consumer source dir, C++ compiler, CMake generator,
# sanitizers of the build (may be empty: the consumer must link with them).
set -euo pipefail
build=$1 consumer=$2 compiler=$3 generator=$4 sanitize=${5:-}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null

for page in qpkinfo qpk qpk05 qpk04 qpk03 qpk01; do
  if [ -x "$prefix/bin/$page" ] || [ "$page" = qpkinfo ]; then
    test -s "$prefix/share/man/man1/$page.1" || { echo "missing manual page $page.1"; exit 1; }
  fi
done
test -x "$prefix/bin/qpkinfo"
test -f "$prefix/include/qpk/qpk.h"
test -f "$prefix/include/qpk/core/status.h"

flags=()
if [ -n "$sanitize" ]; then
  flags=(-DCMAKE_CXX_FLAGS="-fsanitize=$sanitize" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=$sanitize")
fi
cmake -S "$consumer" -B "$scratch/consumer" -G "$generator" -DCMAKE_CXX_COMPILER="$compiler" \
  -DCMAKE_PREFIX_PATH="$prefix" "${flags[@]}" >/dev/null
cmake --build "$scratch/consumer" >/dev/null
"$scratch/consumer/consumer"

# The installed programs work together: an archive of the first program
# installed is identified by the installed qpkinfo.
cd "$scratch"
printf 'installed programs at work\n' > note.txt
for program in qpk05 qpk04 qpk03 qpk01; do
  if [ -x "$prefix/bin/$program" ]; then
    "$prefix/bin/$program" c 1 note.txt note.qpk >/dev/null
    "$prefix/bin/qpkinfo" note.qpk | grep -q "(.*$program.*), name \"note.txt\""
    echo "installed $program and qpkinfo agree"
    break
  fi
done

#!/usr/bin/env bash
# Installs the build tree into a scratch prefix and uses it as another
# project would: the README's examples (the C and the C++ block of
# README.md) are built through pkg-config, the C++ one also against the
# CMake package and with plain -lqpk, and a
# consumer project links the shared and the static library. Also checks
# what was installed: the programs, qpkinfo, the manual pages with the
# project's version, the public headers alone, and a shared library that
# exports the API alone under its SONAME.
# Arguments: build dir, consumer source dir, C++ compiler, CMake generator,
# sanitizers of the build (may be empty: consumers must link with them),
# library directory under the prefix, project version, README.md, C compiler.
set -euo pipefail
build=$1 consumer=$2 compiler=$3 generator=$4 sanitize=$5 libdir=$6 version=$7 readme=$8 c_compiler=$9
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
prefix=$scratch/prefix
fail() { echo "install test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null

# The build's programs, from its registry (tag, name, program, ... a line).
read -ra programs <<<"$(cut -d' ' -f3 "$build/qpk_formats.txt" | tr '\n' ' ')"
for page in qpkinfo qpk "${programs[@]}"; do
  if [ -x "$prefix/bin/$page" ] || [ "$page" = qpkinfo ]; then
    test -s "$prefix/share/man/man1/$page.1" || fail "missing manual page $page.1"
    grep -q "^\.TH .* \"qpk $version\" " "$prefix/share/man/man1/$page.1" || fail "$page.1 does not carry version $version"
  fi
done
test -x "$prefix/bin/qpkinfo"
grep -q "^\.TH LIBQPK 3 .* \"qpk $version\" " "$prefix/share/man/man3/libqpk.3" || fail "no libqpk.3 of version $version"

# The public headers, and nothing of the core.
headers=$(cd "$prefix/include" && find . -type f | sort | tr '\n' ' ')
[ "$headers" = "./qpk.h ./qpk/export.h ./qpk/qpk.h ./qpk/status.h ./qpk/version.h " ] || fail "installed headers: $headers"

lib=$prefix/$libdir
test -f "$lib/libqpk.a" || fail "no libqpk.a"
[ "$(readlink "$lib/libqpk.so")" = libqpk.so.0 ] || fail "libqpk.so does not link to libqpk.so.0"
readelf -d "$lib/libqpk.so.0" | grep -q 'Library soname: \[libqpk.so.0\]' || fail "SONAME is not libqpk.so.0"
# The shared library's own code symbols are the API's: the C calls and the
# C++ ones in namespace qpk (tests/api/symbols_test.sh holds them to the
# headers' declarations).
exported=$(nm -DC --defined-only "$lib/libqpk.so.0" | awk '$2 == "T" { $1 = ""; $2 = ""; print }')
grep -q '^  qpk::compress(' <<<"$exported" || fail "qpk::compress is not exported"
grep -q '^  qpk::version()' <<<"$exported" || fail "qpk::version is not exported"
grep -q '^  qpk_compress@' <<<"$exported" || fail "qpk_compress is not exported"
others=$(grep -v -e '^  qpk::' -e '^  qpk_' <<<"$exported" || true)
[ -z "$others" ] || fail "exported beyond the API: $others"
for internal in compress_archive restore_archive read_header detect_type filter_encode; do
  if grep -q "qpk::$internal" <<<"$exported"; then fail "internal qpk::$internal is exported"; fi
done

flags=()
if [ -n "$sanitize" ]; then flags=("-fsanitize=$sanitize"); fi

# The README's example: the C++ block of README.md.
example=$scratch/readme_example.cpp
awk '/^```cpp$/ { on = 1; next } /^```$/ { on = 0 } on' "$readme" >"$example"
grep -q 'qpk::compress' "$example" || fail "no C++ example in $readme"
work=$scratch/work
mkdir -p "$work"
printf 'notes of the example, notes of the example, notes of the example\n' >"$work/notes.txt"
run_example() {  # label, program, expected library version line
  local out
  out=$(cd "$work" && LD_LIBRARY_PATH="$lib" "$2") || fail "$1: the example failed"
  [ "$out" = "$(printf 'qpk05\nlibqpk %s' "$version")" ] || fail "$1: the example printed: $out"
  echo "README example, $1: ok"
}

# 1. The CMake package: the example, and the consumer over both libraries.
cmake_flags=()
if [ -n "$sanitize" ]; then
  cmake_flags=(-DCMAKE_CXX_FLAGS="-fsanitize=$sanitize" -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=$sanitize")
fi
cmake -S "$consumer" -B "$scratch/consumer" -G "$generator" -DCMAKE_CXX_COMPILER="$compiler" \
  -DCMAKE_PREFIX_PATH="$prefix" -DQPK_README_EXAMPLE="$example" "${cmake_flags[@]}" >/dev/null
cmake --build "$scratch/consumer" >/dev/null
LD_LIBRARY_PATH="$lib" "$scratch/consumer/consumer"
"$scratch/consumer/consumer_static"
run_example "CMake package" "$scratch/consumer/readme"

# 2. pkg-config, as C++20 (the std::span overloads), and the C example as C99.
if command -v pkg-config >/dev/null; then
  export PKG_CONFIG_PATH=$lib/pkgconfig
  [ "$(pkg-config --modversion qpk)" = "$version" ] || fail "qpk.pc has version $(pkg-config --modversion qpk)"
  # shellcheck disable=SC2046
  "$compiler" -std=c++20 "${flags[@]}" "$example" $(pkg-config --cflags --libs qpk) -o "$scratch/readme_pc"
  run_example "pkg-config" "$scratch/readme_pc"
  c_example=$scratch/readme_example.c
  awk '/^```c$/ { on = 1; next } /^```$/ { on = 0 } on' "$readme" >"$c_example"
  grep -q 'qpk_compress' "$c_example" || fail "no C example in $readme"
  # shellcheck disable=SC2046
  "$c_compiler" -std=c99 -pedantic -Wall -Wextra -Werror "${flags[@]}" "$c_example" \
    $(pkg-config --cflags --libs qpk) -o "$scratch/readme_c"
  run_example "C, pkg-config" "$scratch/readme_c"
else
  fail "pkg-config is not installed (bash scripts/deps test installs it)"
fi

# 3. Plain -lqpk, in the compiler's default language version when that is
# C++17 or later (as with GCC 11 and later): the shared library, then the
# static archive alone.
default_std=$("$compiler" -x c++ -E -dM - </dev/null | awk '$2 == "__cplusplus" { sub("L", "", $3); print $3 }')
if [ "${default_std:-0}" -lt 201703 ]; then flags+=(-std=c++17); fi
"$compiler" "${flags[@]}" "$example" -I"$prefix/include" -L"$lib" -lqpk -o "$scratch/readme_plain"
readelf -d "$scratch/readme_plain" | grep -q 'Shared library: \[libqpk.so.0\]' || fail "-lqpk did not link libqpk.so.0"
run_example "-lqpk" "$scratch/readme_plain"
# The static library needs what the shared one brings along: threads, and
# libxxhash when the library was built with it.
static_libs=(-pthread)
if [ "$(nm "$lib/libqpk.a" 2>/dev/null | grep -c " U XXH64_digest")" -gt 0 ]; then static_libs+=(-lxxhash); fi
"$compiler" "${flags[@]}" "$example" -I"$prefix/include" -L"$lib" -l:libqpk.a "${static_libs[@]}" -o "$scratch/readme_static"
if readelf -d "$scratch/readme_static" | grep -q 'libqpk'; then fail "libqpk.a linked a shared libqpk"; fi
run_example "libqpk.a" "$scratch/readme_static"

# The installed programs work together: an archive of the first program
# installed is identified by the installed qpkinfo.
cd "$scratch"
printf 'installed programs at work\n' > note.txt
for program in "${programs[@]}"; do
  if [ -x "$prefix/bin/$program" ]; then
    "$prefix/bin/$program" c 1 note.txt note.qpk >/dev/null
    "$prefix/bin/qpkinfo" note.qpk | grep -q "(.*$program.*), name \"note.txt\""
    echo "installed $program and qpkinfo agree"
    break
  fi
done

#!/usr/bin/env bash
# The examples of examples/: each compresses a file that the other
# restores, both write the same archive, that archive is qpk05's with qpk's
# trailer after it, and a damaged one is refused with no output left.
# Arguments: the C example, the C++ example, the program qpk05.
set -euo pipefail
stream_c=$1 stream_cpp=$2 qpk05=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
fail() { echo "examples test: $*" >&2; exit 1; }

# 300 KB of text with some binary runs in it.
perl -e 'srand(5); for (1 .. 30000) { print join(" ", map { ("alpha", "beta", "gamma", "delta")[rand 4] } 1 .. 2), "\n";
         print pack("C*", map { int(rand 256) } 1 .. 16) if $_ % 997 == 0 }' > notes.txt

"$stream_c" c notes.txt c.qpk >/dev/null 2>&1 || fail "the C example did not compress"
"$stream_cpp" c notes.txt cpp.qpk >/dev/null 2>&1 || fail "the C++ example did not compress"
cmp -s c.qpk cpp.qpk || fail "the examples wrote different archives"
"$qpk05" c 3 notes.txt program.qpk >/dev/null
size=$(stat -c %s program.qpk)
head -c "$size" c.qpk | cmp -s - program.qpk || fail "the archive is not qpk05's"
trailer=$(( $(stat -c %s c.qpk) - size ))
# qpk's trailer of one block (its fixed 50 bytes), or none without libxxhash.
[ "$trailer" = 50 ] || [ "$trailer" = 0 ] || fail "$trailer bytes after qpk05's archive"

"$stream_cpp" d c.qpk from_c >/dev/null 2>&1 || fail "the C++ example did not restore"
"$stream_c" d cpp.qpk from_cpp >/dev/null 2>&1 || fail "the C example did not restore"
cmp -s notes.txt from_c || fail "the C++ example restored other bytes"
cmp -s notes.txt from_cpp || fail "the C example restored other bytes"
# Archives of the four programs are restored too: the format is found.
"$stream_c" d program.qpk from_program >/dev/null 2>&1 || fail "the C example did not restore qpk05's archive"
cmp -s notes.txt from_program || fail "qpk05's archive restored other bytes"

# One byte changed in the middle of the coded stream.
cp c.qpk damaged.qpk
middle=$(( size / 2 ))
printf '\x55' | dd of=damaged.qpk bs=1 seek="$middle" conv=notrunc status=none
for example in "$stream_c" "$stream_cpp"; do
  if "$example" d damaged.qpk out >/dev/null 2>err; then fail "$example restored a damaged archive"; fi
  [ ! -e out ] || fail "$example left its output of a damaged archive"
  [ -s err ] || fail "$example said nothing of a damaged archive"
done
echo "examples: both directions, both languages, and qpk05's archive agree"

#!/usr/bin/env bash
# The shared library exports what the public headers declare and nothing
# else: every function marked QPK_API in qpk.h, qpk/qpk.h and qpk/status.h,
# as often as it is declared (one symbol per overload), against the
# defined dynamic symbols of libqpk.so.
# Arguments: the shared library, the api folder.
set -euo pipefail
library=$1 api=$2

# From the headers: qpk_name for the C calls; qpk::name, or qpk::Struct::name
# for a member, for the C++ calls. The name is on the QPK_API line, just
# before its parameter list.
declared() {
  awk '
    /^struct [A-Za-z_]+ *\{/ { match($0, /^struct [A-Za-z_]+/); type = substr($0, 8, RLENGTH - 7) }
    /^\};/ { type = "" }
    /QPK_API/ && !/#define/ && !/^struct/ {
      line = $0; sub(/\(.*/, "", line); n = split(line, words, /[ *&]+/); name = words[n]
      if (name ~ /^qpk_/) print name
      else print "qpk::" (type == "" ? "" : type "::") name
    }' "$api/qpk.h" "$api/qpk/qpk.h" "$api/qpk/status.h" | sort
}

exported() {
  nm -DC --defined-only "$library" | awk '$2 ~ /^[TWDBRVi]$/ { $1 = ""; $2 = ""; print }' |
    sed -e 's/^ *//' -e 's/@.*//' -e 's/\[abi:[a-z0-9]*\]//g' -e 's/(.*//' | sort
}

want=$(declared)
have=$(exported)
[ -n "$want" ] || { echo "symbols test: no declarations found in $api" >&2; exit 1; }
if [ "$want" != "$have" ]; then
  echo "symbols test: the exports differ from the headers' declarations (< declared only, > exported only):" >&2
  diff <(echo "$want") <(echo "$have") | grep '^[<>]' >&2 || true
  exit 1
fi
echo "symbols test: $(wc -l <<<"$have") exports, each declared in a public header"

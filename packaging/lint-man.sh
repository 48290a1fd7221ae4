#!/usr/bin/env bash
# Fails when mandoc's lint mode has anything to say about a man page.
#   lint-man.sh MANDOC PAGE
# One remark is not about the page: mandoc looks for the pages that SEE ALSO
# names in this machine's system manual directory only, where the kit's own
# pages are not (yet) installed, so "referenced manual not found" is left out.
set -uo pipefail
out=$("$1" -Tlint "$2" 2>&1)
out=$(grep -v ': STYLE: referenced manual not found: Xr ' <<<"$out")
if [ -n "$out" ]; then
  printf '%s\n' "$out"
  exit 1
fi

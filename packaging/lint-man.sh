#!/usr/bin/env bash
# Fails when mandoc's lint mode has anything to say about a man page.
#   lint-man.sh MANDOC PAGE
# mandoc looks up the pages SEE ALSO names in the manual directories of
# MANPATH and in their databases. They point at an empty directory here, so
# the result does not depend on the manuals (or the kit's own package) this
# machine has installed; the "referenced manual not found" remarks that
# follow are left out. So is the remark that the footer names a system:
# ours names the kit and its version on purpose.
set -uo pipefail
empty=$(mktemp -d)
trap 'rmdir "$empty"' EXIT
out=$(MANPATH=$empty "$1" -Tlint "$2" 2>&1)
out=$(grep -v -e ': STYLE: referenced manual not found: Xr ' \
             -e ': STYLE: operating system explicitly specified: Os fwkit ' <<<"$out")
if [ -n "$out" ]; then
  printf '%s\n' "$out"
  exit 1
fi

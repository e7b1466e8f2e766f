#!/usr/bin/env bash
# A man page made from --help, rendered, reads as the program's --help, line for line.
# Usage: man_page_matches_help.sh PROGRAM PAGE [RUNNER...]
# RUNNER, when given, starts the program (for a cross build: the emulator).
set -euo pipefail
program="$1" page="$2"
shift 2
runner=("$@")
command -v groff >/dev/null || { echo "skipped: groff is not installed, the page cannot be rendered"; exit 77; }
want="$(mktemp)" got="$(mktemp)"
trap 'rm -f "$want" "$got"' EXIT
# Trailing blanks and blank lines at the end do not count.
trim() { sed -e 's/[[:space:]]*$//' | awk '{ lines[NR] = $0 } END { n = NR; while (n > 0 && lines[n] == "") n--; for (i = 1; i <= n; i++) print lines[i] }'; }
"${runner[@]}" "$program" --help | trim > "$want"
# The description, as the reader sees it: rendered as plain text, the section's indent removed.
groff -man -Tascii -P-c -P-b -P-u "$page" \
  | sed -n '/^DESCRIPTION$/,/^[A-Z][A-Z ]*$/p' | sed -e '1d' -e '/^[A-Z][A-Z ]*$/,$d' \
  | grep -v '^[^ ].*  [A-Z][A-Z-]*(1)$' | sed -e 's/^       //' | trim > "$got"
if ! diff -u "$want" "$got"; then
  echo "the man page $page does not read as $program --help" >&2
  exit 1
fi
grep -q "^\.TH $(basename "$page" .1 | tr '[:lower:]' '[:upper:]') 1" "$page"
echo "$page reads as --help ($(wc -l < "$want") lines)"

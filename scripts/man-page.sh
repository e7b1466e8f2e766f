#!/usr/bin/env bash
# Writes a man page made from a program's --help: the page's description is the help text as
# the program prints it. Usage: scripts/man-page.sh PROGRAM NAME VERSION "SUMMARY" OUT [RUNNER...]
# RUNNER, when given, starts the program (for a cross build: the emulator, e.g. qemu-aarch64-static).
set -euo pipefail
program="$1" name="$2" version="$3" summary="$4" out="$5"
shift 5
runner=("$@")
help="$("${runner[@]}" "$program" --help)"
[ -n "$help" ] || { echo "man-page: $program --help printed nothing" >&2; exit 1; }
upper="$(printf '%s' "$name" | tr '[:lower:]' '[:upper:]')"
# roff: a backslash is \e, a minus \- (so it is copied as the ASCII one), and a line that would
# start with a control character starts with \& instead.
escape() { sed -e 's/\\/\\e/g' -e 's/-/\\-/g' -e "s/^\([.']\)/\\\\\&\1/"; }
{
  printf '.TH %s 1 "" "%s %s" "User Commands"\n' "$upper" "$name" "$version"
  printf '.SH NAME\n%s \\- %s\n' "$(printf '%s' "$name" | escape)" "$(printf '%s' "$summary" | escape)"
  printf '.SH SYNOPSIS\n.B %s\n[\\fIOPTIONS\\fR]\n' "$(printf '%s' "$name" | escape)"
  printf '.SH DESCRIPTION\n.nf\n'
  printf '%s\n' "$help" | escape
  printf '.fi\n'
} > "$out.tmp"
mv "$out.tmp" "$out"

#!/bin/sh
# Runs Windows unit tests under wine in a terminal of their own (script(1)
# gives them a pty), as wine gives a program a console only there; passes
# when every test chosen ran and passed, none skipped.
# Usage: in_a_terminal.sh WINE PROGRAM REPORT.xml GTEST_FILTER
set -eu
wine=$1 program=$2 report=$3 filter=$4
rm -f "$report"
# The report's path as the program sees it, on wine's drive for /.
winreport="Z:$(printf '%s' "$report" | tr / '\\')"
script -qec "\"$wine\" \"$program\" --gtest_filter='$filter' --gtest_output='xml:$winreport'" /dev/null >/dev/null
grep -q 'failures="0"' "$report" || { cat "$report"; exit 1; }
if grep -q 'result="skipped"' "$report"; then cat "$report"; exit 1; fi

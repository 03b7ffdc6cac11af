#!/usr/bin/env bash
# The manual page renders without a single warning.
set -euo pipefail
command -v groff >/dev/null || { echo "SKIP: groff is not installed (Debian package groff-base)"; exit 77; }
warnings=$(groff -man -ww -z "$1" 2>&1)
[[ -z $warnings ]] || { echo "$warnings" >&2; exit 1; }
echo "manual page check: passed"

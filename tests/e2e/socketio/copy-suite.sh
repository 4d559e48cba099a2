#!/usr/bin/env bash
# Copies a compliance suite (kept read-only) into the build tree and installs its packages.
# Usage: copy-suite.sh <suite dir> <copy dir>
set -euo pipefail
rm -rf "$2"
mkdir -p "$2"
cp -R "$1/." "$2/"
chmod -R u+w "$2"
cd "$2"
npm ci --no-audit --no-fund --loglevel=error

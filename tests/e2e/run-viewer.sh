#!/usr/bin/env bash
# Runs the browser tests against a real `tesmar logs view` on the example set (one archive of
# every result format and a corrupt zip) in the user's archive root, as `make run` shows it.
# Usage: run-viewer.sh <build dir>
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
out="$work/viewer.out"
pid=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -INT "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/venv" "$work/user/archive"
# -p keeps the set's modification times, and with them the list's order.
cp -p "$build"/examples/archive/*.zip "$work/user/archive/"

export TESMAR_VENV_PATH="$work/venv" TESMAR_USER_ARCHIVES_DIRECTORY="$work/user"
export TESMAR_CONFIG="$work/tesmar.json"
echo '{}' > "$TESMAR_CONFIG"
"$build/tesmar" logs view --no-browser --port 0 >"$out" 2>&1 &
pid=$!

url=
for _ in $(seq 1 300); do
  url=$(grep -Eo 'http://[^ ]+' "$out" | head -n 1 || true)
  [ -n "$url" ] && break
  kill -0 "$pid" 2>/dev/null || { cat "$out"; echo "viewer exited before serving" >&2; exit 1; }
  sleep 0.1
done
[ -n "$url" ] || { cat "$out"; echo "viewer printed no URL" >&2; exit 1; }

cd "$here"
E2E_BASE_URL="$url" E2E_FORMATS="$("$build/tesmar_jobgen" example-formats)" E2E_ARTIFACTS_DIR="${E2E_ARTIFACTS_DIR:-$build/e2e-artifacts/viewer}" \
  node --test viewer.test.js

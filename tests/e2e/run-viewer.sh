#!/usr/bin/env bash
# Runs the browser tests against a real `tesmar logs view` on the example archive, with a
# corrupt archive beside it in the user's archive root so the list shows an errored entry.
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
printf 'this is not a zip file\n' > "$work/user/archive/broken-job.zip"
touch -d '2 days ago' "$work/user/archive/broken-job.zip"
cp "$build/examples/example-job.zip" "$work/user/archive/example-job.zip"

export TESMAR_VENV_PATH="$work/venv" TESMAR_USER_ARCHIVES_DIRECTORY="$work/user"
export TESMAR_CONFIG="$work/tesmar.json"
echo '{}' > "$TESMAR_CONFIG"
"$build/tesmar" logs view "$work/user/archive/example-job.zip" --no-browser --port 0 >"$out" 2>&1 &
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
E2E_BASE_URL="$url" E2E_ARTIFACTS_DIR="${E2E_ARTIFACTS_DIR:-$build/e2e-artifacts/viewer}" \
  node --test viewer.test.js

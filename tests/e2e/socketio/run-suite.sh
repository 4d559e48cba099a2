#!/usr/bin/env bash
# Runs one compliance suite against tesmar_sioserver on a port of its own. The suites name
# http://localhost:3000; a copy of the suite names the server's real address instead.
# Usage: run-suite.sh <tesmar_sioserver> <suite copy with its node_modules>
set -euo pipefail
server=$1
suite=$2
work=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$work"
  rm -f "$suite/test-suite.$$.js"
}
trap cleanup EXIT

"$server" conformance --port 0 >"$work/server.out" 2>&1 &
pid=$!
url=
for _ in $(seq 1 100); do
  url=$(grep -Eo 'http://[^ ]+' "$work/server.out" | head -n 1 || true)
  [ -n "$url" ] && break
  kill -0 "$pid" 2>/dev/null || { cat "$work/server.out"; echo "server exited" >&2; exit 1; }
  sleep 0.1
done
[ -n "$url" ] || { cat "$work/server.out"; echo "server printed no address" >&2; exit 1; }

sed "s#http://localhost:3000#$url#" "$suite/test-suite.js" >"$suite/test-suite.$$.js"
cd "$suite"
status=0
node_modules/.bin/mocha --retries 2 "test-suite.$$.js" || status=$?
if [ "$status" -ne 0 ]; then
  echo "--- server output ---"
  cat "$work/server.out"
fi
exit "$status"

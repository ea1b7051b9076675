#!/usr/bin/env bash
# scripts/run --headless keeps standard output for the program's answers:
# whatever the build prints goes to standard error. The real script runs in
# a copy of the checkout's layout with a talkative stand-in for the build
# and for the program.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/scripts" "$work/build/bin"
cp "$root/scripts/run" "$work/scripts/run"
printf '#!/bin/sh\necho "[0/2] Re-checking globbed directories..."\necho "ninja: no work to do."\n' >"$work/scripts/build"
printf '#!/bin/sh\nread line\necho "{\\"id\\":1,\\"ok\\":null}"\n' >"$work/build/bin/kestrelwin"
chmod +x "$work/scripts/build" "$work/build/bin/kestrelwin"

out=$(echo '{"id":1,"cmd":"health","args":{}}' | "$work/scripts/run" --headless 2>"$work/stderr")
if [ "$out" != '{"id":1,"ok":null}' ]; then
  echo "standard output was:"
  echo "$out"
  exit 1
fi
grep -q "ninja: no work to do." "$work/stderr" || { echo "the build's output went nowhere"; exit 1; }

#!/usr/bin/env bash
# scripts/check-node against fake nodes on PATH: which versions the web UI
# can be built and tested with.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
# version printed by the fake node | expected exit status
while read -r version expected; do
  mkdir -p "$work/$version"
  printf '#!/bin/sh\necho %s\n' "$version" >"$work/$version/node"
  chmod +x "$work/$version/node"
  PATH="$work/$version:$PATH" "$root/scripts/check-node" 2>/dev/null
  got=$?
  if [ "$got" != "$expected" ]; then
    echo "node $version: exit $got, expected $expected"
    failures=$((failures + 1))
  fi
done <<'TABLE'
v18.19.0 1
v20.18.3 1
v20.19.0 0
v21.7.3 1
v22.11.0 1
v22.12.0 0
v22.24.0 0
v24.0.0 0
garbage 1
TABLE

# No node at all.
mkdir -p "$work/empty"
PATH="$work/empty" /bin/bash "$root/scripts/check-node" 2>/dev/null && {
  echo "no node: exit 0, expected 1"
  failures=$((failures + 1))
}
exit $((failures > 0))

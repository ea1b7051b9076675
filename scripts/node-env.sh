# Sourced by the scripts from the checkout's root: puts the node that
# scripts/setup fetched into build/node (when the system's is too old for
# the web UI) first on PATH.
if [ -x "$PWD/build/node/bin/node" ]; then
  export PATH="$PWD/build/node/bin:$PATH"
fi

#!/usr/bin/env bash
# Executions per second of fuzz harnesses in scripts/fuzz's build
# (build/fuzz, made by `scripts/fuzz 0` or scripts/fuzz itself), three ways:
#  - CPU: user + system CPU seconds of `-runs=LONG -seed=7` less those of
#    `-runs=SHORT -seed=7`, both from the saved corpus into an empty folder,
#    so startup and the corpus's first reading cancel out;
#  - wall: a run with scripts/fuzz's options (and -seed=7) for SECONDS from the saved
#    corpus into an empty folder, libFuzzer's own average executions per
#    second (what a person sees in a normal run).
#  - replay (with REPLAY=folder): CPU seconds of running every file of
#    folder/<harness> 16 times less those of once: the same inputs for two
#    builds, where the runs above follow each build's own coverage (a
#    folder of inputs a fuzz run kept serves).
#   bench/fuzz/rates.sh [seconds] [harness...]    (default 30 s; format_xlsx format_html zip_package)
# Env: LONG (5500), SHORT (500), FUZZ_BIN (build/fuzz/bin), REPLAY (none).
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=${1:-30}
shift || true
harnesses=("$@")
((${#harnesses[@]})) || harnesses=(format_xlsx format_html zip_package)
long=${LONG:-5500}
short=${SHORT:-500}
bin=${FUZZ_BIN:-build/fuzz/bin}

source fuzz/harness_options.sh
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$PWD/fuzz/lsan.supp
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cpu_seconds() {  # harness runs -> user+system CPU seconds
  rm -rf "$work/corpus" && mkdir "$work/corpus"
  # shellcheck disable=SC2046  # the options are words
  /usr/bin/time -f '%U %S' -o "$work/time" "$bin/fuzz_$1" -runs="$2" -seed=7 -timeout=10 -rss_limit_mb=2048 \
    $(harness_options "$1") -artifact_prefix="$work/" "$work/corpus" "fuzz/corpus/$1" >/dev/null 2>&1
  awk '{ print $1 + $2 }' "$work/time"
}

replay_seconds() {  # harness times -> user+system CPU seconds
  /usr/bin/time -f '%U %S' -o "$work/time" "$bin/fuzz_$1" -runs="$2" "$REPLAY/$1"/* >/dev/null 2>&1
  awk '{ print $1 + $2 }' "$work/time"
}

echo "load: $(uptime | sed 's/.*load average: //')"
for name in "${harnesses[@]}"; do
  if [[ -n ${REPLAY:-} ]]; then
    count=$(find "$REPLAY/$name" -type f | wc -l)
    a=$(replay_seconds "$name" 1)
    b=$(replay_seconds "$name" 16)
    awk -v n="$name" -v a="$a" -v b="$b" -v runs=$((15 * count)) -v c="$count" 'BEGIN {
      printf "%-12s %6.0f per CPU second replaying %d inputs (%d runs in %.2f s less %.2f s)\n", n, runs / (b - a), c, runs, b, a }'
    continue
  fi
  a=$(cpu_seconds "$name" "$short")
  b=$(cpu_seconds "$name" "$long")
  rm -rf "$work/corpus" && mkdir "$work/corpus"
  # shellcheck disable=SC2046  # the options are words
  "$bin/fuzz_$name" -max_total_time="$seconds" -seed=7 -timeout=10 -rss_limit_mb=2048 $(harness_options "$name") \
    -artifact_prefix="$work/" \
    -print_final_stats=1 "$work/corpus" "fuzz/corpus/$name" >"$work/log" 2>&1 || true
  wall=$(awk '/^stat::average_exec_per_sec/ { print $NF }' "$work/log")
  units=$(awk '/^stat::number_of_executed_units/ { print $NF }' "$work/log")
  awk -v n="$name" -v a="$a" -v b="$b" -v runs=$((long - short)) -v w="$wall" -v u="$units" -v s="$seconds" 'BEGIN {
    printf "%-12s %6.0f per CPU second (%d runs in %.2f s less %.2f s)   %s/s in a %s s run (%s executions)\n",
      n, (b > a ? runs / (b - a) : 0), runs, b, a, w, s, u }'
done
echo "load: $(uptime | sed 's/.*load average: //')"

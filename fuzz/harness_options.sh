# libFuzzer options of one harness beyond the common ones, for scripts/fuzz
# and bench/fuzz/rates.sh (sourced).
#
# format_html: libFuzzer takes its longest input from the largest saved
# input, and the nesting-guard regressions are 7–45 KB pages (past 512
# levels of tags meant to slip by the guard); every mutation of them pays a
# page's tree build under the sanitizers, a few per second. 4 KiB still holds
# more than 512 levels of short tags, so the guard's cut-off stays within
# reach of mutations; the regressions themselves are replayed whole by the
# fuzz_replay tests.
harness_options() {
  case $1 in
    format_html) echo -max_len=4096 ;;
  esac
}

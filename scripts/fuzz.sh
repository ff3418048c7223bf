#!/usr/bin/env bash
# Builds the libFuzzer harnesses of fuzz/ with clang (AddressSanitizer and UBSan) and runs
# each for a while on seeds made from the sample photographs. Not part of CI.
# Usage: scripts/fuzz.sh [seconds per harness, default 120] [harness...]
#   harnesses: jpeg_decode feature_beauty feature_gif (default: all three)
# Findings go to build/fuzz-runs/<harness>/ (crash-*, leak-*, timeout-*); the corpora there
# are kept between runs. A finding replays with: build/fuzz/fuzz/fuzz_<harness> <file>
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-120}
shift || true
harnesses=("$@")
if [ ${#harnesses[@]} -eq 0 ]; then harnesses=(jpeg_decode feature_beauty feature_gif); fi

if [ "${VL_SKIP_DEPS:-0}" != "1" ]; then
  VIRELIQ_NO_I386=1 bash scripts/install-deps.sh
  command -v clang++ >/dev/null || { SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo;
    $SUDO apt-get install -y -qq --no-install-recommends clang >/dev/null; }
fi

build="$root/build/fuzz"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVL_SANITIZE=fuzz \
  -DVL_BUILD_TESTS=OFF -DVL_BUILD_JAVA=OFF >"$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j "$(nproc)" --target fuzz_make_seeds $(printf 'fuzz_%s ' "${harnesses[@]}") \
  >"$build.build.log" 2>&1 || { tail -n 60 "$build.build.log"; exit 1; }

runs="$root/build/fuzz-runs"
mkdir -p "$runs"
"$build/fuzz/fuzz_make_seeds" "$root/tests/fixtures" "$runs/seeds" >/dev/null
status=0
for h in "${harnesses[@]}"; do
  case $h in
    jpeg_decode) seeds=jpeg; max_len=8192 ;;
    feature_beauty) seeds=beauty; max_len=16384 ;;
    feature_gif) seeds=gif; max_len=8192 ;;
    *) echo "unknown harness $h"; exit 2 ;;
  esac
  dir="$runs/$h"
  mkdir -p "$dir/corpus"
  echo "=== fuzz_$h for ${seconds}s"
  # The library's log lines go to stderr; libFuzzer's own report goes there too, so keep it
  # in a file and show its end.
  (cd "$dir" && "$build/fuzz/fuzz_$h" -max_total_time="$seconds" -max_len="$max_len" -timeout=30 \
      -rss_limit_mb=4096 -print_final_stats=1 corpus "$runs/seeds/$seeds" >run.log 2>&1) || status=1
  grep -a -E "^(stat::|#[0-9]+ +DONE)|ERROR|SUMMARY" "$dir/run.log" | tail -n 12 || true
  ls "$dir"/crash-* "$dir"/leak-* "$dir"/timeout-* "$dir"/oom-* 2>/dev/null && status=1
done
exit $status

#!/usr/bin/env bash
# Builds libvireliq and runs every test in the build variants of the project:
# x86-64 release, x86-64 with AddressSanitizer + UndefinedBehaviorSanitizer, 32-bit x86,
# and a ThreadSanitizer run of the threaded engines' tests.
# Usage: scripts/test.sh [variant...]   (default: all; variants: release asan i386 tsan)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

if [ "${VL_SKIP_DEPS:-0}" != "1" ]; then
  bash scripts/install-deps.sh
fi

jobs=$(nproc)
variants=("$@")
if [ ${#variants[@]} -eq 0 ]; then variants=(release asan i386 tsan); fi

configure() {  # dir, extra cmake args...
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=Release "$@" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; return 1; }
}

status=0
for v in "${variants[@]}"; do
  dir="$root/build/$v"
  mkdir -p "$root/build"
  echo "=== variant $v"
  case $v in
    release) configure "$dir" ;;
    asan)    configure "$dir" -DVL_SANITIZE=asan -DCMAKE_BUILD_TYPE=RelWithDebInfo ;;
    i386)    configure "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-i386.cmake" -DVL_BUILD_JAVA=OFF ;;
    tsan)    configure "$dir" -DVL_SANITIZE=tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVL_BUILD_JAVA=OFF ;;
    *) echo "unknown variant $v"; exit 2 ;;
  esac
  cmake --build "$dir" -j "$jobs" >"$dir.build.log" 2>&1 || { tail -n 60 "$dir.build.log"; status=1; continue; }
  ctest_args=(--test-dir "$dir" --output-on-failure -j "$jobs" --timeout 900)
  case $v in
    tsan) ctest_args+=(-L threads --no-tests=error) ;;
  esac
  # The Java tests (label java, release and asan) set their own environment in the asan
  # run: java/CMakeLists.txt preloads libasan into the JVM with options a JVM can live with.
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
  ctest "${ctest_args[@]}" || status=1
done
exit $status

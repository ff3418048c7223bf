#!/usr/bin/env bash
# The main job: builds the library and runs the Java demo of the features that have
# landed on the bundled sample photos. Output goes to out/demo/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
if [ "${VL_SKIP_DEPS:-0}" != "1" ]; then
  VIRELIQ_NO_I386=1 bash scripts/install-deps.sh
fi
cmake -S "$root" -B "$root/build/demo" -DCMAKE_BUILD_TYPE=Release -DVL_BUILD_TESTS=OFF >/dev/null
cmake --build "$root/build/demo" -j "$(nproc)" --target vireliq vireliq_java >/dev/null
mkdir -p "$root/out/demo"
java -Xcheck:jni -Djava.library.path="$root/build/demo/jni" \
     -cp "$root/build/demo/java/classes" com.mervox.camera.lensrig.demo.Demo \
     "$root/tests/fixtures" "$root/out/demo"
ls -l "$root/out/demo"

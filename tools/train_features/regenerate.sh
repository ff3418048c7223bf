#!/usr/bin/env bash
# Regenerates the face-feature library's built-in open-eye, nose and mouth tables from the
# LFW labels with fixed seeds, rewrites facefeature/eye_cascade_table.cpp and
# facefeature/feature_cascade_tables.cpp, and measures the key points. Needs the tool-only
# packages (VIRELIQ_TOOLS=1 bash scripts/install-deps.sh). Uses 8 threads; takes a few
# minutes.
#   LABELS=...   the teacher's labels (default: made here by tools/train/label_lfw)
#   LFW_DIR=...  the photographs (default: ../shared/data/faces/lfw)
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
lfw="${LFW_DIR:-$root/../shared/data/faces/lfw}"
build="$root/build-feat"
work="$build/work"
mkdir -p "$work"
cmake -S "$root" -B "$build" -DVL_BUILD_TOOLS=ON -DVL_BUILD_JAVA=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j8 --target label_lfw train_features emit_feature_tables >/dev/null
labels="${LABELS:-$work/labels.txt}"
if [ ! -s "$labels" ]; then
  "$build/tools/train/label_lfw" "$lfw" /usr/share/dlib/shape_predictor_68_face_landmarks.dat 8 > "$labels"
fi
train="$build/tools/train_features/train_features"
common=(--labels "$labels" --lfw "$lfw" --threads 8)
# The eye first: the mouth trainer cuts its search images from the eye centres that the
# trained eye table gives (see README.md for the settings).
"$train" --target eye "${common[@]}" --out "$work/eye.bin" --seed 8101 --features 4000 --hit-rate 0.99 \
  --target-dx 0.02 | tee "$work/eye.log"
"$train" --target nose "${common[@]}" --out "$work/nose.bin" --seed 8104 --features 3000 | tee "$work/nose.log"
"$train" --target mouth "${common[@]}" --out "$work/mouth.bin" --seed 8104 --features 3000 --target-scale 1.0 \
  --target-dx 0.1 --eye-table "$work/eye.bin" | tee "$work/mouth.log"
"$build/tools/train_features/emit_feature_tables" "$work/eye.bin" "$work/nose.bin" "$work/mouth.bin" "$root/facefeature"
# Measure with the rebuilt library: per point (and with the teacher's eye centres, to show
# what the later steps reach), then the shared measuring tool.
cmake --build "$build" -j8 --target measure_features eval_faces >/dev/null
"$build/tools/train_features/measure_features" --labels "$labels" --lfw "$lfw"
"$build/tools/train_features/measure_features" --labels "$labels" --lfw "$lfw" --oracle-eyes
"$build/tools/eval/eval_faces" --labels "$labels" --lfw "$lfw" | tail -1

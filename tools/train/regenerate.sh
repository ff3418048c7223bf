#!/usr/bin/env bash
# Regenerates the face detector's built-in cascade tables from LFW and the Debian
# wallpapers with fixed seeds, then measures them. Needs the tool-only packages
# (VIRELIQ_TOOLS=1 bash scripts/install-deps.sh). Uses 12 threads; each view trains on 4 (the
# mining's time budget and thread count decide which windows it picks).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
lfw="${LFW_DIR:-$root/../shared/data/faces/lfw}"
build="$root/build-tools"
work="$build/train-work"
cmake -S "$root" -B "$build" -DVL_BUILD_TOOLS=ON -DVL_BUILD_JAVA=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j8 --target label_lfw train_cascades emit_tables eval_faces >/dev/null
mkdir -p "$work/tables"
"$build/tools/train/label_lfw" "$lfw" /usr/share/dlib/shape_predictor_68_face_landmarks.dat 8 > "$work/labels.txt"
common=(--labels "$work/labels.txt" --lfw "$lfw" --out "$work/tables" --seed 1 --pos 12000 --mine-seconds 90
        --coarse-mining 1 --turned-wallpapers 1 --wallpaper-visits 12)
# Stage thresholds pass 98 % of the validation faces that reach the stage; the sparse ones
# are then raised from the third stage on (the scan meets each face in many windows, and a
# strict sparse cascade keeps the large false windows of the coarse levels away); the
# frontal Haar stages, which confirm new faces, are raised the same way.
strict=(--sparse-hit 0.98 --haar-hit 0.99)
# The frontal view: many context windows of the face turned by quarter and half turns at
# the larger sizes (the other rotations' scan meets them at the coarse levels).
"$build/tools/train/train_cascades" --view frontal --threads 4 --neg 30000 --cands 1500 --turned-context 24 \
    "${common[@]}" "${strict[@]}" --sparse-raise 1000 --haar-raise 4000 &
# Roll30 (and its mirror Rolln30): upright faces are its negatives, its context leans its way.
"$build/tools/train/train_cascades" --view roll30 --threads 4 --neg 20000 --cands 1000 "${common[@]}" "${strict[@]}" \
    --size-bias 0.9 --band-high 1.25 --context-min 1.25 --upright-negatives 1 --sparse-raise 2000 &
# yaw60 (and its mirror yawn60): positives a little smaller than the teacher's box, windows
# refused from 1.15 times the face up.
"$build/tools/train/train_cascades" --view yaw60 --threads 4 --neg 12000 --cands 1000 "${common[@]}" "${strict[@]}" \
    --size-bias 0.95 --band-high 1.15 --context-min 1.2 --sparse-raise 1000 &
wait
"$build/tools/train/emit_tables" "$work/tables" > "$root/facedetect/fd_tables.cpp"
"$build/tools/eval/eval_faces" --labels "$work/labels.txt" --lfw "$lfw" --tables "$work/tables"
# Then the face-feature library's open-eye, nose and mouth tables from the same labels.
LABELS="$work/labels.txt" LFW_DIR="$lfw" "$root/tools/train_features/regenerate.sh"

// train_features: trains one of the face-feature library's cascades and writes its
// stored table (raw bytes) to a file.
//
//   train_features --target eye|nose|mouth --labels FILE --lfw DIR --out FILE
//                  [--seed N] [--threads N] [--features N] [--hit-rate R]
//                  [--max-pos N] [--max-neg N]         (samples per stage)
//                  [--pos-radius R] [--neg-radius R]   (eye: work pixels)
//                  [--target-scale S] [--target-dx D] [--target-dy D]
//                      (nose, mouth: window size and centre shift in teacher widths;
//                       eye: centre shift in inter-ocular distances)
//                  [--eye-table EYE.bin]               (nose, mouth: eye centres from the locator)
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "parallel.h"
#include "train_eye.h"
#include "train_stumps.h"

int main(int argc, char** argv) {
    std::string target, labels, lfw, out, eyeTable;
    long seed = -1, features = -1, maxPos = -1, maxNeg = -1;
    double hitRate = -1, posR = -1, negR = -1, tScale = -1, tDy = 0, tDx = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string k = argv[i];
        auto next = [&]() { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (k == "--target") target = next();
        else if (k == "--labels") labels = next();
        else if (k == "--lfw") lfw = next();
        else if (k == "--out") out = next();
        else if (k == "--eye-table") eyeTable = next();
        else if (k == "--seed") seed = std::atol(next().c_str());
        else if (k == "--threads") ffp::ThreadCount() = std::atoi(next().c_str());
        else if (k == "--features") features = std::atol(next().c_str());
        else if (k == "--max-pos") maxPos = std::atol(next().c_str());
        else if (k == "--max-neg") maxNeg = std::atol(next().c_str());
        else if (k == "--hit-rate") hitRate = std::atof(next().c_str());
        else if (k == "--pos-radius") posR = std::atof(next().c_str());
        else if (k == "--neg-radius") negR = std::atof(next().c_str());
        else if (k == "--target-scale") tScale = std::atof(next().c_str());
        else if (k == "--target-dy") tDy = std::atof(next().c_str());
        else if (k == "--target-dx") tDx = std::atof(next().c_str());
    }
    if (labels.empty() || lfw.empty() || out.empty() || (target != "eye" && target != "nose" && target != "mouth")) {
        std::fprintf(stderr, "usage: train_features --target eye|nose|mouth --labels FILE --lfw DIR --out FILE "
                             "[--seed N] [--threads N] [--features N] [--hit-rate R]\n");
        return 2;
    }
    std::vector<uint8_t> table;
    int rc;
    if (target == "eye") {
        ffe::EyeOptions o;
        o.labels = labels;
        o.lfw = lfw;
        if (seed >= 0) o.seed = (uint32_t)seed;
        if (features > 0) o.features = (int)features;
        if (maxPos > 0) o.maxPos = (int)maxPos;
        if (maxNeg > 0) o.maxNeg = (int)maxNeg;
        if (hitRate > 0) o.hitRate = hitRate;
        if (posR > 0) o.posRadius = posR;
        if (negR > 0) o.negRadius = negR;
        o.targetDx = tDx;
        o.targetDy = tDy;
        rc = ffe::TrainEye(o, &table);
    } else {
        ffstump::StumpOptions o;
        o.labels = labels;
        o.lfw = lfw;
        o.mouth = target == "mouth";
        if (seed >= 0) o.seed = (uint32_t)seed;
        if (features > 0) o.features = (int)features;
        if (maxPos > 0) o.maxPos = (int)maxPos;
        if (maxNeg > 0) o.maxNeg = (int)maxNeg;
        if (hitRate > 0) o.hitRate = hitRate;
        if (tScale > 0) o.targetScale = tScale;
        o.targetDy = tDy;
        o.targetDx = tDx;
        if (!eyeTable.empty()) {
            std::ifstream in(eyeTable, std::ios::binary);
            o.eyeTable.assign(std::istreambuf_iterator<char>(in), {});
            if (o.eyeTable.empty()) {
                std::fprintf(stderr, "cannot read %s\n", eyeTable.c_str());
                return 2;
            }
        }
        rc = ffstump::TrainStumps(o, &table);
    }
    if (!table.empty()) {
        std::ofstream f(out, std::ios::binary);
        f.write(reinterpret_cast<const char*>(table.data()), (std::streamsize)table.size());
    }
    return rc;
}

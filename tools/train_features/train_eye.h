// Trainer of the eye locator's open-eye cascade.
#ifndef VL_TRAIN_FEATURES_TRAIN_EYE_H
#define VL_TRAIN_FEATURES_TRAIN_EYE_H

#include <cstdint>
#include <string>
#include <vector>

namespace ffe {

struct EyeOptions {
    std::string labels, lfw;
    uint32_t seed = 8101;
    int maxPos = 12000, maxNeg = 20000, features = 6000;
    double hitRate = 0.995;  // per stage, on the validation people's positive windows
    double posRadius = 1.5;  // positives: window centre this close to the eye (work pixels, each axis)
    double negRadius = 5.0;  // negatives: window centre farther than this from the eye
    double targetDx = 0, targetDy = 0;  // eye target moved by this (inter-ocular units; x toward larger x)
};
// Trains the table; 0 when it was written, loaded back and matched the trainer's scan.
int TrainEye(const EyeOptions& opt, std::vector<uint8_t>* table);

}  // namespace ffe

#endif

// Trainer of the nose and mouth stump cascades.
#ifndef VL_TRAIN_FEATURES_TRAIN_STUMPS_H
#define VL_TRAIN_FEATURES_TRAIN_STUMPS_H

#include <cstdint>
#include <string>
#include <vector>

namespace ffstump {

struct StumpOptions {
    std::string labels, lfw;
    bool mouth = false;  // false: the nose table
    uint32_t seed = 8104;
    int maxPos = 12000, maxNeg = 20000, features = 5000;
    double hitRate = 0.995;
    double targetScale = 0;  // window width over the teacher's width (0: 1.15 mouth, 1.3 nose)
    double targetDy = 0;     // target centre moved down by this many target widths
    std::vector<uint8_t> eyeTable;  // when set: eye centres from the locator with this table
    double targetDx = 0;     // and toward larger x in the crop (the same way on mirrored photos)
};
int TrainStumps(const StumpOptions& opt, std::vector<uint8_t>* table);

}  // namespace ffstump

#endif

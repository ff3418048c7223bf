// Writers of the two stored cascade formats of the face-feature library: the eye
// locator's lookup-table Haar table and the nose/mouth stump table. Used by the tests and
// by the training tools that produce the built-in tables.
#ifndef VL_FACEFEATURE_CASCADE_WRITER_H
#define VL_FACEFEATURE_CASCADE_WRITER_H

#include <array>
#include <cstdint>
#include <vector>

namespace facefeature {

// --- Lookup-table Haar table (eye locator) ---
struct LutHaarClassifier {
    int32_t kind = 0;                       // 0..10
    std::array<uint8_t, 4> a{}, b{}, c{};   // x, y, w, h in window units; c for kind 4 only
    std::array<int32_t, 48> lut{};
    int32_t offset = 0;                     // feature offset c
    int32_t binScale = 0;                   // bin scale d
};
struct LutHaarStage {
    std::vector<LutHaarClassifier> classifiers;  // any order; written grouped by kind
    int32_t threshold = 0;
};
// The stored bytes; the size word holds the table's length.
std::vector<uint8_t> WriteLutHaarTable(int32_t windowWidth, int32_t windowHeight,
                                       const std::vector<LutHaarStage>& stages);

// --- Stump table (nose and mouth) ---
struct StumpRect {
    int8_t weight = 0;
    uint8_t x = 0, y = 0, w = 0, h = 0;
};
struct Stump {
    int64_t alpha0 = 0, alpha1 = 0;  // 2^40 = 1.0
    int32_t threshold = 0;           // 2^31 = 1.0
    std::vector<StumpRect> rects;    // 2 or 3
};
struct StumpStage {
    int64_t threshold = 0;           // 2^40 = 1.0
    std::vector<Stump> stumps;
};
// The memory-size word the loader needs for these stages.
uint32_t StumpTableMemorySize(const std::vector<StumpStage>& stages);
std::vector<uint8_t> WriteStumpTable(int32_t windowWidth, int32_t windowHeight,
                                     const std::vector<StumpStage>& stages);

}  // namespace facefeature

#endif

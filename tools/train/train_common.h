// Shared pieces of the training and measuring tools: labelled faces, photographs as the
// detector sees them (grey and skin chroma), window sampling and the negative image list.
#ifndef VL_TRAIN_COMMON_H
#define VL_TRAIN_COMMON_H

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace train {

struct Face {
    std::string path;  // relative to the LFW directory
    int person = 0;
    int split = 0;     // 0 training people, 1 validation people, 2 bystander
    float x = 0, y = 0, w = 0, h = 0;
    float yaw = 0;
    float pts[68][2] = {};
    float cx() const { return x + w / 2; }
    float cy() const { return y + h / 2; }
    float side() const { return (w + h) / 2; }
};

struct LabelledImage {
    std::string path;
    int person = 0;
    bool faceless = false;  // the teacher found nothing: never used for negatives
    std::vector<Face> faces;
};

std::vector<LabelledImage> LoadLabels(const std::string& file);

// A photograph as the detector reads it: luma by the detector's 24-bit weights and the
// skin verdict of its chroma per pixel.
struct Photo {
    int w = 0, h = 0;
    std::vector<uint8_t> grey;
    std::vector<uint8_t> skin;
    std::vector<uint8_t> bgr;  // the decoded pixels (kept for the measuring tool)
};
bool LoadPhoto(const std::string& file, Photo& out, bool keepBgr = false);
bool SkinTest(int u, int v);

// Bilinear sample of a 20 x 20 window: centre (cx, cy), side in source pixels, rotation
// in degrees (counter-clockwise in the image), optional left-right mirror.
void SampleWindow(const std::vector<uint8_t>& grey, int w, int h, float cx, float cy, float side, float angleDeg,
                  bool mirror, uint8_t out[400]);
// Bilinear resize of a grey plane (no prefilter, like the detector's sampler).
std::vector<uint8_t> Resize(const std::vector<uint8_t>& src, int sw, int sh, int dw, int dh);
// Rotates a photograph by a quarter turn count (1 = 90 degrees clockwise).
Photo QuarterTurn(const Photo& p, int turns);

// Photographs without faces (Debian wallpaper packages); every fourth file (in sorted
// order) is held out for measuring, the others serve training.
std::vector<std::string> WallpaperFiles(bool heldOut);

}  // namespace train

#endif

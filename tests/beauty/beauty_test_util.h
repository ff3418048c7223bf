// Helpers of the beautification road tests: an engine over its own pool, NV21 photographs
// decoded from the fixtures, and NV21 images with chosen pitches.
#ifndef VL_TESTS_BEAUTY_TEST_UTIL_H
#define VL_TESTS_BEAUTY_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "feature_beauty.h"
#include "jni_common.h"
#include "mmem.h"
#include "psm_engine.h"
#include "vl_test_support.h"

namespace beautytest {

// An engine over a pool of its own (the feature's pool size by default).
class Engine {
public:
    explicit Engine(uint32_t poolBytes = STATIC_MEM_MAX) : block_(poolBytes) {
        pool_ = MMemMgrCreate(block_.data(), poolBytes);
        EXPECT_EQ(PSM_Init(pool_, &handle_), PSM_OK);
    }
    ~Engine() {
        if (handle_) PSM_Uninit(&handle_);
        MMemMgrDestroy(pool_);
    }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    MHandle handle() const { return handle_; }
    PSM_ENGINE* record() const { return static_cast<PSM_ENGINE*>(handle_); }
    PSM_FACEPARAM& param() const { return *record()->pParam; }
    PSM_FACEWORK& work() const { return *record()->pWork; }
    MHandle pool() const { return pool_; }
    uint32_t used() const {
        uint32_t used = 0, largest = 0;
        MMemGetStats(pool_, &used, &largest);
        return used;
    }

private:
    std::vector<uint8_t> block_;
    MHandle pool_ = nullptr;
    MHandle handle_ = nullptr;
};

// An NV21 image in one block, rows padded to the given pitches, padding bytes 0xEE.
struct Nv21 {
    Nv21(int32_t w, int32_t h, int32_t yPitch = 0, int32_t cPitch = 0) {
        yPitch = yPitch ? yPitch : w;
        cPitch = cPitch ? cPitch : w;
        const size_t yBytes = size_t(yPitch) * h;
        bytes.assign(yBytes + size_t(cPitch) * ((h + 1) / 2), 0xEE);
        desc.u32PixelArrayFormat = VL_PAF_NV21;
        desc.i32Width = w;
        desc.i32Height = h;
        desc.pi32Pitch[0] = yPitch;
        desc.pi32Pitch[1] = cPitch;
        desc.ppu8Plane[0] = bytes.data();
        desc.ppu8Plane[1] = bytes.data() + yBytes;
    }
    // A pattern that differs in every sample that belongs to the image.
    void Pattern(uint8_t seed) {
        for (int32_t y = 0; y < desc.i32Height; ++y)
            for (int32_t x = 0; x < desc.i32Width; ++x) Y(x, y) = uint8_t(seed + x * 7 + y * 13);
        for (int32_t y = 0; y < (desc.i32Height + 1) / 2; ++y)
            for (int32_t x = 0; x < 2 * ((desc.i32Width + 1) / 2); ++x) C(x, y) = uint8_t(seed + x * 5 + y * 3 + 1);
    }
    uint8_t& Y(int32_t x, int32_t y) { return desc.ppu8Plane[0][size_t(y) * desc.pi32Pitch[0] + x]; }
    uint8_t& C(int32_t x, int32_t y) { return desc.ppu8Plane[1][size_t(y) * desc.pi32Pitch[1] + x]; }
    std::vector<uint8_t> bytes;
    __tag_PSVL_OFFSCREEN desc{};
};

// A fixture photograph decoded to NV21 at w x h through the entry layer's decoder.
struct Photo {
    Photo(const std::string& name, int32_t w, int32_t h) : image(w, h) {
        CreatePMCM(PMCM_HOLDER_BEAUTY);
        MdBitmap bm{};
        result = DecodeJPEGToNV21(vltest::FixturePath(name).c_str(), &bm, w, h);
        if (result == VL_OK) std::memcpy(image.bytes.data(), bm.pPlane[0], size_t(w) * h * 3 / 2);
        if (bm.pPlane[0]) MdBitmapFree(&bm);
        DestroyPMCM(PMCM_HOLDER_BEAUTY);
    }
    int32_t result = -1;
    Nv21 image;
};

// The astronaut's face in the 512 x 512 fixture.
constexpr __tag_rect kAstronautFace = {170, 60, 340, 250};

// A parameter record the engine accepts for one upright face.
inline PSM_FACEPARAM OneFace(__tag_rect rc = kAstronautFace) {
    PSM_FACEPARAM p{};
    p.rcFace[0] = rc;
    p.lFaceNum = 1;
    p.lFaceOrient[0] = PSM_ORIENT_UP;
    return p;
}

}  // namespace beautytest

#endif

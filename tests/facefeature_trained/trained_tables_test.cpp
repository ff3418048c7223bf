// The trained built-in tables of the face-feature library: each parses, byte by byte, to
// exactly its stored length with its stage and weak-classifier counts and loads through
// the library's loaders; and end to end on the astronaut photograph the eye cascade finds
// both eyes and the four key points land near the teacher's landmarks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "eye_locator.h"
#include "feature_cascade.h"
#include "ff_stages.h"
#include "pmjb.h"
#include "vl_test_support.h"

namespace {

int32_t I32(const uint8_t* p) { return (int32_t)((uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24); }

TEST(TrainedTables, EyeTableParsesToItsLengthWithItsStages) {
    const uint8_t* t = cascade_open_eye_jestine;
    const size_t size = cascade_open_eye_jestine_size;
    ASSERT_EQ(size, 59740u);
    EXPECT_EQ(I32(t + 4), 8);   // stages
    EXPECT_EQ(I32(t + 8), 20);  // window
    EXPECT_EQ(I32(t + 12), 20);
    const int32_t weak[8] = {5, 10, 20, 30, 40, 50, 60, 70};
    size_t pos = 16;
    int kind4 = 0;
    for (int s = 0; s < 8; ++s) {
        SCOPED_TRACE(s);
        ASSERT_LE(pos + 52, size);
        const int32_t n = I32(t + pos);
        EXPECT_EQ(n, weak[s]);
        int32_t sum = 0;
        for (int k = 0; k < 11; ++k) {
            const int32_t c = I32(t + pos + 4 + 4 * k);
            EXPECT_GE(c, 0);
            sum += c;
            if (k == 4) kind4 += c;
        }
        EXPECT_EQ(sum, n);
        // Every classifier's rectangles lie inside the 20 x 20 window and its bin scale is positive.
        size_t at = pos + 52;
        for (int k = 0; k < 11; ++k)
            for (int c = 0; c < I32(t + pos + 4 + 4 * k); ++c) {
                const int nr = k == 4 ? 3 : 2;
                for (int r = 0; r < nr; ++r) {
                    const uint8_t* q = t + at + 4 * r;
                    EXPECT_TRUE(q[2] > 0 && q[3] > 0 && q[0] + q[2] <= 20 && q[1] + q[3] <= 20);
                }
                EXPECT_GT(I32(t + at + 4 * nr + 4 * 48 + 4), 0);
                at += k == 4 ? 212 : 208;
            }
        pos = at;
    }
    EXPECT_EQ(pos, size);  // the stages end exactly at the table's end
    EXPECT_EQ(kind4, 7);   // 278 classifiers of 208 bytes and 7 of 212
    JESTINE_ecl_LUTHaarCascade* c = JESTINE_ecl_LoadLUTHidCascade(nullptr, t, (uint32_t)size, 3, 1);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->stageCount, 8);
    for (int s = 0; s < 8; ++s) EXPECT_EQ(c->stages[s].count, weak[s]);
    JESTINE_ecl_ReleaseLUTHidCascade(nullptr, &c);
}

TEST(TrainedTables, NoseAndMouthTablesParseToTheirLengths) {
    struct Case {
        const char* name;
        const uint8_t* t;
        uint32_t size, bytes;
        int stages, stumps, three;
    } cases[] = {
        {"nose", afNoseModel, afNoseModelSize, 8819, 8, 249, 50},
        {"mouth", afMouthModel, afMouthModelSize, 10597, 7, 304, 34},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.size, c.bytes);
        const uint8_t* t = c.t;
        EXPECT_EQ(t[4], c.stages);
        EXPECT_EQ(t[5], 18);
        EXPECT_EQ(t[6], 13);
        size_t pos = 7;
        int stumps = 0, three = 0;
        for (int s = 0; s < c.stages; ++s) {
            ASSERT_LE(pos + 12, c.size);
            const int32_t n = I32(t + pos);
            pos += 12;
            for (int i = 0; i < n; ++i, ++stumps) {
                ASSERT_LE(pos + 24, c.size);
                EXPECT_EQ(t[pos + 16], 0);     // left
                EXPECT_EQ(t[pos + 17], 0xFF);  // right = -1
                EXPECT_EQ(t[pos + 22], 0);     // not tilted
                const int nr = t[pos + 23];
                ASSERT_TRUE(nr == 2 || nr == 3);
                three += nr == 3;
                pos += 24;
                for (int r = 0; r < nr; ++r, pos += 5) {
                    ASSERT_LE(pos + 5, c.size);
                    // Weights: -1 (derived when scaled), then 2 or 3, then 2.
                    const int8_t w = (int8_t)t[pos];
                    if (r == 0) {
                        EXPECT_EQ(w, -1);
                    } else if (r == 1) {
                        EXPECT_TRUE(w == 2 || w == 3);
                    } else {
                        EXPECT_EQ(w, 2);
                    }
                    EXPECT_TRUE(t[pos + 3] > 0 && t[pos + 4] > 0 && t[pos + 1] + t[pos + 3] <= 18 && t[pos + 2] + t[pos + 4] <= 13);
                }
            }
        }
        EXPECT_EQ(pos, c.size);  // the stages end exactly at the table's end
        EXPECT_EQ(stumps, c.stumps);
        EXPECT_EQ(three, c.three);
        EXPECT_EQ(pmjb_HidCascadeImageBytes(t, c.size) > 0, true);
        pmjb_HidHaarClassifierCascade* k = pmjb_LoadHidCascade(nullptr, t, c.size);
        ASSERT_NE(k, nullptr);
        EXPECT_EQ(k->stageCount, c.stages);
        int loaded = 0;
        for (int s = 0; s < k->stageCount; ++s) loaded += k->stages[s].count;
        EXPECT_EQ(loaded, c.stumps);
        pmjb_afReleaseHidHaarClassifierCascade(&k, nullptr);
    }
}

using Bgr = vltest::BgrImage;

// The teacher on tests/fixtures/astronaut.jpg, measured once with dlib's HOG face detector
// and its 68-point shape predictor (tools/facefeature_eval/teacher_points): face box
// (179, 83) - (266, 170); eye centres (203.3, 101.7) and (246.8, 103.8) (means of
// landmarks 36..41 and 42..47); outer eye corners 36 = (195, 101) and 45 = (255, 104);
// mouth corners 48 = (201, 139) and 54 = (246, 141); inter-ocular distance 43 pixels.
constexpr __tag_rect kFace{179, 83, 266, 170};
constexpr double kIod = 43.0;

TEST(TrainedTables, AstronautEyesFromTheCascade) {
    const Bgr photo = vltest::DecodeJpegBgr(vltest::FixturePath("astronaut.jpg"));
    ASSERT_EQ(photo.w, 512);
    // The first stage's own crop and eye search: both eyes are cascade hits (the
    // fallback gives 1 x 1 rectangles) and their centres lie near the teacher's.
    JESTINE_ecl_afImage header{photo.w, photo.h, AF_DEPTH_8U, 3, photo.w * 3, const_cast<uint8_t*>(photo.px.data()), false};
    int32_t hmw = 0;
    float scale = 0;
    JESTINE_ecl_afImage* crop = CropToGray_0(nullptr, &header, kFace, 1, PMJB_FMT_BGR24, &hmw, &scale);
    ASSERT_NE(crop, nullptr);
    EXPECT_EQ(scale, 1.0f);
    PL_JESTINE_ENGINE* e = nullptr;
    ASSERT_EQ(PL_JESTINE_InitialEngine(nullptr, &e), 0);
    __tag_PSVL_OFFSCREEN d;
    std::memset(&d, 0, sizeof d);
    d.u32PixelArrayFormat = 0x701;
    d.i32Width = crop->width;
    d.i32Height = crop->height;
    d.ppu8Plane[0] = crop->data;
    d.pi32Pitch[0] = crop->widthStep;
    const __tag_rect fr{0, 0, crop->width - 1, std::min(crop->width - 1, crop->height - 1)};
    const int32_t fo = 1;
    const PL_JESTINE_FACEINPUT in{&fr, &fo, 1};
    PL_JESTINE_EYERESULT res;
    ASSERT_EQ(PL_JESTINE_EyeCenterLocation(e, &d, &in, &res), 0);
    EXPECT_EQ(res.twoEyeFaces, 1);
    const double teacher[2][2] = {{203.3 - kFace.left, 101.7 - kFace.top}, {246.8 - kFace.left, 103.8 - kFace.top}};
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        const PL_JESTINE_EYERECT& r = res.faces[0].eye[k];
        EXPECT_GT(r.width, 1);
        EXPECT_GT(r.height, 1);
        const double cx = r.x + (r.width >> 1), cy = r.y + (r.height >> 1);
        EXPECT_LT(std::hypot(cx - teacher[k][0], cy - teacher[k][1]), 0.15 * kIod);
    }
    PL_JESTINE_UnInitialEngine(e);
    JESTINE_ecl_afReleaseImage(nullptr, &crop);
}

TEST(TrainedTables, AstronautKeyPointsNearTheTeacher) {
    const Bgr photo = vltest::DecodeJpegBgr(vltest::FixturePath("astronaut.jpg"));
    ASSERT_EQ(photo.w, 512);
    PMJB_IMAGE img{photo.w, photo.h, PMJB_FMT_BGR24, photo.w * 3, const_cast<uint8_t*>(photo.px.data())};
    __tag_point pts[4];
    PMJB_FEATUREPARAM prm{kFace.left, kFace.top, kFace.right, kFace.bottom, PMJB_OR_UP, pts, PMJB_MODE_KEY4};
    ASSERT_EQ(PMJB_FeatureDetect(nullptr, &img, &prm, nullptr, 0), 0);
    const double teacher[4][2] = {{195, 101}, {255, 104}, {201, 139}, {246, 141}};
    // Eye corners within 0.12 and mouth corners within 0.25 inter-ocular distances (the
    // trained tables give about 0.05, 0.05, 0.07 and 0.17).
    const double tol[4] = {0.12, 0.12, 0.25, 0.25};
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        EXPECT_LT(std::hypot(pts[k].x - teacher[k][0], pts[k].y - teacher[k][1]), tol[k] * kIod)
            << pts[k].x << ", " << pts[k].y;
    }
}

}  // namespace

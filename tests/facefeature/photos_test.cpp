// Whole requests on sample photographs with faces given by hand: every returned point in
// the image for the four orientations in modes 1 and 8, turned faces giving the same key
// points as the upright face, and degenerate rectangles.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "ff_test_util.h"
#include "pmjb.h"
#include "vl_test_support.h"

namespace {

struct Photo {
    const char* path;  // under tests/
    __tag_rect face;
};
const Photo kPhotos[] = {
    {"fixtures/astronaut.jpg", {172, 55, 278, 170}},
    {"facefeature/fixtures/lfw_face_a.jpg", {78, 67, 198, 187}},
    {"facefeature/fixtures/lfw_face_b.jpg", {65, 65, 190, 190}},
};

fftest::Bgr Decode(const std::string& rel) {
    vltest::BgrImage d = vltest::DecodeJpegBgr(std::string(VL_SOURCE_DIR) + "/tests/" + rel);
    fftest::Bgr out;
    out.w = d.w;
    out.h = d.h;
    out.px = std::move(d.px);
    return out;
}

// Turns an upright photo so that its chin points the way orientation o says, with the
// face rectangle carried along, and maps points of the turned image back upright.
fftest::Bgr Turn(const fftest::Bgr& s, int o) {
    fftest::Bgr d;
    const bool swap = o == 2 || o == 3;
    d.w = swap ? s.h : s.w;
    d.h = swap ? s.w : s.h;
    d.px.resize(s.px.size());
    for (int y = 0; y < s.h; ++y)
        for (int x = 0; x < s.w; ++x) {
            int X = x, Y = y;
            if (o == 2) { X = y; Y = s.w - 1 - x; }
            if (o == 3) { X = s.h - 1 - y; Y = x; }
            if (o == 4) { X = s.w - 1 - x; Y = s.h - 1 - y; }
            std::memcpy(&d.px[((size_t)Y * d.w + X) * 3], &s.px[((size_t)y * s.w + x) * 3], 3);
        }
    return d;
}
__tag_rect TurnRect(const __tag_rect& r, int o, int w, int h) {
    switch (o) {
        case 2: return __tag_rect{r.top, w - 1 - r.right, r.bottom, w - 1 - r.left};
        case 3: return __tag_rect{h - 1 - r.bottom, r.left, h - 1 - r.top, r.right};
        case 4: return __tag_rect{w - 1 - r.right, h - 1 - r.bottom, w - 1 - r.left, h - 1 - r.top};
        default: return r;
    }
}
__tag_point Upright(const __tag_point& p, int o, int w, int h) {
    switch (o) {
        case 2: return __tag_point{w - 1 - p.y, p.x};
        case 3: return __tag_point{p.y, h - 1 - p.x};
        case 4: return __tag_point{w - 1 - p.x, h - 1 - p.y};
        default: return p;
    }
}

int Detect(const fftest::Bgr& img, uint32_t format, const __tag_rect& r, int o, int mode, __tag_point* pts) {
    int32_t pitch;
    std::vector<uint8_t> d = fftest::Convert(img, format, &pitch);
    PMJB_IMAGE im{img.w, img.h, format, pitch, d.data()};
    PMJB_FEATUREPARAM p{r.left, r.top, r.right, r.bottom, o, pts, mode};
    return PMJB_FeatureDetect(nullptr, &im, &p, nullptr, 0);
}

TEST(Photos, EveryPointInsideForFourOrientations) {
    for (const Photo& ph : kPhotos) {
        SCOPED_TRACE(ph.path);
        const fftest::Bgr up = Decode(ph.path);
        ASSERT_GT(up.w, 0);
        __tag_point ref[4];
        ASSERT_EQ(Detect(up, 0x201, ph.face, 1, 1, ref), 0);
        for (int o = 1; o <= 4; ++o) {
            SCOPED_TRACE(o);
            const fftest::Bgr img = Turn(up, o);
            const __tag_rect r = TurnRect(ph.face, o, up.w, up.h);
            for (uint32_t f : {0x201u, 0x204u, 0x101u, 0x501u, 0x503u, 0x601u, 0x701u, 0x802u}) {
                SCOPED_TRACE(f);
                __tag_point pts[4];
                ASSERT_EQ(Detect(img, f, r, o, 1, pts), 0);
                for (const auto& p : pts) EXPECT_TRUE(fftest::Inside(p, img.w, img.h)) << p.x << "," << p.y;
                if (f == 0x201) {
                    // The turned crop is the upright crop pixel for pixel, so the key points
                    // come back to the upright ones exactly.
                    for (int i = 0; i < 4; ++i) {
                        const __tag_point u = Upright(pts[i], o, up.w, up.h);
                        EXPECT_EQ(u.x, ref[i].x) << i;
                        EXPECT_EQ(u.y, ref[i].y) << i;
                    }
                }
            }
            const uint32_t mode8 = o == 1 ? 0x201u : 0x501u;
            for (uint32_t f : {mode8, 0x503u, o == 1 ? 0x701u : 0x502u}) {
                SCOPED_TRACE(f);
                __tag_point pts[16];
                ASSERT_EQ(Detect(img, f, r, o, 8, pts), 0);
                for (const auto& p : pts) EXPECT_TRUE(fftest::Inside(p, img.w, img.h)) << p.x << "," << p.y;
            }
        }
        // The key points lie in and around the face.
        for (const auto& p : ref) {
            EXPECT_GE(p.x, ph.face.left - 20);
            EXPECT_LE(p.x, ph.face.right + 20);
            EXPECT_GE(p.y, ph.face.top);
            EXPECT_LE(p.y, ph.face.bottom + (ph.face.bottom - ph.face.top) / 5);
        }
        EXPECT_LT(ref[0].x, ref[1].x);
        EXPECT_LT(ref[0].y, ref[2].y);
    }
}

TEST(Photos, DegenerateRectangles) {
    const fftest::Bgr up = Decode("fixtures/astronaut.jpg");
    ASSERT_GT(up.w, 0);
    const __tag_rect rects[] = {
        {0, 0, up.w - 1, up.h - 1},        // the whole image
        {0, 0, 20, 20},                    // 21 x 21 in a corner
        {up.w - 21, up.h - 21, up.w - 1, up.h - 1},
        {0, 200, 120, 330},                // touching the left edge
        {400, 0, 511, 110},                // touching the top and right edges
        {172, 480, 278, 511},              // a face cut by the bottom edge
    };
    for (const __tag_rect& r : rects) {
        SCOPED_TRACE(testing::Message() << r.left << "," << r.top << "," << r.right << "," << r.bottom);
        for (int o = 1; o <= 4; ++o) {
            for (int mode : {1, 8}) {
                const uint32_t f = mode == 8 && o != 1 ? 0x501 : 0x201;
                __tag_point pts[16];
                ASSERT_EQ(Detect(up, f, r, o, mode, pts), 0);
                for (int i = 0; i < (mode == 1 ? 4 : 16); ++i) EXPECT_TRUE(fftest::Inside(pts[i], up.w, up.h));
            }
        }
    }
    // Twenty pixels is below the smallest face.
    __tag_point pts[4];
    EXPECT_EQ(Detect(up, 0x201, __tag_rect{10, 10, 29, 29}, 1, 1, pts), 2);
}

TEST(Photos, LargePhotoWithTiledLuma) {
    // A face larger than the 400-pixel crop limit, in every layout family, on a tiled
    // image as wide as whole tiles.
    const fftest::Bgr small = Decode("fixtures/astronaut.jpg");
    ASSERT_GT(small.w, 0);
    fftest::Bgr big;
    big.w = 1024;
    big.h = 1000;
    big.px.resize((size_t)big.w * big.h * 3);
    for (int y = 0; y < big.h; ++y)
        for (int x = 0; x < big.w; ++x)
            std::memcpy(big.at(x, y), &small.px[(((size_t)(y * 512 / 1000)) * 512 + x / 2) * 3], 3);
    const __tag_rect face{344, 110, 556, 340};
    for (uint32_t f : {0xC01u, 0x201u, 0x601u}) {
        __tag_point pts[16];
        ASSERT_EQ(Detect(big, f, face, 1, f == 0x201 ? 8 : 1, pts), 0);
        for (int i = 0; i < (f == 0x201 ? 16 : 4); ++i) EXPECT_TRUE(fftest::Inside(pts[i], big.w, big.h));
    }
}

}  // namespace

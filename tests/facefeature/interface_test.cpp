// Request checks, mode table, callback protocol and version record of PMJB_FeatureDetect.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ff_test_util.h"
#include "pmjb.h"

namespace {

// Runs PMJB_FeatureDetect on synthetic face images and checks its result codes, the points it
// writes and the percentages it reports, then the fixed contents and sizes of the interface
// structs. Tests build an image through Fixture, describe the request in a PMJB_FEATUREPARAM that
// points at their own array, and expect 0 for success, 2 for a refused request or 6 for one
// stopped by the callback. Arrays are filled with kSentinel beforehand where a test must tell
// written slots from untouched ones. Callback runs also need gRec set before the call, because
// Record stores through it.
constexpr int kW = 320, kH = 320;
// Negative coordinates cannot lie inside an image, so a slot still holding this value was not
// written.
const __tag_point kSentinel{-777, -777};

struct Fixture {
    fftest::Bgr bgr = fftest::MakeFaceImage(kW, kH, 60, 60, 260, 260);
    std::vector<uint8_t> data;
    PMJB_IMAGE img{};
    // img.data points into this object's own vector, so the Fixture must outlive the detect call,
    // and a copy's img would still refer to the original's buffer. Convert supplies the pitch that
    // goes with the format.
    Fixture(uint32_t format = 0x201, int w = kW, int h = kH) {
        if (w != kW || h != kH) bgr = fftest::MakeFaceImage(w, h, 60, 60, 260, 260);
        int32_t pitch = 0;
        data = fftest::Convert(bgr, format, &pitch);
        img = PMJB_IMAGE{w, h, format, pitch, data.data()};
    }
};

struct Case {
    const char* name;
    // The rectangle edges are inclusive: 60 to 80 is 21 pixels and passes, 60 to 79 is 20 and is
    // refused. For the same reason the largest right edge in a 320-pixel row is 319.
    int l, t, r, b, orientation, mode;
    uint32_t format;
    int expect;  // 0 or 2
};

TEST(FeatureDetectArgs, TableOfRequests) {
    const Case cases[] = {
        {"valid", 60, 60, 260, 260, 1, 1, 0x201, 0},
        {"21x21 face accepted", 60, 60, 80, 80, 1, 1, 0x201, 0},
        {"20x20 face refused", 60, 60, 79, 79, 1, 1, 0x201, 2},
        {"height 20 refused", 60, 60, 80, 79, 1, 1, 0x201, 2},
        {"right = width refused", 60, 60, kW, 260, 1, 1, 0x201, 2},
        {"bottom = height refused", 60, 60, 260, kH, 1, 1, 0x201, 2},
        {"right = width-1 accepted", 60, 60, kW - 1, 260, 1, 1, 0x201, 0},
        {"negative left", -1, 60, 260, 260, 1, 1, 0x201, 2},
        {"negative top", 60, -1, 260, 260, 1, 1, 0x201, 2},
        {"left beyond width", kW, 60, 260, 260, 1, 1, 0x201, 2},
        {"mode 0", 60, 60, 260, 260, 1, 0, 0x201, 2},
        {"mode 9", 60, 60, 260, 260, 1, 9, 0x201, 2},
        {"mode 8 with 0x201 turned", 60, 60, 260, 260, 2, 8, 0x201, 2},
        {"mode 8 with 0x701 turned", 60, 60, 260, 260, 4, 8, 0x701, 2},
        {"mode 8 with 0x501 turned", 60, 60, 260, 260, 2, 8, 0x501, 0},
        {"mode 8 with 0x503 upside down", 60, 60, 260, 260, 4, 8, 0x503, 0},
        {"mode 8 with 0x601", 60, 60, 260, 260, 1, 8, 0x601, 2},
        {"mode 8 with 0x101", 60, 60, 260, 260, 1, 8, 0x101, 2},
        {"mode 8 with 0x701 upright", 60, 60, 260, 260, 1, 8, 0x701, 0},
        // The other lower-face modes are refused like mode 8 for turned non-4:2:2 faces.
        {"mode 7 with 0x201 turned", 60, 60, 260, 260, 2, 7, 0x201, 2},
        {"mode 3 with 0x601 turned", 60, 60, 260, 260, 3, 3, 0x601, 2},
        {"mode 4 with 0x101 upside down", 60, 60, 260, 260, 4, 4, 0x101, 2},
        {"mode 7 with 0x201 upright", 60, 60, 260, 260, 1, 7, 0x201, 0},
        {"mode 7 with 0x501 turned", 60, 60, 260, 260, 3, 7, 0x501, 0},
        {"mode 5 with 0x201 turned", 60, 60, 260, 260, 2, 5, 0x201, 0},
        {"orientation 9 acts as upright", 60, 60, 260, 260, 9, 8, 0x201, 0},
        {"format 0x506 refused", 60, 60, 260, 260, 1, 1, 0x506, 2},
        {"format 0x702 refused", 60, 60, 260, 260, 1, 1, 0x702, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The two refused formats get a real 0x201 buffer and pitch, and only the format field is
        // changed afterwards. Pointer, size and pitch stay valid, so the refusal has to come from
        // the format code.
        const uint32_t convFormat = c.format == 0x506 || c.format == 0x702 ? 0x201 : c.format;
        Fixture f(convFormat);
        f.img.format = c.format;
        __tag_point pts[16];
        for (auto& p : pts) p = kSentinel;
        // The points pointer sits between orientation and mode in this struct, unlike the order of
        // the fields in Case.
        PMJB_FEATUREPARAM p{c.l, c.t, c.r, c.b, c.orientation, pts, c.mode};
        EXPECT_EQ(PMJB_FeatureDetect(nullptr, &f.img, &p, nullptr, 0), c.expect);
        if (c.expect != 0) {
            for (auto& q : pts) EXPECT_EQ(q.x, kSentinel.x) << "a refused request wrote a point";
        }
    }
}

TEST(FeatureDetectArgs, NullsAndEmptyImages) {
    Fixture f;
    __tag_point pts[16];
    PMJB_FEATUREPARAM p{60, 60, 260, 260, 1, pts, 1};
    EXPECT_EQ(PMJB_FeatureDetect(nullptr, nullptr, &p, nullptr, 0), 2);
    EXPECT_EQ(PMJB_FeatureDetect(nullptr, &f.img, nullptr, nullptr, 0), 2);
    // The broken variants are copies with one field changed, so p and f.img stay valid for the
    // checks that follow and a result of 2 can be pinned on that field.
    PMJB_FEATUREPARAM noPoints = p;
    noPoints.points = nullptr;
    EXPECT_EQ(PMJB_FeatureDetect(nullptr, &f.img, &noPoints, nullptr, 0), 2);
    PMJB_IMAGE noData = f.img;
    noData.data = nullptr;
    EXPECT_EQ(PMJB_FeatureDetect(nullptr, &noData, &p, nullptr, 0), 2);
    PMJB_IMAGE empty = f.img;
    empty.width = 0;
    EXPECT_EQ(PMJB_FeatureDetect(nullptr, &empty, &p, nullptr, 0), 2);
    // A pitch shorter than a row would read outside the caller's rows.
    PMJB_IMAGE shortPitch = f.img;
    // A 0x201 row takes 320 * 3 = 960 bytes, so 959 is short by a single byte.
    shortPitch.pitch = kW * 3 - 1;
    EXPECT_EQ(PMJB_FeatureDetect(nullptr, &shortPitch, &p, nullptr, 0), 2);
}

TEST(FeatureDetectArgs, TiledLumaNeedsWholeTilesAcross) {
    // Width a multiple of 16 is what the tile addressing needs; the height may be anything.
    struct T {
        int w, h, expect;
    } cases[] = {{1008, 1000, 0}, {1024, 1024, 0}, {1000, 1024, 2}, {1000, 1000, 2}};
    // 1008 is 63 * 16 and 1024 is 64 * 16, while 1000 leaves a remainder of 8. The 1008x1000 case
    // shows that the same 1000 is accepted as a height.
    for (const T& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        Fixture f(0xC01, c.w, c.h);
        __tag_point pts[4];
        PMJB_FEATUREPARAM p{60, 60, 260, 260, 1, pts, 1};
        EXPECT_EQ(PMJB_FeatureDetect(nullptr, &f.img, &p, nullptr, 0), c.expect);
    }
}

TEST(FeatureDetectModes, WritesExactlyTheModesPointsInOrder) {
    // Indexed by mode, with entry 0 unused. The largest count is 16, so the arrays of 17 keep one
    // spare slot that exposes a write past the end.
    const int counts[9] = {0, 4, 5, 7, 8, 12, 13, 15, 16};
    Fixture f;
    // Reference sets: mode 8 for the modes with the second stage (its crop round trip
    // quantises every point), mode 6 plus mode 8's nose-free points for the others.
    __tag_point all[17], first[17];
    for (auto& q : all) q = kSentinel;
    for (auto& q : first) q = kSentinel;
    PMJB_FEATUREPARAM p8{60, 60, 260, 260, 1, all, 8};
    ASSERT_EQ(PMJB_FeatureDetect(nullptr, &f.img, &p8, nullptr, 0), 0);
    EXPECT_EQ(all[16].x, kSentinel.x);
    __tag_point m6[13];
    PMJB_FEATUREPARAM p6{60, 60, 260, 260, 1, m6, 6};
    ASSERT_EQ(PMJB_FeatureDetect(nullptr, &f.img, &p6, nullptr, 0), 0);
    for (int i = 0; i < 12; ++i) first[i] = m6[i];
    // Mode 6 returns slots 0 to 11 and then slot 15, so its thirteenth point moves to index 15.
    // Slots 12 to 14 of first stay at the sentinel, and no mode compared against first looks them
    // up.
    first[15] = m6[12];
    // True for exactly those modes whose row in order contains 12, 13 and 14.
    const bool second[9] = {false, false, false, true, true, false, false, true, true};
    // Maps a mode's output position to its slot in mode 8's numbering. In mode 3 position 4 maps
    // to 12, so pts[4] must equal all[12]; in mode 2 it maps to 15, so pts[4] must equal
    // first[15], which came from m6[12].
    const int order[9][16] = {{},
                              {0, 7, 8, 10},
                              {0, 7, 8, 10, 15},
                              {0, 7, 8, 10, 12, 13, 14},
                              {0, 7, 8, 10, 12, 13, 14, 15},
                              {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
                              {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 15},
                              {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14},
                              {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}};
    // Modes 6 and 8 are compared with their own earlier runs here, which also checks that a
    // repeated request gives identical points.
    for (int mode = 1; mode <= 8; ++mode) {
        SCOPED_TRACE(mode);
        __tag_point pts[17];
        for (auto& q : pts) q = kSentinel;
        PMJB_FEATUREPARAM p{60, 60, 260, 260, 1, pts, mode};
        ASSERT_EQ(PMJB_FeatureDetect(nullptr, &f.img, &p, nullptr, 0), 0);
        for (int i = 0; i < counts[mode]; ++i) {
            const __tag_point& ref = second[mode] ? all[order[mode][i]] : first[order[mode][i]];
            EXPECT_EQ(pts[i].x, ref.x) << i;
            EXPECT_EQ(pts[i].y, ref.y) << i;
        }
        for (int i = counts[mode]; i < 17; ++i) EXPECT_EQ(pts[i].x, kSentinel.x) << "wrote past the mode";
    }
    // Left is the smaller x in the upright face.
    EXPECT_LE(all[PMJB_PT_LEFT_EYE_OUTER].x, all[PMJB_PT_RIGHT_EYE_OUTER].x);
}

struct Recorder {
    std::vector<int> percents;
    // Returned to the detector after each report: 0 lets it go on, 1 asks it to stop.
    int answer = 0;
};
// Record is a plain function whose user argument is a 32-bit integer, too narrow for a pointer on
// 64-bit targets, so the active Recorder is reached through this global.
Recorder* gRec = nullptr;
int32_t Record(int32_t percent, int32_t, int32_t user) {
    EXPECT_EQ(user, 1234);
    gRec->percents.push_back(percent);
    return gRec->answer;
}

TEST(FeatureDetectProgress, ReportsAndStops) {
    Fixture f;
    __tag_point pts[16];
    {
        Recorder rec;
        gRec = &rec;
        PMJB_FEATUREPARAM p{60, 60, 260, 260, 1, pts, 1};
        EXPECT_EQ(PMJB_FeatureDetect(nullptr, &f.img, &p, Record, 1234), 0);
        EXPECT_EQ(rec.percents, (std::vector<int>{50, 75, 100}));
    }
    {
        Recorder rec;
        gRec = &rec;
        PMJB_FEATUREPARAM p{60, 60, 260, 260, 1, pts, 8};
        EXPECT_EQ(PMJB_FeatureDetect(nullptr, &f.img, &p, Record, 1234), 0);
        // The first three figures are mode 1's 50, 75 and 100 scaled to 85 and truncated: 42.5
        // gives 42, 63.75 gives 63, and 100 gives 85.
        EXPECT_EQ(rec.percents, (std::vector<int>{42, 63, 85, 91, 95, 100}));
    }
    {
        // A callback that always stops gets the half-way and the final report only.
        Recorder rec;
        rec.answer = 1;
        gRec = &rec;
        // The two successful runs above wrote into the same array, so it must be refilled before
        // the untouched check below means anything.
        for (auto& q : pts) q = kSentinel;
        PMJB_FEATUREPARAM p{60, 60, 260, 260, 1, pts, 8};
        EXPECT_EQ(PMJB_FeatureDetect(nullptr, &f.img, &p, Record, 1234), 6);
        // The stop is requested at 42, after which 63 is skipped but 85 is still reported.
        EXPECT_EQ(rec.percents, (std::vector<int>{42, 85}));
        EXPECT_EQ(pts[0].x, kSentinel.x);
    }
    gRec = nullptr;
}

TEST(FeatureDetectVersion, Record) {
    const PMJB_Version* v = Pelinor_Jestine_GetVersion();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->major, 3);
    EXPECT_EQ(v->minor, 0);
    EXPECT_EQ(v->build, 3000);
    EXPECT_EQ(v->revision, 84);
    EXPECT_STREQ(v->version, "3.0.3000.84");
    EXPECT_STREQ(v->date, "11/18/2013");
    EXPECT_EQ(sizeof(PMJB_Version), 16u + 20u + 20u + 52u);
    // Four 32-bit fields followed by the data pointer: 20 bytes with 4-byte pointers, 24 with
    // 8-byte ones.
    EXPECT_EQ(sizeof(PMJB_IMAGE), 4 * 4 + sizeof(void*));
    if (sizeof(void*) == 4) {
        // The product's ABI: five and seven 32-bit words.
        EXPECT_EQ(sizeof(PMJB_IMAGE), 20u);
        EXPECT_EQ(sizeof(PMJB_FEATUREPARAM), 28u);
    }
}

}  // namespace

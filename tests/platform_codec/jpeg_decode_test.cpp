// MdBitmapLoad: accuracy against an independent decode and resize, chroma order, the
// JPEG kinds the decoder meets, bad input and allocation failure.
#include <gtest/gtest.h>

#include <random>

#include "codec_test_util.h"

using namespace codectest;

namespace {

// Decodes JPEG streams with MdBitmapLoad and measures the bitmap against a reference made on a
// separate path: TurboJPEG to full-size RGB, then colour conversion and resize in double
// precision. Load wraps bytes in a stream, YuvImage supplies a target framed by guard bytes, and
// ExpectAgrees compares plane by plane with PSNR, so wrong pixels and stray writes both fail a
// test. The Registry holding the JPEG decoder has to outlive the loads made with it. Further tests
// cover stream positions, forged and cut files, unusable target records and injected allocation
// failures.
std::vector<uint8_t> Fixture(const char* name) {
    std::vector<uint8_t> bytes = vltest::ReadFile(vltest::FixturePath(name));
    EXPECT_FALSE(bytes.empty()) << name;
    return bytes;
}

// A smooth synthetic picture: colour waves of a few periods and a soft-edged disc.
std::vector<uint8_t> Synthetic(int w, int h) {
    std::vector<uint8_t> px(size_t(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &px[(size_t(y) * w + x) * 3];
            const double fx = double(x) / w, fy = double(y) / h;
            const double dx = fx - 0.6, dy = fy - 0.4;
            // A logistic edge around the centre (0.6, 0.4): 0.5 at distance 0.2, about 0.98 at 0.1
            // and 0.02 at 0.3. A hard edge would ring under JPEG and scaling and pull the PSNR
            // down for reasons unrelated to the decoder.
            const double disc = 1.0 / (1.0 + std::exp((std::sqrt(dx * dx + dy * dy) - 0.2) * 40.0));
            // The coefficients keep each channel inside a byte, so the casts do not wrap: the
            // first stays below 240, the second between 10 and 180, the third between 58 and 198.
            p[0] = uint8_t(60 + 90 * fx + 90 * disc);
            p[1] = uint8_t(120 + 60 * std::sin(6.0 * fy + 2.0 * fx) - 50 * disc);
            p[2] = uint8_t(128 + 70 * std::cos(5.0 * fx * fy + 1.0));
        }
    return px;
}

// Holds luma and chroma at the full JPEG size, whatever the file's chroma sampling. If the decode
// fails, ok stays false and the planes stay empty, so callers assert ok before comparing.
struct Reference {
    Planes p;
    bool ok = false;
    explicit Reference(const std::vector<uint8_t>& jpeg) {
        std::vector<uint8_t> rgb;
        int w = 0, h = 0;
        ok = DecodeRgb(jpeg, &rgb, &w, &h);
        if (ok) p = FromRgb(rgb, w, h);
    }
};

void ExpectAgrees(const YuvImage& img, const Reference& ref, double min_db, const std::string& what) {
    const double py = Psnr(img.Plane(0), Resize(ref.p.y, ref.p.w, ref.p.h, img.w, img.h));
    // Each reference plane is resized in one step from full size to the size of the plane it is
    // compared with. A 333 x 250 image has 167 x 125 chroma samples, so U and V are reduced to
    // that. Psnr gives -1 for planes of unequal or zero size, which fails the limit.
    const double pu = Psnr(img.Plane(1), Resize(ref.p.u, ref.p.w, ref.p.h, img.cw, img.ch));
    const double pv = Psnr(img.Plane(2), Resize(ref.p.v, ref.p.w, ref.p.h, img.cw, img.ch));
    EXPECT_GE(py, min_db) << what << " luma";
    EXPECT_GE(pu, min_db) << what << " U";
    EXPECT_GE(pv, min_db) << what << " V";
}

int32_t Load(const Registry& reg, const std::vector<uint8_t>& jpeg, MdBitmap* b) {
    // A new stream for each call starts at the first byte, so loads do not depend on where an
    // earlier one stopped.
    MemStream s(jpeg);
    return MdBitmapLoad(reg.h, s.h, MD_CODEC_JPEG, b);
}

}  // namespace

struct DecodeCase {
    const char* file;
    int32_t w, h;
    uint32_t format;
    // Bytes added to both pitches beyond the samples of a row; a decoder that took the width for
    // the pitch would write into them.
    int32_t pitch_extra;
    // Limit for the worst of the three planes, used unless a case gives its own.
    double min_db = 35.0;
};

class DecodeSamples : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeSamples, AgreesWithAnIndependentDecodeAndResize) {
    const DecodeCase c = GetParam();
    const std::vector<uint8_t> jpeg = Fixture(c.file);
    Reference ref(jpeg);
    ASSERT_TRUE(ref.ok);
    Registry reg;
    YuvImage img(c.format, c.w, c.h, c.pitch_extra);
    ASSERT_EQ(0, Load(reg, jpeg, &img.b));
    // The block was filled with the guard value before the load, so this covers the row padding as
    // well as the gaps around the planes.
    EXPECT_TRUE(img.Intact()) << "bytes outside the image were written";
    ExpectAgrees(img, ref, c.min_db, std::string(c.file) + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
}

// The sizes separate DCT scaling, which works in eighths, from the resize after it. For the
// 512-pixel photo, 128 is exactly two eighths and needs no resize, while 333 is 5.2 eighths and
// does.
INSTANTIATE_TEST_SUITE_P(
    Sizes, DecodeSamples,
    ::testing::Values(DecodeCase{"astronaut.jpg", 333, 250, MD_PAF_NV21, 0},    // shrink, off the eighths
                      DecodeCase{"astronaut.jpg", 1000, 1000, MD_PAF_NV21, 0},  // grow
                      DecodeCase{"astronaut.jpg", 512, 512, MD_PAF_NV12, 8},    // exact, padded pitch
                      DecodeCase{"chelsea.jpg", 451, 300, MD_PAF_NV21, 3},      // exact, odd width
                      DecodeCase{"chelsea.jpg", 225, 151, MD_PAF_NV12_VIDEO, 0},
                      DecodeCase{"coffee.jpg", 199, 133, MD_PAF_NV21, 1},      // 1/2, then shrink
                      DecodeCase{"coffee.jpg", 300, 200, MD_PAF_NV12, 2},      // exactly 1/2
                      DecodeCase{"astronaut.jpg", 128, 128, MD_PAF_NV21, 0},   // exactly 1/4
                      // Below an eighth the decoder's 8x8 block means and a bilinear step stand for one
                      // 10x10 area mean of the reference: close, not as close.
                      DecodeCase{"rocket.jpg", 64, 43, MD_PAF_NV21, 5, 32.0},
                      DecodeCase{"rocket.jpg", 641, 427, MD_PAF_NV21_VIDEO, 0}));

struct KindCase {
    // The sampling and flags go straight to the TurboJPEG encoder, so a new kind needs only a new
    // table entry.
    const char* name;
    int samp;
    int flags;
};

class DecodeKinds : public ::testing::TestWithParam<KindCase> {};

// Every chroma sampling, grey and progressive JPEGs, at the exact size and resized, with
// and without DCT scaling.
TEST_P(DecodeKinds, SamplingsAndScanKindsDecodeAlike) {
    const KindCase c = GetParam();
    // The source is made here, not read from a fixture, so the kinds differ in nothing but
    // sampling and scan type.
    const std::vector<uint8_t> jpeg = EncodeRgb(Synthetic(160, 120), 160, 120, c.samp, 95, c.flags);
    ASSERT_FALSE(jpeg.empty());
    Reference ref(jpeg);
    ASSERT_TRUE(ref.ok);
    Registry reg;
    // Full size, resized from full size, exact 1/2 and 1/8, resized from 1/4.
    for (auto [w, h] : {std::pair{160, 120}, std::pair{97, 61}, std::pair{203, 150}, std::pair{80, 60},
                        std::pair{20, 15}, std::pair{41, 31}}) {
        // Both orders are decoded from the same bytes and judged by the same reference, so swapped
        // chroma in one of them shows.
        for (uint32_t fmt : {MD_PAF_NV21, MD_PAF_NV12}) {
            YuvImage img(fmt, w, h, 2);
            ASSERT_EQ(0, Load(reg, jpeg, &img.b)) << c.name;
            EXPECT_TRUE(img.Intact()) << c.name;
            // At 1/8 the chroma planes hold 10 x 8 samples: a few off by a level or two
            // (the decoder's small chroma transforms against the reference's upsampling,
            // 4:1:1 chroma carrying a quarter of the width) weigh.
            ExpectAgrees(img, ref, w == 20 ? 30.0 : 35.0, std::string(c.name) + " " + std::to_string(w));
            // A grey JPEG carries no chroma, so the decoder has to supply the neutral level
            // itself. It is checked exactly, since the PSNR limit would let small deviations
            // through; the first row of U and the last row of V stand for the planes.
            if (c.samp == TJSAMP_GRAY) {
                for (int i = 0; i < img.cw; ++i) {
                    EXPECT_EQ(128, img.U(i, 0));
                    EXPECT_EQ(128, img.V(i, img.ch - 1));
                }
            }
        }
    }
}

// The lambda makes each name the suffix of the test name. GoogleTest accepts only letters, digits
// and underscores there, and the names have to be unique.
INSTANTIATE_TEST_SUITE_P(Kinds, DecodeKinds,
                         ::testing::Values(KindCase{"420", TJSAMP_420, 0}, KindCase{"422", TJSAMP_422, 0},
                                           KindCase{"444", TJSAMP_444, 0}, KindCase{"440", TJSAMP_440, 0},
                                           KindCase{"411", TJSAMP_411, 0}, KindCase{"gray", TJSAMP_GRAY, 0},
                                           KindCase{"progressive", TJSAMP_420, TJFLAG_PROGRESSIVE}),
                         [](const auto& info) { return std::string(info.param.name); });

// A frame longer than 32,768 pixels on one side (libjpeg allows 65,500) keeps that length
// when the bitmap's shape leaves no DCT scaling (8 x 40,000 into 17 x 12). The resize of
// such a frame once read outside the decoded rows or gave black; now it agrees with the
// reference like any other.
TEST(DecodeLongFrames, SidesOverThirtyTwoThousandResizeLikeAnyOther) {
    struct Case {
        int w, h;      // of the JPEG
        int bw, bh;    // of the bitmap
        int samp;
    };
    // One side grows while the other shrinks hard: 8 to 17 across, but 40,000 to 12 down, over
    // 3,000 source rows for each output row. The 40,000 x 8 frame puts the same strain on the
    // horizontal direction.
    const Case cases[] = {{8, 40000, 17, 12, TJSAMP_420}, {8, 40000, 17, 12, TJSAMP_444},
                          {8, 40000, 17, 12, TJSAMP_GRAY}, {40000, 8, 12, 17, TJSAMP_422},
                          {16, 65500, 20, 30, TJSAMP_420}};
    Registry reg;
    for (const Case& c : cases) {
        // Colour changing slowly along the long side, so every part of it counts.
        std::vector<uint8_t> px(size_t(c.w) * c.h * 3);
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x) {
                // Runs from 0 to just under 1 along the long side. Halfway down an 8 x 40,000
                // frame t is 0.5 and the pixel is 130, 125, 131; a resize that skipped or repeated
                // a stretch of rows would give other averages.
                const double t = double(c.h > c.w ? y : x) / std::max(c.w, c.h);
                uint8_t* p = &px[(size_t(y) * c.w + x) * 3];
                p[0] = uint8_t(40 + 180 * t);
                p[1] = uint8_t(200 - 150 * t);
                p[2] = uint8_t(120 + 80 * std::sin(6.0 * t));
            }
        const std::vector<uint8_t> jpeg = EncodeRgb(px, c.w, c.h, c.samp, 90);
        ASSERT_FALSE(jpeg.empty());
        Reference ref(jpeg);
        ASSERT_TRUE(ref.ok);
        const std::string what = std::to_string(c.w) + "x" + std::to_string(c.h) + " samp " + std::to_string(c.samp);
        for (uint32_t fmt : {MD_PAF_NV21, MD_PAF_NV12}) {
            // The 3 extra pitch bytes make the row starts uneven and give Intact() padding to
            // check in each row.
            YuvImage img(fmt, c.bw, c.bh, 3);
            ASSERT_EQ(0, Load(reg, jpeg, &img.b)) << what;
            EXPECT_TRUE(img.Intact()) << what;
            ExpectAgrees(img, ref, 35.0, what);
        }
        // 24-bit output: B, G, R against the reference's R, G, B at the same place.
        MdBitmap b{};
        // No plane pointer is set, so the load allocates the pixels and the free at the end of the
        // case returns them.
        b.dwPixelArrayFormat = MD_PAF_RGB24_B8G8R8;
        b.lWidth = c.bw;
        b.lHeight = c.bh;
        ASSERT_EQ(0, Load(reg, jpeg, &b)) << what;
        const std::vector<double> ry = Resize(ref.p.y, ref.p.w, ref.p.h, c.bw, c.bh);
        for (int y = 0; y < c.bh; ++y)
            for (int x = 0; x < c.bw; ++x) {
                const uint8_t* q = b.pPlane[0] + size_t(y) * b.lPitch[0] + size_t(x) * 3;
                // The bytes are B, G, R, so red is q[2]. The weights are those of FromRgb, which
                // makes the result comparable with the reference luma; with red and blue exchanged
                // the weights 0.299 and 0.114 would fall on the wrong channels.
                const double luma = 0.299 * q[2] + 0.587 * q[1] + 0.114 * q[0];
                EXPECT_NEAR(ry[size_t(y) * c.bw + x], luma, 4.0) << what << " at " << x << "," << y;
            }
        MdBitmapFree(&b);
    }
}

TEST(DecodeColour, RedGivesVAboveUWithVFirstInNv21) {
    // Left half red, right half blue.
    std::vector<uint8_t> px = Solid(64, 32, 230, 20, 20);
    for (int y = 0; y < 32; ++y)
        for (int x = 32; x < 64; ++x) {
            uint8_t* p = &px[(size_t(y) * 64 + x) * 3];
            p[0] = 20;
            p[1] = 20;
            p[2] = 230;
        }
    const std::vector<uint8_t> jpeg = EncodeRgb(px, 64, 32, TJSAMP_420);
    Registry reg;
    // The first size is decoded as it is and the second goes through a resize, so the chroma order
    // is checked on both routes.
    for (auto [w, h] : {std::pair{64, 32}, std::pair{50, 25}}) {
        YuvImage nv21(MD_PAF_NV21, w, h), nv12(MD_PAF_NV12, w, h);
        ASSERT_EQ(0, Load(reg, jpeg, &nv21.b));
        ASSERT_EQ(0, Load(reg, jpeg, &nv12.b));
        const uint8_t* c21 = nv21.Chroma();   // red at the start of the row
        const uint8_t* c12 = nv12.Chroma();
        // By the formulas of FromRgb, red (230, 20, 20) has V near 233 and U near 93, so the
        // limits 200 and 110 leave room for coding loss yet cannot be met by a swapped pair.
        EXPECT_GT(c21[0], 200) << "NV21 pairs start with V";
        EXPECT_LT(c21[1], 110) << "then U";
        EXPECT_LT(c12[0], 110) << "NV12 pairs start with U";
        EXPECT_GT(c12[1], 200) << "then V";
        // Blue at the end of the row: U above V.
        const int last = 2 * (nv21.cw - 1);
        EXPECT_GT(c21[last + 1], c21[last]);
    }
}

TEST(DecodeColour, TwentyFourBitOutputIsBlueGreenRed) {
    // A solid colour is the same after any resize, so one expected triple serves all sizes and
    // positions. Its three values lie at least 110 apart, far beyond the tolerance of 6, which
    // exposes any exchange of channels.
    std::vector<uint8_t> px = Solid(48, 32, 240, 120, 10);   // orange: R high, B low
    const std::vector<uint8_t> jpeg = EncodeRgb(px, 48, 32, TJSAMP_444);
    Registry reg;
    // Exact size, shrink and growth.
    for (auto [w, h] : {std::pair{48, 32}, std::pair{31, 17}, std::pair{100, 70}}) {
        MdBitmap b{};
        b.dwPixelArrayFormat = MD_PAF_RGB24_B8G8R8;
        b.lWidth = w;
        b.lHeight = h;
        ASSERT_EQ(0, Load(reg, jpeg, &b));   // the load allocates the block
        ASSERT_NE(nullptr, b.pPlane[0]);
        // Rows of an allocated block are packed: 31 pixels give 93 bytes, with no rounding up to a
        // multiple of 4.
        EXPECT_EQ(w * 3, b.lPitch[0]);
        // First, middle and last rows and columns, because the edges are where a resize has to
        // clamp its source position.
        for (int y : {0, h / 2, h - 1})
            for (int x : {0, w / 2, w - 1}) {
                const uint8_t* p = b.pPlane[0] + size_t(y) * b.lPitch[0] + size_t(x) * 3;
                EXPECT_NEAR(10, p[0], 6) << "B";
                EXPECT_NEAR(120, p[1], 6) << "G";
                EXPECT_NEAR(240, p[2], 6) << "R";
            }
        MdBitmapFree(&b);
    }
}

TEST(DecodeColour, TwentyFourBitFromPhotoAndGreyIntoCallersBlock) {
    const std::vector<uint8_t> jpeg = Fixture("chelsea.jpg");
    std::vector<uint8_t> rgb;
    int sw = 0, sh = 0;
    ASSERT_TRUE(DecodeRgb(jpeg, &rgb, &sw, &sh));
    Registry reg;
    // Into a caller's block with a padded pitch; compare each channel with the reference.
    const int w = 300, h = 200, pitch = w * 3 + 7;
    std::vector<uint8_t> block(size_t(pitch) * h + 16, kGuard);
    MdBitmap b{};
    b.dwPixelArrayFormat = MD_PAF_RGB24_B8G8R8;
    b.lWidth = w;
    b.lHeight = h;
    b.lPitch[0] = pitch;
    // With a plane pointer set, the load has to use this block and its pitch of 907 instead of
    // allocating. The vector owns the memory, so this bitmap is not passed to MdBitmapFree.
    b.pPlane[0] = block.data();
    ASSERT_EQ(0, Load(reg, jpeg, &b));
    EXPECT_EQ(block.data(), b.pPlane[0]);
    for (int ch = 0; ch < 3; ++ch) {
        std::vector<double> ours, ref_full;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) ours.push_back(block[size_t(y) * pitch + x * 3 + ch]);
        // The reference is R, G, B, so the channel index is mirrored: our channel 0, blue, is read
        // from offset 2.
        for (int i = 0; i < sw * sh; ++i) ref_full.push_back(rgb[size_t(i) * 3 + (2 - ch)]);   // B,G,R
        EXPECT_GE(Psnr(ours, Resize(ref_full, sw, sh, w, h)), 30.0) << "channel " << ch;
    }
    // The 16 bytes after the last row, from offset 181,400 on, must still hold the guard value.
    for (size_t i = size_t(pitch) * h; i < block.size(); ++i) ASSERT_EQ(kGuard, block[i]);

    const std::vector<uint8_t> grey = EncodeRgb(Synthetic(80, 60), 80, 60, TJSAMP_GRAY);
    MdBitmap g{};
    g.dwPixelArrayFormat = MD_PAF_RGB24_B8G8R8;
    g.lWidth = 80;
    g.lHeight = 60;
    ASSERT_EQ(0, Load(reg, grey, &g));
    for (int i = 0; i < 80 * 60; ++i) {
        // Without colour the three channels have to be equal at each pixel; no tolerance is given.
        ASSERT_EQ(g.pPlane[0][3 * i], g.pPlane[0][3 * i + 1]);
        ASSERT_EQ(g.pPlane[0][3 * i], g.pPlane[0][3 * i + 2]);
    }
    MdBitmapFree(&g);
}

TEST(DecodeStreams, ReadsFromTheStreamPositionOfFileAndMemoryStreams) {
    const std::vector<uint8_t> jpeg = Fixture("coffee.jpg");
    Registry reg;
    // The plain load is the yardstick: the other two streams carry the same JPEG and must give the
    // same bytes.
    YuvImage direct(MD_PAF_NV21, 300, 200);
    ASSERT_EQ(0, Load(reg, jpeg, &direct.b));

    // The 100 bytes in front are no JPEG start marker, so a load that went back to the beginning
    // of the stream would not find the image.
    std::vector<uint8_t> prefixed(100, 0x55);
    prefixed.insert(prefixed.end(), jpeg.begin(), jpeg.end());
    MemStream m(prefixed);
    ASSERT_EQ(0, MStreamSeek(m.h, MSTREAM_SEEK_BEGIN, 100));
    YuvImage from_mem(MD_PAF_NV21, 300, 200);
    ASSERT_EQ(0, MdBitmapLoad(reg.h, m.h, MD_CODEC_JPEG, &from_mem.b));
    // Compares whole blocks, guard bytes and padding included; both were made with the same size
    // and format, so their layouts match.
    EXPECT_EQ(direct.block, from_mem.block);

    MHandle f = MStreamOpenFromFileS(vltest::FixturePath("coffee.jpg").c_str(), MSTREAM_READ);
    ASSERT_NE(nullptr, f);
    YuvImage from_file(MD_PAF_NV21, 300, 200);
    EXPECT_EQ(0, MdBitmapLoad(reg.h, f, MD_CODEC_JPEG, &from_file.b));
    EXPECT_EQ(0, MStreamTell(f)) << "the load leaves the position where it was";
    MStreamClose(f);
    EXPECT_EQ(direct.block, from_file.block);
    // The position is restored to where the load began, 100, and not to the start of the stream.
    EXPECT_EQ(100, MStreamTell(m.h));
}

namespace {

// A small real JPEG whose frame header claims another size (and, optionally, only the
// first `keep` bytes after the start of scan).
std::vector<uint8_t> Forged(int claimed_w, int claimed_h, size_t keep_after_sos, int flags = 0) {
    std::vector<uint8_t> j = EncodeRgb(Synthetic(32, 32), 32, 32, TJSAMP_420, 90, flags);
    // Starts at 2 to pass the start-of-image marker and stops where the eight bytes after i would
    // no longer fit. 0xC0 marks a baseline frame and 0xC2 a progressive one.
    for (size_t i = 2; i + 8 < j.size(); ++i) {
        if (j[i] == 0xFF && (j[i + 1] == 0xC0 || j[i + 1] == 0xC2)) {
            // After the marker come two length bytes and one precision byte, then height before
            // width, high byte first. A height of 6000 is 0x1770 and is stored as 0x17, 0x70.
            j[i + 5] = uint8_t(claimed_h >> 8);
            j[i + 6] = uint8_t(claimed_h);
            j[i + 7] = uint8_t(claimed_w >> 8);
            j[i + 8] = uint8_t(claimed_w);
            break;
        }
    }
    for (size_t i = 2; i + 1 < j.size(); ++i)
        if (j[i] == 0xFF && j[i + 1] == 0xDA) {
            // The segment length counts its own two bytes but not the marker, so the coded data
            // begins at i + 2 + len. With three components len is 12: the data starts at i + 14,
            // and keeping 8 bytes cuts the file at i + 22.
            const size_t len = (size_t(j[i + 2]) << 8) | j[i + 3];
            // The minimum keeps a large keep_after_sos from lengthening the file with zeros.
            j.resize(std::min(j.size(), i + 2 + len + keep_after_sos));
            break;
        }
    return j;
}

}  // namespace

TEST(DecodeBadInput, EveryKindOfBrokenJpegIsAnErrorAndLeavesTheBitmapAlone) {
    const std::vector<uint8_t> photo = Fixture("astronaut.jpg");
    // A fixed seed gives the same noise in each run.
    std::mt19937 rng(7);
    std::vector<uint8_t> random(4096);
    for (uint8_t& b : random) b = uint8_t(rng());
    std::vector<uint8_t> random_soi = random;
    // A valid start marker gets the noise past the first check; which error follows depends on the
    // bytes behind it, so the table accepts any.
    random_soi[0] = 0xFF;
    random_soi[1] = 0xD8;

    // Four bytes per pixel, matching the TJPF_CMYK format given to the encoder.
    std::vector<uint8_t> cmyk(size_t(40) * 40 * 4, 90);
    const std::vector<uint8_t> cmyk_jpeg = EncodeRgb(cmyk, 40, 40, TJSAMP_444, 90, 0, TJPF_CMYK);
    ASSERT_FALSE(cmyk_jpeg.empty());

    struct Bad {
        const char* what;
        std::vector<uint8_t> bytes;
        int32_t expected;   // 0: any error
    };
    // The claimed frame size decides the code: 65500 x 65500 is over 4 billion pixels and counts
    // as unsupported, while 8000 x 6000 (48 million) and 12000 x 11000 (132 million) give the
    // invalid-parameter code once their data runs out.
    const std::vector<Bad> cases = {
        {"empty", {}, VL_ERR_INVALID_PARAM},
        {"start marker only", {0xFF, 0xD8}, VL_ERR_INVALID_PARAM},
        {"header only", std::vector<uint8_t>(photo.begin(), photo.begin() + 600), VL_ERR_INVALID_PARAM},
        {"truncated half way", std::vector<uint8_t>(photo.begin(), photo.begin() + photo.size() / 2),
         VL_ERR_INVALID_PARAM},
        {"random bytes", random, VL_ERR_INVALID_PARAM},
        {"random bytes after a start marker", random_soi, 0},
        {"65500 x 65500 frame on a few bytes", Forged(65500, 65500, 8), VL_ERR_UNSUPPORTED},
        {"8000 x 6000 frame on a few bytes", Forged(8000, 6000, 8), VL_ERR_INVALID_PARAM},
        {"progressive 12000 x 11000 frame on a few bytes", Forged(12000, 11000, 8, TJFLAG_PROGRESSIVE),
         VL_ERR_INVALID_PARAM},
        {"CMYK", cmyk_jpeg, VL_ERR_UNSUPPORTED},
    };
    Registry reg;
    for (const Bad& c : cases) {
        for (uint32_t fmt : {MD_PAF_NV21, MD_PAF_NV12}) {
            YuvImage img(fmt, 120, 90, 4);
            const int32_t r = Load(reg, c.bytes, &img.b);
            if (c.expected)
                EXPECT_EQ(c.expected, r) << c.what;
            else
                EXPECT_NE(0, r) << c.what;
            EXPECT_TRUE(img.Intact()) << c.what;
        }
        MdBitmap b{};
        b.dwPixelArrayFormat = MD_PAF_RGB24_B8G8R8;
        b.lWidth = 64;
        b.lHeight = 48;
        // Here any error will do, since the exact codes were compared in the loop above. The
        // bitmap comes without a block, so this is the route on which the load would allocate one.
        EXPECT_NE(0, Load(reg, c.bytes, &b)) << c.what;
        EXPECT_EQ(nullptr, b.pPlane[0]) << c.what << ": a failed load hands back no block";
    }
}

TEST(DecodeBadInput, BadBitmapsAreRefusedBeforeDecoding) {
    const std::vector<uint8_t> jpeg = Fixture("coffee.jpg");
    Registry reg;
    MemStream s(jpeg);
    EXPECT_EQ(VL_ERR_INVALID_PARAM, MdBitmapLoad(reg.h, nullptr, MD_CODEC_JPEG, nullptr));
    EXPECT_EQ(VL_ERR_INVALID_PARAM, MdBitmapLoad(reg.h, s.h, MD_CODEC_JPEG, nullptr));

    YuvImage img(MD_PAF_NV21, 64, 48);
    // A shallow copy: its plane pointers lead into the block of img, which the check near the end
    // of the test relies on.
    MdBitmap b = img.b;
    // The rotation and conversion calls take this 32-bit format, but the loader does not.
    b.dwPixelArrayFormat = MD_PAF_RGB32_B8G8R8A8;
    EXPECT_EQ(VL_ERR_UNSUPPORTED, MdBitmapLoad(reg.h, s.h, MD_CODEC_JPEG, &b));
    b.dwPixelArrayFormat = 0x12345678;
    EXPECT_EQ(VL_ERR_UNSUPPORTED, MdBitmapLoad(reg.h, s.h, MD_CODEC_JPEG, &b));

    struct Mut {
        const char* what;
        void (*apply)(MdBitmap&);
    };
    // Each entry spoils one aspect of a valid 64 x 48 record, so the refusal can be traced to it.
    // Both pitches are 64: 63 is one byte short for luma, and 62 one pair short for chroma. In
    // NV21 pPlane[2] is where the chroma block begins.
    const Mut muts[] = {
        {"zero width", [](MdBitmap& m) { m.lWidth = 0; }},
        {"negative height", [](MdBitmap& m) { m.lHeight = -4; }},
        {"huge", [](MdBitmap& m) { m.lWidth = m.lHeight = 60000; }},
        {"no luma plane", [](MdBitmap& m) { m.pPlane[0] = nullptr; }},
        {"no chroma plane", [](MdBitmap& m) { m.pPlane[2] = nullptr; }},
        {"luma pitch below width", [](MdBitmap& m) { m.lPitch[0] = 63; }},
        {"chroma pitch below the pairs", [](MdBitmap& m) { m.lPitch[2] = 62; }},
    };
    for (const Mut& m : muts) {
        // Starts again from the valid record, so the changes do not add up.
        MdBitmap t = img.b;
        m.apply(t);
        EXPECT_EQ(VL_ERR_INVALID_PARAM, MdBitmapLoad(reg.h, s.h, MD_CODEC_JPEG, &t)) << m.what;
    }
    // The altered copies pointed into this block, so a write made outside the samples before a
    // refusal would show here.
    EXPECT_TRUE(img.Intact());
    // An odd width needs chroma rows of width + 1 bytes: a pitch of the width is refused.
    YuvImage odd(MD_PAF_NV21, 65, 48);
    // 65 pixels need 33 pairs, or 66 bytes, so 65 is one short.
    odd.b.lPitch[1] = odd.b.lPitch[2] = 65;
    EXPECT_EQ(VL_ERR_INVALID_PARAM, MdBitmapLoad(reg.h, s.h, MD_CODEC_JPEG, &odd.b));
}

TEST(DecodeBadInput, AllocationFailureAtEveryStepIsReportedAndLeaksNothing) {
    const std::vector<uint8_t> photo = Fixture("chelsea.jpg");
    const std::vector<uint8_t> grey = EncodeRgb(Synthetic(64, 48), 64, 48, TJSAMP_GRAY);
    Registry reg;
    struct Road {
        const std::vector<uint8_t>* jpeg;
        uint32_t fmt;
        int32_t w, h;
    };
    // Each road takes a different way through the decoder, and so a different series of
    // allocations that can fail.
    const Road roads[] = {{&photo, MD_PAF_NV21, 451, 300},   // raw planes, exact
                          {&photo, MD_PAF_NV12, 200, 150},   // raw planes, resized
                          {&grey, MD_PAF_NV21, 50, 40},      // rows, resized
                          {&photo, MD_PAF_RGB24_B8G8R8, 100, 70}};
    for (const Road& road : roads) {
        bool succeeded = false;
        // k is the number of allocations allowed to succeed: 0 fails the first, 1 the second, and
        // so on. The first successful load ends the loop, because by then each allocation of that
        // road has been made to fail once.
        for (int k = 0; k < 16 && !succeeded; ++k) {
            MemStream s(*road.jpeg);
            // Built on the 24-bit road too, where it goes unused, so its format is then replaced
            // by NV21, which the constructor can lay out.
            YuvImage img(road.fmt == MD_PAF_RGB24_B8G8R8 ? uint32_t(MD_PAF_NV21) : road.fmt, road.w, road.h);
            MdBitmap bgr{};
            bgr.dwPixelArrayFormat = MD_PAF_RGB24_B8G8R8;
            bgr.lWidth = road.w;
            bgr.lHeight = road.h;
            MdBitmap* b = road.fmt == MD_PAF_RGB24_B8G8R8 ? &bgr : &img.b;
            // Armed after the stream and the bitmaps exist and disarmed right after the load, so
            // only allocations made by the load are counted.
            MMemTestFailAfter(k);
            const int32_t r = MdBitmapLoad(reg.h, s.h, MD_CODEC_JPEG, b);
            MMemTestFailAfter(-1);
            ASSERT_TRUE(r == 0 || r == VL_ERR_NO_MEMORY) << "after " << k << " allocations: " << r;
            succeeded = r == 0;
            if (!succeeded) {
                EXPECT_EQ(nullptr, bgr.pPlane[0]);
            }
            // Returns the block of a successful 24-bit load; in the other cases the record has no
            // pixels and there is nothing to free.
            MdBitmapFree(&bgr);
        }
        // Fails if 15 allowed allocations were still too few; a decoder that comes to need more
        // requires a higher loop limit.
        EXPECT_TRUE(succeeded);
    }
}

// MdBitmapSave and the JPEG encoder component: quality against an independent decode,
// chroma order, strip-wise encoding through MIEnc_*, stream and argument failures.
#include <gtest/gtest.h>

#include "codec_test_util.h"

using namespace codectest;

namespace {

// Fills the image from a decode of a fixture (so it holds photo content).
void FillFromFixture(const Registry& reg, const char* name, YuvImage* img) {
    // An ASSERT in a helper returns from the helper alone, so the calling test runs on with
    // whatever the image already held. The failure is still recorded against that test.
    MemStream s(vltest::ReadFile(vltest::FixturePath(name)));
    ASSERT_EQ(0, MdBitmapLoad(reg.h, s.h, MD_CODEC_JPEG, &img->b));
}

// The defaults mean "not decoded": samp stays -1 and the planes stay empty if the header can't be
// read. u and v are also empty when the file isn't 4:2:0.
struct Decoded {
    int w = 0, h = 0, samp = -1;
    std::vector<double> y, u, v;
};

// Independent decode of our JPEG into its 4:2:0 planes.
Decoded DecodePlanes(const std::vector<uint8_t>& jpeg) {
    Decoded d;
    tjhandle t = tjInitDecompress();
    int cs = 0;
    if (tjDecompressHeader3(t, jpeg.data(), (unsigned long)jpeg.size(), &d.w, &d.h, &d.samp, &cs) == 0) {
        // TurboJPEG pads the planes to whole chroma pairs: take the image's samples out.
        int pw[3], ph[3];
        std::vector<uint8_t> buf[3];
        unsigned char* planes[3];
        for (int c = 0; c < 3; ++c) {
            // For 333x250 at 4:2:0 the luma plane is 334 wide and 250 high, and the chroma planes
            // are 167x125. These widths also serve as the strides in pw.
            pw[c] = tjPlaneWidth(c, d.w, d.samp);
            ph[c] = tjPlaneHeight(c, d.h, d.samp);
            buf[c].resize(size_t(pw[c]) * ph[c]);
            planes[c] = buf[c].data();
        }
        if (tjDecompressToYUVPlanes(t, jpeg.data(), (unsigned long)jpeg.size(), planes, d.w, pw, d.h, 0) == 0) {
            // Rounding up keeps the chroma sample of an odd last column or row: 333 gives 167, and
            // 1 gives 1.
            const int cw = (d.w + 1) / 2, ch = (d.h + 1) / 2;
            // Rows are addressed by the padded width and copied by the image width. At 333 pixels,
            // row 1 starts at index 334 and the pad column is dropped.
            for (int y = 0; y < d.h; ++y)
                for (int x = 0; x < d.w; ++x) d.y.push_back(buf[0][size_t(y) * pw[0] + x]);
            // cw and ch hold for 4:2:0 alone, so with another subsampling the chroma planes are
            // skipped rather than read with the wrong extents.
            for (int y = 0; y < ch && d.samp == TJSAMP_420; ++y)
                for (int x = 0; x < cw; ++x) {
                    d.u.push_back(buf[1][size_t(y) * pw[1] + x]);
                    d.v.push_back(buf[2][size_t(y) * pw[2] + x]);
                }
        }
    }
    tjDestroy(t);
    return d;
}

// The first value of the luma quantisation table (DQT table 0).
int FirstLumaQuant(const std::vector<uint8_t>& j) {
    // The scan starts behind the two-byte start marker. After FF DB come two length bytes, then at
    // i + 4 a byte whose low half is the table number, and at i + 5 the first table value. The
    // loop bound keeps i + 5 inside the file.
    for (size_t i = 2; i + 5 < j.size(); ++i)
        if (j[i] == 0xFF && j[i + 1] == 0xDB && (j[i + 4] & 0x0F) == 0) return j[i + 5];
    return -1;
}

// The bytes written so far are returned even when the save fails, so a caller has to check result
// before using them.
std::vector<uint8_t> Save(const Registry& reg, const MdBitmap& b, int32_t* result) {
    MemStream out;
    *result = MdBitmapSave(reg.h, out.h, MD_CODEC_JPEG, &b);
    return out.Content();
}

}  // namespace

// w and h give the size of the bitmap to fill, not of the file: coffee.jpg is used at both 640x480
// and 600x400.
struct EncodeCase {
    const char* file;
    int32_t w, h;
    uint32_t format;
    int32_t pitch_extra;
};

class EncodeSamples : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeSamples, AnIndependentDecoderReadsBackTheImage) {
    const EncodeCase c = GetParam();
    Registry reg;
    YuvImage img(c.format, c.w, c.h, c.pitch_extra);
    FillFromFixture(reg, c.file, &img);
    int32_t r = -1;
    const std::vector<uint8_t> jpeg = Save(reg, img.b, &r);
    ASSERT_EQ(0, r);
    const Decoded d = DecodePlanes(jpeg);
    // The size checks are fatal because the plane comparisons below pair samples by position and
    // mean nothing if the sizes differ.
    ASSERT_EQ(c.w, d.w);
    ASSERT_EQ(c.h, d.h);
    EXPECT_EQ(TJSAMP_420, d.samp);
    // Quality 90 gives a scale of 200 - 2 * 90 = 20 percent, and (16 * 20 + 50) / 100 = 3 in
    // integer arithmetic.
    EXPECT_EQ(3, FirstLumaQuant(jpeg)) << "quality 90 scales the first luma step 16 to 3";
    ASSERT_FALSE(d.y.empty());
    // The reference is the bitmap given to the encoder, not the fixture file, so the loss from
    // decoding the fixture doesn't count. With a peak of 255, 38 dB is an RMS error of about 3.2
    // levels.
    EXPECT_GE(Psnr(img.Plane(0), d.y), 38.0) << "luma";
    EXPECT_GE(Psnr(img.Plane(1), d.u), 38.0) << "U";
    EXPECT_GE(Psnr(img.Plane(2), d.v), 38.0) << "V";
    EXPECT_TRUE(img.Intact());
}

// The sizes cover the edges of a 16-row strip: 250 rows leave 10 over, 480 leave none, 227x151 is
// odd both ways, and 1x1 has a single chroma pair.
INSTANTIATE_TEST_SUITE_P(Sizes, EncodeSamples,
                         ::testing::Values(EncodeCase{"astronaut.jpg", 333, 250, MD_PAF_NV21, 0},
                                           EncodeCase{"rocket.jpg", 640, 427, MD_PAF_NV12, 0},
                                           EncodeCase{"coffee.jpg", 640, 480, MD_PAF_NV21, 0},   // whole strips
                                           EncodeCase{"coffee.jpg", 600, 400, MD_PAF_NV21_VIDEO, 9},
                                           EncodeCase{"chelsea.jpg", 227, 151, MD_PAF_NV21, 3},
                                           EncodeCase{"chelsea.jpg", 1, 1, MD_PAF_NV12, 0}));

TEST(EncodeColour, ChromaOrderFollowsThePixelFormat) {
    Registry reg;
    for (uint32_t fmt : {MD_PAF_NV21, MD_PAF_NV12}) {
        YuvImage img(fmt, 32, 16);
        // Filling row by row respects the pitch, which may be larger than the 32 pixels of a row.
        for (int y = 0; y < 16; ++y) std::memset(img.b.pPlane[0] + y * img.b.lPitch[0], 76, 32);
        for (int cy = 0; cy < img.ch; ++cy)
            for (int cx = 0; cx < img.cw; ++cx) {
                // U and V alternate within a row, so pair cx starts at byte 2 * cx. NV21 puts V
                // first and NV12 puts U first.
                uint8_t* p = img.Chroma() + cy * img.b.lPitch[1] + 2 * cx;
                p[fmt == MD_PAF_NV21 ? 0 : 1] = 255;   // V: red
                p[fmt == MD_PAF_NV21 ? 1 : 0] = 85;    // U
            }
        int32_t r = -1;
        const std::vector<uint8_t> jpeg = Save(reg, img.b, &r);
        ASSERT_EQ(0, r);
        std::vector<uint8_t> rgb;
        int w = 0, h = 0;
        ASSERT_TRUE(DecodeRgb(jpeg, &rgb, &w, &h));
        // Y 76, U 85, V 255 converts to R = 76 + 1.402 * 127, about 254, and B near 0. With U and
        // V swapped, R would drop to about 16 and B would clip at 255, so both limits catch a
        // wrong order.
        EXPECT_GT(rgb[0], 220) << "R";
        EXPECT_LT(rgb[2], 40) << "B";
    }
}

TEST(EncodeStrips, RowsInChunksGiveTheSameFileAsOneCall) {
    Registry reg;
    YuvImage img(MD_PAF_NV21, 333, 250);
    FillFromFixture(reg, "astronaut.jpg", &img);
    int32_t r = -1;
    const std::vector<uint8_t> whole = Save(reg, img.b, &r);
    ASSERT_EQ(0, r);
    // The chunks are smaller than a 16-row strip (2), out of step with it (6), equal to it (16),
    // across several strips (34) and the whole image (250). They are even, so y / 2 below lands
    // exactly on a chroma row.
    for (int chunk : {2, 6, 16, 34, 250}) {
        MemStream out;
        MHandle enc = nullptr;
        ASSERT_EQ(0, MIEnc_Create(reg.h, out.h, MD_CODEC_JPEG, 333, 250, MD_PAF_NV21, &enc));
        for (int y = 0; y < 250; y += chunk) {
            uint8_t* planes[3] = {img.b.pPlane[0] + size_t(y) * img.b.lPitch[0],
                                  img.b.pPlane[1] + size_t(y / 2) * img.b.lPitch[1],
                                  img.b.pPlane[2] + size_t(y / 2) * img.b.lPitch[2]};
            // The last chunk may be short: with 34 rows per call, the eighth call starts at row
            // 238 and has 12 left.
            int32_t rows = std::min(chunk, 250 - y);
            ASSERT_EQ(0, MIEnc_Scanlines(enc, planes, img.b.lPitch, &rows));
            // rows comes back as the number of rows taken. The loop advances by the full chunk, so
            // a partial take would leave a gap.
            ASSERT_EQ(std::min(chunk, 250 - y), rows);
        }
        // The output is compared after the destroy call, whose result also tells whether the image
        // was completed.
        EXPECT_EQ(0, MIEnc_Destroy(enc));
        EXPECT_EQ(whole, out.Content()) << "chunks of " << chunk;
    }
}

TEST(EncodeStrips, OutOfOrderOrIncompleteRowsAreErrors) {
    Registry reg;
    YuvImage img(MD_PAF_NV12, 64, 40);
    MemStream out;
    MHandle enc = nullptr;
    ASSERT_EQ(0, MIEnc_Create(reg.h, out.h, MD_CODEC_JPEG, 64, 40, MD_PAF_NV12, &enc));
    // One chroma row serves two luma rows, so an odd count would end in the middle of a pair.
    int32_t rows = 3;   // odd before the last row
    EXPECT_EQ(VL_ERR_INVALID_PARAM, MIEnc_Scanlines(enc, img.b.pPlane, img.b.lPitch, &rows));
    EXPECT_EQ(0, rows);
    rows = 41;          // past the image
    EXPECT_EQ(VL_ERR_INVALID_PARAM, MIEnc_Scanlines(enc, img.b.pPlane, img.b.lPitch, &rows));
    // The rejected calls didn't advance or spoil the encoder: it still accepts 8 rows from the
    // top. That leaves 32 of the 40 missing when it is destroyed.
    rows = 8;
    EXPECT_EQ(0, MIEnc_Scanlines(enc, img.b.pPlane, img.b.lPitch, &rows));
    EXPECT_EQ(VL_ERR_INVALID_PARAM, MIEnc_Destroy(enc)) << "the image was left unfinished";

    const uint32_t q = 50;
    ASSERT_EQ(0, MIEnc_Create(reg.h, out.h, MD_CODEC_JPEG, 64, 40, MD_PAF_NV12, &enc));
    EXPECT_EQ(VL_ERR_UNSUPPORTED, MIEnc_SetProp(enc, 0x1001, &q, 4));
    // No rows were given to this encoder, which counts as unfinished too.
    EXPECT_EQ(VL_ERR_INVALID_PARAM, MIEnc_Destroy(enc));

    // Starting from a non-null value shows that the failed create clears the handle.
    MHandle bad = reinterpret_cast<MHandle>(1);
    EXPECT_EQ(VL_ERR_UNSUPPORTED, MIEnc_Create(reg.h, out.h, MD_CODEC_JPEG, 64, 40, MD_PAF_RGB24_B8G8R8, &bad));
    EXPECT_EQ(nullptr, bad);
    EXPECT_EQ(VL_ERR_INVALID_PARAM, MIEnc_Create(reg.h, out.h, MD_CODEC_JPEG, 0, 40, MD_PAF_NV12, &bad));
}

TEST(EncodeFailures, StreamsArgumentsAndMemory) {
    Registry reg;
    YuvImage img(MD_PAF_NV21, 320, 240);
    FillFromFixture(reg, "coffee.jpg", &img);

    // A fixed block too small for the file: the stream refuses bytes.
    std::vector<uint8_t> small(300);
    MHandle s = MStreamOpenFromMemoryBlock(small.data(), uint32_t(small.size()));
    // The stream's own error code comes through as the result of the save.
    EXPECT_EQ(MERR_STREAM_WRITE, MdBitmapSave(reg.h, s, MD_CODEC_JPEG, &img.b));
    MStreamClose(s);

    MemStream out;
    EXPECT_EQ(VL_ERR_INVALID_PARAM, MdBitmapSave(reg.h, nullptr, MD_CODEC_JPEG, &img.b));
    EXPECT_EQ(VL_ERR_INVALID_PARAM, MdBitmapSave(reg.h, out.h, MD_CODEC_JPEG, nullptr));
    // Copying the struct leaves img untouched, and starting again from img.b before each change
    // keeps it to one fault per call.
    MdBitmap t = img.b;
    t.dwPixelArrayFormat = MD_PAF_RGB24_B8G8R8;
    EXPECT_EQ(VL_ERR_UNSUPPORTED, MdBitmapSave(reg.h, out.h, MD_CODEC_JPEG, &t));
    t = img.b;
    // The third plane pointer is required even though NV21 interleaves U and V in one block.
    t.pPlane[2] = nullptr;
    EXPECT_EQ(VL_ERR_INVALID_PARAM, MdBitmapSave(reg.h, out.h, MD_CODEC_JPEG, &t));
    t = img.b;
    // A pitch of 100 is shorter than a 320-pixel row, so rows would overlap.
    t.lPitch[0] = 100;
    EXPECT_EQ(VL_ERR_INVALID_PARAM, MdBitmapSave(reg.h, out.h, MD_CODEC_JPEG, &t));

    bool succeeded = false;
    // Each round lets one more allocation through before the failure, which moves it step by step
    // through the save until a run needs no more than k.
    for (int k = 0; k < 8 && !succeeded; ++k) {
        // The stream is created before the failure is armed, so its setup doesn't use up the
        // count.
        MemStream o;
        MMemTestFailAfter(k);
        const int32_t r = MdBitmapSave(reg.h, o.h, MD_CODEC_JPEG, &img.b);
        // Disarming comes before the assertion so that a failed check can't leave the allocator
        // failing for later tests.
        MMemTestFailAfter(-1);
        ASSERT_TRUE(r == 0 || r == VL_ERR_NO_MEMORY || r == MERR_STREAM_WRITE) << k << ": " << r;
        succeeded = r == 0;
    }
    // Without this check the test would pass even if all eight rounds had failed.
    EXPECT_TRUE(succeeded);
}

TEST(EncodeFailures, WritesToAFileStream) {
    Registry reg;
    YuvImage img(MD_PAF_NV21, 200, 100);
    FillFromFixture(reg, "rocket.jpg", &img);
    const std::string path = vltest::ScratchPath("codec_save.jpg");
    MHandle f = MStreamOpenFromFileS(path.c_str(), MSTREAM_WRITE);
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(0, MdBitmapSave(reg.h, f, MD_CODEC_JPEG, &img.b));
    // The file is closed before it is read back, so buffered bytes are written out, and a late
    // write error would show up in this result.
    EXPECT_EQ(0, MStreamClose(f));
    const Decoded d = DecodePlanes(vltest::ReadFile(path));
    EXPECT_EQ(200, d.w);
    EXPECT_EQ(100, d.h);
}

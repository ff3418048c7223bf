// Processing chain of the beautification engine: checks, the input-to-output copy,
// progress and stopping, soften models and the step flags.
#include "beauty_test_util.h"

#include <vector>

using beautytest::Engine;
using beautytest::Nv21;
using beautytest::OneFace;

namespace {

std::vector<int32_t> gSeen;
int32_t gStopAt = 0;
int32_t gAnswer = 0;

int32_t Progress(int32_t percent, int32_t reserved, int32_t user) {
    EXPECT_EQ(reserved, 0);
    EXPECT_EQ(user, 0);
    gSeen.push_back(percent);
    return percent == gStopAt ? gAnswer : 0;
}

class Chain : public ::testing::Test {
protected:
    void SetUp() override {
        gSeen.clear();
        gStopAt = 0;
        gAnswer = 0;
        image.Pattern(3);
    }
    void Set(const PSM_FACEPARAM& p) {
        ASSERT_EQ(PSM_SetParam(e.handle(), &p), PSM_OK);
    }
    Engine e;
    Nv21 image{96, 64};
};

PSM_FACEPARAM Face(int32_t soften = 0) {
    PSM_FACEPARAM p = OneFace({20, 10, 70, 60});
    p.lSoftenLevel = soften;
    return p;
}

TEST_F(Chain, AllLevelsZeroLeaveTheImageAndReportEveryStep) {
    Set(Face());
    const std::vector<uint8_t> before = image.bytes;
    EXPECT_EQ(PSM_Process(e.handle(), &image.desc, &image.desc, Progress, 7), PSM_OK);
    EXPECT_EQ(gSeen, (std::vector<int32_t>{25, 50, 75, 100}));
    EXPECT_EQ(image.bytes, before);
    PSM_RESULT r;
    ASSERT_EQ(PSM_GetResult(e.handle(), &r), PSM_OK);
    EXPECT_EQ(r.bChin + r.bEye + r.bSoften + r.bBlush + r.bComplexion, 0);
    EXPECT_EQ(PSM_Process(e.handle(), &image.desc, &image.desc, nullptr, 0), PSM_OK) << "without a callback";
}

TEST_F(Chain, StopRequestEndsTheChainAtThatReport) {
    PSM_FACEPARAM p = Face(40);
    p.lComplexionLevel = 30;
    p.lChinLevel = 20;
    Set(p);
    gAnswer = PSM_ERR_SUBENGINE;
    for (int32_t stop : {25, 50, 75, 100}) {
        gSeen.clear();
        gStopAt = stop;
        EXPECT_EQ(PSM_Process(e.handle(), &image.desc, &image.desc, Progress, 0), PSM_ERR_SUBENGINE) << stop;
        ASSERT_FALSE(gSeen.empty());
        EXPECT_EQ(gSeen.back(), stop);
        EXPECT_EQ(gSeen.size(), size_t(stop / 25));
    }
    // Any other answer is no stop.
    for (int32_t answer : {-1, 1, -2001, 6}) {
        gSeen.clear();
        gStopAt = 25;
        gAnswer = answer;
        EXPECT_EQ(PSM_Process(e.handle(), &image.desc, &image.desc, Progress, 0), PSM_OK) << answer;
        EXPECT_EQ(gSeen.size(), 4u);
    }
}

TEST_F(Chain, SoftenModelsMapOrStopTheChain) {
    Set(Face(40));
    for (int32_t model : {0, 1, 2, 3}) {
        ASSERT_EQ(PSM_SetSoftenModel(e.handle(), model), PSM_OK);
        gSeen.clear();
        EXPECT_EQ(PSM_Process(e.handle(), &image.desc, &image.desc, Progress, 0), PSM_OK) << model;
    }
    for (int32_t model : {-1, 4, 5}) {
        ASSERT_EQ(PSM_SetSoftenModel(e.handle(), model), PSM_OK);
        gSeen.clear();
        EXPECT_EQ(PSM_Process(e.handle(), &image.desc, &image.desc, Progress, 0), -1) << model;
        EXPECT_TRUE(gSeen.empty()) << "stopped before the first report";
    }
    // Without softening the model is never looked at.
    Set(Face(0));
    EXPECT_EQ(PSM_Process(e.handle(), &image.desc, &image.desc, Progress, 0), PSM_OK);
}

TEST_F(Chain, FlagsTellWhatRanInThisCall) {
    // Steps whose engines cannot run yet (face shape, and blush without a located outline)
    // stay not run; softening runs; flags left by an earlier call do not survive.
    PSM_FACEPARAM p = Face(40);
    p.lComplexionLevel = 50;
    p.lChinLevel = 30;
    p.lEyeLevel = 30;
    Set(p);
    e.record()->pResult->bSoften = 1;
    e.record()->pResult->bBlush = 1;
    e.record()->pResult->bChin = 1;
    ASSERT_EQ(PSM_Process(e.handle(), &image.desc, &image.desc, Progress, 0), PSM_OK);
    PSM_RESULT r;
    ASSERT_EQ(PSM_GetResult(e.handle(), &r), PSM_OK);
    EXPECT_EQ(r.bBlush, 0);
    EXPECT_EQ(r.bChin, 0) << "face shape cannot run yet";
    EXPECT_EQ(r.bEye, 0);
    EXPECT_EQ(r.bSoften, 1) << "softening ran";
    EXPECT_EQ(gSeen.size(), 4u);
    // Without levels nothing runs, and nothing of the call before is left standing.
    Set(Face(0));
    ASSERT_EQ(PSM_Process(e.handle(), &image.desc, &image.desc, Progress, 0), PSM_OK);
    ASSERT_EQ(PSM_GetResult(e.handle(), &r), PSM_OK);
    EXPECT_EQ(r.bSoften, 0);
    EXPECT_EQ(r.bComplexion, 0);
}

TEST_F(Chain, RefusesBadImagesBeforeWriting) {
    Set(Face());
    Nv21 other(96, 64);
    other.Pattern(9);
    const std::vector<uint8_t> kept = other.bytes;
    auto expectRefused = [&](__tag_PSVL_OFFSCREEN in, __tag_PSVL_OFFSCREEN out, const char* what) {
        EXPECT_EQ(PSM_Process(e.handle(), &in, &out, Progress, 0), PSM_ERR_INVALID_PARAM) << what;
        EXPECT_EQ(other.bytes, kept) << what;
    };
    __tag_PSVL_OFFSCREEN in = image.desc, out = other.desc;
    EXPECT_EQ(PSM_Process(nullptr, &in, &out, nullptr, 0), PSM_ERR_INVALID_PARAM);
    EXPECT_EQ(PSM_Process(e.handle(), nullptr, &out, nullptr, 0), PSM_ERR_INVALID_PARAM);
    EXPECT_EQ(PSM_Process(e.handle(), &in, nullptr, nullptr, 0), PSM_ERR_INVALID_PARAM);
    auto w = in; w.i32Width = 94; expectRefused(w, out, "width differs");
    auto h = in; h.i32Height = 62; expectRefused(h, out, "height differs");
    auto f = in; f.u32PixelArrayFormat = VL_PAF_NV12; expectRefused(f, out, "format differs");
    auto pitch = in; pitch.pi32Pitch[0] = 100; expectRefused(pitch, out, "pitch differs");
    auto np = in; np.ppu8Plane[0] = nullptr; expectRefused(np, out, "no input plane");
    auto nc = in; nc.ppu8Plane[1] = nullptr; expectRefused(nc, out, "no input chroma plane");
    auto short_ = out; short_.pi32Pitch[1] = 90; expectRefused(in, short_, "chroma pitch shorter than a row");
    auto unk = in; unk.u32PixelArrayFormat = 0x201;
    auto unkOut = out; unkOut.u32PixelArrayFormat = 0x201;
    expectRefused(unk, unkOut, "unknown format");
    auto zero = in; zero.i32Width = 0;
    auto zeroOut = out; zeroOut.i32Width = 0;
    expectRefused(zero, zeroOut, "width 0");
    EXPECT_TRUE(gSeen.empty());
}

TEST_F(Chain, FaceChecksFollowTheCopy) {
    Nv21 out(96, 64);
    PSM_FACEPARAM p = Face();
    Set(p);
    e.param().rcFace[0].right = 97;   // reaches beyond the image
    EXPECT_EQ(PSM_Process(e.handle(), &image.desc, &out.desc, Progress, 0), PSM_ERR_INVALID_PARAM);
    EXPECT_EQ(out.bytes, image.bytes) << "the copy comes before the face checks";
    Set(p);
    e.param().lFaceNum = 0;
    EXPECT_EQ(PSM_Process(e.handle(), &image.desc, &out.desc, Progress, 0), PSM_ERR_NO_FACE);
    p.lFaceNum = 2;
    p.rcFace[1] = {0, 0, 10, 10};
    p.lFaceOrient[1] = 7;   // PSM_SetParam checks face 0's code only
    Set(p);
    EXPECT_EQ(PSM_Process(e.handle(), &image.desc, &out.desc, Progress, 0), PSM_ERR_ORIENTATION);
    EXPECT_TRUE(gSeen.empty());
}

// Every format the chain takes, copied between buffers of different pitches: each row
// lands at its own pitch, the input stays unchanged and no padding byte is written.
TEST_F(Chain, CopiesEveryFormatRowByRowAtEachSidesPitches) {
    Set(Face());
    struct Fmt {
        uint32_t format;
        int32_t planes;
        int32_t rowNum, rowDen;    // rows of planes 1, 2 per image row
        int32_t c1Bytes;           // bytes of a chroma row for width 96
        int32_t yBytes;            // bytes of a luma (or packed) row
    } formats[] = {
        {VL_PAF_NV21, 2, 1, 2, 96, 96}, {VL_PAF_NV12, 2, 1, 2, 96, 96}, {VL_PAF_NV16, 2, 1, 1, 96, 96},
        {VL_PAF_I420, 3, 1, 2, 48, 96}, {VL_PAF_YV12, 3, 1, 2, 48, 96}, {VL_PAF_I422, 3, 1, 1, 48, 96},
        {VL_PAF_YUYV, 1, 0, 1, 0, 192}, {VL_PAF_UYVY, 1, 0, 1, 0, 192}, {VL_PAF_YVYU, 1, 0, 1, 0, 192},
    };
    const int32_t w = 96, h = 64;
    for (const Fmt& f : formats) {
        std::vector<uint8_t> src[3], dst[3];
        const int32_t rows[3] = {h, h * f.rowNum / f.rowDen, h * f.rowNum / f.rowDen};
        const int32_t bytes[3] = {f.yBytes, f.c1Bytes, f.c1Bytes};
        __tag_PSVL_OFFSCREEN in{}, out{};
        in.u32PixelArrayFormat = out.u32PixelArrayFormat = f.format;
        in.i32Width = out.i32Width = w;
        in.i32Height = out.i32Height = h;
        for (int32_t p = 0; p < f.planes; ++p) {
            in.pi32Pitch[p] = out.pi32Pitch[p] = bytes[p] + (p == 0 ? 8 : 0);
            if (p > 0) out.pi32Pitch[p] = bytes[p] + 24;   // chroma pitches differ
            src[p].resize(size_t(in.pi32Pitch[p]) * rows[p]);
            for (size_t i = 0; i < src[p].size(); ++i) src[p][i] = uint8_t(i * 7 + p * 31 + 1);
            dst[p].assign(size_t(out.pi32Pitch[p]) * rows[p], 0xEE);
            in.ppu8Plane[p] = src[p].data();
            out.ppu8Plane[p] = dst[p].data();
        }
        std::vector<uint8_t> srcBefore[3] = {src[0], src[1], src[2]};
        ASSERT_EQ(PSM_Process(e.handle(), &in, &out, nullptr, 0), PSM_OK) << std::hex << f.format;
        for (int32_t p = 0; p < f.planes; ++p) {
            EXPECT_EQ(src[p], srcBefore[p]) << "input written, format " << std::hex << f.format;
            for (int32_t y = 0; y < rows[p]; ++y)
                for (int32_t x = 0; x < out.pi32Pitch[p]; ++x) {
                    const uint8_t got = dst[p][size_t(y) * out.pi32Pitch[p] + x];
                    const uint8_t want = x < bytes[p] ? src[p][size_t(y) * in.pi32Pitch[p] + x] : 0xEE;
                    ASSERT_EQ(got, want) << std::hex << f.format << std::dec << " plane " << p << " row " << y
                                         << " byte " << x;
                }
        }
    }
}

}  // namespace

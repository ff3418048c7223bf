// The animated-GIF driver over the platform registry and the GIF encoder component:
// properties and frame table, the 500-frame limit, refused frames, and the files it
// makes, read back with giflib.
#include <gtest/gtest.h>

#include <cstring>

#include "agif_encoder.h"
#include "gif_test_util.h"
#include "mmem.h"
#include "mstream.h"
#include "vl_test_support.h"

using namespace giftest;

namespace {

struct Registry {
    MComponentMgr r = nullptr;
    Registry() { PMCM_Create(nullptr, &r); }
    ~Registry() { PMCM_Destroy(r); }
};

// A 24-bit bitmap of the codec platform, filled with a pattern.
struct Bitmap {
    MdBitmap b{};
    Bitmap(int w, int h, int seed = 0) {
        b.dwPixelArrayFormat = MD_PAF_RGB24_B8G8R8;
        b.lWidth = w;
        b.lHeight = h;
        if (MdBitmapAlloc(&b) != 0) return;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < 3 * w; ++x)
                b.pPlane[0][y * b.lPitch[0] + x] = uint8_t(x * 5 + y * 3 + seed * 40);
    }
    ~Bitmap() { MdBitmapFree(&b); }
};

std::vector<uint8_t> StreamBytes(MHandle stream) {
    uint32_t size = 0;
    auto* p = static_cast<uint8_t*>(MStreamGetMemory(stream, &size));
    return std::vector<uint8_t>(p, p + size);
}

}  // namespace

TEST(AgifDriver, CreateChecksItsArguments) {
    Registry reg;
    ASSERT_NE(reg.r, nullptr);
    ASSERT_EQ(PMCM_CountComponents(reg.r, MCOMP_CLASS_ENCODER, MD_CODEC_GIF), 1);
    MHandle stream = MStreamOpenFromMemoryBlock(nullptr, 0);
    MHandle enc = reinterpret_cast<MHandle>(1);
    EXPECT_EQ(MdUtilsAGIFEncode_Create(nullptr, stream, 8, 8, &enc), 2);
    EXPECT_EQ(enc, nullptr);
    enc = reinterpret_cast<MHandle>(1);
    EXPECT_EQ(MdUtilsAGIFEncode_Create(reg.r, nullptr, 8, 8, &enc), 2);
    EXPECT_EQ(enc, nullptr);
    // The component refuses a screen the file cannot describe; nothing stays allocated.
    EXPECT_EQ(MdUtilsAGIFEncode_Create(reg.r, stream, 0, 8, &enc), 2);
    EXPECT_EQ(enc, nullptr);
    for (int after = 0; after < 3; ++after) {
        MMemTestFailAfter(after);
        int32_t rc = MdUtilsAGIFEncode_Create(reg.r, stream, 8, 8, &enc);
        MMemTestFailAfter(-1);
        if (rc == 0) {
            MdUtilsAGIFEncode_Destroy(enc);
        } else {
            EXPECT_EQ(rc, 4);
            EXPECT_EQ(enc, nullptr);
        }
    }
    EXPECT_EQ(MdUtilsAGIFEncode_Destroy(nullptr), 0);
    EXPECT_EQ(MdUtilsAGIFEncode_SetDurationTime(nullptr, 100), 2);
    EXPECT_EQ(MdUtilsAGIFEncode_SetLoopNum(nullptr, 1), 2);
    EXPECT_EQ(MdUtilsAGIFEncode_UsePalette(nullptr, 1), 2);
    EXPECT_EQ(MdUtilsAGIFEncode_SetAlgorithmType(nullptr, 1), 2);
    Bitmap bm(8, 8);
    EXPECT_EQ(MdUtilsAGIFEncode_AddFrame(nullptr, &bm.b, 0, 0), 2);
    MStreamClose(stream);
}

TEST(AgifDriver, SettingsAreStoredAndSent) {
    Registry reg;
    MHandle stream = MStreamOpenFromMemoryBlock(nullptr, 0);
    MHandle h = nullptr;
    ASSERT_EQ(MdUtilsAGIFEncode_Create(reg.r, stream, 8, 8, &h), 0);
    auto* e = static_cast<AGIFEncoder*>(h);
    EXPECT_EQ(e->registry, reg.r);
    EXPECT_EQ(e->outputStream, stream);
    EXPECT_EQ(e->streamValue, 2);
    EXPECT_EQ(e->loopCount, -1);
    EXPECT_EQ(e->delay, 10);
    EXPECT_EQ(e->firstFrame, 1);
    EXPECT_EQ(e->replayCursor, 2);
    EXPECT_EQ(e->width, 0);
    const struct {
        int32_t ms, hundredths;
    } delays[] = {{125, 12}, {95, 9}, {5, 0}, {-19, 0}, {-2000, 0}, {655350, 65535},
                  {2000000000, 65535}};
    for (const auto& d : delays) {
        EXPECT_EQ(MdUtilsAGIFEncode_SetDurationTime(h, d.ms), 0);
        EXPECT_EQ(e->delay, d.hundredths) << d.ms;
    }
    EXPECT_EQ(MdUtilsAGIFEncode_UsePalette(h, 0), 0);
    EXPECT_EQ(MdUtilsAGIFEncode_UsePalette(h, 7), 2);   // the component's answer
    EXPECT_EQ(MdUtilsAGIFEncode_SetAlgorithmType(h, 2), 0);
    EXPECT_EQ(e->algorithmType, 2);
    EXPECT_EQ(MdUtilsAGIFEncode_SetAlgorithmType(h, 9), 2);
    EXPECT_EQ(e->algorithmType, 9);   // stored before it is sent
    EXPECT_EQ(MdUtilsAGIFEncode_Destroy(h), 0);
    // The stream is still the caller's and still open.
    EXPECT_EQ(MStreamWrite(stream, "x", 1), 1);
    MStreamClose(stream);
}

// A file as the Java road makes it: the frame table measures each frame, giflib reads
// the frames with the delay, looping and disposal that were set.
TEST(AgifDriver, FramesReachTheFile) {
    Registry reg;
    std::string path = vltest::ScratchPath("agif_driver_frames.gif");
    MHandle stream = MStreamOpenFromFileS(path.c_str(), MSTREAM_WRITE);
    ASSERT_NE(stream, nullptr);
    MHandle h = nullptr;
    ASSERT_EQ(MdUtilsAGIFEncode_Create(reg.r, stream, 40, 30, &h), 0);
    ASSERT_EQ(MdUtilsAGIFEncode_SetDurationTime(h, 125), 0);
    ASSERT_EQ(MdUtilsAGIFEncode_UsePalette(h, 1), 0);
    ASSERT_EQ(MdUtilsAGIFEncode_SetAlgorithmType(h, 1), 0);
    for (int i = 0; i < 3; ++i) {
        Bitmap bm(40, 30, i);
        ASSERT_EQ(MdUtilsAGIFEncode_AddFrame(h, &bm.b, 0, 0), 0) << i;
    }
    auto* e = static_cast<AGIFEncoder*>(h);
    ASSERT_EQ(e->frameCount, 3);
    EXPECT_EQ(e->firstFrame, 0);
    EXPECT_EQ(e->frames[0].streamOffset, 0u);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(e->frames[i].streamOffset + e->frames[i].size, e->frames[i + 1].streamOffset);
    uint32_t end = e->frames[2].streamOffset + e->frames[2].size;
    ASSERT_EQ(MdUtilsAGIFEncode_Destroy(h), 0);
    MStreamClose(stream);

    std::vector<uint8_t> bytes = vltest::ReadFile(path);
    ASSERT_EQ(bytes.size(), end + 1u);   // the trailer comes at destruction
    EXPECT_EQ(bytes.back(), 0x3B);
    auto d = DecodeGif(bytes);
    ASSERT_NE(d->gif, nullptr);
    ASSERT_EQ(d->gif->ImageCount, 3);
    EXPECT_EQ(d->gif->SWidth, 40);
    EXPECT_EQ(d->gif->SHeight, 30);
    EXPECT_EQ(LoopCount(d->gif), 0);   // loop count -1: forever
    for (int i = 0; i < 3; ++i) {
        GraphicsControlBlock gcb;
        ASSERT_EQ(DGifSavedExtensionToGCB(d->gif, i, &gcb), GIF_OK);
        EXPECT_EQ(gcb.DelayTime, 12);
        EXPECT_EQ(gcb.DisposalMode, DISPOSE_BACKGROUND);
        Bitmap src(40, 30, i);
        Frame f{40, 30, src.b.lPitch[0],
                std::vector<uint8_t>(src.b.pPlane[0], src.b.pPlane[0] + src.b.lPitch[0] * 30)};
        EXPECT_GE(FramePsnr(RenderImage(d->gif, i), f), 30.0) << i;
    }
}

// 500 frames fit; the 501st is refused with 2 and sends nothing.
TEST(AgifDriver, FiveHundredFramesAndNoMore) {
    Registry reg;
    MHandle stream = MStreamOpenFromMemoryBlock(nullptr, 0);
    MHandle h = nullptr;
    ASSERT_EQ(MdUtilsAGIFEncode_Create(reg.r, stream, 3, 2, &h), 0);
    ASSERT_EQ(MdUtilsAGIFEncode_UsePalette(h, 0), 0);
    Bitmap bm(3, 2);
    for (int i = 0; i < AGIF_MAX_FRAMES; ++i) ASSERT_EQ(MdUtilsAGIFEncode_AddFrame(h, &bm.b, 0, 0), 0) << i;
    int32_t at = MStreamTell(stream);
    EXPECT_EQ(MdUtilsAGIFEncode_AddFrame(h, &bm.b, 0, 0), 2);
    EXPECT_EQ(MStreamTell(stream), at);
    EXPECT_EQ(static_cast<AGIFEncoder*>(h)->frameCount, 500);
    ASSERT_EQ(MdUtilsAGIFEncode_Destroy(h), 0);
    auto d = DecodeGif(StreamBytes(stream));
    ASSERT_NE(d->gif, nullptr);
    EXPECT_EQ(d->gif->ImageCount, 500);
    MStreamClose(stream);
}

// Frames that are not complete 24-bit frames inside the screen are refused and not
// counted; a smaller frame lands at its position (left and top taken modulo 65,536).
TEST(AgifDriver, FramesMustFitTheEncoder) {
    Registry reg;
    MHandle stream = MStreamOpenFromMemoryBlock(nullptr, 0);
    MHandle h = nullptr;
    ASSERT_EQ(MdUtilsAGIFEncode_Create(reg.r, stream, 16, 12, &h), 0);
    auto* e = static_cast<AGIFEncoder*>(h);
    Bitmap big(17, 12), tall(16, 13), small(4, 4), ok(16, 12);
    EXPECT_EQ(MdUtilsAGIFEncode_AddFrame(h, &big.b, 0, 0), 2);
    EXPECT_EQ(MdUtilsAGIFEncode_AddFrame(h, &tall.b, 0, 0), 2);
    EXPECT_EQ(MdUtilsAGIFEncode_AddFrame(h, &small.b, 13, 0), 2);   // sticks out
    MdBitmap wrong = ok.b;
    wrong.dwPixelArrayFormat = MD_PAF_NV21;
    EXPECT_EQ(MdUtilsAGIFEncode_AddFrame(h, &wrong, 0, 0), 2);
    wrong = ok.b;
    wrong.lPitch[0] = 16 * 3 - 1;
    EXPECT_EQ(MdUtilsAGIFEncode_AddFrame(h, &wrong, 0, 0), 2);
    wrong = ok.b;
    wrong.pPlane[0] = nullptr;
    EXPECT_EQ(MdUtilsAGIFEncode_AddFrame(h, &wrong, 0, 0), 2);
    EXPECT_EQ(MdUtilsAGIFEncode_AddFrame(h, nullptr, 0, 0), 2);
    EXPECT_EQ(e->frameCount, 0);
    EXPECT_EQ(MdUtilsAGIFEncode_AddFrame(h, &small.b, 65536 + 12, 2 * 65536 + 8), 0);
    EXPECT_EQ(MdUtilsAGIFEncode_AddFrame(h, &ok.b, 0, 0), 0);
    EXPECT_EQ(e->frameCount, 2);
    ASSERT_EQ(MdUtilsAGIFEncode_Destroy(h), 0);
    auto d = DecodeGif(StreamBytes(stream));
    ASSERT_NE(d->gif, nullptr);
    ASSERT_EQ(d->gif->ImageCount, 2);
    EXPECT_EQ(d->gif->SavedImages[0].ImageDesc.Left, 12);
    EXPECT_EQ(d->gif->SavedImages[0].ImageDesc.Top, 8);
    EXPECT_EQ(d->gif->SavedImages[0].ImageDesc.Width, 4);
    MStreamClose(stream);
}

// When the stream-level properties are refused, the first-frame flag stays and the next
// frame sends them again; once accepted, later loop counts change nothing in the file.
TEST(AgifDriver, StreamPropertiesAreResentUntilAccepted) {
    Registry reg;
    MHandle stream = MStreamOpenFromMemoryBlock(nullptr, 0);
    MHandle h = nullptr;
    ASSERT_EQ(MdUtilsAGIFEncode_Create(reg.r, stream, 6, 6, &h), 0);
    auto* e = static_cast<AGIFEncoder*>(h);
    Bitmap bm(6, 6);
    ASSERT_EQ(MdUtilsAGIFEncode_SetLoopNum(h, -7), 0);   // no loop count the file can hold
    EXPECT_EQ(MdUtilsAGIFEncode_AddFrame(h, &bm.b, 0, 0), 2);
    EXPECT_EQ(e->firstFrame, 1);
    EXPECT_EQ(e->frameCount, 0);
    EXPECT_EQ(MStreamTell(stream), 0);
    ASSERT_EQ(MdUtilsAGIFEncode_SetLoopNum(h, 4), 0);
    EXPECT_EQ(MdUtilsAGIFEncode_AddFrame(h, &bm.b, 0, 0), 0);
    EXPECT_EQ(e->firstFrame, 0);
    ASSERT_EQ(MdUtilsAGIFEncode_SetLoopNum(h, 9), 0);
    EXPECT_EQ(e->loopCount, 9);
    EXPECT_EQ(MdUtilsAGIFEncode_AddFrame(h, &bm.b, 0, 0), 0);
    ASSERT_EQ(MdUtilsAGIFEncode_Destroy(h), 0);
    auto d = DecodeGif(StreamBytes(stream));
    ASSERT_NE(d->gif, nullptr);
    EXPECT_EQ(d->gif->ImageCount, 2);
    EXPECT_EQ(LoopCount(d->gif), 4);
    MStreamClose(stream);
}

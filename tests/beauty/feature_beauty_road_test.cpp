// The entry layer's beautification road below Java: decoding, camera faces, the
// parameter record of a request, the working copy, the thumbnail resize, and photographs
// of camera size within the feature's pool.
#include "beauty_test_util.h"

#include <string>

#include "vl31_bandmem.h"
#include "vl_log_capture.h"

// The native methods that use no Java object (the JNI environment is not touched).
extern "C" jint Java_com_mervox_camera_lensrig_FeatureBeauty_applyBeauty(JNIEnv*, jobject, jint, jint, jint, jint,
                                                                         jint, jint, jint, jint);
extern "C" jint Java_com_mervox_camera_lensrig_FeatureBeauty_applyBeautyThumbnail(JNIEnv*, jobject, jint, jint, jint,
                                                                                  jint, jint, jint, jint, jint);
extern "C" jint Java_com_mervox_camera_lensrig_FeatureBeauty_getBeautyFaceCount(JNIEnv*, jobject);

namespace {

// Captures log lines for as long as the object lives. The tests open one per block, so that a
// count covers only the calls made in that block.
class Logs {
public:
    Logs() { vl_log_capture_begin(1); }
    ~Logs() { vl_log_capture_end(); }
    int Count(const std::string& line) const {
        int n = 0;
        char buf[1200];
        // Reads lines by index until the capture reports a negative length, and counts only those
        // equal to `line` as a whole, not those that merely contain it.
        for (int i = 0; vl_log_capture_line(i, buf, sizeof buf) >= 0; ++i) n += line == buf;
        return n;
    }
};

// The feature's engine side started as beautyInit starts it, and released after.
class Feature : public ::testing::Test {
protected:
    // The memory manager has to exist before the engine starts in it; TearDown undoes the two
    // steps in reverse order.
    void SetUp() override {
        CreatePMCM(PMCM_HOLDER_BEAUTY);
        ASSERT_EQ(Init_Pelinor(), VL_OK);
    }
    void TearDown() override {
        releaseOldImageInfo();
        UnInit_Pelinor();
        DestroyPMCM(PMCM_HOLDER_BEAUTY);
        // CameraList takes the list from the null pool, so it goes back there. Pointer and count
        // are reset because they are globals and would otherwise carry over into the next test.
        MMemFree(nullptr, gpfaceRectList);
        gpfaceRectList = nullptr;
        gfaceRectListCount = 0;
    }
    uint32_t PoolUsed() const {
        uint32_t used = 0, largest = 0;
        MMemGetStats(ghBeautyMemMgr, &used, &largest);
        return used;
    }
    // Registers a fixture as registerImage does, with the camera list as fallback.
    int32_t Register(const char* name, int32_t w, int32_t h) {
        // The decoded bitmap stays in the global record even when a later step fails;
        // releaseOldImageInfo in TearDown is then what clears up.
        int32_t r = DecodeJPEGToNV21(vltest::FixturePath(name).c_str(), &gImageInfo.bitmap, w, h);
        if (r != VL_OK) return r;
        gImageInfo.width = w;
        gImageInfo.height = h;
        detectResult = RunFaceDetection(&gImageInfo);
        // The camera list is consulted only if detection fails or finds nothing, so a test that
        // depends on the listed rectangles needs a picture in which no face is detected.
        if (detectResult != PSM_OK || gImageInfo.faces.lFaceNum < 1) r = setFaceInfoFromSelfieFaceList();
        if (r != VL_OK) return r;
        const size_t bytes = size_t(w) * h * 3 / 2;
        // This second copy keeps the pixels as decoded while requests change the bitmap;
        // prepareBitmap refills the working copy from it. NV21 takes one and a half bytes per
        // pixel: 393216 for 512 x 512.
        gpImageNV21Buffer = static_cast<uint8_t*>(MMemAlloc(nullptr, uint32_t(bytes)));
        std::memcpy(gpImageNV21Buffer, gImageInfo.bitmap.pPlane[0], bytes);
        return VL_OK;
    }
    void CameraList(std::initializer_list<__tag_rect> rects, int32_t orientation = 1) {
        // The previous list is freed first, so a test can set several lists in turn.
        MMemFree(nullptr, gpfaceRectList);
        gpfaceRectList = static_cast<__tag_rect*>(MMemAlloc(nullptr, uint32_t(rects.size() * sizeof(__tag_rect))));
        int32_t i = 0;
        for (const __tag_rect& rc : rects) gpfaceRectList[i++] = rc;
        gfaceRectListCount = i;
        gfaceRectOrienetation = orientation;
    }
    // Stays -1 until Register has decoded a picture and run the detector; CameraSize reads it to
    // tell a real detection from the fallback.
    int32_t detectResult = -1;
};

// Blush is off by default because it needs model data, and a request with blush but without that
// data is refused.
int32_t ApplyBeauty(int32_t soften, int32_t blush = 0) {
    return Java_com_mervox_camera_lensrig_FeatureBeauty_applyBeauty(nullptr, nullptr, soften, 0, 0, blush, 200, 80, 80, 0);
}
int32_t ApplyThumbnail(int32_t soften) {
    return Java_com_mervox_camera_lensrig_FeatureBeauty_applyBeautyThumbnail(nullptr, nullptr, soften, 0, 0, 0, 0, 0, 0,
                                                                            0);
}

TEST_F(Feature, ApplyBeautyLogLinesAndResults) {
    {
        // Nothing is registered yet and no destination is set, so both entry points must stop at
        // their parameter check.
        Logs logs;
        EXPECT_EQ(ApplyBeauty(50), VL_ERR_INVALID_PARAM);
        EXPECT_EQ(logs.Count("D BeautyJNI: ###JNI LOG: applyBeauty"), 1);
        EXPECT_EQ(logs.Count("E BeautyJNI: ###JNI LOG: applyBeauty default param Error"), 1);
        EXPECT_EQ(ApplyThumbnail(50), VL_ERR_INVALID_PARAM);
        EXPECT_EQ(logs.Count("E BeautyJNI: ###JNI LOG: applyBeautyThumbnail default param Error"), 1);
    }
    // The fallback list guarantees a face for the registration even if the detector finds none.
    CameraList({beautytest::kAstronautFace});
    ASSERT_EQ(Register("astronaut.jpg", 512, 512), VL_OK);
    const std::string out = vltest::ScratchPath("road_apply_logs.jpg");
    std::strcpy(pDestFilePath, out.c_str());
    gImageInfo.thumbWidth = 128;
    gImageInfo.thumbHeight = 96;
    EXPECT_EQ(Java_com_mervox_camera_lensrig_FeatureBeauty_getBeautyFaceCount(nullptr, nullptr), 1);
    {
        Logs logs;
        EXPECT_EQ(ApplyBeauty(50), VL_OK);
        EXPECT_EQ(logs.Count("D BeautyJNI: ###JNI LOG: applyBeauty face found=1"), 1);
        EXPECT_EQ(logs.Count("D BeautyJNI: ###JNI LOG : applyBeauty end=0"), 1);
        // With the working bitmap gone, the thumbnail call below starts without one and has to
        // obtain its pixels anew.
        EXPECT_EQ(gImageInfo.bitmap.pPlane[0], nullptr) << "the working bitmap goes after the call";
        EXPECT_EQ(ApplyThumbnail(50), VL_OK);
        EXPECT_EQ(logs.Count("E BeautyJNI: ###JNI API: ReSizeImage"), 1);
        EXPECT_EQ(logs.Count("E BeautyJNI: ###JNI API: ReSizeImage end"), 1);
        EXPECT_EQ(logs.Count("D BeautyJNI: ###JNI LOG : applyBeautyThumbnail end=0"), 1);
    }
    EXPECT_FALSE(vltest::ReadFile(out).empty());
    {
        // Blush without model data: the engine's refusal, nothing written.
        ASSERT_TRUE(vltest::WriteFile(out, {'k', 'e', 'e', 'p'}));
        Logs logs;
        // The file was overwritten with four known bytes just before, so the read at the end of
        // this block can tell a refused request from one that touched the destination.
        EXPECT_EQ(ApplyBeauty(50, 40), PSM_ERR_INVALID_PARAM);
        EXPECT_EQ(logs.Count("E BeautyJNI: ###JNI Error : applyBeauty RunSilkmere failed=-2001"), 1);
        EXPECT_EQ(logs.Count("D BeautyJNI: ###JNI LOG : applyBeauty end=-2001"), 1);
        EXPECT_EQ(vltest::ReadFile(out), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
    }
    {
        // A destination that cannot be created.
        std::strcpy(pDestFilePath, vltest::ScratchPath("missing/dir/x.jpg").c_str());
        // The directory does not exist, so opening the output fails. Image and faces are still
        // registered, which puts the failure at the write step.
        Logs logs;
        EXPECT_EQ(ApplyBeauty(50), VL_ERR_NOT_READY);
        EXPECT_EQ(logs.Count("E BeautyJNI: ###JNI LOG: write hStream == MNull"), 1);
        EXPECT_EQ(ApplyThumbnail(50), VL_ERR_NOT_READY);
        EXPECT_EQ(logs.Count("E BeautyJNI: ###JNI Error: applyBeautyThumbnail write hStream == MNull"), 1);
    }
    {
        // No face registered any more.
        releaseOldImageInfo();
        Logs logs;
        // Once the image has been released the answer is VL_ERR_NOT_READY, not the
        // VL_ERR_INVALID_PARAM of the first block.
        EXPECT_EQ(ApplyBeauty(50), VL_ERR_NOT_READY);
        EXPECT_EQ(logs.Count("D BeautyJNI: ###JNI LOG: applyBeauty face found=0"), 1);
        EXPECT_EQ(logs.Count("D BeautyJNI: ###JNI LOG : applyBeauty end=5"), 0) << "returns at once";
    }
}

TEST(BeautyColourWord, ClampsEveryChannel) {
    struct Case {
        // Red goes into the low byte, green into the next and blue above them: 225, 128, 16 are
        // 0xE1, 0x80, 0x10 and give 0x1080E1. Each channel is limited to 0..255 before it is
        // placed, so -1, 256, 128 gives 0x80FF00 and no channel spills into its neighbour.
        int32_t r, g, b;
        uint32_t word;
    } cases[] = {
        {0, 0, 0, 0}, {225, 128, 16, 0x1080E1}, {300, 0, 0, 0xFF}, {-1, 256, 128, 0x80FF00},
        {255, 255, 255, 0xFFFFFF}, {1000, -1000, 999, 0xFF00FF},
    };
    for (const Case& c : cases) EXPECT_EQ(BeautyColorWord(c.r, c.g, c.b), c.word) << c.r << "," << c.g << "," << c.b;
}

TEST_F(Feature, DecoderRefusesBadArgumentsAndFiles) {
    MdBitmap bm{};
    const std::string photo = vltest::FixturePath("astronaut.jpg");
    EXPECT_EQ(DecodeJPEGToNV21(nullptr, &bm, 64, 64), VL_ERR_INVALID_PARAM);
    EXPECT_EQ(DecodeJPEGToNV21(photo.c_str(), nullptr, 64, 64), VL_ERR_INVALID_PARAM);
    // Each call breaks one rule: an odd width, a zero height, then a side over the limit.
    // BEAUTY_MAX_SIDE + 2 is used so that evenness is not what fails there.
    EXPECT_EQ(DecodeJPEGToNV21(photo.c_str(), &bm, 63, 64), VL_ERR_INVALID_PARAM);
    EXPECT_EQ(DecodeJPEGToNV21(photo.c_str(), &bm, 64, 0), VL_ERR_INVALID_PARAM);
    EXPECT_EQ(DecodeJPEGToNV21(photo.c_str(), &bm, BEAUTY_MAX_SIDE + 2, 64), VL_ERR_INVALID_PARAM);
    EXPECT_EQ(DecodeJPEGToNV21((photo + ".missing").c_str(), &bm, 64, 64), VL_ERR_INVALID_PARAM);
    // All the refusals above have to come before the pixel block is allocated, or it would be left
    // in `bm`.
    EXPECT_EQ(bm.pPlane[0], nullptr);
    // Not a JPEG: the block stays with the bitmap, as the release expects.
    const std::string text = vltest::ScratchPath("not_a_jpeg.jpg");
    ASSERT_TRUE(vltest::WriteFile(text, std::vector<uint8_t>(300, 'x')));
    // The file opens, so the failure comes only after the block was allocated. A caller therefore
    // has to free the bitmap after a failed decode too.
    EXPECT_NE(DecodeJPEGToNV21(text.c_str(), &bm, 64, 64), VL_OK);
    EXPECT_NE(bm.pPlane[0], nullptr);
    MdBitmapFree(&bm);
}

TEST_F(Feature, CameraFacesAreClippedCappedAtTenAndTakeTheListsOrientation) {
    // No picture is registered here; the width and height alone give the bounds for the clipping.
    gImageInfo.width = 200;
    gImageInfo.height = 100;
    EXPECT_EQ(setFaceInfoFromSelfieFaceList(), VL_ERR_INVALID_PARAM) << "no list";
    // In a 200 x 100 image the first rectangle is cut to start at 0, 0 and the second to end at
    // 200, 100. The third begins at 300, beyond the right edge, and the fourth has its right side,
    // 40, left of its left side, 50.
    CameraList({{-10, -10, 50, 50}, {150, 50, 260, 140}, {300, 10, 400, 60}, {50, 50, 40, 60}}, 2);
    ASSERT_EQ(setFaceInfoFromSelfieFaceList(), VL_OK);
    const PSM_FACELIST& f = gImageInfo.faces;
    ASSERT_EQ(f.lFaceNum, 2) << "a rectangle outside and an inverted one are no faces";
    EXPECT_TRUE(f.rcFace[0].left == 0 && f.rcFace[0].top == 0 && f.rcFace[0].right == 50 && f.rcFace[0].bottom == 50);
    EXPECT_TRUE(f.rcFace[1].left == 150 && f.rcFace[1].right == 200 && f.rcFace[1].bottom == 100);
    EXPECT_EQ(f.lFaceOrient[0], 2);
    EXPECT_EQ(f.lFaceOrient[1], 2);
    EXPECT_EQ(f.lScore[0], 0);
    CameraList({{0, 0, 9, 9}, {1, 1, 9, 9}, {2, 2, 9, 9}, {3, 3, 9, 9}, {4, 4, 9, 9}, {5, 5, 9, 9},
                {6, 6, 9, 9}, {7, 7, 9, 9}, {8, 0, 9, 9}, {0, 8, 9, 9}, {1, 0, 9, 9}, {0, 1, 9, 9}});
    ASSERT_EQ(setFaceInfoFromSelfieFaceList(), VL_OK);
    EXPECT_EQ(gImageInfo.faces.lFaceNum, 10);
    // Twelve rectangles were given. Index 9 holds {0, 8, 9, 9}, the only one with a top of 8, so
    // the first ten are kept in list order and the last two dropped.
    EXPECT_EQ(gImageInfo.faces.rcFace[9].top, 8);
    CameraList({{300, 300, 400, 400}});
    EXPECT_EQ(setFaceInfoFromSelfieFaceList(), VL_ERR_INVALID_PARAM) << "nothing inside the image";
}

TEST_F(Feature, RequestTakesThreeFacesAndClampedLevels) {
    CameraList({{10, 10, 110, 110}, {120, 10, 220, 110}, {230, 10, 330, 110}, {340, 10, 440, 110},
                {10, 200, 110, 300}}, 1);
    // A photograph without a face, so that the camera's five faces are the ones kept.
    ASSERT_EQ(Register("rocket.jpg", 512, 512), VL_OK);
    ASSERT_EQ(gImageInfo.faces.lFaceNum, 5);
    Logs logs;
    // Levels are limited to 0..100, so 150, -3 and 101 become 100, 0 and 100. The colour 300, -1,
    // 128 becomes 255, 0, 128, which is packed as 0x8000FF.
    const int32_t r = RunSilkmere(150, -3, 40, 0, 300, -1, 128, 101);
    PSM_FACEPARAM p{};
    // Reading the record back from the engine shows what it really holds after the request, not
    // just what was passed in.
    ASSERT_EQ(PSM_GetParam(ghBeautyEngine, &p), PSM_OK);
    EXPECT_EQ(p.lSoftenLevel, 100);
    EXPECT_EQ(p.lChinLevel, 0);
    EXPECT_EQ(p.lEyeLevel, 40);
    EXPECT_EQ(p.lBlushLevel, 0);
    EXPECT_EQ(p.u32BlushColor, 0x8000FFu);
    EXPECT_EQ(p.lComplexionLevel, 100);
    EXPECT_EQ(p.pModelData, gpConfigdata);
    EXPECT_LE(p.lFaceNum, 3) << "at most three faces (fewer when a face's key points are not found)";
    // A successful request must have kept at least one face; after a failed one an empty record is
    // acceptable.
    EXPECT_GE(p.lFaceNum, r == PSM_OK ? 1 : 0);
    EXPECT_EQ(logs.Count("D BeautyJNI: ###JNI LOG: RunSilkmere() faceinfo=5"), 1);
    // The direction is logged once for each face taken over, so three lines against five
    // registered faces show where the cap applies.
    EXPECT_EQ(logs.Count("D BeautyJNI: ###JNI LOG: RunSilkmere() faceDir=1"), 3);
    EXPECT_EQ(logs.Count("D BeautyJNI: ###JNI LOG: RunSilkmere() end"), 1);
}

TEST_F(Feature, RequestWithoutEngineOrWithBlushButNoModelFails) {
    CameraList({beautytest::kAstronautFace});
    ASSERT_EQ(Register("astronaut.jpg", 512, 512), VL_OK);
    {
        Logs logs;
        // No model data on this machine: blush cannot be located.
        ASSERT_EQ(gpConfigdata, nullptr);
        EXPECT_EQ(RunSilkmere(50, 0, 0, 60, 200, 80, 80, 0), PSM_ERR_INVALID_PARAM);
        EXPECT_EQ(logs.Count("E BeautyJNI: ###JNI Error: RunSilkmere(): PSM_SetParam Error=-2001"), 1);
    }
    // The engine is stopped inside the test, and TearDown repeats both calls, so they have to
    // tolerate being run twice.
    releaseOldImageInfo();
    UnInit_Pelinor();
    Logs logs;
    // Blush is 0 this time, so the missing engine is the only cause. The request fails while
    // fetching the current parameters, a step before the PSM_SetParam failure above, and still
    // logs its end line.
    EXPECT_EQ(RunSilkmere(50, 0, 0, 0, 0, 0, 0, 0), PSM_ERR_INVALID_PARAM);
    EXPECT_EQ(logs.Count("E BeautyJNI: ###JNI LOG: RunSilkmere(): PSM_GetParam Error=-2001"), 1);
    EXPECT_EQ(logs.Count("D BeautyJNI: ###JNI LOG: RunSilkmere() end"), 1);
}

TEST_F(Feature, WorkingCopyIsFreshOnEveryCallAfterTheFirst) {
    EXPECT_EQ(prepareBitmap(), VL_ERR_INVALID_PARAM) << "nothing registered";
    CameraList({beautytest::kAstronautFace});
    ASSERT_EQ(Register("astronaut.jpg", 512, 512), VL_OK);
    uint8_t* decoded = gImageInfo.bitmap.pPlane[0];
    EXPECT_EQ(prepareBitmap(), VL_OK);
    EXPECT_EQ(gImageInfo.bitmap.pPlane[0], decoded) << "the first call works on the decoded pixels";
    // Only the luma plane is zeroed. If the working bitmap shared memory with gpImageNV21Buffer,
    // the next call could not bring the picture back.
    std::memset(decoded, 0, 512 * 512);   // as a request would change it
    MdBitmapFree(&gImageInfo.bitmap);
    ASSERT_EQ(prepareBitmap(), VL_OK);
    const MdBitmap& bm = gImageInfo.bitmap;
    EXPECT_EQ(bm.dwPixelArrayFormat, MD_PAF_NV21);
    EXPECT_EQ(bm.lPitch[1], 512);
    // In NV21 the chroma pairs start with V, so plane 2 marks the start of the interleaved plane
    // and plane 1, U, lies one byte further on.
    EXPECT_EQ(bm.pPlane[2], bm.pPlane[0] + 512 * 512);
    EXPECT_EQ(bm.pPlane[1], bm.pPlane[2] + 1);
    EXPECT_EQ(std::memcmp(bm.pPlane[0], gpImageNV21Buffer, 512 * 512 * 3 / 2), 0);
    EXPECT_EQ(gOffscreenImageInfo.ppu8Plane[0], bm.pPlane[0]);
    // The engine's image has a single chroma plane and takes its start, which is the bitmap's
    // plane 2. Both pointers must follow the new block, as the old one has been freed.
    EXPECT_EQ(gOffscreenImageInfo.ppu8Plane[1], bm.pPlane[2]);
    EXPECT_EQ(gOffscreenImageInfo.u32PixelArrayFormat, uint32_t(VL_PAF_NV21));
}

TEST(BeautyResize, ThumbnailIsNv12WithTheChromaPairsTurned) {
    std::vector<uint8_t> px(64 * 48 * 3 / 2);
    MdBitmap src{};
    src.dwPixelArrayFormat = MD_PAF_NV21;
    src.lWidth = 64;
    src.lHeight = 48;
    src.lPitch[0] = src.lPitch[1] = src.lPitch[2] = 64;
    src.pPlane[0] = px.data();
    src.pPlane[2] = px.data() + 64 * 48;
    src.pPlane[1] = src.pPlane[2] + 1;
    // Each plane is flat, so scaling must give back the same value whatever the filter, within 1
    // for rounding. The distinct chroma values 200 and 50 reveal whether the pairs were turned.
    std::memset(px.data(), 90, 64 * 48);
    for (int i = 0; i < 64 * 24; i += 2) {
        src.pPlane[2][i] = 200;   // V
        src.pPlane[2][i + 1] = 50;  // U
    }
    MdBitmap dst{};
    ASSERT_EQ(ReSizeImage(&src, &dst, 20, 14), VL_OK);
    EXPECT_EQ(dst.dwPixelArrayFormat, MD_PAF_NV12);
    EXPECT_EQ(dst.lWidth, 20);
    EXPECT_EQ(dst.lPitch[0], 20);
    // The 280 luma bytes are followed directly by 7 rows of 20 chroma bytes, now with U at the
    // even offsets.
    EXPECT_EQ(dst.pPlane[1], dst.pPlane[0] + 20 * 14);
    EXPECT_EQ(dst.pPlane[2], dst.pPlane[1] + 1);
    for (int i = 0; i < 20 * 14; ++i) ASSERT_NEAR(dst.pPlane[0][i], 90, 1);
    for (int i = 0; i < 20 * 7; i += 2) {
        ASSERT_NEAR(dst.pPlane[1][i], 50, 1) << "U first";
        ASSERT_NEAR(dst.pPlane[1][i + 1], 200, 1);
    }
    // Freed here so that the null check at the end proves that the two refused sizes allocated
    // nothing.
    MdBitmapFree(&dst);
    EXPECT_EQ(ReSizeImage(&src, &dst, 0, 14), VL_ERR_INVALID_PARAM);
    EXPECT_EQ(ReSizeImage(&src, &dst, 20, -2), VL_ERR_INVALID_PARAM);
    EXPECT_EQ(dst.pPlane[0], nullptr);
}

// Photographs of camera size register and are processed within the feature's pool, and
// every block of the detector, the stages and the chain goes back to it (the skin engine
// keeps the last request's faces until the next one, and the band memory of its workers,
// 4 x P bytes by the picture's pixel count, from its first softening to its release).
class CameraSize : public Feature, public ::testing::WithParamInterface<std::pair<int32_t, int32_t>> {};

TEST_P(CameraSize, RegistersAndProcessesWithinThePool) {
    const auto [w, h] = GetParam();
    // The face rectangle of the 512 x 512 fixture scaled to this size; at a width of 4000 its left
    // edge moves from 170 to 1328.
    CameraList({{w * 170 / 512, h * 60 / 512, w * 340 / 512, h * 250 / 512}});
    const uint32_t idle = PoolUsed();
    ASSERT_EQ(Register("astronaut.jpg", w, h), VL_OK);
    EXPECT_EQ(detectResult, PSM_OK) << "face detection must fit the pool";
    // Whatever the detector took from the feature's pool must be back before any request is made.
    EXPECT_EQ(PoolUsed(), idle);
    uint32_t steady = 0;
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(prepareBitmap(), VL_OK);
        EXPECT_EQ(RunSilkmere(60, 40, 40, 0, 0, 0, 0, 50), PSM_OK) << "round " << round;
        // The first request may leave lasting blocks behind, so its usage is the baseline. Growth
        // in the later rounds would mean that a request keeps memory each time.
        if (round == 0) steady = PoolUsed();
        EXPECT_EQ(PoolUsed(), steady) << "round " << round;
        // Freeing the bitmap makes the next round start from a new copy of the registered picture
        // instead of pixels already processed.
        MdBitmapFree(&gImageInfo.bitmap);
    }
    const uint32_t bands = 4u * VL31BandPoolSize(int64_t(w) * h);
    // Has to stop the test on failure: the figures are unsigned, and the subtraction below would
    // wrap to a huge number. For 4000 x 3000 the remainder must stay under 12000000 / 256 = 46875
    // bytes.
    ASSERT_GE(steady - idle, bands) << "the workers' band memory is kept";
    // Besides those, the engine keeps the faces and its reduced skin mask: far below a
    // plane of the picture.
    EXPECT_LT(steady - idle - bands, uint32_t(w) * uint32_t(h) / 256u)
        << "more than the faces, the skin mask and the band memory stayed";
}

INSTANTIATE_TEST_SUITE_P(Photos, CameraSize,
                         ::testing::Values(std::make_pair(4000, 3000), std::make_pair(4160, 3120)));

}  // namespace

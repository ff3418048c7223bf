// Entry-layer shared services: the held registry, image descriptors of codec bitmaps,
// whole-file reads and the JPEG writer with its log lines.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <turbojpeg.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "jni_common.h"
#include "mmem.h"
#include "mstream.h"
#include "vl_log_capture.h"
#include "vl_test_support.h"

namespace {

// Leaves no registry behind, whichever holders a test took.
class EntryServices : public ::testing::Test {
protected:
    // Releases all three holders at once, including those a test did not take. The check that
    // follows makes a registry left behind fail the test that leaked it, and not the next one.
    void TearDown() override {
        DestroyPMCM(PMCM_HOLDER_BEAUTY | PMCM_HOLDER_GIF | PMCM_HOLDER_DEFOCUS);
        ASSERT_EQ(nullptr, getPMCM());
    }
};

// Copies the captured lines out; the tests call it while the capture is still open. Lines that
// cannot be fetched (a negative result) are dropped, so a test that needs an exact number has to
// check the size.
std::vector<std::string> CapturedLines() {
    std::vector<std::string> lines;
    char buf[2048];
    for (int i = 0; i < vl_log_capture_count(); ++i)
        if (vl_log_capture_line(i, buf, sizeof buf) >= 0) lines.push_back(buf);
    return lines;
}

// True for anything stat finds, a directory included.
bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// An NV21 image over one block: a grey-green gradient.
struct Nv21 {
    int w, h;
    std::vector<uint8_t> block;
    // The planes point into block. A copy of the struct would still describe the original's
    // pixels, and resizing block means setting the planes again.
    __tag_PSVL_OFFSCREEN d{};
    // Luma takes w * h bytes and the interleaved V, U pairs half as much again: 64 x 48 gives
    // 3,072 + 1,536 = 4,608 bytes.
    Nv21(int width, int height) : w(width), h(height), block(size_t(width) * height * 3 / 2) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) block[size_t(y) * w + x] = uint8_t((x * 255) / w);
        for (size_t i = size_t(w) * h; i < block.size(); i += 2) {
            block[i] = 110;       // V
            block[i + 1] = 140;   // U
        }
        d.u32PixelArrayFormat = VL_PAF_NV21;
        d.i32Width = w;
        d.i32Height = h;
        d.ppu8Plane[0] = block.data();
        d.ppu8Plane[1] = block.data() + size_t(w) * h;
        d.pi32Pitch[0] = d.pi32Pitch[1] = w;
    }
};

}  // namespace

TEST_F(EntryServices, CreateTwiceGivesOneRegistryWithTheJpegComponentsOnce) {
    MComponentMgr a = CreatePMCM(PMCM_HOLDER_BEAUTY);
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(a, ghPMCM);
    // A second request by the same holder returns the same registry and must not register the JPEG
    // components again; the counts of 1 below would otherwise be 2.
    EXPECT_EQ(a, CreatePMCM(PMCM_HOLDER_BEAUTY));
    EXPECT_EQ(a, getPMCM());
    EXPECT_EQ(1, PMCM_CountComponents(a, MCOMP_CLASS_DECODER, MD_CODEC_JPEG));
    EXPECT_EQ(1, PMCM_CountComponents(a, MCOMP_CLASS_ENCODER, MD_CODEC_JPEG));
    EXPECT_EQ(1, PMCM_CountComponents(a, MCOMP_CLASS_EDITOR, MD_CODEC_JPEG));
    // A feature holds the registry once, however often it asks for it.
    EXPECT_EQ(0, DestroyPMCM(PMCM_HOLDER_BEAUTY));
    EXPECT_EQ(nullptr, getPMCM());
}

TEST_F(EntryServices, TheRegistryLivesWhileAnyFeatureHoldsIt) {
    MComponentMgr r = CreatePMCM(PMCM_HOLDER_BEAUTY);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(r, CreatePMCM(PMCM_HOLDER_GIF));
    EXPECT_EQ(r, CreatePMCM(PMCM_HOLDER_DEFOCUS));
    EXPECT_EQ(0, DestroyPMCM(PMCM_HOLDER_BEAUTY));   // beautyUninit
    EXPECT_EQ(r, getPMCM()) << "the GIF and refocus features still use it";
    EXPECT_EQ(0, DestroyPMCM(PMCM_HOLDER_GIF));      // GIF close
    EXPECT_EQ(r, getPMCM()) << "the refocus feature still uses it";
    // The holders are separate flags and not a count. With a plain count of three, this second GIF
    // release would be the third one and would free the registry under the refocus feature.
    EXPECT_EQ(0, DestroyPMCM(PMCM_HOLDER_GIF));      // a second close changes nothing
    EXPECT_EQ(r, getPMCM());
    EXPECT_EQ(0, DestroyPMCM(PMCM_HOLDER_DEFOCUS));
    EXPECT_EQ(nullptr, getPMCM());
    EXPECT_EQ(0, DestroyPMCM(PMCM_HOLDER_GIF)) << "no registry: 0";

    // A later CreatePMCM builds a fresh registry with its components.
    MComponentMgr again = CreatePMCM(PMCM_HOLDER_GIF);
    ASSERT_NE(nullptr, again);
    EXPECT_EQ(1, PMCM_CountComponents(again, MCOMP_CLASS_DECODER, MD_CODEC_JPEG));
}

TEST_F(EntryServices, ARegistryThatCannotBeMadeLeavesNone) {
    // Makes the allocation inside CreatePMCM fail. The setting has to be lifted with -1 before the
    // later steps, which are meant to fail for want of a registry and not of memory.
    MMemTestFailAfter(0);
    EXPECT_EQ(nullptr, CreatePMCM(PMCM_HOLDER_BEAUTY));
    MMemTestFailAfter(-1);
    EXPECT_EQ(nullptr, getPMCM());
    Nv21 img(16, 16);
    EXPECT_EQ(VL_ERR_NOT_READY, encodeJpeg(vltest::ScratchPath("none.jpg").c_str(), &img.d));
}

TEST_F(EntryServices, EncodeJpegWithoutRegistryCreatesNoFile) {
    const std::string path = vltest::ScratchPath("jni_no_registry.jpg");
    // A file left by an earlier run would make the check below fail although nothing was written.
    unlink(path.c_str());
    Nv21 img(32, 16);
    EXPECT_EQ(VL_ERR_NOT_READY, encodeJpeg(path.c_str(), &img.d));
    EXPECT_FALSE(Exists(path));
}

TEST_F(EntryServices, EncodeJpegWritesTheImageAndLogsItsLines) {
    ASSERT_NE(nullptr, CreatePMCM(PMCM_HOLDER_DEFOCUS));
    const std::string path = vltest::ScratchPath("jni_encode.jpg");
    Nv21 img(64, 48);
    // The capture opens after CreatePMCM, so that only the lines of encodeJpeg are counted.
    vl_log_capture_begin(1);
    EXPECT_EQ(0, encodeJpeg(path.c_str(), &img.d));
    const std::vector<std::string> lines = CapturedLines();
    vl_log_capture_end();
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("D libvireliq: ###JNI LOG: encodeJpeg w 64, h 48 ", lines[0]);
    // The line ends with a measured time, so only its beginning is compared: find must return
    // position 0.
    EXPECT_EQ(0u, lines[1].find("D libvireliq: ###JNI LOG: [performance] MdBitmapSave cost ")) << lines[1];

    const std::vector<uint8_t> jpeg = vltest::ReadFile(path);
    tjhandle t = tjInitDecompress();
    int w = 0, h = 0, samp = 0, cs = 0;
    ASSERT_EQ(0, tjDecompressHeader3(t, jpeg.data(), (unsigned long)jpeg.size(), &w, &h, &samp, &cs));
    std::vector<uint8_t> y(size_t(w) * h * 3 / 2);
    // With a row alignment of 1 the luma rows lie without gaps at the start of the buffer, 64
    // bytes each, and can be compared directly with the start of the source block.
    EXPECT_EQ(0, tjDecompressToYUV2(t, jpeg.data(), (unsigned long)jpeg.size(), y.data(), w, 1, h, 0));
    tjDestroy(t);
    EXPECT_EQ(64, w);
    EXPECT_EQ(48, h);
    EXPECT_EQ(TJSAMP_420, samp);
    // Compares luma only. 38 dB allows a mean squared error of about 10, or some 3 levels per
    // pixel, for the loss of the JPEG coding.
    EXPECT_GE(vltest::Psnr(y.data(), img.block.data(), size_t(64) * 48), 38.0);
}

TEST_F(EntryServices, EncodeJpegFailures) {
    ASSERT_NE(nullptr, CreatePMCM(PMCM_HOLDER_GIF));
    Nv21 img(16, 16);
    vl_log_capture_begin(1);
    // A file that cannot be opened gives the same code as a missing registry, so the log line is
    // what tells the two apart. The first captured line is not checked here.
    EXPECT_EQ(VL_ERR_NOT_READY, encodeJpeg("/nonexistent-dir/x.jpg", &img.d));
    const std::vector<std::string> lines = CapturedLines();
    vl_log_capture_end();
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ("E libvireliq: ###JNI error: write global.hStream == MNull", lines[1]);

    EXPECT_EQ(VL_ERR_INVALID_PARAM, encodeJpeg(vltest::ScratchPath("null.jpg").c_str(), nullptr));
    // Copies the descriptor only; the planes still point into the block of img.
    __tag_PSVL_OFFSCREEN no_chroma = img.d;
    no_chroma.ppu8Plane[1] = nullptr;
    EXPECT_EQ(VL_ERR_INVALID_PARAM, encodeJpeg(vltest::ScratchPath("nochroma.jpg").c_str(), &no_chroma));
    // An odd width with chroma rows of the width only: refused, not read past the rows.
    Nv21 odd(15, 16);
    // Fifteen columns need eight V, U pairs, so a chroma row takes 16 bytes, but the pitch is 15.
    EXPECT_EQ(VL_ERR_INVALID_PARAM, encodeJpeg(vltest::ScratchPath("odd.jpg").c_str(), &odd.d));
    odd.d.pi32Pitch[1] = 16;
    // 240 luma bytes plus eight chroma rows of 16 make 368, where the constructor made 360. The
    // resize may move the block, so both planes are set again afterwards.
    odd.block.resize(size_t(15) * 16 + 16 * 8);
    odd.d.ppu8Plane[0] = odd.block.data();
    odd.d.ppu8Plane[1] = odd.block.data() + 15 * 16;
    EXPECT_EQ(0, encodeJpeg(vltest::ScratchPath("odd.jpg").c_str(), &odd.d));
}

TEST_F(EntryServices, ReadBufferFromFileReadsWholeFilesOnly) {
    // A value no case here produces, so an untouched size can be told from one that was written.
    uint32_t size = 12345;
    EXPECT_EQ(nullptr, ReadBufferFromFile("/nonexistent-dir/none.jpg", &size));
    EXPECT_EQ(12345u, size) << "a missing file leaves the size untouched";
    EXPECT_EQ(nullptr, ReadBufferFromFile(nullptr, &size));

    const std::string empty = vltest::ScratchPath("jni_empty.bin");
    ASSERT_TRUE(vltest::WriteFile(empty, {}));
    // An empty file also gives null, but the size is written as 0; that is how a caller can tell
    // it from a missing file.
    EXPECT_EQ(nullptr, ReadBufferFromFile(empty.c_str(), &size));
    EXPECT_EQ(0u, size);

    const std::vector<uint8_t> photo = vltest::ReadFile(vltest::FixturePath("chelsea.jpg"));
    void* block = ReadBufferFromFile(vltest::FixturePath("chelsea.jpg").c_str(), &size);
    ASSERT_NE(nullptr, block);
    ASSERT_EQ(photo.size(), size);
    EXPECT_EQ(0, std::memcmp(block, photo.data(), size));
    // The block belongs to the caller and comes from the MMem allocator, so it goes back through
    // MMemFree and not through free.
    MMemFree(nullptr, block);

    // Lets the file open and its size be read, then fails the allocation for the content.
    MMemTestFailAfter(0);
    EXPECT_EQ(nullptr, ReadBufferFromFile(vltest::FixturePath("chelsea.jpg").c_str(), &size));
    MMemTestFailAfter(-1);
    EXPECT_EQ(photo.size(), size) << "the size is reported also when the allocation fails";

    // A sysfs attribute claims 4096 bytes and gives a few: the short read is a failure.
    const char* attr = "/sys/devices/system/cpu/online";
    // Runs only where the attribute can be opened; elsewhere this part is passed over.
    if (FILE* f = std::fopen(attr, "rb")) {
        std::fclose(f);
        size = 7;
        EXPECT_EQ(nullptr, ReadBufferFromFile(attr, &size));
        EXPECT_EQ(4096u, size);
    }
}

TEST_F(EntryServices, ReadBufferFromFileRefusesFilesPastFourGigabytes) {
    const std::string path = vltest::ScratchPath("jni_sparse.bin");
    const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // This is 4 GB plus 16 bytes. Cut to 32 bits the size would read as 16, a plausible small
    // file, so the test demands 0 and null instead of a short block.
    const bool sized = ftruncate64(fd, 0x100000010LL) == 0;   // sparse: no disk space used
    close(fd);
    if (!sized) GTEST_SKIP() << "the file system does not take a 4 GB sparse file";
    uint32_t size = 99;
    EXPECT_EQ(nullptr, ReadBufferFromFile(path.c_str(), &size));
    EXPECT_EQ(0u, size) << "the 32-bit size cannot hold it";
    unlink(path.c_str());
    // A directory opens, but its end lies far past 4 GB on ext4 (or it has no size).
    const std::string dir = vltest::ScratchPath("jni_dir");
    mkdir(dir.c_str(), 0755);
    EXPECT_EQ(nullptr, ReadBufferFromFile(dir.c_str(), &size));
}

TEST_F(EntryServices, BuildPSVLOFFSCREENDescribesNv21And24BitBitmaps) {
    uint8_t pixels[64] = {};
    MdBitmap b{};
    b.lWidth = 8;
    b.lHeight = 4;
    b.lPitch[0] = 8;
    b.lPitch[1] = 9;
    b.lPitch[2] = 10;
    b.pPlane[0] = pixels;
    // V sits one byte before U, as in interleaved V, U data. The bitmap lists U as plane 1 and V
    // as plane 2, so for NV21 the descriptor has to take its chroma plane from plane 2.
    b.pPlane[2] = pixels + 32;
    b.pPlane[1] = pixels + 33;
    for (uint32_t id : {MD_PAF_NV21, MD_PAF_NV21_VIDEO}) {
        b.dwPixelArrayFormat = id;
        __tag_PSVL_OFFSCREEN d;
        // The pattern separates fields that are cleared from fields that are not written: plane 2
        // must become null, while pitch 3 must keep 0x5A bytes.
        std::memset(&d, 0x5A, sizeof d);
        ASSERT_EQ(0, BuildPSVLOFFSCREEN(&b, &d));
        EXPECT_EQ(uint32_t(VL_PAF_NV21), d.u32PixelArrayFormat);
        EXPECT_EQ(8, d.i32Width);
        EXPECT_EQ(4, d.i32Height);
        EXPECT_EQ(pixels, d.ppu8Plane[0]);
        EXPECT_EQ(pixels + 32, d.ppu8Plane[1]) << "the V,U plane, V first";
        EXPECT_EQ(nullptr, d.ppu8Plane[2]);
        EXPECT_EQ(8, d.pi32Pitch[0]);
        EXPECT_EQ(9, d.pi32Pitch[1]);
        EXPECT_EQ(10, d.pi32Pitch[2]);
        EXPECT_EQ(0x5A5A5A5A, d.pi32Pitch[3]) << "pitch 3 untouched";
    }
    b.dwPixelArrayFormat = MD_PAF_RGB24_B8G8R8;
    __tag_PSVL_OFFSCREEN d{};
    ASSERT_EQ(0, BuildPSVLOFFSCREEN(&b, &d));
    EXPECT_EQ(uint32_t(VL_PAF_RGB24_B8G8R8), d.u32PixelArrayFormat);
    // Here planes 1 and 2 are taken over in their own order, unlike the NV21 case above.
    EXPECT_EQ(pixels + 33, d.ppu8Plane[1]);
    EXPECT_EQ(pixels + 32, d.ppu8Plane[2]);
}

TEST_F(EntryServices, BuildPSVLOFFSCREENRefusesWhatItCannotDescribe) {
    uint8_t pixels[64] = {};
    MdBitmap b{};
    b.lWidth = 8;
    b.lHeight = 4;
    b.lPitch[0] = 8;
    b.pPlane[0] = pixels;
    __tag_PSVL_OFFSCREEN d;
    EXPECT_EQ(VL_ERR_INVALID_PARAM, BuildPSVLOFFSCREEN(nullptr, &d));
    EXPECT_EQ(VL_ERR_INVALID_PARAM, BuildPSVLOFFSCREEN(&b, nullptr));
    // The six formats it knows by name but does not describe, 32-bit RGB and an unknown
    // id: a failure with the descriptor as it was (not a success with planes unset).
    for (uint32_t id : {0x50000811u, 0x70000003u, 0x70001003u, 0x15000454u, 0x16001777u, 0x50000010u,
                        uint32_t(MD_PAF_RGB32_B8G8R8A8), 0x12345678u}) {
        b.dwPixelArrayFormat = id;
        // Filled anew for each format, so that a partial write by one of them cannot hide in the
        // next comparison, which covers the whole descriptor.
        std::memset(&d, 0x5A, sizeof d);
        __tag_PSVL_OFFSCREEN before = d;
        EXPECT_EQ(VL_ERR_UNSUPPORTED, BuildPSVLOFFSCREEN(&b, &d)) << std::hex << id;
        EXPECT_EQ(0, std::memcmp(&before, &d, sizeof d)) << std::hex << id;
    }
}

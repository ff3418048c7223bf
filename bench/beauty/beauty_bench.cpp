// The beautification road on a 4000 x 3000 photograph with one face, phase by phase
// (decode, detection, key points, chain, encode) and as the two whole requests
// (registerImage, applyBeauty), beside the floor measured in the same run: a libjpeg-turbo
// decode plus encode of the same photograph (planar 4:2:0, quality 90).
//
// The photograph is the astronaut sample enlarged to 4000 x 3000 with a little noise, so
// that it is not unrealistically smooth; the face is the camera's rectangle for it.
#include <benchmark/benchmark.h>

#include <turbojpeg.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "feature_beauty.h"
#include "jni_common.h"
#include "mcodec.h"
#include "mmem.h"
#include "mstream.h"

namespace {

// Times each phase alone and then the two whole requests, all on one JPEG that PhotoPath builds
// outside the timed loops. Started brings up the engine and the face list and takes them down
// again; Register then fills gImageInfo, and prepareBitmap has to follow before the engine works
// on the picture. These helpers share the library's globals, so only one Started or Request may be
// alive at a time.
constexpr int kW = 4000, kH = 3000;
// Multiplying before dividing keeps the integer arithmetic exact to the pixel: the values come to
// 1328, 351, 2656 and 1464, while 170 / 512 on its own would be 0.
const __tag_rect kFace = {kW * 170 / 512, kH * 60 / 512, kW * 340 / 512, kH * 250 / 512};

// A file that cannot be opened gives an empty vector, just as an empty file does.
std::vector<uint8_t> ReadAll(const std::string& path) {
    std::vector<uint8_t> out;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        uint8_t buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
        std::fclose(f);
    }
    return out;
}

// The 4000 x 3000 photograph as a JPEG file, made once.
const std::string& PhotoPath() {
    // A benchmark function may be called several times while its iteration count is settled, so
    // the path is kept and the slow enlargement is not repeated.
    static std::string path;
    if (!path.empty()) return path;
    const std::vector<uint8_t> small = ReadAll(std::string(VL_SOURCE_DIR) + "/tests/fixtures/astronaut.jpg");
    tjhandle d = tjInitDecompress();
    int w = 0, h = 0, ss = 0, cs = 0;
    tjDecompressHeader3(d, small.data(), small.size(), &w, &h, &ss, &cs);
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    tjDecompress2(d, small.data(), small.size(), rgb.data(), w, 0, h, TJPF_RGB, 0);
    tjDestroy(d);
    std::vector<uint8_t> big(size_t(kW) * kH * 3);
    // The fixed seed makes the noise, and so the JPEG, the same in every run.
    uint32_t seed = 12345;
    for (int y = 0; y < kH; ++y) {
        // Maps pixel centres rather than corners. With a sample 512 high, row 0 gives 0.5 * 512 /
        // 3000 - 0.5 = -0.41, which the next lines clamp to row 0 with weight 0; at the far edge
        // y1 stops at h - 1, so no row outside the sample is read.
        const double fy = (y + 0.5) * h / kH - 0.5;
        const int y0 = fy < 0 ? 0 : int(fy), y1 = y0 + 1 < h ? y0 + 1 : h - 1;
        const double wy = fy - y0 < 0 ? 0 : fy - y0;
        for (int x = 0; x < kW; ++x) {
            const double fx = (x + 0.5) * w / kW - 0.5;
            const int x0 = fx < 0 ? 0 : int(fx), x1 = x0 + 1 < w ? x0 + 1 : w - 1;
            const double wx = fx - x0 < 0 ? 0 : fx - x0;
            seed = seed * 1664525u + 1013904223u;
            // The top four bits give 0 to 15, so the noise runs from -8 to 7. It is drawn once per
            // pixel and added to all three channels, which changes brightness rather than colour.
            const int noise = int(seed >> 28) - 8;
            for (int c = 0; c < 3; ++c) {
                auto at = [&](int xx, int yy) { return double(rgb[(size_t(yy) * w + xx) * 3 + c]); };
                const double v = (1 - wy) * ((1 - wx) * at(x0, y0) + wx * at(x1, y0)) +
                                 wy * ((1 - wx) * at(x0, y1) + wx * at(x1, y1)) + noise;
                // The upper clamp comes before the rounding, so the largest value converted is
                // 255.5, which still truncates to 255 and cannot wrap.
                big[(size_t(y) * kW + x) * 3 + c] = uint8_t(v < 0 ? 0 : v > 255 ? 255 : v + 0.5);
            }
        }
    }
    tjhandle c = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    // With a null buffer and size 0 the library allocates the output itself, hence tjFree below.
    tjCompress2(c, big.data(), kW, 0, kH, TJPF_RGB, &jpeg, &size, TJSAMP_420, 90, 0);
    path = "/tmp/vl_beauty_bench_4000x3000.jpg";
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(jpeg, 1, size, f);
        std::fclose(f);
    }
    tjFree(jpeg);
    tjDestroy(c);
    return path;
}

// The feature started as beautyInit starts it, with the camera's one face.
struct Started {
    Started() {
        CreatePMCM(PMCM_HOLDER_BEAUTY);
        ok = Init_Pelinor() == VL_OK;
        // Allocated from the null pool handle, and the destructor must free it through the same
        // handle.
        gpfaceRectList = static_cast<__tag_rect*>(MMemAlloc(nullptr, sizeof(__tag_rect)));
        gpfaceRectList[0] = kFace;
        gfaceRectListCount = 1;
        gfaceRectOrienetation = 1;
    }
    // Undoes the constructor with the engine going before the PMCM. It runs on early returns too,
    // so benchmarks need no teardown of their own.
    ~Started() {
        releaseOldImageInfo();
        UnInit_Pelinor();
        DestroyPMCM(PMCM_HOLDER_BEAUTY);
        MMemFree(nullptr, gpfaceRectList);
        gpfaceRectList = nullptr;
    }
    bool ok = false;
};

// registerImage below Java: decode, faces (detection, camera list as fallback), kept copy.
int32_t Register(const std::string& path) {
    // Drops what the previous call left in the globals, so Register can be repeated in a loop.
    releaseOldImageInfo();
    int32_t r = DecodeJPEGToNV21(path.c_str(), &gImageInfo.bitmap, kW, kH);
    if (r != VL_OK) return r;
    gImageInfo.width = kW;
    gImageInfo.height = kH;
    // The camera's list is used when detection fails and also when it succeeds but finds no face.
    if (RunFaceDetection(&gImageInfo) != PSM_OK || gImageInfo.faces.lFaceNum < 1)
        r = setFaceInfoFromSelfieFaceList();
    if (r != VL_OK) return r;
    // 12,000,000 luma bytes plus 6,000,000 chroma bytes. The single memcpy from pPlane[0] relies
    // on the chroma following the luma directly.
    const uint32_t bytes = uint32_t(kW) * kH * 3 / 2;
    gpImageNV21Buffer = static_cast<uint8_t*>(MMemAlloc(nullptr, bytes));
    std::memcpy(gpImageNV21Buffer, gImageInfo.bitmap.pPlane[0], bytes);
    return VL_OK;
}

// applyBeauty below Java: working copy, engine, JPEG file.
int32_t Apply(const char* out) {
    int32_t r = prepareBitmap();
    // The same levels that Request sets field by field: 60, 40, 40 and 50.
    if (r == VL_OK) r = RunSilkmere(60, 40, 40, 0, 0, 0, 0, 50);
    if (r == VL_OK) {
        MHandle s = MStreamOpenFromFileS(out, MSTREAM_WRITE);
        r = s ? MdBitmapSave(getPMCM(), s, MD_CODEC_JPEG, &gImageInfo.bitmap) : VL_ERR_NOT_READY;
        if (s) MStreamClose(s);
    }
    // Reached on success and failure alike. Since the bitmap is gone afterwards, each further
    // Apply depends on prepareBitmap to set it up again.
    MdBitmapFree(&gImageInfo.bitmap);
    return r;
}

void BM_Floor_TurboDecodeEncode(benchmark::State& state) {
    const std::vector<uint8_t> jpeg = ReadAll(PhotoPath());
    tjhandle d = tjInitDecompress();
    tjhandle c = tjInitCompress();
    // The row padding of 1 must match the one passed to the decode and encode calls, or the planes
    // would be laid out differently from the buffer.
    std::vector<uint8_t> yuv(tjBufSizeYUV2(kW, 1, kH, TJSAMP_420));
    for (auto _ : state) {
        if (tjDecompressToYUV2(d, jpeg.data(), jpeg.size(), yuv.data(), kW, 1, kH, 0) != 0) {
            state.SkipWithError("decode failed");
            break;
        }
        // Reset on each pass so that the library allocates a new output; that allocation and its
        // release are part of the floor.
        unsigned char* out = nullptr;
        unsigned long size = 0;
        tjCompressFromYUV(c, yuv.data(), kW, 1, kH, TJSAMP_420, &out, &size, 90, 0);
        benchmark::DoNotOptimize(size);
        tjFree(out);
    }
    tjDestroy(d);
    tjDestroy(c);
}
BENCHMARK(BM_Floor_TurboDecodeEncode)->Unit(benchmark::kMillisecond);

void BM_Phase_Decode(benchmark::State& state) {
    const std::string& path = PhotoPath();
    CreatePMCM(PMCM_HOLDER_BEAUTY);
    for (auto _ : state) {
        // A new bitmap on each pass, so the figure includes allocating and freeing the pixels.
        MdBitmap bm{};
        if (DecodeJPEGToNV21(path.c_str(), &bm, kW, kH) != VL_OK) state.SkipWithError("decode failed");
        MdBitmapFree(&bm);
    }
    DestroyPMCM(PMCM_HOLDER_BEAUTY);
}
BENCHMARK(BM_Phase_Decode)->Unit(benchmark::kMillisecond);

void BM_Phase_Detection(benchmark::State& state) {
    Started f;
    if (!f.ok || DecodeJPEGToNV21(PhotoPath().c_str(), &gImageInfo.bitmap, kW, kH) != VL_OK) {
        state.SkipWithError("no photograph");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(RunFaceDetection(&gImageInfo));
}
BENCHMARK(BM_Phase_Detection)->Unit(benchmark::kMillisecond);

// Key points and chain on the registered photograph, as RunSilkmere runs them.
struct Request {
    // Declared first, so the feature is up before the constructor body runs and is taken down
    // last.
    Started f;
    bool ok = false;
    Request() {
        // The order matters, and the first failure leaves ok false, which the benchmarks test
        // before timing.
        if (!f.ok || Register(PhotoPath()) != VL_OK || prepareBitmap() != VL_OK) return;
        PSM_FACEPARAM p{};
        p.lSoftenLevel = 60;
        p.lChinLevel = p.lEyeLevel = 40;
        p.lComplexionLevel = 50;
        p.lFaceNum = 1;
        p.rcFace[0] = kFace;
        p.lFaceOrient[0] = 1;
        // Key points are found once here, so the chain benchmark starts with them in place and
        // does not time them.
        ok = PSM_SetParam(ghBeautyEngine, &p) == PSM_OK &&
             PSM_OutlineDetect(ghBeautyEngine, &gOffscreenImageInfo, PSM_OUTLINE_KEYPOINTS) == PSM_OK;
    }
};

void BM_Phase_KeyPoints(benchmark::State& state) {
    Request req;
    if (!req.ok) {
        state.SkipWithError("no request");
        return;
    }
    for (auto _ : state)
        if (PSM_OutlineDetect(ghBeautyEngine, &gOffscreenImageInfo, PSM_OUTLINE_KEYPOINTS) != PSM_OK)
            state.SkipWithError("key points failed");
}
BENCHMARK(BM_Phase_KeyPoints)->Unit(benchmark::kMillisecond);

void BM_Phase_Chain(benchmark::State& state) {
    Request req;
    if (!req.ok) {
        state.SkipWithError("no request");
        return;
    }
    // Source and destination are the same image, so each pass works on the result of the one
    // before.
    for (auto _ : state)
        if (PSM_Process(ghBeautyEngine, &gOffscreenImageInfo, &gOffscreenImageInfo, callbackAbort, 0) != PSM_OK)
            state.SkipWithError("chain failed");
}
BENCHMARK(BM_Phase_Chain)->Unit(benchmark::kMillisecond);

void BM_Phase_Encode(benchmark::State& state) {
    Started f;
    if (!f.ok || DecodeJPEGToNV21(PhotoPath().c_str(), &gImageInfo.bitmap, kW, kH) != VL_OK) {
        state.SkipWithError("no photograph");
        return;
    }
    for (auto _ : state) {
        // Encodes to memory, unlike Apply, so this phase contains no file writing.
        MHandle s = MStreamOpenFromMemoryBlock(nullptr, 0);
        benchmark::DoNotOptimize(MdBitmapSave(getPMCM(), s, MD_CODEC_JPEG, &gImageInfo.bitmap));
        MStreamClose(s);
    }
}
BENCHMARK(BM_Phase_Encode)->Unit(benchmark::kMillisecond);

void BM_RegisterImage(benchmark::State& state) {
    Started f;
    // Fetched before the loop, which keeps the making of the photograph out of the timing.
    const std::string& path = PhotoPath();
    for (auto _ : state)
        if (Register(path) != VL_OK) state.SkipWithError("registration failed");
}
BENCHMARK(BM_RegisterImage)->Unit(benchmark::kMillisecond);

// Registers once, untimed; each pass then repeats the whole of Apply, including the write to the
// same output path.
void BM_ApplyBeauty(benchmark::State& state) {
    Started f;
    if (!f.ok || Register(PhotoPath()) != VL_OK) {
        state.SkipWithError("no photograph");
        return;
    }
    for (auto _ : state)
        if (Apply("/tmp/vl_beauty_bench_out.jpg") != VL_OK) state.SkipWithError("applyBeauty failed");
}
BENCHMARK(BM_ApplyBeauty)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

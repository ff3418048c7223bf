// The GIF road per 640 x 480 camera frame: JPEG decode to 24-bit at the frame size,
// rotation by 90 degrees, then quantise + encode through the animated-GIF driver and the
// GIF encoder component, for each palette algorithm and for the fixed uniform palette.
// Stages are also timed on their own. Frames cycle through the sample photographs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "agif_encoder.h"
#include "mcodec.h"
#include "mstream.h"

namespace {

constexpr int kW = 640, kH = 480;
const char* const kPhotos[] = {"astronaut.jpg", "chelsea.jpg", "coffee.jpg", "rocket.jpg"};

std::vector<uint8_t> ReadAll(const std::string& path) {
    std::vector<uint8_t> out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return out;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    std::fclose(f);
    return out;
}

struct Fixture {
    MComponentMgr registry = nullptr;
    std::vector<std::vector<uint8_t>> jpegs;
    Fixture() {
        PMCM_Create(nullptr, &registry);
        // The JPEG decoder as the entry layer registers it.
        PMCM_RegisterEx(registry, 0x81001202u, MCOMP_CLASS_DECODER, MD_CODEC_JPEG, 3,
                        MDecoder_PJL2Create);
        for (const char* p : kPhotos)
            jpegs.push_back(ReadAll(std::string(VL_SOURCE_DIR) + "/tests/fixtures/" + p));
    }
    ~Fixture() { PMCM_Destroy(registry); }
};
Fixture& Fx() {
    static Fixture f;
    return f;
}

int32_t Decode(std::vector<uint8_t>& jpeg, MdBitmap* out) {
    *out = MdBitmap{};
    out->dwPixelArrayFormat = MD_PAF_RGB24_B8G8R8;
    out->lWidth = kW;
    out->lHeight = kH;
    MHandle s = MStreamOpenFromMemoryBlock(jpeg.data(), uint32_t(jpeg.size()));
    int32_t rc = MdBitmapLoad(Fx().registry, s, MD_CODEC_JPEG, out);
    MStreamClose(s);
    return rc;
}

int32_t Rotate(const MdBitmap& src, MdBitmap* dst) {
    *dst = MdBitmap{};
    dst->dwPixelArrayFormat = MD_PAF_RGB24_B8G8R8;
    dst->lWidth = src.lHeight;
    dst->lHeight = src.lWidth;
    int32_t rc = MdBitmapAlloc(dst);
    return rc ? rc : MdBitmapRotate(Fx().registry, &src, dst, 90);
}

// An animation over a memory stream; restarted before the frame table fills.
struct Animation {
    MHandle stream = nullptr;
    MHandle enc = nullptr;
    int frames = 0;
    int palette_flag, algorithm;
    Animation(int flag, int alg) : palette_flag(flag), algorithm(alg) { Open(); }
    ~Animation() { Close(); }
    void Open() {
        stream = MStreamOpenFromMemoryBlock(nullptr, 0);
        MdUtilsAGIFEncode_Create(Fx().registry, stream, kH, kW, &enc);
        MdUtilsAGIFEncode_SetDurationTime(enc, 125);
        MdUtilsAGIFEncode_UsePalette(enc, palette_flag);
        MdUtilsAGIFEncode_SetAlgorithmType(enc, algorithm);
        frames = 0;
    }
    void Close() {
        MdUtilsAGIFEncode_Destroy(enc);
        MStreamClose(stream);
    }
    int32_t Add(const MdBitmap& frame, benchmark::State& state) {
        if (frames == 100) {
            state.PauseTiming();
            Close();
            Open();
            state.ResumeTiming();
        }
        ++frames;
        return MdUtilsAGIFEncode_AddFrame(enc, &frame, 0, 0);
    }
};

void BM_Decode(benchmark::State& state) {
    size_t i = 0;
    for (auto _ : state) {
        MdBitmap b;
        if (Decode(Fx().jpegs[i++ % 4], &b) != 0) state.SkipWithError("decode failed");
        MdBitmapFree(&b);
    }
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);

void BM_Rotate90(benchmark::State& state) {
    MdBitmap src;
    Decode(Fx().jpegs[0], &src);
    for (auto _ : state) {
        MdBitmap dst;
        if (Rotate(src, &dst) != 0) state.SkipWithError("rotate failed");
        MdBitmapFree(&dst);
    }
    MdBitmapFree(&src);
}
BENCHMARK(BM_Rotate90)->Unit(benchmark::kMillisecond);

// Quantise + encode of a turned frame. Arguments: palette flag, algorithm.
void BM_QuantiseEncode(benchmark::State& state) {
    std::vector<MdBitmap> frames(4);
    for (int i = 0; i < 4; ++i) {
        MdBitmap d;
        Decode(Fx().jpegs[i], &d);
        Rotate(d, &frames[i]);
        MdBitmapFree(&d);
    }
    for (MdBitmap& f : frames)
        if (!f.pPlane[0]) state.SkipWithError("no frame");
    Animation anim(int(state.range(0)), int(state.range(1)));
    size_t i = 0;
    for (auto _ : state)
        if (anim.Add(frames[i++ % 4], state) != 0) state.SkipWithError("add failed");
    for (MdBitmap& f : frames) MdBitmapFree(&f);
}

// The whole road of one frame: decode + rotate + quantise + encode.
void BM_FullFrame(benchmark::State& state) {
    Animation anim(int(state.range(0)), int(state.range(1)));
    size_t i = 0;
    for (auto _ : state) {
        MdBitmap d, r;
        int32_t rc = Decode(Fx().jpegs[i++ % 4], &d);
        if (rc == 0) rc = Rotate(d, &r);
        if (rc == 0) rc = anim.Add(r, state);
        if (rc != 0) state.SkipWithError("frame failed");
        MdBitmapFree(&d);
        MdBitmapFree(&r);
    }
}

void Algorithms(benchmark::internal::Benchmark* b) {
    b->ArgNames({"palette", "alg"});
    b->Args({1, 0});   // median cut
    b->Args({1, 1});   // NeuQuant
    b->Args({1, 2});   // Wu
    b->Args({0, 0});   // fixed uniform palette
    b->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_QuantiseEncode)->Apply(Algorithms);
BENCHMARK(BM_FullFrame)->Apply(Algorithms);

}  // namespace

BENCHMARK_MAIN();

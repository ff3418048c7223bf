// The codec platform's JPEG load and save of a 4000 x 3000 photograph beside the bare
// libjpeg-turbo calls on the same image in the same run. The photograph is a sample
// upscaled to 4000 x 3000 and compressed at quality 90, 4:2:0.
//
// Goals: MdBitmapLoad (NV21, full size) and MdBitmapSave (NV21) cost at most 15% more than
// tjDecompress2 / tjCompress2 at full size; the 1333 x 1000 load is faster than the full one.
// Run with --benchmark_enable_random_interleaving=true --benchmark_repetitions=10 on a
// shared machine: the figures drift with the load.
#include <benchmark/benchmark.h>
#include <libyuv.h>
#include <libyuv/scale_rgb.h>
#include <turbojpeg.h>

#include <cstdio>
#include <stdexcept>
#include <vector>

#include "mcodec.h"
#include "mmem.h"
#include "mstream.h"

namespace {

// Compares loads and saves through the codec registry with direct turbojpeg calls. A single Photo,
// built on first use, supplies the JPEG, RGB and NV21 inputs to every benchmark. Output buffers
// and turbojpeg handles are created before the timed loops, while the memory streams are opened
// and closed inside them because a caller of the codec pays for that as well.
constexpr int kW = 4000, kH = 3000;

// Returns an empty vector when the file cannot be opened; Photo's constructor tests for that.
std::vector<uint8_t> ReadAll(const char* path) {
    std::vector<uint8_t> out;
    if (FILE* f = std::fopen(path, "rb")) {
        uint8_t buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
        std::fclose(f);
    }
    return out;
}

struct Photo {
    std::vector<uint8_t> jpeg;   // 4000 x 3000, quality 90, 4:2:0
    std::vector<uint8_t> rgb;    // its pixels, R,G,B
    std::vector<uint8_t> nv21;   // its pixels as NV21
    // Passed to every MdBitmapLoad and MdBitmapSave here; it holds one JPEG decoder and one JPEG
    // encoder.
    MComponentMgr registry = nullptr;

    // Each step feeds the next: the sample is enlarged into rgb, rgb is compressed into jpeg, and
    // jpeg is decoded into nv21. So rgb holds the pixels before compression and nv21 those after
    // it.
    Photo() {
        const std::vector<uint8_t> sample = ReadAll(VL_SOURCE_DIR "/tests/fixtures/astronaut.jpg");
        tjhandle d = tjInitDecompress();
        int w = 0, h = 0, ss = 0, cs = 0;
        if (sample.empty() || tjDecompressHeader3(d, sample.data(), sample.size(), &w, &h, &ss, &cs) != 0)
            throw std::runtime_error("cannot read the sample photograph");
        std::vector<uint8_t> small(size_t(w) * h * 3);
        tjDecompress2(d, sample.data(), sample.size(), small.data(), w, 0, h, TJPF_RGB, 0);
        tjDestroy(d);
        rgb.resize(size_t(kW) * kH * 3);
        // Strides are in bytes, three per pixel, so a destination row is 12,000 bytes.
        libyuv::RGBScale(small.data(), w * 3, w, h, rgb.data(), kW * 3, kW, kH, libyuv::kFilterBilinear);
        tjhandle c = tjInitCompress();
        unsigned char* out = nullptr;
        unsigned long size = 0;
        tjCompress2(c, rgb.data(), kW, 0, kH, TJPF_RGB, &out, &size, TJSAMP_420, 90, 0);
        // Copied because the compressor allocated the buffer, which has to go back through tjFree.
        jpeg.assign(out, out + size);
        tjFree(out);
        tjDestroy(c);

        PMCM_Create(nullptr, &registry);
        // Both registrations must come before the load below, which looks for a decoder under the
        // same MD_CODEC_JPEG.
        PMCM_RegisterEx(registry, 0x81001202u, MCOMP_CLASS_DECODER, MD_CODEC_JPEG, 3, MDecoder_PJL2Create);
        PMCM_RegisterEx(registry, 0x81002202u, MCOMP_CLASS_ENCODER, MD_CODEC_JPEG, 3, MEncoder_PJL2Create);
        nv21.resize(size_t(kW) * kH * 3 / 2);
        MdBitmap b = Nv21(kW, kH, nv21.data());
        MHandle s = MStreamOpenFromMemoryBlock(jpeg.data(), uint32_t(jpeg.size()));
        if (MdBitmapLoad(registry, s, MD_CODEC_JPEG, &b) != 0) throw std::runtime_error("load failed");
        MStreamClose(s);
    }

    // Describes a block without owning or copying it, so the block must outlive the bitmap. It
    // needs w * h bytes of luma plus the chroma pitch times (h + 1) / 2.
    static MdBitmap Nv21(int w, int h, uint8_t* block) {
        MdBitmap b{};
        b.dwPixelArrayFormat = MD_PAF_NV21;
        b.lWidth = w;
        b.lHeight = h;
        b.lPitch[0] = w;
        // For example 1333 becomes 1334, while 4000 stays 4000.
        b.lPitch[1] = b.lPitch[2] = (w + 1) & ~1;   // whole V,U pairs for odd widths
        b.pPlane[0] = block;
        // NV21 stores V before U, so plane 2 starts the chroma and plane 1 lies one byte further
        // on; both step through the same interleaved rows.
        b.pPlane[2] = block + size_t(w) * h;
        b.pPlane[1] = b.pPlane[2] + 1;
        return b;
    }
};

// The static is built on the first call, so callers fetch it before their loop to keep that work
// out of the timing.
Photo& ThePhoto() {
    static Photo photo;
    return photo;
}

void LoadNv21(benchmark::State& state, int w, int h) {
    Photo& p = ThePhoto();
    // Both chroma dimensions are rounded up: 1333 x 1000 needs 1,333,000 + 1334 * 500 = 2,000,000
    // bytes.
    std::vector<uint8_t> block(size_t(w) * h + size_t((w + 1) & ~1) * ((h + 1) / 2));
    MdBitmap b = Photo::Nv21(w, h, block.data());
    for (auto _ : state) {
        // A new stream on each pass makes every load start at the first byte of the JPEG.
        MHandle s = MStreamOpenFromMemoryBlock(p.jpeg.data(), uint32_t(p.jpeg.size()));
        if (MdBitmapLoad(p.registry, s, MD_CODEC_JPEG, &b) != 0) state.SkipWithError("load failed");
        MStreamClose(s);
        benchmark::DoNotOptimize(block.data());
    }
}

void BM_MdBitmapLoad_NV21_4000x3000(benchmark::State& state) { LoadNv21(state, kW, kH); }
void BM_MdBitmapLoad_NV21_1333x1000(benchmark::State& state) { LoadNv21(state, 1333, 1000); }

// What the scaled load saves: a full-size decode followed by a resize to 1333 x 1000.
void BM_FullLoadThenResample_NV21_1333x1000(benchmark::State& state) {
    Photo& p = ThePhoto();
    std::vector<uint8_t> full(size_t(kW) * kH * 3 / 2);
    // The same 2,000,000 bytes that LoadNv21 works out for this size.
    std::vector<uint8_t> small(size_t(1333) * 1000 + size_t(1334) * 500);
    MdBitmap fb = Photo::Nv21(kW, kH, full.data());
    MdBitmap sb = Photo::Nv21(1333, 1000, small.data());
    for (auto _ : state) {
        MHandle s = MStreamOpenFromMemoryBlock(p.jpeg.data(), uint32_t(p.jpeg.size()));
        // The resample runs only after a successful load, so it never reads a picture that failed
        // to decode.
        if (MdBitmapLoad(p.registry, s, MD_CODEC_JPEG, &fb) != 0 || MIPResample(&fb, &sb) != 0)
            state.SkipWithError("load or resample failed");
        MStreamClose(s);
        benchmark::DoNotOptimize(small.data());
    }
}

// The output is interleaved RGB, so the figure includes chroma upsampling and colour conversion,
// which an NV21 load has no need of.
void BM_tjDecompress2_RGB_4000x3000(benchmark::State& state) {
    Photo& p = ThePhoto();
    std::vector<uint8_t> out(size_t(kW) * kH * 3);
    tjhandle d = tjInitDecompress();
    for (auto _ : state)
        if (tjDecompress2(d, p.jpeg.data(), p.jpeg.size(), out.data(), kW, 0, kH, TJPF_RGB, 0) != 0)
            state.SkipWithError("tjDecompress2 failed");
    tjDestroy(d);
}

// The bare library at the scale the 1333 x 1000 load decodes at (3/8: 1500 x 1125).
void BM_tjDecompress2_RGB_1500x1125(benchmark::State& state) {
    Photo& p = ThePhoto();
    // The next smaller step, 2/8, would give 1000 x 750, too small for 1333 x 1000; 3/8 is the
    // smallest number of eighths that covers it.
    std::vector<uint8_t> out(size_t(1500) * 1125 * 3);
    tjhandle d = tjInitDecompress();
    for (auto _ : state)
        if (tjDecompress2(d, p.jpeg.data(), p.jpeg.size(), out.data(), 1500, 0, 1125, TJPF_RGB, 0) != 0)
            state.SkipWithError("tjDecompress2 failed");
    tjDestroy(d);
}

// The bare library's own YUV output (planar, no colour conversion) for comparison.
void BM_tjDecompressToYUVPlanes_4000x3000(benchmark::State& state) {
    Photo& p = ThePhoto();
    // Each chroma plane is 2000 x 1500, or 3,000,000 bytes, because 4:2:0 halves both dimensions.
    std::vector<uint8_t> y(size_t(kW) * kH), u(size_t(kW / 2) * kH / 2), v(u.size());
    unsigned char* planes[3] = {y.data(), u.data(), v.data()};
    int strides[3] = {kW, kW / 2, kW / 2};
    tjhandle d = tjInitDecompress();
    for (auto _ : state)
        if (tjDecompressToYUVPlanes(d, p.jpeg.data(), p.jpeg.size(), planes, kW, strides, kH, 0) != 0)
            state.SkipWithError("tjDecompressToYUVPlanes failed");
    tjDestroy(d);
}

void BM_MdBitmapSave_NV21_4000x3000(benchmark::State& state) {
    Photo& p = ThePhoto();
    MdBitmap b = Photo::Nv21(kW, kH, p.nv21.data());
    // tjBufSize is the library's upper bound for a JPEG of this size and subsampling, so the fixed
    // block has room for the result.
    std::vector<uint8_t> out(tjBufSize(kW, kH, TJSAMP_420));
    for (auto _ : state) {
        MHandle s = MStreamOpenFromMemoryBlock(out.data(), uint32_t(out.size()));
        if (MdBitmapSave(p.registry, s, MD_CODEC_JPEG, &b) != 0) state.SkipWithError("save failed");
        MStreamClose(s);
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_tjCompress2_RGB_4000x3000(benchmark::State& state) {
    Photo& p = ThePhoto();
    unsigned long cap = tjBufSize(kW, kH, TJSAMP_420);
    std::vector<uint8_t> out(cap);
    tjhandle c = tjInitCompress();
    for (auto _ : state) {
        unsigned char* dst = out.data();
        // The size carries the capacity in and the written length out, so it is set again on each
        // pass.
        unsigned long size = cap;
        // TJFLAG_NOREALLOC keeps the library from replacing the buffer, which belongs to the
        // vector and must not be freed or moved by anyone else.
        if (tjCompress2(c, p.rgb.data(), kW, 0, kH, TJPF_RGB, &dst, &size, TJSAMP_420, 90, TJFLAG_NOREALLOC) != 0)
            state.SkipWithError("tjCompress2 failed");
    }
    tjDestroy(c);
}

void BM_tjCompressFromYUVPlanes_4000x3000(benchmark::State& state) {
    Photo& p = ThePhoto();
    std::vector<uint8_t> u(size_t(kW / 2) * kH / 2), v(u.size());
    // V comes first in each NV21 pair, so v is given as the first destination and u as the second;
    // the other way round would swap the colours. The split is done before the loop and is not
    // part of the figure.
    libyuv::SplitUVPlane(p.nv21.data() + size_t(kW) * kH, kW, v.data(), kW / 2, u.data(), kW / 2, kW / 2, kH / 2);
    // The luma plane is used where it lies, since NV21 and planar YUV store it alike.
    const unsigned char* planes[3] = {p.nv21.data(), u.data(), v.data()};
    int strides[3] = {kW, kW / 2, kW / 2};
    unsigned long cap = tjBufSize(kW, kH, TJSAMP_420);
    std::vector<uint8_t> out(cap);
    tjhandle c = tjInitCompress();
    for (auto _ : state) {
        unsigned char* dst = out.data();
        unsigned long size = cap;
        if (tjCompressFromYUVPlanes(c, planes, kW, strides, kH, TJSAMP_420, &dst, &size, 90, TJFLAG_NOREALLOC) != 0)
            state.SkipWithError("tjCompressFromYUVPlanes failed");
    }
    tjDestroy(c);
}

}  // namespace

// UseRealTime bases the iteration count on elapsed time instead of the main thread's CPU time.
// Each codec benchmark is registered next to the library calls it is compared with.
BENCHMARK(BM_MdBitmapLoad_NV21_4000x3000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_tjDecompress2_RGB_4000x3000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_tjDecompressToYUVPlanes_4000x3000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MdBitmapLoad_NV21_1333x1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_tjDecompress2_RGB_1500x1125)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FullLoadThenResample_NV21_1333x1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MdBitmapSave_NV21_4000x3000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_tjCompress2_RGB_4000x3000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_tjCompressFromYUVPlanes_4000x3000)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();

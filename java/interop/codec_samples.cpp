// Writes the files that the Java codec interop test (CodecInteropTest) checks against
// ImageIO: NV21 decodes of sample photographs at sizes that are not eighths of the source,
// made the way the entry layer decodes (whole file, memory stream, MdBitmapLoad), and the
// JPEG files encodeJpeg writes from them.
//
// Usage: vl_codec_samples <fixtures dir> <output dir>
// Output: <name>_<w>x<h>.nv21 (Y rows of w bytes, then ceil(h/2) rows of V,U pairs of
// 2*ceil(w/2) bytes) and encode_<name>_<w>x<h>.jpg.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "jni_common.h"
#include "mmem.h"
#include "mstream.h"

namespace {

struct Sample {
    const char* name;
    int32_t width, height;
    bool encode;
};

constexpr Sample kSamples[] = {
    {"astronaut", 333, 250, true},
    {"astronaut", 1000, 1000, false},
    {"rocket", 640, 427, true},
};

bool Decode(const std::string& path, MdBitmap* b) {
    uint32_t size = 0;
    void* bytes = ReadBufferFromFile(path.c_str(), &size);
    if (!bytes) return false;
    MHandle stream = MStreamOpenFromMemoryBlock(bytes, size);
    int32_t r = stream ? MdBitmapLoad(getPMCM(), stream, MD_CODEC_JPEG, b) : -1;
    MStreamClose(stream);
    MMemFree(nullptr, bytes);
    if (r != 0) std::fprintf(stderr, "MdBitmapLoad %s: %d\n", path.c_str(), r);
    return r == 0;
}

bool WriteNv21(const std::string& path, const MdBitmap& b) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = true;
    for (int32_t y = 0; y < b.lHeight; ++y)
        ok = ok && std::fwrite(b.pPlane[0] + size_t(y) * b.lPitch[0], 1, size_t(b.lWidth), f) ==
                       size_t(b.lWidth);
    const size_t cw = size_t(2 * ((b.lWidth + 1) / 2));
    for (int32_t y = 0; y < (b.lHeight + 1) / 2; ++y)
        ok = ok && std::fwrite(b.pPlane[2] + size_t(y) * b.lPitch[2], 1, cw, f) == cw;
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <fixtures dir> <output dir>\n", argv[0]);
        return 2;
    }
    const std::string in = argv[1], out = argv[2];
    mkdir(out.c_str(), 0755);
    if (!CreatePMCM(PMCM_HOLDER_BEAUTY)) return 1;
    int failures = 0;
    for (const Sample& s : kSamples) {
        MdBitmap b{};
        b.dwPixelArrayFormat = MD_PAF_NV21;
        b.lWidth = s.width;
        b.lHeight = s.height;
        if (MdBitmapAlloc(&b) != 0) return 1;
        const std::string stem = std::string(s.name) + "_" + std::to_string(s.width) + "x" +
                                 std::to_string(s.height);
        if (!Decode(in + "/" + s.name + ".jpg", &b) || !WriteNv21(out + "/" + stem + ".nv21", b)) {
            ++failures;
        } else if (s.encode) {
            __tag_PSVL_OFFSCREEN image{};
            image.u32PixelArrayFormat = VL_PAF_NV21;
            image.i32Width = b.lWidth;
            image.i32Height = b.lHeight;
            image.ppu8Plane[0] = b.pPlane[0];
            image.ppu8Plane[1] = b.pPlane[2];
            image.pi32Pitch[0] = b.lPitch[0];
            image.pi32Pitch[1] = b.lPitch[2];
            const int32_t r = encodeJpeg((out + "/encode_" + stem + ".jpg").c_str(), &image);
            if (r != 0) {
                std::fprintf(stderr, "encodeJpeg %s: %d\n", stem.c_str(), r);
                ++failures;
            }
        }
        MdBitmapFree(&b);
    }
    DestroyPMCM(PMCM_HOLDER_BEAUTY);
    std::printf("%d failures\n", failures);
    return failures == 0 ? 0 : 1;
}

/*
 * Supplies file paths, whole-file reading and writing, image comparison and reference JPEG
 * decoding to the tests. A missing file or a failed decode gives an empty result instead of an
 * error, so callers have to check for that. Both comparison functions sum squared differences and
 * share one conversion to decibels.
 */
#include "vl_test_support.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

namespace vltest {

std::string FixturePath(const std::string& name) {
    return std::string(VL_SOURCE_DIR) + "/tests/fixtures/" + name;
}

std::string ScratchPath(const std::string& name) {
    // ctest runs the tests of one executable as parallel processes: every process gets
    // its own folder so that equally named scratch files never meet.
    std::string dir = std::string(VL_BINARY_DIR) + "/scratch";
    // mkdir creates one level at a time, so the parent comes first. Its result is ignored because
    // the folder usually exists after the first call.
    mkdir(dir.c_str(), 0755);
    dir += "/" + std::to_string(static_cast<long>(getpid()));
    mkdir(dir.c_str(), 0755);
    return dir + "/" + name;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::vector<uint8_t> out;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return out;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    std::fclose(f);
    return out;
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose is called first so that the file is closed even after a short write, and because
    // buffered data may fail only then.
    return std::fclose(f) == 0 && ok;
}

static double PsnrFromSse(double sse, double n) {
    // Identical inputs would divide by zero, so they count as infinitely good. A mean squared
    // error of 1 gives about 48.1 dB.
    if (sse == 0.0) return std::numeric_limits<double>::infinity();
    return 10.0 * std::log10(255.0 * 255.0 * n / sse);
}

double Psnr(const uint8_t* a, const uint8_t* b, size_t n) {
    double sse = 0;
    for (size_t i = 0; i < n; ++i) {
        double d = double(a[i]) - double(b[i]);
        sse += d * d;
    }
    return PsnrFromSse(sse, double(n));
}

// The step picks one channel out of interleaved samples: 2 compares only V or only U of an NV21
// chroma plane.
double PsnrPlane(const uint8_t* a, int a_pitch, int a_step, const uint8_t* b, int b_pitch,
                 int b_step, int w, int h) {
    double sse = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double d = double(a[y * a_pitch + x * a_step]) - double(b[y * b_pitch + x * b_step]);
            sse += d * d;
        }
    return PsnrFromSse(sse, double(w) * h);
}

BgrImage DecodeJpegBgr(const std::string& path) {
    const std::vector<uint8_t> jpg = ReadFile(path);
    BgrImage out;
    if (jpg.empty()) return out;
    tjhandle h = tjInitDecompress();
    int w = 0, hh = 0, ss = 0, cs = 0;
    // The header is read first because the output buffer needs its size.
    if (h && tjDecompressHeader3(h, jpg.data(), (unsigned long)jpg.size(), &w, &hh, &ss, &cs) == 0) {
        out.w = w;
        out.h = hh;
        out.px.resize(static_cast<size_t>(w) * hh * 3);
        // A pitch of 0 means tightly packed rows of w * 3 bytes, matching the buffer. A failed
        // decode discards the partial picture.
        if (tjDecompress2(h, jpg.data(), (unsigned long)jpg.size(), out.px.data(), w, 0, hh, TJPF_BGR, 0) != 0)
            out = BgrImage();
    }
    if (h) tjDestroy(h);
    return out;
}

}  // namespace vltest

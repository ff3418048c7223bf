// Writes seed inputs for the three harnesses from the bundled sample photographs: each
// photograph made small (16 to 160 pixels wide) and encoded again with several samplings
// and a progressive scan, behind the header each harness reads.
// Usage: make_seeds <fixtures dir> <out dir> (creates <out>/jpeg, <out>/beauty, <out>/gif).
#include <turbojpeg.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {
std::vector<unsigned char> Small(tjhandle d, tjhandle c, const std::vector<unsigned char>& jpeg, int width, int samp,
                                 int flags) {
    int w = 0, h = 0, ss = 0, cs = 0;
    // The header call gives the size needed for the RGB buffer. A JPEG that fails here or later
    // yields an empty vector, which main skips.
    if (tjDecompressHeader3(d, jpeg.data(), jpeg.size(), &w, &h, &ss, &cs) != 0) return {};
    std::vector<unsigned char> rgb(size_t(w) * h * 3);
    if (tjDecompress2(d, jpeg.data(), jpeg.size(), rgb.data(), w, 0, h, TJPF_RGB, 0) != 0) return {};
    // The height follows the photograph's proportions, rounded down to an even number and at least
    // 2. A 512 x 400 photograph at width 48 gives 48 * 400 / 512 = 37, then 36.
    const int sw = width, sh = std::max(2, width * h / w / 2 * 2);
    std::vector<unsigned char> px(size_t(sw) * sh * 3);
    // Nearest-neighbour sampling: since y < sh and x < sw, y * h / sh stays below h and x * w / sw
    // below w, so no read leaves the source image.
    for (int y = 0; y < sh; ++y)
        for (int x = 0; x < sw; ++x)
            for (int k = 0; k < 3; ++k) px[(size_t(y) * sw + x) * 3 + k] = rgb[(size_t(y * h / sh) * w + x * w / sw) * 3 + k];
    unsigned char* out = nullptr;
    unsigned long size = 0;
    std::vector<unsigned char> r;
    // With out null and size 0 the library allocates the output itself. The bytes are copied into
    // r so that the block can go back through tjFree, which also accepts null after a failure.
    if (tjCompress2(c, px.data(), sw, 0, sh, TJPF_RGB, &out, &size, samp, 60, flags) == 0) r.assign(out, out + size);
    tjFree(out);
    return r;
}
// Opening the stream truncates an existing file, so a second run replaces the seeds of the same
// number.
void Write(const std::string& path, const std::vector<unsigned char>& header, const std::vector<unsigned char>& body) {
    std::ofstream o(path, std::ios::binary);
    o.write(reinterpret_cast<const char*>(header.data()), std::streamsize(header.size()));
    o.write(reinterpret_cast<const char*>(body.data()), std::streamsize(body.size()));
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_seeds <fixtures dir> <out dir>\n");
        return 2;
    }
    const std::string out = argv[2];
    // The empty suffix comes first because it makes the output directory that the other three go
    // into. Results are ignored, so directories that already exist do no harm.
    for (const char* sub : {"", "/jpeg", "/beauty", "/gif"}) mkdir((out + sub).c_str(), 0755);
    tjhandle d = tjInitDecompress(), c = tjInitCompress();
    int n = 0;
    for (const char* name : {"astronaut", "chelsea", "coffee", "rocket"}) {
        std::ifstream in(std::string(argv[1]) + "/" + name + ".jpg", std::ios::binary);
        const std::vector<unsigned char> jpeg((std::istreambuf_iterator<char>(in)), {});
        // A photograph that is missing or unreadable gives no bytes and is passed over; the others
        // still produce seeds.
        if (jpeg.empty()) continue;
        for (int width : {16, 48, 160}) {
            // Each pair is the sampling and the flags handed to Small. Four kinds against the
            // three formats of n % 3 means that twelve seeds in a row pair every kind with every
            // format.
            const int kinds[4][2] = {{TJSAMP_420, 0}, {TJSAMP_444, 0}, {TJSAMP_GRAY, 0}, {TJSAMP_420, TJFLAG_PROGRESSIVE}};
            for (const auto& kind : kinds) {
                const std::vector<unsigned char> small = Small(d, c, jpeg, width, kind[0], kind[1]);
                if (small.empty()) continue;
                // Taken before n++ so that v and the file name share one number. At width 160 the
                // jpeg header below starts with 120 and carries 83 in byte 2, which the decode
                // harness reads as a 121 x 84 bitmap.
                const unsigned char v = static_cast<unsigned char>(n);
                const std::string id = std::to_string(n++);
                // Bitmap sizes around the photograph's own, every format.
                Write(out + "/jpeg/" + id, {static_cast<unsigned char>(width * 3 / 4), static_cast<unsigned char>((n % 3) << 1),
                                           static_cast<unsigned char>(width / 2 + 3), 0}, small);
                // The photograph at about its size, middling levels, two camera faces.
                std::vector<unsigned char> hb = {static_cast<unsigned char>(width / 2 - 1),
                                                 static_cast<unsigned char>(width / 3),
                                                 50, 20, 40, 0, 30, 30, 30, 60, static_cast<unsigned char>(v & 3), v, 36, 28,
                                                 static_cast<unsigned char>(2 | (2 << 2))};
                // Adds three equal groups of four 16-bit values, low byte first. At width 160 each
                // group is 10, 10, 90, 90, so the 15 bytes above grow by 24, and the last byte
                // makes a header of 40.
                for (int k = 0; k < 3; ++k)
                    for (int e : {10, 10, 10 + width / 2, 10 + width / 2}) {
                        hb.push_back(static_cast<unsigned char>(e & 255));
                        hb.push_back(static_cast<unsigned char>(e >> 8));
                    }
                hb.push_back(static_cast<unsigned char>(v & 3));
                Write(out + "/beauty/" + id, hb, small);
                // Frames of the same photograph, each rotation in turn.
                Write(out + "/gif/" + id, {static_cast<unsigned char>(width / 2), static_cast<unsigned char>(width / 3),
                                          static_cast<unsigned char>(v % 4), 1, static_cast<unsigned char>(v & 1), 10,
                                          static_cast<unsigned char>((v >> 1) & 1), 3},
                      small);
            }
        }
    }
    tjDestroy(d);
    tjDestroy(c);
    std::printf("%d seeds a harness in %s\n", n, out.c_str());
    return 0;
}

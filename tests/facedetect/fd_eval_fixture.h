// Images a cascade binds to, made outside any detector: level images with their 16-bit
// sums and 32-bit squared sums, and the verification patch with its integrals.
#ifndef VL_FD_EVAL_FIXTURE_H
#define VL_FD_EVAL_FIXTURE_H

#include <cstring>
#include <vector>

#include "fd_cascade.h"

namespace fdtest {

struct Img {
    AfImage h{};
    std::vector<uint8_t> buf;
    Img(int w, int hgt, uint32_t depth, int step) {
        h.width = w;
        h.height = hgt;
        h.depth = depth;
        h.channels = 1;
        h.widthStep = step;
        buf.assign(static_cast<size_t>(step) * hgt + 64, 0);
        h.data = buf.data();
    }
};

// Level images of N x N pixels (level L at L x N x step bytes), sums and squared sums.
struct SparseImages {
    int N, step;
    std::vector<uint8_t> levelBlock;
    AfImage levels[4]{};
    AfImage* levelPtrs[4];
    Img sum16, sq32, tile;
    explicit SparseImages(int n)
        : N(n), step((n + 3) & ~3), sum16(512, n + 3, AF_DEPTH_16S, 1024), sq32(512, n + 3, AF_DEPTH_32S, 2048),
          tile(51, 51, AF_DEPTH_32S, 204) {
        levelBlock.assign(static_cast<size_t>(4) * step * N, 0);
        for (int L = 0; L < 4; ++L) {
            levels[L] = {N, N, AF_DEPTH_8U, 1, step, levelBlock.data() + static_cast<size_t>(L) * step * N};
            levelPtrs[L] = &levels[L];
        }
    }
    uint8_t* level0() { return levels[0].data; }
    // Builds sums, squared sums and box-mean levels 1..3 from level 0.
    void build(int w, int h) {
        ipfIntegralImage_8u16u_32s_C1R_Sparse_32shift(levels[0].data, step, reinterpret_cast<uint16_t*>(sum16.h.data),
                                                      1024, reinterpret_cast<uint32_t*>(sq32.h.data), 2048, w, h);
        for (int L = 1; L < 4; ++L)
            fcdt_ComputeimgpyramidbasedonIntegral(&levels[L], reinterpret_cast<uint16_t*>(sum16.h.data), w, h, L, 0, 0);
    }
    void bind(AfSparseClassifierCascade* c) {
        afInitialSparseCascade_32shift(c, &tile.h, &sq32.h, &sum16.h, levelPtrs);
        afSetImagesForSparseClassifierCascade(c, 1.0);
    }
};

struct PatchImages {
    Img patch, sum, sq, sum16;
    PatchImages()
        : patch(50, 50, AF_DEPTH_8U, 52), sum(51, 51, AF_DEPTH_32S, 204), sq(51, 51, AF_DEPTH_32S, 204),
          sum16(512, 64, AF_DEPTH_16S, 1024) {}
    uint8_t& at(int x, int y) { return patch.h.data[y * patch.h.widthStep + x]; }
    void build() { fcdt_afIntegral_smallrect(&patch.h, &sum.h, &sq.h); }
    void bind(AfLUTHaarClassifierCascade* c) { fcdt_afInitialCascade(c, &sum.h, &sq.h, &sum16.h); }
    const int32_t* origin(int x, int y) const {
        return reinterpret_cast<const int32_t*>(sum.h.data) + y * 51 + x;
    }
};

}  // namespace fdtest

#endif

// Face mask from a face rectangle: the region around the face reduced to the mask's
// scale, skin-coloured seeds inside an ellipse over the face, regions of similar colour
// grown from them into the mask. Also the image reducer, the layout converter and the
// face-centre colour histograms.
#include <algorithm>
#include <cstring>
#include <vector>

#include "mmem.h"
#include "vl31_layout.h"
#include "vl31_poolbuf.h"
#include "vl31_skinmask.h"

using vl31::Layout;
using vl31::LayoutOf;

using vl31::PoolBuf;

namespace {

// The parts are not masked, so each must already lie in 0 to 255 or it would spill into its
// neighbour.
inline uint32_t Yuv(int32_t y, int32_t u, int32_t v) { return uint32_t(y) << 16 | uint32_t(u) << 8 | uint32_t(v); }

// Sums of one reduction block of a YUV layout: luma over the block, chroma over the
// block's chroma samples.
struct BlockSums {
    int64_t y = 0, u = 0, v = 0;
    int32_t ny = 0, nc = 0;
};

// Besides the ranges, U may not exceed V: (150, 110, 155) passes, while (150, 135, 130) fails on
// that last test although each value is in range.
bool IsSkinColour(int32_t y, int32_t u, int32_t v) { return u >= 75 && u <= 140 && v >= 128 && v <= 189 && y >= 32 && u <= v; }

}  // namespace

// Makes one destination pixel from each sx by sy source block. The destination's size sets the
// loop, so the source must hold at least width * sx by height * sy pixels. YUV layouts with pairs
// or planes are averaged, the others take the block's first pixel. There is no status: on bad
// arguments the destination is left as it was.
extern "C" void VL31ReduceImage(const VL31_IMAGE* source, const VL31_IMAGE* destination, int32_t sx, int32_t sy) {
    if (source == nullptr || destination == nullptr || sx < 1 || sy < 1) return;
    VL31_IMAGE s = *source;
    VL31_IMAGE d = *destination;
    if (vl31::IsPlaneForm(s.format) && VL31ImgChunky2Plannar(&s) != VL31_OK) return;
    if (vl31::IsPlaneForm(d.format) && VL31ImgChunky2Plannar(&d) != VL31_OK) return;
    const Layout sl = LayoutOf(s.format);
    const int32_t W = d.width, H = d.height;
    uint8_t* const sbuf = vl31::PackedBuffer(s);
    const int32_t sp = s.pitch[0];
    if (sl == Layout::YUYV && d.format == VL31_FMT_YUYV) {
        uint8_t* dbuf = vl31::PackedBuffer(d);
        for (int32_t y = 0; y < H; ++y)
            for (int32_t x = 0; x + 1 < W; x += 2) {
                // One output pair covers a block of 2 sx columns.
                int64_t y0 = 0, y1 = 0, u = 0, v = 0;
                for (int32_t j = 0; j < sy; ++j) {
                    const uint8_t* row = sbuf + ptrdiff_t(y * sy + j) * sp;
                    // The first sx columns belong to the left output pixel, the rest to the right
                    // one. With sx = 4 and x = 2, columns 8 to 11 go to y0, 12 to 15 to y1, and
                    // chroma comes from columns 8, 10, 12 and 14.
                    for (int32_t i = 0; i < 2 * sx; ++i) {
                        const int32_t px = x * sx + i;
                        (i < sx ? y0 : y1) += row[2 * px];
                        if (!(px & 1)) {
                            u += row[2 * px + 1];
                            v += row[2 * px + 3];
                        }
                    }
                }
                uint8_t* o = dbuf + ptrdiff_t(y) * d.pitch[0] + 2 * x;
                // 2 * sx columns hold sx chroma samples per row, so luma halves and chroma sums
                // share one divisor.
                o[0] = uint8_t(y0 / (sx * sy));
                o[2] = uint8_t(y1 / (sx * sy));
                o[1] = uint8_t(u / (sx * sy));
                o[3] = uint8_t(v / (sx * sy));
            }
        return;
    }
    const bool to444 = d.format == VL31_FMT_YUV444;
    for (int32_t y = 0; y < H; ++y) {
        for (int32_t x = 0; x < W; ++x) {
            const int32_t x0 = x * sx, y0 = y * sy;
            uint32_t value = 0;
            bool have = true;
            BlockSums b;
            auto luma = [&](const uint8_t* plane, int32_t pitch, int32_t step, int32_t off) {
                for (int32_t j = 0; j < sy; ++j)
                    for (int32_t i = 0; i < sx; ++i) b.y += plane[ptrdiff_t(y0 + j) * pitch + ptrdiff_t(x0 + i) * step + off];
                b.ny = sx * sy;
            };
            switch (sl) {
                case Layout::YUYV:
                case Layout::UYVY:
                case Layout::Y1VY0U: {
                    // Byte positions in a 4-byte pair group: Y0, U, Y1, V.
                    const int yo0 = sl == Layout::YUYV ? 0 : sl == Layout::UYVY ? 1 : 2;
                    const int yo1 = sl == Layout::YUYV ? 2 : sl == Layout::UYVY ? 3 : 0;
                    const int uo = sl == Layout::YUYV ? 1 : sl == Layout::UYVY ? 0 : 3;
                    const int vo = sl == Layout::YUYV ? 3 : sl == Layout::UYVY ? 2 : 1;
                    for (int32_t j = 0; j < sy; ++j) {
                        const uint8_t* row = sbuf + ptrdiff_t(y0 + j) * sp;
                        for (int32_t i = 0; i < sx; ++i) {
                            const int32_t px = x0 + i;
                            // Two pixels share a 4-byte group, so the pixel's pair index gives the
                            // group and its lowest bit picks Y0 or Y1.
                            const uint8_t* g = row + 4 * (px >> 1);
                            b.y += g[(px & 1) ? yo1 : yo0];
                            // Chroma is counted once per pair, at the even column, so that a pair
                            // does not weigh double.
                            if (!(px & 1)) {
                                b.u += g[uo];
                                b.v += g[vo];
                                ++b.nc;
                            }
                        }
                    }
                    b.ny = sx * sy;
                    break;
                }
                case Layout::P422:
                case Layout::P420:
                case Layout::P444: {
                    luma(s.plane[0], s.pitch[0], 1, 0);
                    // Shifts for halved chroma columns and rows. For planar 4:2:0 with sx = sy = 4
                    // a block has 16 luma samples and 2 by 2 chroma samples.
                    const int32_t hx = sl == Layout::P444 ? 0 : 1, hy = sl == Layout::P420 ? 1 : 0;
                    // At least one chroma sample is read, since a factor of 1 halved would give an
                    // empty block.
                    const int32_t cw = std::max(1, sx >> hx), chh = std::max(1, sy >> hy);
                    for (int32_t j = 0; j < chh; ++j)
                        for (int32_t i = 0; i < cw; ++i) {
                            const ptrdiff_t o = ptrdiff_t((y0 >> hy) + j) * s.pitch[1] + (x0 >> hx) + i;
                            b.u += s.plane[1][o];
                            b.v += s.plane[2][ptrdiff_t((y0 >> hy) + j) * s.pitch[2] + (x0 >> hx) + i];
                            ++b.nc;
                        }
                    break;
                }
                case Layout::SP420UV:
                case Layout::SP420VU:
                case Layout::SP422: {
                    luma(s.plane[0], s.pitch[0], 1, 0);
                    const int32_t hy = sl == Layout::SP422 ? 0 : 1;
                    const int32_t cw = std::max(1, sx >> 1), chh = std::max(1, sy >> hy);
                    // U comes second in the VU order, and 1 - uo then finds V in both orders.
                    const int uo = sl == Layout::SP420VU ? 1 : 0;
                    for (int32_t j = 0; j < chh; ++j)
                        for (int32_t i = 0; i < cw; ++i) {
                            const uint8_t* pr = s.plane[1] + ptrdiff_t((y0 >> hy) + j) * s.pitch[1] + 2 * ((x0 >> 1) + i);
                            b.u += pr[uo];
                            b.v += pr[1 - uo];
                            ++b.nc;
                        }
                    break;
                }
                case Layout::Packed3:
                    // Packed RGB and BGR take the block's top left pixel and convert it, with the
                    // outer bytes of BGR swapped first. Packed YUV 4:4:4 falls through, as its
                    // pixel value is already in Y, U, V order.
                    if (s.format != VL31_FMT_YUV444) {
                        const uint32_t px = VL31ImgGetPixel(&s, x0, y0);
                        const uint32_t rgb = s.format == VL31_FMT_RGB
                                                 ? px
                                                 : ((px & 0xFF) << 16) | (px & 0xFF00) | ((px >> 16) & 0xFF);
                        VL31RGB2YUV(rgb, &value);
                        have = false;
                        break;
                    }
                    [[fallthrough]];
                default:
                    if (s.format == VL31_FMT_RGB565) {
                        VL31RGB2YUV(VL31ImgGetPixel(&s, x0, y0), &value);
                    } else {
                        value = VL31ImgGetPixel(&s, x0, y0);
                    }
                    have = false;
                    break;
            }
            if (have) {
                const int32_t yy = int32_t(b.y / std::max(b.ny, 1));
                // With sx = 1 an odd column of a packed pair layout has no chroma sample of its
                // own; it gets the neutral value 128 instead of a division by zero.
                const int32_t uu = b.nc > 0 ? int32_t(b.u / b.nc) : 128, vv = b.nc > 0 ? int32_t(b.v / b.nc) : 128;
                value = Yuv(yy, uu, vv);
            }
            if (to444) {
                uint8_t* o = vl31::PackedBuffer(d) + ptrdiff_t(y) * d.pitch[0] + 3 * x;
                o[0] = uint8_t(value >> 16);
                o[1] = uint8_t(value >> 8);
                o[2] = uint8_t(value);
            } else {
                VL31ImgSetPixel(&d, x, y, value);
            }
        }
    }
}

// Histogram of the middle half of the rectangle in each direction, kept as running totals. h holds
// 768 counters: red from 0, green from 256, blue from 512. They are added to and not cleared here,
// so the caller must zero them first. An empty centre returns VL31_OK with h untouched.
extern "C" int32_t VL31FaceCentreHisto(MHandle pool, const VL31_IMAGE* image, const __tag_rect* rc, uint32_t* h) {
    if (image == nullptr || rc == nullptr || h == nullptr) return VL31_ERR_NULL;
    // A quarter is cut from each side: left = 40 and right = 120 give qx = 20, x0 = 60 and w = 40.
    const int32_t qx = (rc->right - rc->left) / 4, qy = (rc->bottom - rc->top) / 4;
    const int32_t x0 = rc->left + qx, y0 = rc->top + qy;
    const int32_t w = rc->right - qx - x0, hh = rc->bottom - qy - y0;
    if (w <= 0 || hh <= 0) return VL31_OK;
    VL31_IMAGE view = *image;
    // The view shares the image's pixels, so just the BGR copy has to be released.
    int32_t r = VL31ImgOffset(&view, x0, y0);
    if (r != VL31_OK) return r;
    view.width = w;
    view.height = hh;
    VL31_IMAGE bgr{};
    r = VL31ImgCreate(pool, &bgr, VL31_FMT_BGR, w, hh);
    if (r != VL31_OK) return r;
    r = VL31ImgFmtTrans(&view, &bgr);
    if (r == VL31_OK) {
        for (int32_t y = 0; y < hh; ++y) {
            const uint8_t* row = bgr.buffer + ptrdiff_t(y) * bgr.pitch[0];
            for (int32_t x = 0; x < w; ++x) {
                // The buffer stores blue first, which is why the first byte goes to the last third
                // of h.
                ++h[512 + row[3 * x]];
                ++h[256 + row[3 * x + 1]];
                ++h[row[3 * x + 2]];
            }
        }
        // Turns counts into running totals, so entry 255 of each channel ends up as the number of
        // pixels counted.
        for (int c = 0; c < 3; ++c)
            for (int k = 1; k < 256; ++k) h[256 * c + k] += h[256 * c + k - 1];
    }
    VL31ImgRelease(pool, &bgr);
    return r;
}

// Samples the rectangle into a BGR image of at most 128 by 128 and hands that to
// VL31FaceCentreHisto, so the counts cover the middle half of the rectangle. The image's pixel
// values are read as YUV, and the rectangle must lie inside the image.
extern "C" int32_t VL31GetTheRGBHisto(MHandle pool, const VL31_IMAGE* image, const __tag_rect* rc, uint32_t* h) {
    if (image == nullptr || rc == nullptr || h == nullptr) return VL31_ERR_NULL;
    const int32_t w = rc->right - rc->left, hh = rc->bottom - rc->top;
    if (w <= 0 || hh <= 0) return VL31_OK;
    const int32_t nw = std::min(w, 128), nh = std::min(hh, 128);
    // Step between samples in 256ths of a pixel. A width of 200 gives 400, so sample 127 reads
    // column (127 * 400) >> 8 = 198; a width up to 128 gives 256, which reads every column.
    const int32_t stx = w > 128 ? (w << 8) >> 7 : 256, sty = hh > 128 ? (hh << 8) >> 7 : 256;
    VL31_IMAGE bgr{};
    int32_t r = VL31ImgCreate(pool, &bgr, VL31_FMT_BGR, nw, nh);
    if (r != VL31_OK) return r;
    for (int32_t j = 0; j < nh; ++j)
        for (int32_t i = 0; i < nw; ++i) {
            uint32_t rgb;
            VL31YUV2RGB(VL31ImgGetPixel(image, rc->left + ((i * stx) >> 8), rc->top + ((j * sty) >> 8)), &rgb);
            uint8_t* o = bgr.buffer + ptrdiff_t(j) * bgr.pitch[0] + 3 * i;
            o[0] = uint8_t(rgb);
            o[1] = uint8_t(rgb >> 8);
            o[2] = uint8_t(rgb >> 16);
        }
    const __tag_rect all{0, 0, nw, nh};
    r = VL31FaceCentreHisto(pool, &bgr, &all, h);
    VL31ImgRelease(pool, &bgr);
    return r;
}

// Fills the upright box around the four points, not the quadrilateral itself. The right and bottom
// edges are left out, and nothing is clipped, so the points must lie within the mask.
extern "C" void VL31MaskFillQuadBox(const __tag_point* p, uint8_t* data, int32_t pitch) {
    if (p == nullptr || data == nullptr) return;
    int32_t x0 = p[0].x, x1 = p[0].x, y0 = p[0].y, y1 = p[0].y;
    for (int i = 1; i < 4; ++i) {
        x0 = std::min(x0, p[i].x);
        x1 = std::max(x1, p[i].x);
        y0 = std::min(y0, p[i].y);
        y1 = std::max(y1, p[i].y);
    }
    for (int32_t y = y0; y < y1; ++y)
        for (int32_t x = x0; x < x1; ++x) data[ptrdiff_t(y) * pitch + x] = 255;
}

// Flood fill from each seed in turn, with an explicit stack. A pixel's mask value becomes its
// closeness to the seed's colour, and a later seed can raise but not lower it. Growth is held
// inside the ellipse around (cx, cy) whose squared half axes are wx and wy. The mask is not
// cleared, so earlier values also count. Mask and work image share one coordinate system.
extern "C" int32_t VL31GrowSkinRegion(MHandle pool, const VL31_IMAGE* work, VL31_MASK* mask, const VL31_SEEDS* seeds,
                                      int32_t cx, int32_t cy, int64_t wx, int64_t wy) {
    if (seeds == nullptr || seeds->count < 1) return VL31_ERR_NO_SEED;
    if (work == nullptr || mask == nullptr || mask->data == nullptr) return VL31_ERR_NULL;
    const int32_t w = mask->width, h = mask->height;
    if (w < 1 || h < 1) return VL31_OK;
    struct P {
        // Positions are 16-bit to keep the stack small, which limits the mask to 32768 columns and
        // rows.
        int16_t x, y;
    };
    PoolBuf<P> stack(pool, size_t(w) * size_t(h));
    PoolBuf<uint8_t> visited(pool, size_t(w) * size_t(h));
    if (!stack || !visited) return VL31_ERR_NOMEM;
    // Integer form of dx * dx / wx + dy * dy / wy < 1. The longer axis gets factor 64 and the
    // shorter a larger one: wx = 400 and wy = 100 give kx = 64, ky = 256 and T = 25600, so dy * dy
    // has to stay below 100.
    int64_t kx, ky, T;
    if (wx > wy) {
        kx = 64;
        ky = wy > 0 ? (wx * 64) / wy : 64;
        T = wx * 64;
    } else {
        ky = 64;
        kx = wx > 0 ? (wy * 64) / wx : 64;
        T = wy * 64;
    }
    const size_t cap = size_t(w) * size_t(h);
    // Starting at 2 forces the first clearing of visited. After that the clearing is skipped when
    // the seed before marked at most one pixel, which saves a pass over the whole buffer for seeds
    // that go nowhere.
    int32_t previous_marked = 2;
    const uint8_t* wbuf = vl31::PackedBuffer(*work);
    for (int32_t s = 0; s < seeds->count; ++s) {
        if (previous_marked > 1) std::memset(visited.p, 0, cap);
        const int32_t Ys = (seeds->colours[s] >> 16) & 0xFF, Us = (seeds->colours[s] >> 8) & 0xFF,
                      Vs = seeds->colours[s] & 0xFF;
        size_t top = 0;
        int32_t marked = 0;
        stack[top++] = {seeds->positions[s].x, seeds->positions[s].y};
        while (top > 0) {
            const P p = stack[--top];
            // Neighbours are checked before they are pushed, so this test is for the seeds
            // themselves. The visited test below also catches pixels pushed twice.
            if (p.x < 0 || p.y < 0 || p.x >= w || p.y >= h) continue;
            uint8_t& vis = visited[size_t(p.y) * w + p.x];
            if (vis) continue;
            vis = 1;
            ++marked;
            uint8_t& m = mask->data[ptrdiff_t(p.y) * mask->pitch + p.x];
            // A pixel this close to an earlier seed is good enough, so the fill neither changes it
            // nor spreads from it.
            if (m >= 220) continue;
            const int64_t ddx = p.x - cx, ddy = p.y - cy;
            if (ddx * ddx * kx + ddy * ddy * ky >= T) continue;
            const uint8_t* px = wbuf + ptrdiff_t(p.y) * work->pitch[0] + 3 * p.x;
            const int32_t dY = px[0] - Ys, dU = px[1] - Us, dV = px[2] - Vs;
            // An exact match scores 255. Brightness counts little and V twice as much as U:
            // differences of 32, 3 and 2 cost 32, 18 and 16 and leave 189.
            const int32_t score = 255 - ((dY * dY) >> 5) - 2 * dU * dU - 4 * dV * dV;
            // Stops at poor matches and where an earlier seed fitted better, so a fill does not
            // cross ground already held by a closer colour.
            if (score < 64 || score < m) continue;
            m = uint8_t(score);
            // The stack has room for w * h entries. When four more might not fit, the pixel keeps
            // its score but its neighbours are not pushed.
            if (top + 4 > cap) continue;
            auto push = [&](int32_t x, int32_t y) {
                if (x >= 0 && y >= 0 && x < w && y < h && !visited[size_t(y) * w + x]) stack[top++] = {int16_t(x), int16_t(y)};
            };
            push(p.x, p.y + 1);
            push(p.x - 1, p.y);
            push(p.x + 1, p.y);
            push(p.x, p.y - 1);
        }
        previous_marked = marked;
    }
    return VL31_OK;
}

namespace {

// Seed selection: the seeds closest to the mean colour, then the bright ones.
void SelectSeeds(VL31_SEEDS& seeds, uint32_t mean) {
    const int32_t n = seeds.count;
    if (n < 1) return;
    const int32_t Ym = (mean >> 16) & 0xFF, Um = (mean >> 8) & 0xFF, Vm = mean & 0xFF;
    int32_t dist[VL31_SEEDS_MAX];
    // The same colour distance that VL31GrowSkinRegion subtracts from 255, so seeds are ranked by
    // the measure used for growing.
    auto d_of = [&](uint32_t c) {
        const int32_t dY = int32_t((c >> 16) & 0xFF) - Ym, dU = int32_t((c >> 8) & 0xFF) - Um, dV = int32_t(c & 0xFF) - Vm;
        return ((dY * dY) >> 5) + 2 * dU * dU + 4 * dV * dV;
    };
    // dist has VL31_SEEDS_MAX entries, so the seed count must not exceed that; the collecting loop
    // stops adding at this number.
    for (int32_t i = 0; i < n; ++i) dist[size_t(i)] = d_of(seeds.colours[i]);
    for (int32_t i = 0; i < n; ++i) {
        int32_t best = i;
        for (int32_t j = i + 1; j < n; ++j)
            if (dist[size_t(j)] < dist[size_t(best)]) best = j;
        if (best != i) {
            // Shift to keep the order of equal distances stable.
            const int32_t d = dist[size_t(best)];
            const uint32_t c = seeds.colours[best];
            const VL31_SEEDPOS p = seeds.positions[best];
            for (int32_t k = best; k > i; --k) {
                dist[size_t(k)] = dist[size_t(k - 1)];
                seeds.colours[k] = seeds.colours[k - 1];
                seeds.positions[k] = seeds.positions[k - 1];
            }
            dist[size_t(i)] = d;
            seeds.colours[i] = c;
            seeds.positions[i] = p;
        }
    }
    // The farthest tenth is left out of the choice: of 30 seeds the first 27 are looked at. Since
    // the list is sorted, the backward search finds the last seed within distance 512.
    const int32_t m90 = 9 * n / 10;
    int32_t i = -1;
    for (int32_t k = m90 - 1; k >= 0; --k)
        if (dist[size_t(k)] <= 512) {
            i = k;
            break;
        }
    int32_t w = std::max(i, 0);
    // Bright seeds past the cut are moved down behind the near ones. The write index does not pass
    // k, so the move can be done in place.
    for (int32_t k = w; k < m90; ++k)
        if (((seeds.colours[k] >> 16) & 0xFF) > 240) {
            seeds.colours[w] = seeds.colours[k];
            seeds.positions[w] = seeds.positions[k];
            ++w;
        }
    // Without bright seeds w is still i, so seeds 0 to i remain. When no seed is within the
    // distance, w is 0 and the closest one is kept, so a non-empty list does not become empty
    // here.
    seeds.count = std::min(w + 1, n);
}

inline __tag_point Pt(int32_t x, int32_t y) { return __tag_point{x, y}; }

// Seeds on eyes, mouth and outside the nose ellipse are removed (16 or 95 points).
void ExcludeSeeds(MHandle pool, VL31_SEEDS& seeds, const __tag_point* pts, int32_t count) {
    if (count != 16 && count != 95) return;
    // The exclusion map covers the box around the outline points, with both ends included, hence
    // the + 1 in its size.
    int32_t x0 = pts[0].x, x1 = pts[0].x, y0 = pts[0].y, y1 = pts[0].y;
    for (int32_t i = 1; i < count; ++i) {
        x0 = std::min(x0, pts[i].x);
        x1 = std::max(x1, pts[i].x);
        y0 = std::min(y0, pts[i].y);
        y1 = std::max(y1, pts[i].y);
    }
    const int32_t ew = x1 - x0 + 1, eh = y1 - y0 + 1;
    PoolBuf<uint8_t> ex(pool, size_t(ew) * size_t(eh));
    // Without memory for the map the seeds simply stay as they are; the step is a refinement and
    // reports no error.
    if (!ex) return;
    std::memset(ex.p, 0, size_t(ew) * eh);
    auto fill_box = [&](const __tag_point q[4]) {
        int32_t a0 = q[0].x, a1 = q[0].x, b0 = q[0].y, b1 = q[0].y;
        for (int i = 1; i < 4; ++i) {
            a0 = std::min(a0, q[i].x);
            a1 = std::max(a1, q[i].x);
            b0 = std::min(b0, q[i].y);
            b1 = std::max(b1, q[i].y);
        }
        // Clipped to the map, since the points built for the eyes can fall outside the box of the
        // outline.
        for (int32_t y = std::max(b0, y0); y < std::min(b1, y1 + 1); ++y)
            for (int32_t x = std::max(a0, x0); x < std::min(a1, x1 + 1); ++x) ex[size_t(y - y0) * ew + (x - x0)] = 255;
    };
    __tag_point N, P1, P2;
    if (count == 95) {
        const __tag_point le[4] = {pts[39], pts[42], pts[45], pts[48]}, re[4] = {pts[51], pts[54], pts[57], pts[60]},
                          mo[4] = {pts[75], pts[78], pts[81], pts[84]};
        fill_box(le);
        fill_box(re);
        fill_box(mo);
        N = Pt((pts[67].x + pts[70].x) / 2, (pts[67].y + pts[70].y) / 2);
        P1 = pts[3];
        P2 = pts[15];
    } else {
        auto eye = [&](const __tag_point& a, const __tag_point& b) {
            // Two corners give an eye its width; the two extra points lie a quarter of that length
            // to either side of the middle, at right angles. For a = (0, 0) and b = (40, 0) they
            // are (20, -10) and (20, 10).
            const __tag_point m = Pt((a.x + b.x) / 2, (a.y + b.y) / 2);
            const __tag_point q[4] = {a, b, Pt(m.x + (b.y - a.y) / 4, m.y + (a.x - b.x) / 4),
                                      Pt(m.x + (a.y - b.y) / 4, m.y + (b.x - a.x) / 4)};
            fill_box(q);
        };
        eye(pts[0], pts[3]);
        eye(pts[4], pts[7]);
        const __tag_point mo[4] = {pts[8], pts[9], pts[10], pts[11]};
        fill_box(mo);
        N = pts[15];
        P1 = pts[12];
        P2 = pts[13];
    }
    auto sq = [](const __tag_point& a, const __tag_point& b) {
        return int64_t(a.x - b.x) * (a.x - b.x) + int64_t(a.y - b.y) * (a.y - b.y);
    };
    // Squared half axes of an ellipse around N: the horizontal one is the distance to the nearer
    // of P1 and P2, the vertical one is longer, with 3 / 2 in the square. If N coincides with
    // either point, d is 0 and just the boxes exclude seeds.
    const int64_t d = std::min(sq(P1, N), sq(P2, N)), e = 3 * d / 2;
    if (d > 0 && e > 0) {
        int64_t cxk, cyk, lim;
        // Integer form of dx * dx / d + dy * dy / e <= 1. With d = 100, e is 150, cxk is 384 and
        // lim is 38400, so dx may reach 10 and dy 12.
        if (d < e) {
            cyk = 256;
            cxk = 256 * e / d;
            lim = 256 * e;
        } else {
            cxk = 256;
            cyk = 256 * d / e;
            lim = 256 * d;
        }
        for (int32_t y = 0; y < eh; ++y)
            for (int32_t x = 0; x < ew; ++x) {
                const int64_t dx = x + x0 - N.x, dy = y + y0 - N.y;
                if (dx * dx * cxk + dy * dy * cyk > lim) ex[size_t(y) * ew + x] = 255;
            }
    }
    int32_t k = 0;
    for (int32_t i = 0; i < seeds.count; ++i) {
        const int32_t x = seeds.positions[i].x, y = seeds.positions[i].y;
        // The range test comes first so that the map is not read outside its box; a seed out there
        // counts as not excluded.
        const bool on = x >= x0 && x <= x1 && y >= y0 && y <= y1 && ex[size_t(y - y0) * ew + (x - x0)] != 0;
        if (on) continue;
        // The kept seeds are closed up in place, which works because k does not run ahead of i.
        seeds.positions[k] = seeds.positions[i];
        seeds.colours[k] = seeds.colours[i];
        ++k;
    }
    seeds.count = k;
}

// Rounds up for non-negative a and positive b: 83 over 4 gives 21.
inline int32_t CeilDiv(int32_t a, int32_t b) { return (a + b - 1) / b; }

}  // namespace

// For each face, a widened region is reduced to mask scale, seeds are collected, thinned out and
// grown into the matching part of the mask. Faces share the mask, and where they overlap the
// higher value stays. The mask must cover the image at 1 / sx by 1 / sy. Without faces the result
// is an empty mask and VL31_OK.
extern "C" int32_t VL31FaceMaskFromFaceRectEx(MHandle pool, MHandle extractor, const VL31_IMAGE* image,
                                              const __tag_rect* rects, int32_t count, const int32_t* angles,
                                              const VL31_FACEOUTLINE* outlines, int32_t sx, int32_t sy,
                                              VL31_MASK* mask, uint32_t* face_histograms, int32_t extraction) {
    (void)extractor;
    if (image == nullptr || mask == nullptr || mask->data == nullptr || (count > 0 && rects == nullptr) || sx < 1 ||
        sy < 1)
        return VL31_ERR_NULL;
    // The extraction component makes no masks in this library.
    if (extraction) return VL31_ERR_UNAVAILABLE;
    // Allocated once and reused by the faces, which are handled one after another.
    PoolBuf<VL31_SEEDPOS> positions(pool, VL31_SEEDS_MAX);
    PoolBuf<uint32_t> colours(pool, VL31_SEEDS_MAX);
    PoolBuf<__tag_point> work_points(pool, 95);
    if (!positions || !colours || !work_points) return VL31_ERR_NOMEM;
    // Cleared once before the loop; clearing per face would wipe out the faces already grown.
    VL31MaskSet(mask, 0);
    mask->rect = {0, 0, mask->width - 1, mask->height - 1};
    VL31_IMAGE work{};
    int32_t result = VL31_OK;
    bool seedless = false, seeded = false;
    for (int32_t f = 0; f < count && result == VL31_OK; ++f) {
        // A rectangle reaching past the image is cut to it.
        const __tag_rect rc{std::max(rects[f].left, 0), std::max(rects[f].top, 0), std::min(rects[f].right, image->width),
                            std::min(rects[f].bottom, image->height)};
        const int32_t w = rc.right - rc.left, h = rc.bottom - rc.top;
        const int32_t a = angles != nullptr ? angles[f] : 0;
        int32_t dx, dy;
        // The wider margin, 5/16 of the size against 1/8, goes along the face's long direction,
        // which is horizontal when the face is turned by 90 or 270 degrees.
        if (a == 90 || a == 270) {
            dx = 10 * w / 32;
            dy = h / 8;
        } else {
            dx = w / 8;
            dy = 10 * h / 32;
        }
        // The start is rounded up to a multiple of the scale and then to an even number, so the
        // region begins on a mask cell and on a chroma pair. With sx = 4, a left edge of 103 and
        // dx = 20, 83 becomes 84. The ends below are rounded down instead.
        const int32_t x0 = (sx * CeilDiv(std::max(rc.left - dx, 0), sx) + 1) & ~1;
        const int32_t y0 = (sy * CeilDiv(std::max(rc.top - dy, 0), sy) + 1) & ~1;
        const int32_t x1 = (sx * (std::min(rc.right + dx, image->width) / sx)) & ~1;
        const int32_t y1 = (sy * (std::min(rc.bottom + dy, image->height) / sy)) & ~1;
        if (x1 <= x0 || y1 <= y0 || w <= 0 || h <= 0) continue;
        VL31_IMAGE view = *image;
        if (VL31ImgOffset(&view, x0, y0) != VL31_OK) {
            result = VL31_ERR_FORMAT;
            break;
        }
        view.width = x1 - x0;
        view.height = y1 - y0;
        // A window on the same mask samples, placed so that its coordinates equal those of the
        // reduced image. Growing through it writes straight into the full mask.
        VL31_MASK mview = *mask;
        const int32_t mx0 = x0 / sx, my0 = y0 / sy;
        const int32_t mw = std::min((x1 - x0) / sx, mask->width - mx0), mh = std::min((y1 - y0) / sy, mask->height - my0);
        if (mw < 1 || mh < 1) continue;
        mview.data = mask->data + ptrdiff_t(my0) * mask->pitch + mx0;
        mview.width = mw;
        mview.height = mh;
        // Frees the image of the face before; the last one is freed after the loop, which is also
        // reached by the breaks.
        VL31ImgRelease(pool, &work);
        result = VL31ImgCreate(pool, &work, VL31_FMT_YUV444, mw, mh);
        if (result != VL31_OK) break;
        VL31ReduceImage(&view, &work, sx, sy);
        // The face rectangle in coordinates of the reduced image. Rounding can put its edges
        // slightly outside, which is why the seed loop checks its positions again.
        const __tag_rect wr{(rc.left - x0) / sx, (rc.top - y0) / sy, (rc.right - x0) / sx, (rc.bottom - y0) / sy};
        if (face_histograms != nullptr) {
            // Each face has its own 768 counters, at f * 768.
            result = VL31FaceCentreHisto(pool, &work, &wr, face_histograms + size_t(f) * 768);
            if (result != VL31_OK) break;
        }
        // Seeds on a grid inside an ellipse over the face.
        const int32_t cx = (wr.left + wr.right) / 2, cy = (wr.top + wr.bottom) / 2;
        // Grid steps are a sixteenth of the face, rounded up, and two steps are left out at either
        // side. For left = 10 and right = 90, gx is 5, the columns run from 20 to 75 and rx is 30.
        const int32_t gx = (wr.right + 15 - wr.left) >> 4, gy = (wr.bottom + 15 - wr.top) >> 4;
        const int32_t xa = wr.left + 2 * gx, xb = wr.right - 2 * gx;
        const int32_t xc = (xa + xb) / 2, rx = xb - xc, ry = wr.bottom - cy;
        if (rx < 1 || ry < 1 || gx < 1 || gy < 1) continue;
        // Reciprocals of the squared half axes in units of 1 / 2^30, so the ellipse test below
        // needs no division: a sum above 2^30 means outside.
        const int64_t kx = (int64_t(1) << 30) / (int64_t(rx) * rx), ky = (int64_t(1) << 30) / (int64_t(ry) * ry);
        VL31_SEEDS seeds{positions.p, colours.p, 0};
        for (int32_t y = wr.top; y < wr.bottom; y += gy)
            for (int32_t x = xa; x < xb; x += gx) {
                if (int64_t(x - xc) * (x - xc) * kx + int64_t(y - cy) * (y - cy) * ky > (int64_t(1) << 30)) continue;
                if (x < 0 || y < 0 || x >= mw || y >= mh || seeds.count >= VL31_SEEDS_MAX) continue;
                const uint8_t* px = work.buffer + ptrdiff_t(y) * work.pitch[0] + 3 * x;
                if (!IsSkinColour(px[0], px[1], px[2])) continue;
                seeds.positions[seeds.count] = {int16_t(x), int16_t(y)};
                seeds.colours[seeds.count] = Yuv(px[0], px[1], px[2]);
                ++seeds.count;
            }
        if (seeds.count == 0) {
            // A face without skin colour (a statue, a print) gets no mask; the faces
            // after it are still handled.
            seedless = true;
            continue;
        }
        seeded = true;
        int64_t sY = 0, sU = 0, sV = 0;
        int32_t nm = 0;
        // Mean colour of the seeds. The first pass leaves out lumas above 219, so highlights do
        // not shift it; if that leaves none, the second pass takes all seeds. There is at least
        // one seed here, so nm cannot end as 0.
        for (int pass = 0; pass < 2 && nm == 0; ++pass)
            for (int32_t i = 0; i < seeds.count; ++i) {
                const uint32_t c = seeds.colours[i];
                if (pass == 0 && ((c >> 16) & 0xFF) > 219) continue;
                sY += (c >> 16) & 0xFF;
                sU += (c >> 8) & 0xFF;
                sV += c & 0xFF;
                ++nm;
            }
        const uint32_t mean = Yuv(int32_t(sY / nm), int32_t(sU / nm), int32_t(sV / nm));
        if (outlines != nullptr && (outlines[f].count == 16 || outlines[f].count == 95)) {
            // Outline points come in image coordinates and are moved to those of the reduced
            // image, where the seeds are.
            for (int32_t i = 0; i < outlines[f].count; ++i)
                work_points[i] = Pt((outlines[f].points[i].x - x0) / sx, (outlines[f].points[i].y - y0) / sy);
            ExcludeSeeds(pool, seeds, work_points.p, outlines[f].count);
        }
        SelectSeeds(seeds, mean);
        // The outline may have excluded every seed. The face then adds nothing to the mask, but it
        // still counts as seeded for the return value.
        if (seeds.count > 0) {
            const int64_t hx = wr.right - cx, hy = wr.bottom - cy;
            int64_t wx, wy;
            // The squared half axis along the face is doubled, so growth may reach about 1.4 times
            // the half length. An upright face with hx = 30 and hy = 40 gets 900 and 3200, a reach
            // of 30 columns and 56 rows.
            if ((a >= 46 && a <= 135) || (a >= 226 && a <= 315)) {
                wx = 2 * hx * hx;
                wy = hy * hy;
            } else {
                wx = hx * hx;
                wy = 2 * hy * hy;
            }
            result = VL31GrowSkinRegion(pool, &work, &mview, &seeds, cx, cy, wx, wy);
        }
    }
    VL31ImgRelease(pool, &work);
    if (result != VL31_OK) return result;
    mask->rect = {0, 0, mask->width, mask->height};
    // -1001 only when no face had a seed at all.
    return seedless && !seeded ? VL31_ERR_NO_SEED : VL31_OK;
}

// Kernels of the non-local detail filter: patch distances, weighted sums, the final
// blend and the flat-area shortcut, for unsigned and signed 8-bit samples.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "vl31_nlfilter.h"

namespace {

// memcpy makes the load valid at any address and leaves the compiler free to use a single load
// instruction.
inline uint32_t Load32(const uint8_t* p) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
}
inline void Store32(uint8_t* p, uint32_t w) { std::memcpy(p, &w, 4); }
inline bool Aligned4(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 3) == 0; }
// SAD squared over 64, which is 64 times the squared mean difference. A mean difference of 2 gives
// SAD 128 and 16384 >> 6 = 256. The largest SAD, 64 * 255 = 16320, squares to 266342400, which
// still fits in 32 bits.
inline int32_t Square6(int32_t sad) { return int32_t(uint32_t(sad) * uint32_t(sad)) >> 6; }

// The same byte is read as 0 to 255 or as -128 to 127, so one template serves both sample formats.
template <bool Signed>
inline int32_t Val(const uint8_t* p) {
    return Signed ? int32_t(int8_t(*p)) : int32_t(*p);
}

template <bool Signed>
int32_t SadAt(const uint8_t* a, int32_t ap, const uint8_t* b, int32_t bp) {
    int32_t s = 0;
    for (int r = 0; r < 8; ++r)
        for (int k = 0; k < 8; ++k) s += std::abs(Val<Signed>(a + r * ap + k) - Val<Signed>(b + r * bp + k));
    return s;
}

// Word path: four samples per load, the byte lanes unpacked from the word.
template <bool Signed>
int32_t SadWords(const uint8_t* a, int32_t ap, const uint8_t* b, int32_t bp) {
    int32_t s = 0;
    for (int r = 0; r < 8; ++r)
        for (int k = 0; k < 8; k += 4) {
            const uint32_t wa = Load32(a + r * ap + k), wb = Load32(b + r * bp + k);
            for (int i = 0; i < 4; ++i) {
                // Both words are unpacked in the same lane order, so the sum does not depend on
                // the byte order of the machine.
                const int32_t va = Signed ? int32_t(int8_t(wa >> (8 * i))) : int32_t((wa >> (8 * i)) & 0xFF);
                const int32_t vb = Signed ? int32_t(int8_t(wb >> (8 * i))) : int32_t((wb >> (8 * i)) & 0xFF);
                s += std::abs(va - vb);
            }
        }
    return s;
}

// Distances to the window shifted by -1 (first) and +1 (second) columns. Seven of the eight column
// differences are common to both shifts, so they are summed once and each shift adds its own outer
// column: 72 differences instead of 128.
template <bool Signed>
void Horizontal(const uint8_t* w, int32_t p, int32_t* first, int32_t* second) {
    int32_t shared = 0, left = 0, right = 0;
    for (int r = 0; r < 8; ++r) {
        const uint8_t* row = w + r * p;
        for (int k = 1; k < 8; ++k) shared += std::abs(Val<Signed>(row + k - 1) - Val<Signed>(row + k));
        // Reads the column left of the window, and the next line the one right of it, so w needs a
        // sample of margin on both sides.
        left += std::abs(Val<Signed>(row - 1) - Val<Signed>(row));
        right += std::abs(Val<Signed>(row + 7) - Val<Signed>(row + 8));
    }
    *first = Square6(shared + left);
    *second = Square6(shared + right);
}

// The same sharing by rows: first is the shift one row up, second the one down. It reads the row
// above and the row below the window.
template <bool Signed>
void Vertical(const uint8_t* w, int32_t p, int32_t* first, int32_t* second) {
    int32_t shared = 0, up = 0, down = 0;
    for (int k = 0; k < 8; ++k) {
        for (int r = 1; r < 8; ++r) shared += std::abs(Val<Signed>(w + (r - 1) * p + k) - Val<Signed>(w + r * p + k));
        up += std::abs(Val<Signed>(w - p + k) - Val<Signed>(w + k));
        down += std::abs(Val<Signed>(w + 7 * p + k) - Val<Signed>(w + 8 * p + k));
    }
    *first = Square6(shared + up);
    *second = Square6(shared + down);
}

// Diagonal pair along direction (s, 1) and (-s, -1): the shared 7 x 7 part plus the row
// and column each shift adds. Plain SADs.
template <bool Signed>
void Diagonal(const uint8_t* w, int32_t p, int dxa, int dya, int32_t* first, int32_t* second) {
    int32_t a = 0, b = 0;
    for (int r = 0; r < 8; ++r)
        for (int k = 0; k < 8; ++k) {
            const int32_t v = Val<Signed>(w + r * p + k);
            // a belongs to the shift (dxa, dya) and b to the opposite one. No Square6 follows, so
            // the caller has to square these before comparing them with the other pair kernels.
            a += std::abs(v - Val<Signed>(w + (r + dya) * p + k + dxa));
            b += std::abs(v - Val<Signed>(w + (r - dya) * p + k - dxa));
        }
    *first = a;
    *second = b;
}

template <bool Signed>
int32_t Quarter(const uint8_t* a, int32_t ap, const uint8_t* b, int32_t bp) {
    // One SAD for each 4 x 4 quadrant: top left, top right, bottom left, bottom right.
    int32_t q[4] = {0, 0, 0, 0};
    for (int r = 0; r < 8; ++r)
        for (int k = 0; k < 8; ++k)
            q[(r >> 2) * 2 + (k >> 2)] += std::abs(Val<Signed>(a + r * ap + k) - Val<Signed>(b + r * bp + k));
    const int32_t lo = *std::min_element(q, q + 4), hi = *std::max_element(q, q + 4);
    // The worst quadrant is too far from the best, so the patch gets the largest distance. If one
    // quadrant matches exactly, any difference in another is enough for this.
    if (hi > 32 * lo) return 0x7fffffff;
    const int32_t sad = q[0] + q[1] + q[2] + q[3];
    // The factor grows with the imbalance. Four quadrants of 32 give 256 * 33 / 66 = 128;
    // quadrants of 10, 10, 10 and 40 give 76 * 41 / 22, cut to 141. The + 1 and + 2 keep the
    // divisor above 0 when all quadrants match.
    const float v = float(Square6(sad)) * float(hi + 1) / float(2 * lo + 2);
    return int32_t(v);
}

inline uint16_t GetU16(const uint16_t* acc, int i) { return acc[i]; }

}  // namespace

extern "C" int32_t VL31DiffAbsSum_U8_C(const uint8_t* a, int32_t ap, const uint8_t* b, int32_t bp) {
    return Square6(SadAt<false>(a, ap, b, bp));
}
extern "C" int32_t VL31DiffAbsSum_I8_C(const uint8_t* a, int32_t ap, const uint8_t* b, int32_t bp) {
    return Square6(SadAt<true>(a, ap, b, bp));
}
extern "C" int32_t VL31DiffAbsSum_B8_U8_Arm(const uint8_t* a, int32_t ap, const uint8_t* b, int32_t bp) {
    // Falls back to the byte version unless both addresses and both pitches are multiples of 4.
    // The result is the same on either path; in the search, shifts whose dx is not a multiple of 4
    // can end up here.
    if (!Aligned4(a) || !Aligned4(b) || (ap & 3) || (bp & 3)) return VL31DiffAbsSum_U8_C(a, ap, b, bp);
    return Square6(SadWords<false>(a, ap, b, bp));
}
extern "C" int32_t VL31DiffAbsSum_B8_I8_Arm(const uint8_t* a, int32_t ap, const uint8_t* b, int32_t bp) {
    if (!Aligned4(a) || !Aligned4(b) || (ap & 3) || (bp & 3)) return VL31DiffAbsSum_I8_C(a, ap, b, bp);
    return Square6(SadWords<true>(a, ap, b, bp));
}
// An unknown format returns 0, the same as a perfect match, so callers must check the format
// beforehand, as VL31FLT_NL does.
extern "C" int32_t VL31DiffAbsSum(const uint8_t* a, int32_t ap, const uint8_t* b, int32_t bp, uint32_t format) {
    if (format == 0x10) return VL31DiffAbsSum_B8_U8_Arm(a, ap, b, bp);
    if (format == 0x110) return VL31DiffAbsSum_B8_I8_Arm(a, ap, b, bp);
    return 0;
}
extern "C" void VL31DiffAbsSum_H8_U8_Arm(const uint8_t* w, int32_t p, int32_t* a, int32_t* b) { Horizontal<false>(w, p, a, b); }
extern "C" void VL31DiffAbsSum_H8_I8_Arm(const uint8_t* w, int32_t p, int32_t* a, int32_t* b) { Horizontal<true>(w, p, a, b); }
extern "C" void VL31DiffAbsSum_V8_U8_Arm(const uint8_t* w, int32_t p, int32_t* a, int32_t* b) { Vertical<false>(w, p, a, b); }
extern "C" void VL31DiffAbsSum_V8_I8_Arm(const uint8_t* w, int32_t p, int32_t* a, int32_t* b) { Vertical<true>(w, p, a, b); }
// First is the shift (-1, -1), up and left; second is (1, 1), down and right.
extern "C" void VL31DiffAbsSum_DL8_U8_Arm(const uint8_t* w, int32_t p, int32_t* a, int32_t* b) {
    Diagonal<false>(w, p, -1, -1, a, b);
}
extern "C" void VL31DiffAbsSum_DL8_I8_Arm(const uint8_t* w, int32_t p, int32_t* a, int32_t* b) {
    Diagonal<true>(w, p, -1, -1, a, b);
}
// First is the shift (1, -1), up and right; second is (-1, 1), down and left.
extern "C" void VL31DiffAbsSum_DR8_U8_Arm(const uint8_t* w, int32_t p, int32_t* a, int32_t* b) {
    Diagonal<false>(w, p, 1, -1, a, b);
}
extern "C" void VL31DiffAbsSum_DR8_I8_Arm(const uint8_t* w, int32_t p, int32_t* a, int32_t* b) {
    Diagonal<true>(w, p, 1, -1, a, b);
}
extern "C" int32_t VL31QtrDiffAbsSum_B8_U8_Arm(const uint8_t* a, int32_t ap, const uint8_t* b, int32_t bp) {
    return Quarter<false>(a, ap, b, bp);
}
extern "C" int32_t VL31QtrDiffAbsSum_B8_I8_Arm(const uint8_t* a, int32_t ap, const uint8_t* b, int32_t bp) {
    return Quarter<true>(a, ap, b, bp);
}
extern "C" int32_t VL31QtrDiffAbsSum_B8(const uint8_t* a, int32_t ap, const uint8_t* b, int32_t bp, uint32_t format) {
    if (format == 0x10) return Quarter<false>(a, ap, b, bp);
    if (format == 0x110) return Quarter<true>(a, ap, b, bp);
    return 0;
}

// 16-bit sums two to a word: sample pairs b0 | b1 << 16 times the weight.
namespace {
// One 32-bit addition updates two neighbouring 16-bit sums. That only works while the lower sum
// stays within 65535, since a carry would spill into the upper one. n must be even, and the low
// half must be the first sum in memory, as on little-endian machines.
void PairRowAdd(uint16_t* acc, const uint8_t* patch, int32_t weight, int32_t n) {
    for (int32_t k = 0; k < n; k += 2) {
        uint32_t a;
        std::memcpy(&a, acc + k, 4);
        // Samples 10 and 20 with weight 16 add 160 to the low half and 320 to the high half.
        a += (uint32_t(patch[k]) | uint32_t(patch[k + 1]) << 16) * uint32_t(weight);
        std::memcpy(acc + k, &a, 4);
    }
}
}  // namespace

extern "C" void VL31OneWeightSum_B8_U8_Arm_16(uint16_t* acc, const uint8_t* patch, int32_t pitch, int32_t weight) {
    for (int r = 0; r < 8; ++r) PairRowAdd(acc + 8 * r, patch + r * pitch, weight, 8);
}
extern "C" void VL31OneWeightSum_B4_U8_Arm_16(uint16_t* acc, const uint8_t* patch, int32_t pitch, int32_t weight) {
    for (int r = 0; r < 4; ++r) PairRowAdd(acc + 4 * r, patch + r * pitch, weight, 4);
}
// Any n other than 8 is handled as 4.
extern "C" void VL31OneWeightSum_U8_U16(uint16_t* acc, const uint8_t* patch, int32_t pitch, int32_t weight, int32_t n) {
    if (n == 8) VL31OneWeightSum_B8_U8_Arm_16(acc, patch, pitch, weight);
    else VL31OneWeightSum_B4_U8_Arm_16(acc, patch, pitch, weight);
}
// Gives the same sums as two one-weight calls, but goes through acc once, row by row.
extern "C" void VL31TwoWeightSum_B8_U8_Arm_16(uint16_t* acc, const uint8_t* p1, int32_t w1, const uint8_t* p2,
                                              int32_t w2, int32_t pitch) {
    for (int r = 0; r < 8; ++r) {
        PairRowAdd(acc + 8 * r, p1 + r * pitch, w1, 8);
        PairRowAdd(acc + 8 * r, p2 + r * pitch, w2, 8);
    }
}
extern "C" void VL31TwoWeightSum_B4_U8_Arm_16(uint16_t* acc, const uint8_t* p1, int32_t w1, const uint8_t* p2,
                                              int32_t w2, int32_t pitch) {
    for (int r = 0; r < 4; ++r) {
        PairRowAdd(acc + 4 * r, p1 + r * pitch, w1, 4);
        PairRowAdd(acc + 4 * r, p2 + r * pitch, w2, 4);
    }
}
// Unlike the one-weight version, this adds nothing when n is neither 8 nor 4.
extern "C" void VL31TwoWeightSum_U8_U16(uint16_t* acc, const uint8_t* p1, int32_t w1, const uint8_t* p2, int32_t w2,
                                        int32_t pitch, int32_t n) {
    if (n == 8) VL31TwoWeightSum_B8_U8_Arm_16(acc, p1, w1, p2, w2, pitch);
    else if (n == 4) VL31TwoWeightSum_B4_U8_Arm_16(acc, p1, w1, p2, w2, pitch);
}
extern "C" void VL31OneWeightSum_B8_U8_Arm_32(uint32_t* acc, const uint8_t* patch, int32_t pitch, int32_t weight) {
    for (int r = 0; r < 8; ++r)
        for (int k = 0; k < 8; k += 4) {
            const uint32_t w = Load32(patch + r * pitch + k);
            // Lane i of the word is taken as sample k + i, which again relies on little-endian
            // order.
            for (int i = 0; i < 4; ++i) acc[8 * r + k + i] += ((w >> (8 * i)) & 0xFF) * uint32_t(weight);
        }
}
extern "C" void VL31OneWeightSum_U8_U32(uint32_t* acc, const uint8_t* patch, int32_t pitch, int32_t weight, int32_t n) {
    if (n == 8) {
        VL31OneWeightSum_B8_U8_Arm_32(acc, patch, pitch, weight);
        return;
    }
    // Rows of n sums, the layout the 16-bit kernels leave behind, so the sums can be widened in
    // place and continued here.
    for (int32_t r = 0; r < n; ++r)
        for (int32_t k = 0; k < n; ++k) acc[r * n + k] += uint32_t(patch[r * pitch + k]) * uint32_t(weight);
}
// The cast back to 16 bits loses nothing while the weights add up to at most 256, as -128 * 256 =
// -32768 is the lowest value that fits.
extern "C" void VL31OneWeightSum_I8_I16(int16_t* acc, const uint8_t* patch, int32_t pitch, int32_t weight, int32_t n) {
    for (int32_t r = 0; r < n; ++r)
        for (int32_t k = 0; k < n; ++k)
            acc[r * n + k] = int16_t(acc[r * n + k] + int32_t(int8_t(patch[r * pitch + k])) * weight);
}
extern "C" void VL31OneWeightSum_I8_I32(int32_t* acc, const uint8_t* patch, int32_t pitch, int32_t weight, int32_t n) {
    for (int32_t r = 0; r < n; ++r)
        for (int32_t k = 0; k < n; ++k) acc[r * n + k] += int32_t(int8_t(patch[r * pitch + k])) * weight;
}
extern "C" void VL31OneWeightSum_B8_I8_Arm_32(int32_t* acc, const uint8_t* patch, int32_t pitch, int32_t weight) {
    VL31OneWeightSum_I8_I32(acc, patch, pitch, weight, 8);
}
extern "C" void VL31OneWeightSum_B8_I8_Arm_16(uint16_t* acc, const uint8_t* patch, int32_t pitch, int32_t weight) {
    // Biased sums: weight x (s + 128), two to a word.
    for (int r = 0; r < 8; ++r)
        for (int k = 0; k < 8; k += 2) {
            uint32_t a;
            std::memcpy(&a, acc + 8 * r + k, 4);
            // The offset makes both samples non-negative, so the lower half never borrows from the
            // upper. A sample of -5 with weight 16 is stored as 123 * 16 = 1968.
            const uint32_t s0 = uint32_t(int32_t(int8_t(patch[r * pitch + k])) + 128);
            const uint32_t s1 = uint32_t(int32_t(int8_t(patch[r * pitch + k + 1])) + 128);
            a += (s0 | s1 << 16) * uint32_t(weight);
            std::memcpy(acc + 8 * r + k, &a, 4);
        }
}

namespace {
// keep = 256 returns o and keep = 0 returns mean. With mean = 100, o = 120 and keep = 64 the
// result is 27008 >> 8 = 105. For keep from 0 to 256 it stays between the two inputs.
inline int32_t Blend(int32_t mean, int32_t o, int32_t keep) { return (mean * 256 + (o - mean) * keep + 128) >> 8; }
inline uint8_t ClampU(int32_t v) { return uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }
inline uint8_t ClampS(int32_t v) { return uint8_t(int8_t(v < -128 ? -128 : v > 127 ? 127 : v)); }
}  // namespace

extern "C" void VL31ImgFromSum_B8_U8_U16_Arm(VL31_FROMSUM_ARGS(uint16_t)) {
    (void)n;
    // One reciprocal in 16-bit fixed point replaces 64 divisions. With total = 48, inv is 1365,
    // and a sum of 4800 gives (4824 * 1365) >> 16 = 100.
    const uint32_t inv = 65535u / uint32_t(total), half = uint32_t(total) >> 1;
    for (int r = 0; r < 8; ++r)
        for (int k = 0; k < 8; ++k) {
            // The sum is at most 255 * total, so the product fits in 32 bits and the mean cannot
            // exceed 255. As inv is rounded down, the mean can come out lower than a division
            // would give: total 256 with a sum of 65280 yields 254, not 255.
            const int32_t m = int32_t(((uint32_t(GetU16(acc, 8 * r + k)) + half) * inv) >> 16);
            dst[r * dst_pitch + k] = uint8_t(Blend(m, unfiltered[r * unfiltered_pitch + k], keep));
        }
}
extern "C" void VL31ImgFromSum_B4_U8_U16_Arm(VL31_FROMSUM_ARGS(uint16_t)) {
    (void)n;
    const uint32_t inv = 65535u / uint32_t(total), half = uint32_t(total) >> 1;
    for (int r = 0; r < 4; ++r)
        for (int k = 0; k < 4; ++k) {
            const int32_t m = int32_t(((uint32_t(GetU16(acc, 4 * r + k)) + half) * inv) >> 16);
            dst[r * dst_pitch + k] = uint8_t(Blend(m, unfiltered[r * unfiltered_pitch + k], keep));
        }
}
extern "C" void VL31ImgFromSum_U8_U16(VL31_FROMSUM_ARGS(uint16_t)) {
    if (n == 8) VL31ImgFromSum_B8_U8_U16_Arm(unfiltered, unfiltered_pitch, total, keep, n, dst, dst_pitch, acc);
    else VL31ImgFromSum_B4_U8_U16_Arm(unfiltered, unfiltered_pitch, total, keep, n, dst, dst_pitch, acc);
}
extern "C" void VL31ImgFromSum_U8_U32(VL31_FROMSUM_ARGS(uint32_t)) {
    for (int32_t r = 0; r < n; ++r)
        for (int32_t k = 0; k < n; ++k) {
            // A true division, used once more than 16 patches are summed; total can then be above
            // 256, where the 16-bit reciprocal gets coarse.
            const int32_t m = int32_t((acc[r * n + k] + (uint32_t(total) >> 1)) / uint32_t(total));
            dst[r * dst_pitch + k] = ClampU(Blend(m, unfiltered[r * unfiltered_pitch + k], keep));
        }
}
extern "C" void VL31ImgFromSum_I8_I16(VL31_FROMSUM_ARGS(int16_t)) {
    for (int32_t r = 0; r < n; ++r)
        for (int32_t k = 0; k < n; ++k) {
            // The stored samples and the sums are signed here, so the original also has to be read
            // through int8_t before blending.
            const int32_t m = (int32_t(acc[r * n + k]) + (total >> 1)) / total;
            dst[r * dst_pitch + k] = ClampS(Blend(m, int8_t(unfiltered[r * unfiltered_pitch + k]), keep));
        }
}
extern "C" void VL31ImgFromSum_I8_I32(VL31_FROMSUM_ARGS(int32_t)) {
    for (int32_t r = 0; r < n; ++r)
        for (int32_t k = 0; k < n; ++k) {
            const int32_t m = (acc[r * n + k] + (total >> 1)) / total;
            dst[r * dst_pitch + k] = ClampS(Blend(m, int8_t(unfiltered[r * unfiltered_pitch + k]), keep));
        }
}
extern "C" void VL31ImgFromSum_B8_I8_I16_Arm(VL31_FROMSUM_ARGS(uint16_t)) {
    (void)n;
    const int32_t inv = int32_t(65535u / uint32_t(total));
    for (int r = 0; r < 8; ++r)
        for (int k = 0; k < 8; ++k) {
            // Takes off the offset of 128 per unit of weight that the biased sums carry. The
            // stored 1968 with total 16 becomes 1968 + 8 - 2048 = -72.
            const int64_t t = int64_t(acc[8 * r + k]) + (total >> 1) - 128 * int64_t(total);
            // The shift rounds down for negative values too: -72 * 4095 >> 16 gives back -5. The
            // product is taken in 64 bits.
            const int32_t m = int32_t((t * inv) >> 16);
            dst[r * dst_pitch + k] = ClampS(Blend(m, int8_t(unfiltered[r * unfiltered_pitch + k]), keep));
        }
}

// Either output pointer may be null if that value is not wanted.
extern "C" void VL31GetMeanAndVar_B8_U8_Arm(const uint8_t* w, int32_t pitch, int32_t* sum, uint32_t* variance) {
    uint32_t s = 0, q = 0;
    for (int r = 0; r < 8; ++r)
        for (int k = 0; k < 8; k += 4) {
            const uint32_t v = Load32(w + r * pitch + k);
            for (int i = 0; i < 4; ++i) {
                const uint32_t b = (v >> (8 * i)) & 0xFF;
                s += b;
                q += b * b;
            }
        }
    if (sum != nullptr) *sum = int32_t(s);
    // This is 4096 times the variance, not the variance itself, the same scale VL31PreFilter
    // compares with.
    if (variance != nullptr) *variance = 64u * q - s * s;
}

// Blends a 4 x 4 guide area, doubled in size, into the 8 x 8 block already in d. A fifth row and
// column of the guide are read for the interpolation.
extern "C" void VL31Expand_88_U8_Arm(const uint8_t* g, int32_t gp, uint8_t* d, int32_t dp, int32_t keep) {
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            const int32_t a = g[i * gp + j], b = g[i * gp + j + 1], c = g[(i + 1) * gp + j], e = g[(i + 1) * gp + j + 1];
            const int32_t top = (a + b + 1) >> 1;
            // The last value builds on the already rounded top average, so it can differ by one
            // from the direct four-sample mean in VL31PreFilter: 0, 1, 0, 0 gives 1 here and 0
            // there.
            const int32_t gv[4] = {a, top, (a + c + 1) >> 1, (c + e + 2 + 2 * top) >> 2};
            uint8_t* p[4] = {d + 2 * i * dp + 2 * j, d + 2 * i * dp + 2 * j + 1, d + (2 * i + 1) * dp + 2 * j,
                             d + (2 * i + 1) * dp + 2 * j + 1};
            for (int k = 0; k < 4; ++k) *p[k] = uint8_t((*p[k] * keep + gv[k] * (256 - keep) + 128) >> 8);
        }
}

namespace {
// Moves each sample of a towards b by the fraction n / d.
template <bool Signed>
void Mmse(const uint8_t* a, int32_t ap, const uint8_t* b, int32_t bp, uint8_t* out, int32_t op, int32_t d, int32_t n) {
    // Without a denominator nothing is written, so out keeps its previous content.
    if (d == 0) return;
    // The fraction with 17 bits after the point. For n / d = 1 / 4, k is 32768, and 100 moved
    // towards 120 becomes 105.
    const int64_t k = int64_t(n) * 131072 / d;
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) {
            const int32_t va = Val<Signed>(a + r * ap + c), vb = Val<Signed>(b + r * bp + c);
            const int32_t v = va + int32_t(((vb - va) * k + 65536) >> 17);
            // There is no clamp; the value stays in range as long as 0 <= n <= d, because it then
            // lies between a and b.
            out[r * op + c] = uint8_t(v);
        }
}
}  // namespace

extern "C" void VL31MMSE_B8_U8_Arm(const uint8_t* a, int32_t ap, const uint8_t* b, int32_t bp, uint8_t* out,
                                   int32_t op, int32_t d, int32_t n) {
    Mmse<false>(a, ap, b, bp, out, op, d, n);
}
extern "C" void VL31MMSE_B8_I8_Arm(const uint8_t* a, int32_t ap, const uint8_t* b, int32_t bp, uint8_t* out,
                                   int32_t op, int32_t d, int32_t n) {
    Mmse<true>(a, ap, b, bp, out, op, d, n);
}
// Copies in whole groups of four, so width should be a multiple of 4: with 10, only columns 0 to 7
// are copied.
extern "C" void VL31CpyBlk_U8_to_U8_Arm(uint8_t* d, int32_t dp, const uint8_t* s, int32_t sp, int32_t width,
                                        int32_t height) {
    for (int32_t r = 0; r < height; ++r)
        for (int32_t k = 0; k + 4 <= width; k += 4) Store32(d + ptrdiff_t(r) * dp + k, Load32(s + ptrdiff_t(r) * sp + k));
}

extern "C" void VL31WidenSum_I16(void* accumulators, int32_t count) {
    auto* bytes = static_cast<uint8_t*>(accumulators);
    // Goes from the last sum to the first because source and result share the buffer. Result i
    // covers bytes 4 * i to 4 * i + 3, where only sums already read are lost; going forwards,
    // writing result 0 would destroy sum 1.
    for (int32_t i = count - 1; i >= 0; --i) {
        int16_t v;
        std::memcpy(&v, bytes + 2 * i, 2);
        // Converting from int16_t extends the sign, so negative sums keep their value.
        const int32_t w = v;
        std::memcpy(bytes + 4 * i, &w, 4);
    }
}
extern "C" void VL31WidenSum_U16(void* accumulators, int32_t count) {
    auto* bytes = static_cast<uint8_t*>(accumulators);
    for (int32_t i = count - 1; i >= 0; --i) {
        uint16_t v;
        std::memcpy(&v, bytes + 2 * i, 2);
        // Fills the upper half with zeros: a sum of 65280 stays 65280, where the signed version
        // would turn it into -256.
        const uint32_t w = v;
        std::memcpy(bytes + 4 * i, &w, 4);
    }
}

// Container kit of the face-feature library.
#include "af_kit.h"

#include <cstring>

#include "mmem.h"
#include "kernels/vl_kernels.h"

// The face-feature library's names over the shared container kit. Its storage blocks
// hold their headers within blockSize; its sequences start at 16 elements.
namespace {
// First argument pair for vl_af_SeqCreate: kSeqMax is 1 << 25, or 33554432, and both are passed
// for each sequence whatever its element size.
constexpr int32_t kSeqFirst = 16;
constexpr int32_t kSeqMax = 1 << 25;
}  // namespace

// Size comes first and the pool second here, the reverse of vl_af_Alloc; JESTINE_ecl_afFree swaps
// its arguments in the same way.
void* JESTINE_ecl_afAlloc(uint32_t size, MHandle mem) { return vl_af_Alloc(mem, size); }

void JESTINE_ecl_afFree(void* p, MHandle mem) { vl_af_Free(mem, p); }

// Works only when a is a power of two, because the mask relies on it: AlignUp(33, 32) is 64 & ~31
// = 64, and AlignUp(64, 32) stays 64.
static inline size_t AlignUp(size_t v, size_t a) { return (v + a - 1) & ~(a - 1); }

JESTINE_afMemManager* JESTINE_afCreateMemManager(MHandle mem, size_t size) {
    return vl_af_ArenaCreate(mem, size);
}

void* JESTINE_afAllocMem(JESTINE_afMemManager* a, size_t size) { return vl_af_ArenaAlloc(a, size); }

void JESTINE_afRewindMemManager(JESTINE_afMemManager* a) { vl_af_ArenaRewind(a); }

void JESTINE_afDestroyMemManager(JESTINE_afMemManager** a) { vl_af_ArenaDestroy(a); }

// Any depth other than 8U counts as 4 bytes, so unknown depths have to be rejected beforehand, as
// ImageGeometry does.
static int32_t ElemBytes(int32_t depth) { return depth == AF_DEPTH_8U ? 1 : 4; }

// Shared size check of the image constructors. It writes step and bytes only when it returns true,
// so callers must not read them after a false.
static bool ImageGeometry(int32_t w, int32_t h, int32_t depth, int32_t channels, int32_t* step,
                          size_t* bytes) {
    if (w < 1 || h < 1 || channels < 1 || channels > 4) return false;
    if (depth != AF_DEPTH_8U && depth != AF_DEPTH_32S && depth != AF_DEPTH_32F) return false;
    const uint64_t row = (uint64_t)w * channels * ElemBytes(depth);
    // Rows are padded to a multiple of 4 bytes so that 32-bit elements stay aligned in every row:
    // 5 pixels of three 8-bit channels take 15 bytes and get a step of 16.
    const uint64_t s = (row + 3) & ~3ull;
    const uint64_t total = s * (uint64_t)h;
    // Images whose computed size is above 1 GiB are refused.
    if (total > 0x40000000ull) return false;
    *step = (int32_t)s;
    *bytes = (size_t)total;
    return true;
}

// Gives exactly the size that afArenaImage requests for the same geometry, so a caller can add up
// its images before creating an arena. The two sums must change together. A refused geometry gives
// 0.
size_t afImageBytes(int32_t w, int32_t h, int32_t depth, int32_t channels) {
    int32_t step;
    size_t bytes;
    if (!ImageGeometry(w, h, depth, channels, &step, &bytes)) return 0;
    return AlignUp(sizeof(JESTINE_ecl_afImage), 32) + bytes + 16;
}

// Lays header and pixels out in one block, header first, so that releasing the header address
// releases the pixels too. The block must hold the aligned header plus step * h bytes. The pixels
// are not cleared here.
static JESTINE_ecl_afImage* PlaceImage(uint8_t* block, int32_t w, int32_t h, int32_t depth,
                                       int32_t channels, int32_t step, bool owns) {
    auto* img = reinterpret_cast<JESTINE_ecl_afImage*>(block);
    img->width = w;
    img->height = h;
    img->depth = depth;
    img->channels = channels;
    img->widthStep = step;
    img->data = block + AlignUp(sizeof(JESTINE_ecl_afImage), 32);
    // JESTINE_ecl_afReleaseImage reads this flag to decide whether the block goes back to the
    // pool.
    img->ownsBlock = owns;
    return img;
}

// Pool-backed image that the caller must release with the same pool handle. Returns null for a
// refused geometry or a failed allocation.
JESTINE_ecl_afImage* JESTINE_ecl_afCreateImage(MHandle mem, int32_t w, int32_t h, int32_t depth,
                                               int32_t channels) {
    int32_t step;
    size_t bytes;
    if (!ImageGeometry(w, h, depth, channels, &step, &bytes)) return nullptr;
    const size_t total = AlignUp(sizeof(JESTINE_ecl_afImage), 32) + bytes;
    // The cast loses nothing: the pixel part is capped at 1 GiB and the header adds only a few
    // bytes.
    auto* block = static_cast<uint8_t*>(JESTINE_ecl_afAlloc((uint32_t)total, mem));
    if (!block) return nullptr;
    return PlaceImage(block, w, h, depth, channels, step, true);
}

// Same layout as a pool image, but the memory belongs to the arena, so the image must not be used
// once the arena is rewound or destroyed.
JESTINE_ecl_afImage* afArenaImage(JESTINE_afMemManager* arena, int32_t w, int32_t h,
                                  int32_t depth, int32_t channels) {
    int32_t step;
    size_t bytes;
    if (!ImageGeometry(w, h, depth, channels, &step, &bytes)) return nullptr;
    auto* block = static_cast<uint8_t*>(
        JESTINE_afAllocMem(arena, AlignUp(sizeof(JESTINE_ecl_afImage), 32) + bytes + 16));
    if (!block) return nullptr;
    // Arena blocks are 16-aligned; keep the pixel offset a multiple of 32 from the block.
    return PlaceImage(block, w, h, depth, channels, step, false);
}

// Only the header comes from the arena; the pixels stay with the caller and must outlive it.
// Width, height, depth and step (in bytes) are taken as given, without the ImageGeometry check.
JESTINE_ecl_afImage* afCreateImageHeader(JESTINE_afMemManager* arena, int32_t w, int32_t h,
                                         int32_t depth, int32_t channels, int32_t step,
                                         uint8_t* data) {
    auto* img = static_cast<JESTINE_ecl_afImage*>(JESTINE_afAllocMem(arena, sizeof(JESTINE_ecl_afImage)));
    if (!img) return nullptr;
    img->width = w;
    img->height = h;
    img->depth = depth;
    img->channels = channels;
    img->widthStep = step;
    img->data = data;
    img->ownsBlock = false;
    return img;
}

// Accepts null at either level. Arena images and bare headers are not freed, but the caller's
// pointer is cleared in every case, so a second call does nothing.
void JESTINE_ecl_afReleaseImage(MHandle mem, JESTINE_ecl_afImage** img) {
    if (!img || !*img) return;
    if ((*img)->ownsBlock) JESTINE_ecl_afFree(*img, mem);
    *img = nullptr;
}

// Copies a rectangle with inclusive corners into a new arena image, after clipping it to the
// source. With a source 100 wide, l = -5 and r = 120 become 0 and 99, which gives a width of 100.
JESTINE_ecl_afImage* JESTINE_afGetImageROI(JESTINE_afMemManager* arena,
                                           const JESTINE_ecl_afImage* src, int32_t l, int32_t t,
                                           int32_t r, int32_t b) {
    if (!src || src->depth != AF_DEPTH_8U) return nullptr;
    if (l < 0) l = 0;
    if (t < 0) t = 0;
    if (r > src->width - 1) r = src->width - 1;
    if (b > src->height - 1) b = src->height - 1;
    // A rectangle wholly outside the source ends up inverted after clipping: l = 150 with r cut to
    // 99. An empty one is caught here too.
    if (r < l || b < t) return nullptr;
    const int32_t w = r - l + 1, h = b - t + 1;
    JESTINE_ecl_afImage* dst = afArenaImage(arena, w, h, AF_DEPTH_8U, src->channels);
    if (!dst) return nullptr;
    // Copied row by row because the two steps can differ; the source step may belong to a wider
    // image or to caller-supplied pixels.
    for (int32_t y = 0; y < h; ++y)
        std::memcpy(afRow(dst, y), afRow(src, t + y) + (size_t)l * src->channels,
                    (size_t)w * src->channels);
    return dst;
}

// Mode 0, nearest neighbour, is the only one accepted. Unsuitable arguments give 2; otherwise the
// kernel's result is passed on.
int32_t afResize(const JESTINE_ecl_afImage* src, JESTINE_ecl_afImage* dst, int32_t mode) {
    if (!src || !dst || mode != 0 || src->depth != AF_DEPTH_8U || dst->depth != AF_DEPTH_8U ||
        src->channels != dst->channels)
        return 2;
    return vlk_ResizeNearest_u8(src->data, src->width, src->height, src->widthStep, dst->data,
                                dst->width, dst->height, dst->widthStep, src->channels);
}

// Only the low 8 bits of maxval reach the kernel, so 256 would arrive as 0.
int32_t afThreshold(const JESTINE_ecl_afImage* src, JESTINE_ecl_afImage* dst, int32_t thresh,
                    int32_t maxval) {
    if (!src || !dst || src->width != dst->width || src->height != dst->height ||
        src->channels != 1 || dst->channels != 1)
        return 2;
    return vlk_Threshold_u8(src->data, src->widthStep, dst->data, dst->widthStep, src->width,
                            src->height, thresh, (uint8_t)maxval);
}

JESTINE_afStructuringElement JESTINE_afCreateStructuringElementEx(int32_t cols, int32_t rows,
                                                                  int32_t ax, int32_t ay,
                                                                  int32_t shape) {
    return JESTINE_afStructuringElement{cols, rows, ax, ay, shape};
}

// Source and destination must be different images, since each output pixel depends on neighbouring
// inputs that an in-place pass would already have overwritten.
int32_t JESTINE_afErode(const JESTINE_ecl_afImage* src, JESTINE_ecl_afImage* dst,
                        const JESTINE_afStructuringElement* el) {
    if (!src || !dst || !el || src == dst || src->width != dst->width ||
        src->height != dst->height || src->channels != 1 || dst->channels != 1)
        return 2;
    return vlk_ErodeRect_u8(src->data, src->widthStep, dst->data, dst->widthStep, src->width,
                            src->height, el->cols, el->rows, el->anchorX, el->anchorY);
}

// Filters in place and supports two combinations: a box of size k on 8-bit images, and a 3x3
// Gaussian on single-channel float images. Anything else returns 2 and leaves the image untouched.
int32_t JESTINE_afSmooth(JESTINE_ecl_afImage* img, int32_t type, int32_t k) {
    if (!img) return 2;
    if (type == AF_SMOOTH_BOX && img->depth == AF_DEPTH_8U)
        return vlk_BoxBlur_u8(img->data, img->widthStep, img->width, img->height, img->channels, k);
    if (type == AF_SMOOTH_GAUSSIAN && img->depth == AF_DEPTH_32F && img->channels == 1 && k == 3)
        return vlk_Gaussian3x3_f32(reinterpret_cast<float*>(img->data), img->widthStep, img->width,
                                   img->height);
    return 2;
}

// Block and aperture are parameters only in form: the kernel is fixed at 3x3, so other values are
// refused.
int32_t JESTINE_afCornerMinEigenVal(const JESTINE_ecl_afImage* src, JESTINE_ecl_afImage* dst,
                                    int32_t block, int32_t aperture) {
    if (!src || !dst || block != 3 || aperture != 3 || src->depth != AF_DEPTH_8U ||
        dst->depth != AF_DEPTH_32F || src->width != dst->width || src->height != dst->height)
        return 2;
    return vlk_CornerMinEigen3x3_u8f32(src->data, src->widthStep, reinterpret_cast<float*>(dst->data),
                                       dst->widthStep, src->width, src->height);
}

// Builds tables of (w + 1) * (h + 1) packed elements whose first row and column are zero, so box
// sums at the image border need no special case. Entry (y + 1, x + 1) holds the sum of all pixels
// up to and including (x, y). Pixels 1 2 / 3 4 give rows 0 0 0, 0 1 3 and 0 4 10. A null sqsum
// skips the squares.
void afIntegralRaw(const uint8_t* src, int32_t pitch, int32_t w, int32_t h, int32_t* sum,
                   int32_t* sqsum) {
    const int32_t step = w + 1;
    for (int32_t x = 0; x <= w; ++x) {
        sum[x] = 0;
        if (sqsum) sqsum[x] = 0;
    }
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* s = src + (size_t)y * pitch;
        int32_t* srow = sum + (size_t)(y + 1) * step;
        const int32_t* sprev = srow - step;
        srow[0] = 0;
        // Unsigned so that overflow wraps in a defined way; squares of white pixels leave the
        // int32 range after 33025 pixels. A box total taken as unsigned differences is still right
        // if that total itself fits in 32 bits.
        uint32_t run = 0, runSq = 0;
        for (int32_t x = 0; x < w; ++x) {
            run += s[x];
            // The running sum of this row plus the entry above covers the whole rectangle: in the
            // example, 3 + 4 = 7 plus 3 from above gives 10.
            srow[x + 1] = (int32_t)((uint32_t)sprev[x + 1] + run);
        }
        if (sqsum) {
            int32_t* qrow = sqsum + (size_t)(y + 1) * step;
            const int32_t* qprev = qrow - step;
            qrow[0] = 0;
            for (int32_t x = 0; x < w; ++x) {
                runSq += (uint32_t)s[x] * s[x];
                qrow[x + 1] = (int32_t)((uint32_t)qprev[x + 1] + runSq);
            }
        }
    }
}

int32_t JESTINE_ecl_afIntegral(const JESTINE_ecl_afImage* src, JESTINE_ecl_afImage* sum,
                               JESTINE_ecl_afImage* sqsum) {
    // The tables must be one larger each way and have no row padding, because afIntegralRaw
    // advances by width + 1 elements and never looks at widthStep.
    if (!src || !sum || src->depth != AF_DEPTH_8U || src->channels != 1 ||
        sum->width != src->width + 1 || sum->height != src->height + 1 ||
        sum->widthStep != (int32_t)(sizeof(int32_t) * sum->width))
        return 2;
    if (sqsum && (sqsum->width != sum->width || sqsum->height != sum->height ||
                  sqsum->widthStep != sum->widthStep))
        return 2;
    afIntegralRaw(src->data, src->widthStep, src->width, src->height,
                  reinterpret_cast<int32_t*>(sum->data),
                  sqsum ? reinterpret_cast<int32_t*>(sqsum->data) : nullptr);
    return 0;
}

// A view that shares the image's pixels and must not outlive them. A null image gives an empty
// matrix with null data.
JESTINE_ecl_afMat JESTINE_ecl_afGetMat(const JESTINE_ecl_afImage* img) {
    JESTINE_ecl_afMat m{0, 0, 0, nullptr};
    if (!img) return m;
    m.rows = img->height;
    m.cols = img->width;
    // The matrix step counts 4-byte elements, not bytes, so a step of 40 becomes 10; this suits
    // 32-bit images only.
    m.step = img->widthStep / 4;
    m.data = reinterpret_cast<int32_t*>(img->data);
    return m;
}

JESTINE_ecl_afMemStorage* JESTINE_ecl_afCreateMemStorage(MHandle mem, uint32_t blockSize) {
    return vl_af_StorageCreate(mem, blockSize, 0);
}

JESTINE_ecl_afMemStorage* JESTINE_ecl_afCreateChildMemStorage(JESTINE_ecl_afMemStorage* parent) {
    return vl_af_StorageCreateChild(parent);
}

void JESTINE_ecl_afClearMemStorage(JESTINE_ecl_afMemStorage* st) { vl_af_StorageClear(st); }

void JESTINE_ecl_afReleaseMemStorage(JESTINE_ecl_afMemStorage** st) { vl_af_StorageRelease(st); }

// A zero size is raised to 1 so that the shared allocator never gets an empty request.
void* afStorageAlloc(JESTINE_ecl_afMemStorage* st, size_t size) {
    return vl_af_StorageAlloc(st, size != 0 ? size : 1);
}

JESTINE_ecl_afSeq* JESTINE_ecl_afCreateSeq(JESTINE_ecl_afMemStorage* st, int32_t elemSize) {
    return vl_af_SeqCreate(st, elemSize, kSeqFirst, kSeqMax);
}

void* JESTINE_ecl_afSeqPush(JESTINE_ecl_afSeq* seq, const void* elem) { return vl_af_SeqPush(seq, elem); }

void* JESTINE_ecl_afGetSeqElem(const JESTINE_ecl_afSeq* seq, int32_t index) {
    return vl_af_SeqElem(seq, index);
}

void JESTINE_ecl_afClearSeq(JESTINE_ecl_afSeq* seq) { vl_af_SeqClear(seq); }

// Groups the elements with pred and returns the number of classes, with one label per element in
// *labels. The labels live in st, so they last only until it is cleared or released. Null
// arguments or a failed allocation give -1 and leave *labels unset.
int32_t JESTINE_ecl_afPartitionSeq(const JESTINE_ecl_afSeq* seq, JESTINE_ecl_afMemStorage* st,
                                   int32_t** labels, afSeqPredicate pred) {
    if (!seq || !st || !labels || !pred) return -1;
    const int32_t n = seq->total;
    // Work array for the grouping; it stays in st beside the labels. The extra element keeps the
    // request above zero for an empty sequence.
    auto* parent = static_cast<int32_t*>(afStorageAlloc(st, sizeof(int32_t) * (size_t)(n + 1)));
    auto* lab = static_cast<int32_t*>(afStorageAlloc(st, sizeof(int32_t) * (size_t)(n + 1)));
    if (!parent || !lab) return -1;
    const int32_t classes = vl_af_PartitionSeq(seq, lab, parent, pred);
    *labels = lab;
    return classes;
}

// Integer square root rounded down, found one result bit at a time without division. For 10, bit
// drops to 4: the remainder becomes 6 and res 4; then bit 1 leaves remainder 1 and res 3, the
// answer.
uint32_t JESTINE_ecl_afSqrt_32(uint32_t v) {
    // Starts at the largest power of four in 32 bits. For v = 0 the first loop shifts it down to
    // 0, the second loop is skipped and the result is 0.
    uint32_t res = 0, bit = 1u << 30;
    while (bit > v) bit >>= 2;
    while (bit) {
        // v holds the remainder still to be explained; the bit is kept only if its share fits in
        // that remainder.
        if (v >= res + bit) {
            v -= res + bit;
            res = (res >> 1) + bit;
        } else {
            res >>= 1;
        }
        bit >>= 2;
    }
    return res;
}

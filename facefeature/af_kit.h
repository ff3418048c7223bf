// Container kit of the face-feature library: aligned blocks, bump arenas, image headers
// with pixels, integral images, memory storages, sequences and partition into classes,
// plus thin wrappers over the shared image kernels. Internal to the library.
#ifndef VL_FACEFEATURE_AF_KIT_H
#define VL_FACEFEATURE_AF_KIT_H

#include <cstddef>
#include <cstdint>

#include "vl_types.h"
#include "afkit/vl_afkit.h"

// Aligned blocks (32 bytes) from a memory handle (0 = the process heap).
void* JESTINE_ecl_afAlloc(uint32_t size, MHandle mem);
void JESTINE_ecl_afFree(void* p, MHandle mem);

// Bump arena over one block of the memory handle. Blocks are 16-byte aligned; an
// allocation that does not fit returns null.
typedef vl_af_Arena JESTINE_afMemManager;
JESTINE_afMemManager* JESTINE_afCreateMemManager(MHandle mem, size_t size);
void* JESTINE_afAllocMem(JESTINE_afMemManager* arena, size_t size);
void JESTINE_afRewindMemManager(JESTINE_afMemManager* arena);
void JESTINE_afDestroyMemManager(JESTINE_afMemManager** arena);

// Image depths.
enum { AF_DEPTH_8U = 8, AF_DEPTH_32S = 32, AF_DEPTH_32F = 33 };

struct JESTINE_ecl_afImage {
    int32_t width;
    int32_t height;
    int32_t depth;
    int32_t channels;
    int32_t widthStep;  // bytes per row
    uint8_t* data;
    bool ownsBlock;     // header and pixels are one block of the memory handle
};

// Bytes an image of this size needs (header and pixels, rows rounded up to 4 bytes).
size_t afImageBytes(int32_t w, int32_t h, int32_t depth, int32_t channels);
JESTINE_ecl_afImage* JESTINE_ecl_afCreateImage(MHandle mem, int32_t w, int32_t h, int32_t depth,
                                               int32_t channels);
// Image inside an arena (released with the arena).
JESTINE_ecl_afImage* afArenaImage(JESTINE_afMemManager* arena, int32_t w, int32_t h,
                                  int32_t depth, int32_t channels);
// Header over someone else's pixels, from an arena.
JESTINE_ecl_afImage* afCreateImageHeader(JESTINE_afMemManager* arena, int32_t w, int32_t h,
                                         int32_t depth, int32_t channels, int32_t step,
                                         uint8_t* data);
void JESTINE_ecl_afReleaseImage(MHandle mem, JESTINE_ecl_afImage** img);

static inline uint8_t* afRow(const JESTINE_ecl_afImage* img, int32_t y) {
    return img->data + (size_t)y * img->widthStep;
}
template <typename T>
static inline T* afRowT(const JESTINE_ecl_afImage* img, int32_t y) {
    return reinterpret_cast<T*>(img->data + (size_t)y * img->widthStep);
}

// Copy of the inclusive rectangle [l, r] x [t, b] of an 8-bit image (any channel count)
// into a new image of the arena; null when the rectangle is empty or memory runs out.
JESTINE_ecl_afImage* JESTINE_afGetImageROI(JESTINE_afMemManager* arena,
                                           const JESTINE_ecl_afImage* src, int32_t l, int32_t t,
                                           int32_t r, int32_t b);
// Nearest-neighbour resize (mode 0) of 8-bit images of equal channel count.
int32_t afResize(const JESTINE_ecl_afImage* src, JESTINE_ecl_afImage* dst, int32_t mode);
// 255 (maxval) where src > T, else 0; 8-bit one channel.
int32_t afThreshold(const JESTINE_ecl_afImage* src, JESTINE_ecl_afImage* dst, int32_t thresh,
                    int32_t maxval);

struct JESTINE_afStructuringElement {
    int32_t cols, rows, anchorX, anchorY, shape;
};
enum { AF_SHAPE_RECT = 0 };
JESTINE_afStructuringElement JESTINE_afCreateStructuringElementEx(int32_t cols, int32_t rows,
                                                                  int32_t ax, int32_t ay,
                                                                  int32_t shape);
// One grey erosion; src and dst are distinct 8-bit one-channel images of equal size.
int32_t JESTINE_afErode(const JESTINE_ecl_afImage* src, JESTINE_ecl_afImage* dst,
                        const JESTINE_afStructuringElement* el);
// Smoothing in place: type 1 box k x k on 8-bit images, type 2 Gaussian 3x3 on float images.
enum { AF_SMOOTH_BOX = 1, AF_SMOOTH_GAUSSIAN = 2 };
int32_t JESTINE_afSmooth(JESTINE_ecl_afImage* img, int32_t type, int32_t k);
// Minimum-eigenvalue corner strength, block 3, aperture 3, 8-bit into float.
int32_t JESTINE_afCornerMinEigenVal(const JESTINE_ecl_afImage* src, JESTINE_ecl_afImage* dst,
                                    int32_t block, int32_t aperture);

// Integral images: sum (and squared sum, when given) of an 8-bit one-channel image into
// (w + 1) x (h + 1) images of 32-bit values, first row and column zero. Sums are kept
// modulo 2^32, so window differences are exact while the window's own sum fits.
int32_t JESTINE_ecl_afIntegral(const JESTINE_ecl_afImage* src, JESTINE_ecl_afImage* sum,
                               JESTINE_ecl_afImage* sqsum);
// Integral of raw 8-bit pixels into a caller's (w + 1) x (h + 1) buffer.
void afIntegralRaw(const uint8_t* src, int32_t pitch, int32_t w, int32_t h, int32_t* sum,
                   int32_t* sqsum);

// Matrix view of an image: rows, columns, step in elements and data.
struct JESTINE_ecl_afMat {
    int32_t rows, cols, step;
    int32_t* data;
};
JESTINE_ecl_afMat JESTINE_ecl_afGetMat(const JESTINE_ecl_afImage* img);

// Memory storage: blocks of the memory handle, released together. A child storage takes
// its blocks from the same handle and is released on its own.
typedef vl_af_Storage JESTINE_ecl_afMemStorage;
enum { AF_STORAGE_DEFAULT_BLOCK = 8064 };
JESTINE_ecl_afMemStorage* JESTINE_ecl_afCreateMemStorage(MHandle mem, uint32_t blockSize);
JESTINE_ecl_afMemStorage* JESTINE_ecl_afCreateChildMemStorage(JESTINE_ecl_afMemStorage* parent);
void JESTINE_ecl_afClearMemStorage(JESTINE_ecl_afMemStorage* st);
void JESTINE_ecl_afReleaseMemStorage(JESTINE_ecl_afMemStorage** st);
void* afStorageAlloc(JESTINE_ecl_afMemStorage* st, size_t size);

// Sequence of fixed-size elements in a storage.
typedef vl_af_Seq JESTINE_ecl_afSeq;
JESTINE_ecl_afSeq* JESTINE_ecl_afCreateSeq(JESTINE_ecl_afMemStorage* st, int32_t elemSize);
// Appends a copy of elem (zeroed when null); the new element, or null when out of memory.
void* JESTINE_ecl_afSeqPush(JESTINE_ecl_afSeq* seq, const void* elem);
void* JESTINE_ecl_afGetSeqElem(const JESTINE_ecl_afSeq* seq, int32_t index);
void JESTINE_ecl_afClearSeq(JESTINE_ecl_afSeq* seq);

// Partition of a sequence into classes of the transitive closure of a predicate.
// Classes are numbered 0.. in the order of their first element; labels gets one label
// per element (allocated in the storage). Returns the class count, -1 when out of memory.
typedef int32_t (*afSeqPredicate)(const void* a, const void* b);
int32_t JESTINE_ecl_afPartitionSeq(const JESTINE_ecl_afSeq* seq, JESTINE_ecl_afMemStorage* st,
                                   int32_t** labels, afSeqPredicate pred);

// Integer square root of a 32-bit value (floor).
uint32_t JESTINE_ecl_afSqrt_32(uint32_t v);

#endif

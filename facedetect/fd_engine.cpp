// Face detector interface: creation, detection, release, the slot-to-result conversion
// and the mapping of rectangles back to the image.
#include <cstring>

#include "fd_detector.h"
#include "fd_tables.h"
#include "mmem.h"

static_assert(sizeof(PFD_DETECTION) == 28, "a detection is seven words");
static_assert(sizeof(AfSparseWindow) == 8, "a window entry is two words");
#if UINTPTR_MAX == 0xffffffffu
static_assert(sizeof(PFD_FACERES) == 24, "the result record is six words");
static_assert(sizeof(PFD_ENGINE) == 12, "the handle is three pointers");
#endif

namespace {

const PFD_VERSION kVersion = {3, 0, 12000, 74, "Pelinor_FaceDetection_3.0.12000.74", "03/05/2014",
                              "Pelinor face detection, libvireliq"};

// Upper bound for one arena image: rows are padded to 4 bytes and 80 bytes are added on top. A 50
// x 50 byte image gives 52 * 50 + 80 = 2680.
uint32_t imageBytes(int32_t w, int32_t h, uint32_t elemBytes) {
    return ((static_cast<uint32_t>(w) * elemBytes + 3u) & ~3u) * static_cast<uint32_t>(h) + 16u + 64u;
}

// Shared by the failure path of the set-up and by PFD_UninitialFaceEngine. The detector is zeroed
// before anything else can fail, so members not reached yet are still null here. Images, levels
// and positions are not freed one by one because they live in the arena.
void releaseDetector(MHandle pool, PFD_DETECTOR* d, PFD_FACESLOTS* slots) {
    if (d != nullptr) {
        void* arrays[5] = {d->output.rects, d->output.scores, d->output.orientations, d->output.rawScores,
                           d->output.mergeCounts};
        for (void*& a : arrays) fcdt_afFree(pool, &a);
        fcdt_afDestroyMemManager(pool, &d->arena);
        fcdt_afReleaseMemStorage(&d->storage);
        for (int32_t v = 1; v < FD_VIEWS; ++v) fcdt_ReleaseLUTCascade(pool, &d->lut[v]);
        for (int32_t v = 0; v < FD_VIEWS; ++v) fcdt_ReleaseSparseCascade(pool, &d->sparse[v]);
        fcdt_ReleaseLUTCascade(pool, &d->lut[0]);
        void* p = d;
        fcdt_afFree(pool, &p);
    }
    // One free covers all slot arrays, since they are carved out of the same block as the slot
    // header. It stands outside the null test because the two blocks are allocated separately.
    void* s = slots;
    fcdt_afFree(pool, &s);
}

}  // namespace

const PFD_VERSION* Pelinor_Face_Detection_GetVersion(void) { return &kVersion; }

int32_t PFD_InitialFaceEngine(MHandle pool, MHandle* engine, int32_t orientPriority, int32_t scale, int32_t maxFaces) {
    // Both lists use the same view order: frontal, yaw60, yawn60, Roll30, Rolln30. The loader
    // finds a view's partner by its index in this order, so a table must not be moved on its own.
    static const FD_CASCADE_TABLES kBuiltIn = {
        {afFaceModelTable_smallface, afFaceModelTableyaw60_smallface, afFaceModelTableyawn60_smallface,
         afFaceModelTableRoll30_smallface, afFaceModelTableRolln30_smallface},
        {afSmallFaceSparseModelTable, afSmallFaceSparseModelTableyaw60, afSmallFaceSparseModelTableyawn60,
         afSmallFaceSparseModelTableRoll30, afSmallFaceSparseModelTableRolln30}};
    return fcdt_InitialFaceEngineWithTables(pool, engine, orientPriority, scale, maxFaces, &kBuiltIn);
}

// Builds everything the detector needs up front: result and slot arrays from the pool, working
// buffers from one arena, then the ten cascades bound to those buffers. The handle is allocated
// and stored last, so after the parameter check a caller sees either a complete engine or null.
int32_t fcdt_InitialFaceEngineWithTables(MHandle pool, MHandle* engine, int32_t orientPriority, int32_t scale,
                                         int32_t maxFaces, const FD_CASCADE_TABLES* tables) {
    if (engine == nullptr || tables == nullptr) return PFD_ERR_PARAM;
    *engine = nullptr;
    if (maxFaces < 1 || maxFaces > 100000) return PFD_ERR_PARAM;
    // A small scale is raised without an error, while one above 1000 is refused. The working side
    // is 20 * scale, so it lies between 40 and 20000 pixels.
    if (scale < 2) scale = 2;
    if (scale > 1000) return PFD_ERR_PARAM;
    const int32_t n = maxFaces + 30;

    auto* d = static_cast<PFD_DETECTOR*>(fcdt_afAlloc(pool, sizeof(PFD_DETECTOR)));
    if (d == nullptr) return PFD_ERR_NO_MEMORY;
    // The zeroing must come before the first possible failure: releaseDetector reads every
    // pointer, and the cascade check further down relies on unloaded entries being null.
    std::memset(d, 0, sizeof(*d));
    PFD_FACESLOTS* slots = nullptr;
    // Captures by reference, so it releases whatever slots points to at the moment of the call,
    // not the null it holds here.
    auto fail = [&](int32_t code) {
        releaseDetector(pool, d, slots);
        return code;
    };
    d->output.rects = static_cast<__tag_rect*>(fcdt_afAlloc(pool, static_cast<uint32_t>(n) * sizeof(__tag_rect)));
    d->output.scores = static_cast<int32_t*>(fcdt_afAlloc(pool, static_cast<uint32_t>(n) * 4u));
    d->output.orientations = static_cast<int32_t*>(fcdt_afAlloc(pool, static_cast<uint32_t>(n) * 4u));
    d->output.rawScores = static_cast<int32_t*>(fcdt_afAlloc(pool, static_cast<uint32_t>(n) * 4u));
    d->output.mergeCounts = static_cast<int32_t*>(fcdt_afAlloc(pool, static_cast<uint32_t>(n) * 4u));
    // The header is rounded up to a multiple of 32 bytes, for example 40 to 64, and the per-face
    // arrays follow it: five of 32-bit integers and one of rectangles.
    const uint32_t header = (sizeof(PFD_FACESLOTS) + 31u) & ~31u;
    slots = static_cast<PFD_FACESLOTS*>(fcdt_afAlloc(pool, header + static_cast<uint32_t>(n) * (5u * 4u + sizeof(__tag_rect))));
    if (d->output.rects == nullptr || d->output.scores == nullptr || d->output.orientations == nullptr ||
        d->output.rawScores == nullptr || d->output.mergeCounts == nullptr || slots == nullptr)
        return fail(PFD_ERR_NO_MEMORY);
    std::memset(d->output.rects, 0, static_cast<size_t>(n) * sizeof(__tag_rect));
    std::memset(d->output.scores, 0, static_cast<size_t>(n) * 4u);
    std::memset(d->output.orientations, 0, static_cast<size_t>(n) * 4u);
    std::memset(d->output.rawScores, 0, static_cast<size_t>(n) * 4u);
    std::memset(d->output.mergeCounts, 0, static_cast<size_t>(n) * 4u);
    {
        uint8_t* b = reinterpret_cast<uint8_t*>(slots);
        std::memset(b, 0, header + static_cast<size_t>(n) * (5u * 4u + sizeof(__tag_rect)));
        uint8_t* a = b + header;
        slots->states = reinterpret_cast<int32_t*>(a);
        // The offsets must add up to the size allocated above. With n = 31 and 16-byte rectangles,
        // checked starts at 124, rects at 248 and views at 248 + 496 = 744; rawScores and
        // mergeCounts follow views, n integers each.
        slots->checked = reinterpret_cast<int32_t*>(a + 4u * n);
        slots->rects = reinterpret_cast<__tag_rect*>(a + 8u * n);
        slots->views = reinterpret_cast<int32_t*>(a + 8u * n + sizeof(__tag_rect) * n);
        slots->rawScores = slots->views + n;
        slots->mergeCounts = slots->rawScores + n;
    }
    d->orientPriority = (orientPriority >= 2 && orientPriority <= 9) ? orientPriority : 2;
    d->outPriority = 0;
    d->outLimit = maxFaces;
    d->maxFaces = maxFaces;
    d->scale = scale;

    // Working buffers, all in one arena. A level is at most the working size plus a 6-pixel
    // border, except for working images with a side of 21 pixels or less, whose first
    // level is 1.2 times larger (at most 7 x 21 x 1.2 + 12 pixels long); the integral rows
    // hold 512 elements, one more than the widest level (511 columns).
    const int32_t N = 20 * scale;
    d->workSize = N;
    // For scale 2 the working side is 40, so both caps are 190. For scale 30 it is 600, which
    // gives a height cap of 612 and a width cap of 511.
    d->levelCapH = N + 12 > 190 ? N + 12 : 190;
    d->levelCapW = d->levelCapH < 511 ? d->levelCapH : 511;
    const int32_t H = (N + 1) >> 1;
    // Positions of the densest level (a step of 1.5 pixels), with half as much again for
    // the survivors and carried blocks behind the list.
    const int64_t m = static_cast<int64_t>(d->levelCapW * 2 / 3 + 2) * (d->levelCapH * 2 / 3 + 2);
    const int64_t capacity = m + m / 2;
    const int32_t levelStep = (d->levelCapW + 3) & ~3;
    // This sum has to cover every allocation made from the arena below, so a buffer added or
    // enlarged there needs its term changed here as well. It is kept in 64 bits so that the limit
    // test sees the full total before it is narrowed.
    const uint64_t arenaBytes = static_cast<uint64_t>(imageBytes(H, H, 1)) + imageBytes(50, 50, 1) +
                                static_cast<uint64_t>(capacity) * sizeof(AfSparseWindow) + 64 +
                                4ull * imageBytes(levelStep, d->levelCapH, 1) + imageBytes(N, N, 1) +
                                2ull * imageBytes(51, 51, 4) + imageBytes(512, d->levelCapH + 3, 4) +
                                imageBytes(512, d->levelCapH + 3, 2) + 1024;
    if (arenaBytes > 0x7fff0000ull) return fail(PFD_ERR_NO_MEMORY);
    d->arena = fcdt_afCreateMemManager(pool, static_cast<uint32_t>(arenaBytes));
    if (d->arena == nullptr) return fail(PFD_ERR_NO_MEMORY);
    AfMemManager* ar = d->arena;
    d->skinMask = fcdt_afCreateImage(ar, H, H, AF_DEPTH_8U, 1);
    d->cropTile = fcdt_afCreateImage(ar, 50, 50, AF_DEPTH_8U, 1);
    d->positions = static_cast<AfSparseWindow*>(fcdt_afAllocMem(ar, static_cast<uint32_t>(capacity * sizeof(AfSparseWindow))));
    d->positionCapacity = static_cast<int32_t>(capacity);
    uint8_t* levelBlock = static_cast<uint8_t*>(fcdt_afAllocMem(ar, 4u * static_cast<uint32_t>(levelStep * d->levelCapH)));
    // The four levels are headers without pixels of their own, pointed into one shared block. With
    // a step of 192 and a height of 190 they start at 0, 36480, 72960 and 109440. Each level may
    // therefore use at most levelStep * levelCapH bytes before it runs into the next one.
    for (int32_t L = 0; L < 4; ++L) {
        d->levels[L] = fcdt_afCreateImageHeader(ar, d->levelCapW, d->levelCapH, AF_DEPTH_8U, 1);
        if (d->levels[L] == nullptr || levelBlock == nullptr) return fail(PFD_ERR_NO_MEMORY);
        d->levels[L]->widthStep = levelStep;
        d->levels[L]->data = levelBlock + static_cast<size_t>(L) * levelStep * d->levelCapH;
    }
    if (levelBlock != nullptr) std::memset(levelBlock, 0, 4u * static_cast<size_t>(levelStep * d->levelCapH));
    d->grey = fcdt_afCreateImage(ar, N, N, AF_DEPTH_8U, 1);
    d->integralTile = fcdt_afCreateImage(ar, 51, 51, AF_DEPTH_32S, 1);
    d->patchSquares = fcdt_afCreateImage(ar, 51, 51, AF_DEPTH_32S, 1);
    d->integralRows32 = fcdt_afCreateImage(ar, 512, d->levelCapH + 3, AF_DEPTH_32S, 1);
    d->integralRows16 = fcdt_afCreateImage(ar, 512, d->levelCapH + 3, AF_DEPTH_16S, 1);
    if (d->skinMask == nullptr || d->cropTile == nullptr || d->positions == nullptr || d->grey == nullptr ||
        d->integralTile == nullptr || d->patchSquares == nullptr || d->integralRows32 == nullptr ||
        d->integralRows16 == nullptr)
        return fail(PFD_ERR_NO_MEMORY);
    std::memset(d->cropTile->data, 0, static_cast<size_t>(d->cropTile->widthStep) * 50);
    std::memset(d->grey->data, 0, static_cast<size_t>(d->grey->widthStep) * N);

    // Cascades: lookup-table Haar frontal, yaw60, yawn60, Roll30, Rolln30, then the sparse ones.
    static const int32_t kTwin[FD_VIEWS] = {-1, -1, 1, -1, 3};
    bool loaded = true;
    for (int32_t v = 0; v < FD_VIEWS && loaded; ++v) {
        d->lut[v] = fcdt_LoadLUTHidCascade(pool, kTwin[v] < 0 ? nullptr : d->lut[kTwin[v]], tables->lut[v], 5);
        loaded = d->lut[v] != nullptr;
    }
    for (int32_t v = 0; v < FD_VIEWS && loaded; ++v) {
        d->sparse[v] =
            fcdt_LoadLUTHidSparseCascade(pool, kTwin[v] < 0 ? nullptr : d->sparse[kTwin[v]], tables->sparse[v], 5);
        loaded = d->sparse[v] != nullptr;
    }
    // Testing the last cascade is enough. Both loops stop at the first failure and the second does
    // not start after a failure in the first, so this entry is set only when all the others are.
    if (d->sparse[4] == nullptr) return fail(PFD_ERR_CASCADE);
    for (int32_t v = 0; v < FD_VIEWS; ++v)
        fcdt_afInitialCascade(d->lut[v], d->integralTile, d->patchSquares, d->integralRows16);
    for (int32_t v = 0; v < FD_VIEWS; ++v)
        afInitialSparseCascade_32shift(d->sparse[v], d->integralTile, d->integralRows32, d->integralRows16, d->levels);
    // The frontal sparse cascade always runs without its last two stages.
    d->sparse[0]->count = d->sparse[0]->count > 3 ? d->sparse[0]->count - 2 : 1;

    d->ratio = 1.0f;
    d->workWidth = N;
    d->workHeight = N;
    auto* e = static_cast<PFD_ENGINE*>(fcdt_afAlloc(pool, sizeof(PFD_ENGINE)));
    if (e == nullptr) return fail(PFD_ERR_NO_MEMORY);
    e->detector = d;
    e->slots = slots;
    // This is an alias into the detector, not a separate allocation; its arrays are freed through
    // the detector.
    e->output = &d->output;
    *engine = e;
    return PFD_OK;
}

int32_t PFD_UninitialFaceEngine(MHandle pool, MHandle engine) {
    auto* e = static_cast<PFD_ENGINE*>(engine);
    if (e == nullptr) return 0;
    releaseDetector(pool, e->detector, e->slots);
    void* p = e;
    fcdt_afFree(pool, &p);
    return 0;
}

int32_t PFD_SetFaceOutPriority(MHandle engine, int32_t priority) {
    auto* e = static_cast<PFD_ENGINE*>(engine);
    if (e == nullptr) return PFD_ERR_PARAM;
    // The unsigned comparison also catches negative values: -1 turns into a huge number and falls
    // back to 0. The selection in fd_group.cpp reads 1 as nearest to the centre, 2 as widest and 0
    // as highest score.
    e->detector->outPriority = static_cast<uint32_t>(priority) >= 3u ? 0 : priority;
    return 0;
}

// Scales with the ratio cut to 10 fractional bits, so results round down: with a ratio of 3.2 the
// factor is 3276, and 100 maps to 319 rather than 320. The product is formed in 64 bits. The upper
// clamp comes first, so a limit of 0 still yields 0.
int32_t fcdt_MapToImage(int32_t v, float ratio, int32_t limit) {
    const int32_t q10 = static_cast<int32_t>(1024.0f * ratio);
    int64_t m = (static_cast<int64_t>(v) * q10) >> 10;
    if (m > limit - 1) m = limit - 1;
    if (m < 0) m = 0;
    return static_cast<int32_t>(m);
}

// Builds a square from the width alone; the height only affects the centre. For 10, 20, 29, 43 and
// a factor of 1 the centre is (20, 32) and half is 10, giving 10, 22, 30, 42. With inclusive
// corners the side is 2 * half + 1, here 21 for an input width of 20.
void ResizeRectangle(__tag_rect* out, int32_t left, int32_t top, int32_t right, int32_t bottom, float factor) {
    const int32_t cx = (left + right + 1) >> 1, cy = (top + bottom + 1) >> 1;
    const int32_t half = static_cast<int32_t>(static_cast<float>((right + 1 - left) >> 1) * factor + 0.5f);
    *out = {cx - half, cy - half, cx + half, cy + half};
}

// A view number is 16 * rotation plus an offset from -1 to 4. View 15 is frontal in rotation 1 and
// gives 1, view 33 has offset 1 in rotation 2 and gives 14, and view 51 has offset 3 in rotation 3
// and gives 11. Offset 0 and unknown views give 0 and still ask for a square.
int32_t fcdt_OrientationOfView(int32_t view, int32_t* squared, int32_t* frontal) {
    static const int32_t kRoll30[4] = {5, 7, 11, 9};
    static const int32_t kRolln30[4] = {12, 6, 10, 8};
    *squared = 1;
    *frontal = 0;
    for (int32_t r = 1; r <= 4; ++r) {
        const int32_t v = view - 16 * r;
        if (v == -1) {
            *frontal = 1;
            return r;
        }
        if (v == 1 || v == 2) return 12 + r;
        if (v == 3) {
            *squared = 0;
            return kRoll30[r - 1];
        }
        if (v == 4) {
            *squared = 0;
            return kRolln30[r - 1];
        }
    }
    return 0;
}

// Rebuilds the whole result from the slots in working-image coordinates and keeps nothing from
// earlier output. That makes it repeatable: after a callback has seen scaled rectangles, another
// call restores unscaled ones. It does change the slots in one way, turning state 1 into 2; both
// count as occupied.
void fcdt_afFDExpSmooth(PFD_FACERES* out, PFD_FACESLOTS* slots, PFD_DETECTOR* d) {
    const int32_t Wz = d->workWidth, Hz = d->workHeight;
    for (int32_t i = 0; i < slots->count; ++i) {
        if (slots->states[i] == 1) slots->states[i] = 2;
        __tag_rect r = slots->rects[i];
        if (r.left < 0) r.left = 0;
        if (r.right >= Wz) r.right = Wz - 1;
        if (r.top < 0) r.top = 0;
        if (r.bottom >= Hz) r.bottom = Hz - 1;
        out->rawScores[i] = 0;
        out->mergeCounts[i] = 0;
        // Maps the raw score linearly and clamps it to 0..100: 70 gives 60, 100 gives 75, and 150
        // or more gives 100.
        int32_t score = ((slots->rawScores[i] - 70) >> 1) + 60;
        out->scores[i] = score > 100 ? 100 : (score < 0 ? 0 : score);
        int32_t squared, frontal;
        out->orientations[i] = fcdt_OrientationOfView(slots->views[i], &squared, &frontal);
        if (squared) {
            // Even with a factor of 1 this changes the shape, because the height is replaced by
            // the width. The rectangle was trimmed to the image before, so the trimmed width sets
            // the size.
            ResizeRectangle(&r, r.left, r.top, r.right, r.bottom, 1.0f);
            // Keep the square inside the working image: move it back in, and cut it
            // only when it is larger than the image.
            if (r.left < 0) {
                r.right -= r.left;
                r.left = 0;
            }
            if (r.top < 0) {
                r.bottom -= r.top;
                r.top = 0;
            }
            // With Wz = 100, a square from 90 to 110 moves to 79 to 99. The left and top clamps
            // have to come after these shifts, since moving an oversized square back can push its
            // other edge below 0.
            if (r.right > Wz - 1) {
                r.left -= r.right - (Wz - 1);
                r.right = Wz - 1;
            }
            if (r.bottom > Hz - 1) {
                r.top -= r.bottom - (Hz - 1);
                r.bottom = Hz - 1;
            }
            if (r.left < 0) r.left = 0;
            if (r.top < 0) r.top = 0;
        }
        // Raw score and merge count are reported for frontal views only; other views keep the
        // zeros set above.
        if (frontal) {
            out->rawScores[i] = slots->rawScores[i];
            out->mergeCounts[i] = slots->mergeCounts[i];
        }
        out->rects[i] = r;
    }
    out->count = slots->count < d->outLimit ? slots->count : d->outLimit;
}

// Scales the shared output in place, so the callback gets image coordinates and the working-size
// rectangles are lost until fcdt_afFDExpSmooth runs again. Values are truncated and not clamped to
// the image, unlike the final results. The callback must not be null; fcdt_AssociateFaces checks
// that.
void fcdt_RunFaceCallback(PFD_DETECTOR* d, PFD_FACESLOTS* slots, FaceFoundCallback callback, int32_t user) {
    fcdt_afFDExpSmooth(&d->output, slots, d);
    const float f = d->currentFactor;
    float fx = f, fy = f;
    // The longer axis gets an extra factor relative to a 4:3 shape. At 640 x 480 it is 3 * 640 /
    // (4 * 480) = 1, so nothing changes; at 1280 x 720 it is about 1.33.
    if (d->imageFormat == VL_PAF_NV21 && d->imageWidth > 0 && d->imageHeight > 0) {
        if (d->imageWidth > d->imageHeight)
            fx = 3.0f * f * static_cast<float>(d->imageWidth) / (4.0f * static_cast<float>(d->imageHeight));
        else
            fy = 3.0f * f * static_cast<float>(d->imageHeight) / (4.0f * static_cast<float>(d->imageWidth));
    }
    for (int32_t i = 0; i < d->output.count; ++i) {
        __tag_rect& r = d->output.rects[i];
        r.left = static_cast<int32_t>(static_cast<float>(r.left) * fx);
        r.right = static_cast<int32_t>(static_cast<float>(r.right) * fx);
        r.top = static_cast<int32_t>(static_cast<float>(r.top) * fy);
        r.bottom = static_cast<int32_t>(static_cast<float>(r.bottom) * fy);
    }
    callback(&d->output, user);
}

namespace {

// The planes a layout reads, and the bytes per luma pixel of plane 0.
bool checkImage(const __tag_PSVL_OFFSCREEN* img) {
    const int32_t w = img->i32Width, h = img->i32Height;
    if (img->ppu8Plane[0] == nullptr) return false;
    // The smallest pitch follows from the bytes per pixel in plane 0: a width of 640 needs 1920
    // for B8G8R8, 1280 for YUYV and 640 for the formats with a separate luma plane. Interleaved
    // chroma needs a full w bytes per row, separate chroma planes half of that.
    switch (img->u32PixelArrayFormat) {
        case VL_PAF_RGB24_B8G8R8:
            return img->pi32Pitch[0] >= 3 * w;
        case VL_PAF_YUYV:
            return img->pi32Pitch[0] >= 2 * w;
        case VL_PAF_I420:
        case VL_PAF_I422:
            return img->pi32Pitch[0] >= w && img->ppu8Plane[1] != nullptr && img->ppu8Plane[2] != nullptr &&
                   img->pi32Pitch[1] >= w / 2 && h >= 0;
        case VL_PAF_NV12:
        case VL_PAF_NV21:
        case VL_PAF_NV16:
            return img->pi32Pitch[0] >= w && img->ppu8Plane[1] != nullptr && img->pi32Pitch[1] >= w;
        default:
            return false;
    }
}

}  // namespace

// Runs one detection on a still image and fills the caller's arrays, which need room for maxFaces
// entries; a null array is skipped. Images that are too small or longer than 7:1 return PFD_OK
// with a count of 0. These size tests come before the format check, so such an image is not
// refused for its format.
int32_t PFD_StillImageFaceDetection(MHandle pool, MHandle engine, __tag_PSVL_OFFSCREEN* image, PFD_FACERES* result,
                                    FaceFoundCallback callback, int32_t user, int32_t reserved1, int32_t reserved2) {
    (void)reserved1;
    (void)reserved2;
    auto* e = static_cast<PFD_ENGINE*>(engine);
    if (e == nullptr || image == nullptr || result == nullptr) return PFD_ERR_PARAM;
    // Callers read the count whatever happens.
    result->count = 0;
    PFD_DETECTOR* d = e->detector;
    PFD_FACESLOTS* slots = e->slots;
    // The rounding is written back to the caller's structure: a width of 641 stays 640 after the
    // call.
    image->i32Width &= ~1;
    image->i32Height &= ~1;
    const int32_t w = image->i32Width, h = image->i32Height;
    // The 16.16 sampler addresses input columns and rows in 32 bits.
    if (w < 0 || h < 0 || w > 32766 || h > 32766) return PFD_ERR_PARAM;
    if (static_cast<int64_t>(w) > 7ll * h || static_cast<int64_t>(h) > 7ll * w) return PFD_OK;
    if (w < 2 || h < 2) return PFD_OK;
    if (!checkImage(image)) return PFD_ERR_PARAM;
    if (d->scale < 2) d->scale = 2;
    const int32_t B = 20 * d->scale;
    // The image is only ever shrunk. With scale 30 the limit is 600, so 1200 x 800 gives a ratio
    // of 2 and a working size of 600 x 400, while 500 x 300 keeps a ratio of 1.
    const float ratio = (w <= B && h <= B) ? 1.0f : static_cast<float>(w > h ? w : h) / static_cast<float>(B);
    int32_t wz = static_cast<int32_t>(static_cast<float>(w) / ratio + 0.5f) & ~1;
    int32_t hz = static_cast<int32_t>(static_cast<float>(h) / ratio + 0.5f) & ~1;
    if (wz > d->workSize) wz = d->workSize & ~1;
    if (hz > d->workSize) hz = d->workSize & ~1;
    if (wz < 2 || hz < 2) return PFD_OK;
    d->skinMask->width = wz / 2;
    d->skinMask->height = hz / 2;
    d->image = image;
    d->imageFormat = image->u32PixelArrayFormat;
    d->imageWidth = w;
    d->imageHeight = h;
    d->ratio = ratio;
    d->currentFactor = ratio;
    d->workWidth = wz;
    d->workHeight = hz;
    d->rotation = 1;
    d->stopFlag = 0;
    // Start and end factors of the pyramid.
    const double m = (static_cast<double>(wz < hz ? wz : hz) - 1.0) / 20.0;
    if (m > 1.0) {
        // Finds the first power of 1.2 that reaches m and steps back one. For 600 x 400, m is
        // 19.95, k ends at 17 and the factor is 1.2^16, about 18.49; k is odd, so endFactor equals
        // it. With a short side of 361, m is 18, k is 16, the factor is about 15.41 and endFactor
        // is 0.
        int32_t k = 1;
        double p = 1.2;
        while (p < m) {
            p *= 1.2;
            ++k;
        }
        d->factor = p / 1.2;
        d->endFactor = (k & 1) ? d->factor : 0.0;
    } else {
        d->factor = 0.8333333333333334;
        d->endFactor = 0.0;
    }

    d->storage = fcdt_afCreateMemStorage(pool, AF_STORAGE_BLOCK_SIZE);
    if (d->storage == nullptr) return PFD_ERR_NO_MEMORY;
    slots->count = 0;
    for (int32_t i = 0; i < d->maxFaces; ++i) {
        slots->states[i] = 0;
        slots->checked[i] = 0;
        slots->views[i] = 0;
        slots->rects[i] = {0, 0, 0, 0};
    }
    ZoomFDAndToGray_YUV422(d, slots, 1);
    const int32_t code = fcdt_afHaarDetectObjects(pool, e, d->storage, callback, user);
    // Needed even if a callback already ran, because that left the output scaled. The mapping
    // below expects working-image coordinates.
    fcdt_afFDExpSmooth(&d->output, slots, d);
    int32_t count = d->output.count < d->maxFaces ? d->output.count : d->maxFaces;
    for (int32_t i = 0; i < count; ++i) {
        __tag_rect& r = d->output.rects[i];
        r = {fcdt_MapToImage(r.left, ratio, w), fcdt_MapToImage(r.top, ratio, h), fcdt_MapToImage(r.right, ratio, w),
             fcdt_MapToImage(r.bottom, ratio, h)};
    }
    result->count = count;
    for (int32_t i = 0; i < count; ++i) {
        if (result->orientations != nullptr) result->orientations[i] = d->output.orientations[i];
        if (result->scores != nullptr) result->scores[i] = d->output.scores[i];
        if (result->rects != nullptr) result->rects[i] = d->output.rects[i];
        if (result->mergeCounts != nullptr) result->mergeCounts[i] = d->output.mergeCounts[i];
        if (result->rawScores != nullptr) result->rawScores[i] = d->output.rawScores[i];
    }
    return code;
}

void fcdt_DetectorOf(MHandle engine, PFD_DETECTOR** d) {
    *d = engine != nullptr ? static_cast<PFD_ENGINE*>(engine)->detector : nullptr;
}

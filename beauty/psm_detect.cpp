// Beautification engine: face detection on a still photograph and outline detection
// (key points or the full outline of every face of a request).
#include "psm_engine.h"

#include "mmem.h"
#include "pfd.h"
#include "pmjb.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr int32_t kDetectPriorityAll = 8;      // all four quarter turns
constexpr int32_t kRawDetectPriority = 2;
constexpr int32_t kRawDetectScale = 30;
constexpr uint32_t kLocatorImageBytes = 640000;  // the outline locator's working image

// Outline points that stand for the four key points of a face located in mode 1: the
// outer eye corners and the mouth corners.
constexpr int32_t kOutlineKeyIndex[PSM_KEY_POINTS] = {39, 57, 75, 81};

// The five arrays of a detector result, taken from the engine's pool.
class DetectorArrays {
public:
    explicit DetectorArrays(MHandle pool) : pool_(pool) {
        res_.rects = static_cast<__tag_rect*>(MMemAlloc(pool, sizeof(__tag_rect) * PSM_MAX_FACES));
        res_.scores = Words();
        res_.orientations = Words();
        res_.rawScores = Words();
        res_.mergeCounts = Words();
    }
    ~DetectorArrays() {
        MMemFree(pool_, res_.rects);
        MMemFree(pool_, res_.scores);
        MMemFree(pool_, res_.orientations);
        MMemFree(pool_, res_.rawScores);
        MMemFree(pool_, res_.mergeCounts);
    }
    DetectorArrays(const DetectorArrays&) = delete;
    DetectorArrays& operator=(const DetectorArrays&) = delete;
    bool ok() const {
        return res_.rects && res_.scores && res_.orientations && res_.rawScores && res_.mergeCounts;
    }
    PFD_FACERES* get() { return &res_; }

private:
    int32_t* Words() { return static_cast<int32_t*>(MMemAlloc(pool_, sizeof(int32_t) * PSM_MAX_FACES)); }
    MHandle pool_;
    PFD_FACERES res_{};
};

bool ImageUsable(const __tag_PSVL_OFFSCREEN* image) {
    return image && image->i32Width >= 1 && image->i32Height >= 1 && image->ppu8Plane[0];
}

__tag_point Clamp(__tag_point p, int32_t width, int32_t height) {
    auto axis = [](int32_t v, int32_t size) {
        if (v >= size - 1) v = size - 2;
        if (v < 1) v = 1;
        return v;
    };
    return {axis(p.x, width), axis(p.y, height)};
}

// Mode 1: the face's outline from the outline locator.
int32_t LocateOutline(PSM_ENGINE* e, const __tag_PSVL_OFFSCREEN*, const __tag_rect*, __tag_point*,
                      int32_t, void*) {
    // The outline locator is not part of this build: there is no outline to fit, so no
    // request with blush can be served. Its working image (the block), the four searches
    // and their contexts go here once it is; the caller then takes the face's key points
    // from outline points 39, 57, 75 and 81.
    (void)e;
    return PSM_ERR_OUTLINE_UNAVAILABLE;
}

// Drops face `i` of the request: later faces move up one slot in the parameter copy and
// in the work buffer.
void DropFace(PSM_FACEPARAM* param, PSM_FACEWORK* work, int32_t i, int32_t n) {
    for (int32_t k = i; k + 1 < n; ++k) {
        param->rcFace[k] = param->rcFace[k + 1];
        param->lFaceOrient[k] = param->lFaceOrient[k + 1];
        work->rcFace[k] = work->rcFace[k + 1];
        work->lFaceOrient[k] = work->lFaceOrient[k + 1];
        std::memcpy(work->keyPoints[k], work->keyPoints[k + 1], sizeof work->keyPoints[k]);
        std::memcpy(work->outline[k], work->outline[k + 1], sizeof work->outline[k]);
    }
    param->rcFace[n - 1] = __tag_rect{};
    param->lFaceOrient[n - 1] = 0;
    work->rcFace[n - 1] = __tag_rect{};
    work->lFaceOrient[n - 1] = 0;
    std::memset(work->keyPoints[n - 1], 0, sizeof work->keyPoints[n - 1]);
    std::memset(work->outline[n - 1], 0, sizeof work->outline[n - 1]);
}

}  // namespace

extern "C" int32_t psmMapDetectorOrientation(int32_t code) {
    if (code >= PFD_OR_UP && code <= PFD_OR_180) return code;
    if (code >= 13 && code <= 16) return code - 12;  // sideways at the four turns
    return 0;                                         // rolled views
}

extern "C" int32_t psmKnownFormat(uint32_t format) {
    switch (format) {
        case VL_PAF_NV16: case VL_PAF_NV12: case VL_PAF_NV21:
        case VL_PAF_I422: case VL_PAF_I420: case VL_PAF_YV12:
        case VL_PAF_YUYV: case VL_PAF_YVYU: case VL_PAF_UYVY:
            return 1;
        default:
            return 0;
    }
}

extern "C" int32_t PSM_FaceDetect(MHandle engine, const __tag_PSVL_OFFSCREEN* image, PSM_FACELIST* faces,
                                  int32_t scale) {
    auto* e = static_cast<PSM_ENGINE*>(engine);
    if (!e || !ImageUsable(image) || !faces || scale < 1) return PSM_ERR_INVALID_PARAM;
    MHandle pool = e->hMemMgr;
    DetectorArrays arrays(pool);
    if (!arrays.ok()) return PSM_ERR_NO_MEMORY;
    MHandle detector = nullptr;
    int32_t r = PFD_InitialFaceEngine(pool, &detector, kDetectPriorityAll, scale, PSM_MAX_FACES);
    if (r != PFD_OK) return r;
    // The detector evens the descriptor's size; it gets a copy, never the caller's record.
    __tag_PSVL_OFFSCREEN view = *image;
    PFD_FACERES* res = arrays.get();
    res->count = 0;
    r = PFD_StillImageFaceDetection(pool, detector, &view, res, nullptr, 0, 0, 0);
    PFD_UninitialFaceEngine(pool, detector);
    if (r != PFD_OK) return r;
    const int32_t n = std::min<int32_t>(std::max<int32_t>(res->count, 0), PSM_MAX_FACES);
    PSM_FACELIST out{};
    int32_t kept = 0;
    for (int32_t i = 0; i < n; ++i) {
        const int32_t code = psmMapDetectorOrientation(res->orientations[i]);
        if (code == 0) continue;
        out.rcFace[kept] = res->rects[i];
        out.lScore[kept] = res->scores[i];
        out.lFaceOrient[kept] = code;
        ++kept;
    }
    out.lFaceNum = kept;
    *faces = out;
    return PSM_OK;
}

extern "C" int32_t DoFaceOutline(PSM_ENGINE* e, const __tag_PSVL_OFFSCREEN* image, const __tag_rect* rect,
                                 __tag_point* points, int32_t* pointCount, int32_t orientation,
                                 int32_t mode) {
    if (!e || !rect || !points || !pointCount || !ImageUsable(image)) return PSM_ERR_INVALID_PARAM;
    void* block = MMemAlloc(e->hMemMgr, kLocatorImageBytes);
    if (!block) return PSM_ERR_NO_MEMORY;
    int32_t r;
    if (mode == PSM_OUTLINE_KEYPOINTS) {
        PMJB_IMAGE img{image->i32Width, image->i32Height, image->u32PixelArrayFormat,
                       image->pi32Pitch[0], image->ppu8Plane[0]};
        PMJB_FEATUREPARAM fp{rect->left, rect->top, rect->right, rect->bottom, orientation, points,
                             PMJB_MODE_KEY4};
        // Work memory from the heap: the key-point search keeps nothing in the pool.
        r = PMJB_FeatureDetect(nullptr, &img, &fp, nullptr, 0);
        *pointCount = PSM_KEY_POINTS;
    } else {
        *pointCount = PSM_KEY_POINTS;
        r = LocateOutline(e, image, rect, points + PSM_KEY_POINTS, orientation, block);
        if (r == PSM_OK) *pointCount = PSM_SCRATCH_POINTS;
    }
    MMemFree(e->hMemMgr, block);
    return r;
}

extern "C" int32_t PSM_OutlineDetect(MHandle engine, const __tag_PSVL_OFFSCREEN* image, int32_t mode) {
    auto* e = static_cast<PSM_ENGINE*>(engine);
    if (!e || !ImageUsable(image) || !psmKnownFormat(image->u32PixelArrayFormat))
        return PSM_ERR_INVALID_PARAM;
    if (mode != PSM_OUTLINE_KEYPOINTS && mode != PSM_OUTLINE_FULL) return PSM_ERR_INVALID_PARAM;
    PSM_FACEPARAM* param = e->pParam;
    PSM_FACEWORK* work = e->pWork;
    if (mode == PSM_OUTLINE_KEYPOINTS && param->lBlushLevel != 0) return PSM_ERR_INVALID_PARAM;
    // The outline locator reads the model data; without valid data there is nothing to fit.
    if (mode == PSM_OUTLINE_FULL && !psmHasModelData(e)) return PSM_ERR_INVALID_PARAM;
    std::memset(work, 0, sizeof *work);
    int32_t n = param->lFaceNum;
    if (n < 1) return PSM_ERR_NO_FACE;
    if (n > PSM_MAX_FACES) return PSM_ERR_INVALID_PARAM;
    const int32_t width = image->i32Width;
    const int32_t height = image->i32Height;
    for (int32_t i = 0; i < n; ++i) {
        __tag_rect rc = param->rcFace[i];
        work->rcFace[i] = rc;
        if (rc.right > width || rc.bottom > height || rc.top < 0 || rc.left < 0 || rc.bottom < rc.top ||
            rc.right < rc.left)
            return PSM_ERR_INVALID_PARAM;
        if (rc.right == width) param->rcFace[i].right = work->rcFace[i].right = width - 1;
        if (rc.bottom == height) param->rcFace[i].bottom = work->rcFace[i].bottom = height - 1;
        const int32_t code = param->lFaceOrient[i];
        work->lFaceOrient[i] = code;
        if (code < PSM_ORIENT_UP || code > PSM_ORIENT_180) return PSM_ERR_ORIENTATION;
    }
    int32_t firstError = PSM_OK;
    for (int32_t i = 0; i < n;) {
        std::memset(work->scratch, 0, sizeof work->scratch);
        const int32_t r = DoFaceOutline(e, image, &work->rcFace[i], work->scratch, &work->lPointCount,
                                        work->lFaceOrient[i], mode);
        if (r == PSM_ERR_NO_MEMORY) return r;
        if (r != PSM_OK) {
            // One face that cannot be located does not sink the others.
            if (firstError == PSM_OK) firstError = r;
            DropFace(param, work, i, n);
            --n;
            param->lFaceNum = n;
            continue;
        }
        for (int32_t k = 0; k < PSM_KEY_POINTS; ++k) {
            const __tag_point p = mode == PSM_OUTLINE_FULL
                                      ? work->scratch[PSM_KEY_POINTS + kOutlineKeyIndex[k]]
                                      : work->scratch[k];
            work->keyPoints[i][k] = Clamp(p, width, height);
        }
        if (mode == PSM_OUTLINE_FULL) {
            for (int32_t k = 0; k < PSM_OUTLINE_POINTS; ++k)
                work->outline[i][k] = Clamp(work->scratch[PSM_KEY_POINTS + k], width, height);
        }
        ++i;
    }
    // With no face located the request has nothing left to process.
    return n == 0 ? firstError : PSM_OK;
}

extern "C" int32_t GetFDFaceRects(MHandle engine, const __tag_PSVL_OFFSCREEN* image, __tag_rect* rects,
                                  int32_t* count, int32_t, int32_t, int32_t* codes) {
    auto* e = static_cast<PSM_ENGINE*>(engine);
    if (!e || !ImageUsable(image) || !rects || !count || !codes) return PSM_ERR_INVALID_PARAM;
    __tag_PSVL_OFFSCREEN view{};
    view.u32PixelArrayFormat = image->u32PixelArrayFormat;
    view.i32Width = image->i32Width & ~1;
    view.i32Height = image->i32Height & ~1;
    view.ppu8Plane[0] = image->ppu8Plane[0];
    view.pi32Pitch[0] = image->pi32Pitch[0];
    MHandle pool = e->hMemMgr;
    DetectorArrays arrays(pool);
    if (!arrays.ok()) return -1;
    MHandle detector = nullptr;
    if (PFD_InitialFaceEngine(pool, &detector, kRawDetectPriority, kRawDetectScale, PSM_MAX_FACES) != PFD_OK)
        return -1;
    PFD_FACERES* res = arrays.get();
    res->count = 0;
    PFD_StillImageFaceDetection(pool, detector, &view, res, nullptr, 0, 0, 0);
    PFD_UninitialFaceEngine(pool, detector);
    const int32_t n = std::min<int32_t>(res->count, PSM_MAX_FACES);
    if (n > 0) {
        *count = n;
        for (int32_t i = 0; i < n; ++i) {
            rects[i] = res->rects[i];
            codes[i] = res->orientations[i];
        }
    }
    return PSM_OK;
}

extern "C" int32_t PSM_OutlineScaler(MHandle engine, float sx, float sy) {
    auto* e = static_cast<PSM_ENGINE*>(engine);
    if (!e || sx == 0.0f || sy == 0.0f) return PSM_ERR_INVALID_PARAM;
    PSM_FACEPARAM* param = e->pParam;
    PSM_FACEWORK* work = e->pWork;
    if (param->lFaceNum < 1) return PSM_ERR_NO_FACE;
    const int32_t n = std::min<int32_t>(param->lFaceNum, PSM_MAX_FACES);
    auto scale = [](int32_t v, float f) { return static_cast<int32_t>(static_cast<float>(v) * f); };
    for (int32_t i = 0; i < n; ++i) {
        for (__tag_point& p : work->keyPoints[i]) p = {scale(p.x, sx), scale(p.y, sy)};
        for (__tag_point& p : work->outline[i]) p = {scale(p.x, sx), scale(p.y, sy)};
        __tag_rect& rc = work->rcFace[i];
        rc = {scale(rc.left, sx), scale(rc.top, sy), scale(rc.right, sx), scale(rc.bottom, sy)};
        param->rcFace[i] = rc;
    }
    return PSM_OK;
}

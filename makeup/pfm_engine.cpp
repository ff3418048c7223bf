// Makeup engine record: creation, release, setters and the outline intake.
#include "mmem.h"
#include "pfm_engine.h"

namespace {

const PFM_VERSION kVersion = {
    1, 2, 0, 16, "Blush - 1.2.0.16", "11/26/2010",
    "Blush makeup of libvireliq, Mervox camera imaging.",
};

__tag_point Mid(const __tag_point& a, const __tag_point& b) {
    return {(a.x + b.x) / 2, (a.y + b.y) / 2};
}

// An outer eye corner moved a sixteenth of the way toward the inner corner.
__tag_point TowardInner(const __tag_point& outer, const __tag_point& inner) {
    // The signed difference makes this work for either eye: 100 toward 180 gives 105, and 260
    // toward 180 gives 255.
    return {outer.x + (inner.x - outer.x) / 16, outer.y + (inner.y - outer.y) / 16};
}

// The modes are reset together with the masks, so a mode never describes a mask that has been
// freed.
void ReleaseEyeMasks(PFM_ENGINE* e) {
    for (int i = 0; i < 2; ++i) {
        pfmAreaMaskRelease(e->hMemMgr, &e->eyeMasks[i]);
        e->eyeMaskModes[i] = 0;
    }
}

void ReleaseLipCache(PFM_ENGINE* e) {
    for (int i = 0; i < 2; ++i) {
        pfmAreaMaskRelease(e->hMemMgr, &e->lipMasks[i]);
        pfmReleaseCurve(e->hMemMgr, &e->lipCurves[i]);
    }
}

// Each cache is checked against the points stored by the previous call before those are
// overwritten, so a face that has not moved keeps its masks.
void TakeOutline95(PFM_ENGINE* e, const __tag_point* p) {
    // Brows: outer end, middle, inner end of each.
    const __tag_point brows[6] = {p[19], Mid(p[21], p[26]), p[24],
                                  p[29], Mid(p[32], p[37]), p[34]};
    for (int i = 0; i < 6; ++i) e->browPts[i] = brows[i];
    e->bBrowPtsSet = 1;

    // Eyes, each as (image-left corner, upper-lid middle, image-right corner, lower-lid middle).
    const __tag_point eyes[2][4] = {
        {TowardInner(p[39], p[45]), p[42], p[45], p[48]},
        {p[51], p[54], TowardInner(p[57], p[51]), p[60]},
    };
    // The 2 x 4 array is compared as 8 consecutive points. Copying first would make the comparison
    // succeed every time and leave masks of the old eye position in use.
    if (!pfmIsSameFeaturePts(&eyes[0][0], &e->eyePts[0][0], 8)) ReleaseEyeMasks(e);
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 4; ++j) e->eyePts[i][j] = eyes[i][j];
    e->bEyePtsSet = 1;

    // Cheeks from the unmoved eye corners.
    const __tag_point cheeks[2][3] = {{p[3], p[39], p[75]}, {p[15], p[57], p[81]}};
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 3; ++j) e->cheekPts[i][j] = cheeks[i][j];
    e->bCheekPtsSet = 1;

    const __tag_point lipKeys[6] = {p[75], p[78], p[81], p[84], p[89], p[93]};
    // The state test matters after a 16-point call, which sets it to 0: the next outline then
    // drops the lip cache even if its six key points equal the stored ones.
    if (!pfmIsSameFeaturePts(lipKeys, e->lipKeyPts, 6) || e->lLipKeyState != 2) ReleaseLipCache(e);
    for (int i = 0; i < 6; ++i) e->lipKeyPts[i] = lipKeys[i];
    e->lLipKeyState = 2;

    // This list lacks points 84 and 93, which are among the six keys, so lipPts cannot replace
    // lipKeyPts in the comparison above.
    static constexpr int kLipIdx[14] = {75, 77, 78, 79, 81, 83, 85, 87, 88, 89, 90, 91, 92, 94};
    for (int i = 0; i < 14; ++i) e->lipPts[i] = p[kLipIdx[i]];
}

// Key points carry only cheek positions here, stored in the same contour, eye corner, mouth corner
// order as the outline intake. Clearing the eye flag and lip state marks those points as not
// belonging to this face; the cached masks stay allocated until a later outline or the engine's
// release.
void TakeKeyPoints16(PFM_ENGINE* e, const __tag_point* k) {
    e->cheekPts[0][0] = k[12];
    e->cheekPts[0][1] = k[0];
    e->cheekPts[0][2] = k[8];
    e->cheekPts[1][0] = k[13];
    e->cheekPts[1][1] = k[7];
    e->cheekPts[1][2] = k[10];
    e->bCheekPtsSet = 1;
    e->bEyePtsSet = 0;
    e->lLipKeyState = 0;
}

}  // namespace

extern "C" int32_t PFM_InitialEngine(MHandle pool, PFM_ENGINE** engine) {
    if (!engine) return PFM_ERR_NULL;
    *engine = nullptr;
    auto* e = static_cast<PFM_ENGINE*>(MMemAlloc(pool, sizeof(PFM_ENGINE)));
    if (!e) return PFM_ERR_NO_MEMORY;
    *e = PFM_ENGINE{};
    // The pool is stored after the record has been zeroed, which would otherwise wipe it; each
    // later allocation and release goes through it.
    e->hMemMgr = pool;
    e->lBlushIntensity = PFM_DEFAULT_INTENSITY;
    e->blushColors[0] = PFM_DEFAULT_COLOR;
    e->lBlushColorCount = 1;
    *engine = e;
    return PFM_OK;
}

extern "C" void PFM_UnInitialEngine(PFM_ENGINE* engine) {
    if (!engine) return;
    // The pool handle is copied out because the engine record that holds it is itself freed last.
    MHandle pool = engine->hMemMgr;
    for (int i = 0; i < 2; ++i) {
        pfmAreaMaskRelease(pool, &engine->eyeMasks[i]);
        pfmReleaseCurve(pool, &engine->eyeCurves[i]);
        pfmAreaMaskRelease(pool, &engine->lipMasks[i]);
        pfmReleaseCurve(pool, &engine->lipCurves[i]);
    }
    // Only the descriptor record is freed; the pixel planes it points to belong to the caller.
    MMemFree(pool, engine->pInputImage);
    MMemFree(pool, engine);
}

extern "C" int32_t PFM_SetInputImage(PFM_ENGINE* engine, const PFM_IMAGE* image) {
    if (!engine || !image) return PFM_ERR_NULL;
    // The record is allocated once and overwritten by later calls, so only the first can run out
    // of memory. The planes are not copied: the caller must keep the pixels alive while the engine
    // may use them.
    if (!engine->pInputImage) {
        auto* rec = static_cast<PFM_IMAGE*>(MMemAlloc(engine->hMemMgr, sizeof(PFM_IMAGE)));
        if (!rec) return PFM_ERR_NO_MEMORY;
        *rec = PFM_IMAGE{};
        engine->pInputImage = rec;
    }
    TransToInteriorImgFmt(engine->pInputImage, image);
    return PFM_OK;
}

extern "C" int32_t PFM_SetBlushIntensity(PFM_ENGINE* engine, int32_t level) {
    if (!engine) return PFM_ERR_NULL;
    // The level is stored as given, so keeping it in range is up to the caller; at 0 PFM_Blush
    // returns success without painting.
    engine->lBlushIntensity = level;
    return PFM_OK;
}

extern "C" int32_t PFM_SetBlushMultiColor(PFM_ENGINE* engine, const uint32_t* colours,
                                          int32_t count) {
    if (!engine) return PFM_ERR_NULL;
    // The count is tested before the pointer, so a count of 0 with null colours gives -1507, not
    // -2.
    if (count < 1) return PFM_ERR_COLOR_COUNT;
    if (!colours) return PFM_ERR_NULL;
    if (count > PFM_COLOR_SLOTS) count = PFM_COLOR_SLOTS;
    // Slots past the new count keep their old words: three colours followed by one leave slots 1
    // and 2 filled, and only the stored count tells which are valid.
    for (int32_t i = 0; i < count; ++i) engine->blushColors[i] = colours[i];
    engine->lBlushColorCount = count;
    return PFM_OK;
}

extern "C" int32_t PFM_SetInputFaceOutline(PFM_ENGINE* engine, const __tag_point* points,
                                           int32_t count) {
    if (!engine || !points) return PFM_ERR_NULL;
    // The count alone selects the layout, and the helpers index without further checks, up to
    // p[94] for an outline and k[13] for key points.
    if (count == PFM_OUTLINE_POINTS) {
        TakeOutline95(engine, points);
    } else if (count == PFM_KEY_POINTS) {
        TakeKeyPoints16(engine, points);
    } else {
        return PFM_ERR_POINT_COUNT;
    }
    return PFM_OK;
}

extern "C" const PFM_VERSION* PFM_GetBlushVersion(void) { return &kVersion; }

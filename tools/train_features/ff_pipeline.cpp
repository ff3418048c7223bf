/*
 * Cuts grey training images out of photos and runs the first stage of the finder on them with
 * replaceable tables. Both paths get their crop from CropToGray_0 and give the eye locator a
 * square-limited area at the crop's top. The cutting functions copy library images into tightly
 * packed Grey planes, so their results do not depend on library memory. RunFirstStage goes from
 * eye location to nose and mouth detection to eye refinement, and maps the points back to the
 * photo last.
 */
#include "ff_pipeline.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "af_kit.h"
#include "eye_locator.h"
#include "feature_cascade.h"
#include "ff_stages.h"

namespace ffp {
namespace {

inline int RoundT(double v) { return (int)(v + 0.5); }

// Copies row by row because library rows may carry padding, while Grey has none.
void ToGrey(const JESTINE_ecl_afImage* img, Grey* out) {
    out->w = img->width;
    out->h = img->height;
    out->px.resize((size_t)out->w * out->h);
    for (int y = 0; y < out->h; ++y) std::memcpy(&out->px[(size_t)y * out->w], afRow(img, y), out->w);
}

// Library image of a grey plane (caller releases).
JESTINE_ecl_afImage* FromGrey(const Grey& g) {
    JESTINE_ecl_afImage* img = JESTINE_ecl_afCreateImage(nullptr, g.w, g.h, AF_DEPTH_8U, 1);
    if (!img) return nullptr;
    for (int y = 0; y < g.h; ++y) std::memcpy(afRow(img, y), &g.px[(size_t)y * g.w], g.w);
    return img;
}

// Copy of crop rows/columns [l, r] x [t, b] resized nearest-neighbour by the library.
bool CopyResized(const Grey& crop, int l, int t, int r, int b, int dw, int dh, Grey* out) {
    if (dw < 1 || dh < 1) return false;
    JESTINE_ecl_afImage* src = FromGrey(crop);
    // The arena is sized for the cut region and twice the target image, with 4096 bytes to spare;
    // a larger working need in the resize means raising this.
    JESTINE_afMemManager* arena =
        JESTINE_afCreateMemManager(nullptr, afImageBytes(r - l + 1, b - t + 1, 8, 1) + 2 * afImageBytes(dw, dh, 8, 1) + 4096);
    bool ok = false;
    if (src && arena) {
        JESTINE_ecl_afImage* roi = JESTINE_afGetImageROI(arena, src, l, t, r, b);
        JESTINE_ecl_afImage* dst = afArenaImage(arena, dw, dh, AF_DEPTH_8U, 1);
        if (roi && dst && afResize(roi, dst, 0) == 0) {
            ToGrey(dst, out);
            ok = true;
        }
    }
    // The target image lives in the arena, so it must be copied out before this point.
    JESTINE_afDestroyMemManager(&arena);
    JESTINE_ecl_afReleaseImage(nullptr, &src);
    return ok;
}

}  // namespace

__tag_rect FaceRect(const train::Face& f, int w, int h) {
    // Bounds are inclusive, hence the - 1: x = 10, w = 20 gives 10 to 29. Fractions are cut off
    // before clipping to the photo.
    __tag_rect r{(int32_t)f.x, (int32_t)f.y, (int32_t)(f.x + f.w - 1), (int32_t)(f.y + f.h - 1)};
    r.left = std::max(0, r.left);
    r.top = std::max(0, r.top);
    r.right = std::min(w - 1, r.right);
    r.bottom = std::min(h - 1, r.bottom);
    return r;
}

// The crop's width serves as the success test, so pass in an empty Grey.
bool CutCrop(const train::Photo& photo, const __tag_rect& face, Grey* crop, float* scale) {
    JESTINE_afMemManager* arena = JESTINE_afCreateMemManager(nullptr, 256);
    JESTINE_ecl_afImage* header = afCreateImageHeader(arena, photo.w, photo.h, AF_DEPTH_8U, 3, photo.w * 3,
                                                      const_cast<uint8_t*>(photo.bgr.data()));
    int32_t hmw = 0;
    JESTINE_ecl_afImage* c = header ? CropToGray_0(nullptr, header, face, 1, PMJB_FMT_BGR24, &hmw, scale) : nullptr;
    if (c) ToGrey(c, crop);
    JESTINE_ecl_afReleaseImage(nullptr, &c);
    JESTINE_afDestroyMemManager(&arena);
    return crop->w > 0;
}

// Both regions take 18/24 of the face area and overlap in the middle. A crop 97 wide and 121 high
// gives a 96 x 96 area and 72 x 72 regions starting at columns 0 and 24, so the second ends at the
// area's right edge.
void CutEyeRegions(const Grey& crop, EyeRegions* out) {
    const int side = std::min(crop.w - 1, crop.h - 1);
    const int Wf = crop.w - 1, Hf = side;
    out->w = Wf * 18 / 24;
    out->h = Hf * 18 / 24;
    out->x0[0] = 0;
    out->y0[0] = 0;
    out->x0[1] = Wf / 4;
    out->y0[1] = 0;
    __tag_PSVL_OFFSCREEN desc;
    std::memset(&desc, 0, sizeof desc);
    desc.u32PixelArrayFormat = 0x701;
    desc.i32Width = crop.w;
    desc.i32Height = crop.h;
    desc.ppu8Plane[0] = const_cast<uint8_t*>(crop.px.data());
    desc.pi32Pitch[0] = crop.w;
    for (int k = 0; k < 2; ++k) {
        JESTINE_ecl_afImage* work = JESTINE_ecl_afCreateImage(nullptr, 68, 68, AF_DEPTH_8U, 1);
        std::memset(work->data, 0, (size_t)work->widthStep * work->height);
        JESTINE_ecl_CropRegionToImage(&desc, work, out->x0[k], out->y0[k], out->w, out->h, k, 1);
        ToGrey(work, &out->img[k]);
        JESTINE_ecl_afReleaseImage(nullptr, &work);
    }
}

namespace {
// The search image of one feature: the crop's rectangle r scaled by k = its width / side.
bool CutSearchImage(const Grey& crop, const __tag_rect& r, double side, SearchImage* out) {
    // Dividing by k makes the width equal to side and keeps the proportions: 90 x 50 with side 36
    // gives k = 2.5 and an image of 36 x 20.
    const int w = r.right - r.left + 1, h = r.bottom - r.top + 1;
    out->k = w / side;
    out->left = r.left;
    out->top = r.top;
    return CopyResized(crop, r.left, r.top, r.right, r.bottom, RoundT(w / out->k), RoundT(h / out->k), &out->img);
}
}  // namespace

bool CutNoseImage(const Grey& crop, __tag_point e0, __tag_point e7, SearchImage* out) {
    __tag_rect r;
    return pmjb_NoseSearchRect(crop.w, crop.h, e0, e7, &r) && CutSearchImage(crop, r, 36.0, out);
}

bool CutMouthImage(const Grey& crop, __tag_point e0, __tag_point e7, SearchImage* out) {
    __tag_rect r;
    return pmjb_MouthSearchRect(crop.w, crop.h, e0, e7, &r) && CutSearchImage(crop, r, 54.0, out);
}

// A nonzero rc means the points are not to be used. The eye locator must succeed even when
// eyeSeeds are given, as they replace its result only afterwards.
StageResult RunFirstStage(const train::Photo& photo, const __tag_rect& face, const Tables& t,
                          const __tag_point* eyeSeeds) {
    StageResult res;
    JESTINE_afMemManager* arena = JESTINE_afCreateMemManager(nullptr, 256);
    JESTINE_ecl_afImage* header = afCreateImageHeader(arena, photo.w, photo.h, AF_DEPTH_8U, 3, photo.w * 3,
                                                      const_cast<uint8_t*>(photo.bgr.data()));
    int32_t hmw = 0;
    float scale = 1.0f;
    JESTINE_ecl_afImage* crop = CropToGray_0(nullptr, header, face, 1, PMJB_FMT_BGR24, &hmw, &scale);
    PMJB_WORKPOINTS* pts = &res.pts;
    std::memset(pts, 0, sizeof *pts);
    // Scale in 1/1024 steps for the point mapping: 1.0 becomes 1024, 0.5 becomes 512.
    const int32_t s = (int32_t)(1024.0 * scale);
    PL_JESTINE_ENGINE* engine = nullptr;
    res.rc = PL_JESTINE_InitialEngine(nullptr, &engine);
    if (res.rc == 0 && t.eye.data) {
        // The engine starts with its own cascade, which is released before the candidate takes its
        // place. A candidate that does not load sets rc to 2, which skips the eye search.
        JESTINE_ecl_ReleaseLUTHidCascade(nullptr, &engine->cascade);
        engine->cascade = JESTINE_ecl_LoadLUTHidCascade(nullptr, t.eye.data, t.eye.size, 3, 1);
        if (!engine->cascade) res.rc = 2;
    }
    if (res.rc == 0) {
        __tag_PSVL_OFFSCREEN desc;
        std::memset(&desc, 0, sizeof(desc));
        desc.u32PixelArrayFormat = 0x701;
        desc.i32Width = crop->width;
        desc.i32Height = crop->height;
        desc.ppu8Plane[0] = crop->data;
        desc.pi32Pitch[0] = crop->widthStep;
        const int32_t side = std::min(crop->width - 1, crop->height - 1);
        const __tag_rect fr{0, 0, crop->width - 1, side};
        const int32_t fo = 1;
        const PL_JESTINE_FACEINPUT in{&fr, &fo, 1};
        PL_JESTINE_EYERESULT er;
        res.rc = PL_JESTINE_EyeCenterLocation(engine, &desc, &in, &er);
        if (res.rc == 0) {
            const PL_JESTINE_EYERECT& a = er.faces[0].eye[0];
            const PL_JESTINE_EYERECT& b = er.faces[0].eye[1];
            // A width above 1 marks an eye found by the cascade, and both eyes must have it. The
            // flag keeps describing the locator even if eyeSeeds replace the centres.
            res.eyeCascade = a.width > 1 && b.width > 1;
            const __tag_point ca{a.x + (a.width >> 1), a.y + (a.height >> 1)};
            const __tag_point cb{b.x + (b.width >> 1), b.y + (b.height >> 1)};
            const bool firstLeft = ca.x <= cb.x;
            pts->pt[PMJB_PT_LEFT_EYE_OUTER] = firstLeft ? ca : cb;
            pts->pt[PMJB_PT_RIGHT_EYE_OUTER] = firstLeft ? cb : ca;
        }
    }
    // Runs after failures too, so the engine is given back on either path.
    if (engine) PL_JESTINE_UnInitialEngine(engine);
    if (res.rc == 0) {
        if (eyeSeeds) {
            pts->pt[PMJB_PT_LEFT_EYE_OUTER] = eyeSeeds[0];
            pts->pt[PMJB_PT_RIGHT_EYE_OUTER] = eyeSeeds[1];
        }
        // Taken before the later steps run, because RefineEyePoints works on the same points.
        // These seeds are mapped to the photo but not clamped to it.
        for (int k = 0; k < 2; ++k)
            res.eyeSeed[k] = pmjb_CropPointToImage(pts->pt[k == 0 ? PMJB_PT_LEFT_EYE_OUTER : PMJB_PT_RIGHT_EYE_OUTER],
                                                   face, 1, s);
        // Nose sits at index 2 and mouth at 3. Data and size switch together, so a candidate never
        // gets the built-in table's size.
        PMJB_CASCADEREF refs[4] = {{nullptr, 0},
                                   {nullptr, 0},
                                   {t.nose.data ? t.nose.data : afNoseModel, t.nose.data ? t.nose.size : afNoseModelSize},
                                   {t.mouth.data ? t.mouth.data : afMouthModel, t.mouth.data ? t.mouth.size : afMouthModelSize}};
        res.rc = DetectMouthAndNose(nullptr, refs, crop, header, pts, hmw, nullptr, 0, 100);
        RefineEyePoints(nullptr, pts, crop);
        for (int i = 0; i < PMJB_WORKPOINT_COUNT; ++i) {
            __tag_point p = pmjb_CropPointToImage(pts->pt[i], face, 1, s);
            // Mapped points can fall outside the photo, so they are held within 0 to w - 1 and 0
            // to h - 1.
            p.x = std::max(0, std::min(photo.w - 1, p.x));
            p.y = std::max(0, std::min(photo.h - 1, p.y));
            pts->pt[i] = p;
        }
    }
    JESTINE_ecl_afReleaseImage(nullptr, &crop);
    JESTINE_afDestroyMemManager(&arena);
    return res;
}

}  // namespace ffp

// Beautification engine: the processing chain. Softening, skin tone, blush and face shape
// run in place on one image, each step handing it to its engine in that engine's image
// description; progress 25, 50, 75 and 100 goes to the caller's callback.
#include "psm_engine.h"

#include "mmem.h"
#include "pfm.h"
#include "pvl.h"
#include "sfbe.h"

#include <algorithm>
#include <cstring>

namespace {

// One plane of an image: rows of rowBytes bytes, stepping by the plane's pitch.
struct PlaneShape {
    // A subsampled chroma plane can have fewer rows than the image.
    int32_t rows;
    // Bytes that carry pixels, without the padding up to the pitch.
    int32_t rowBytes;
};

// The planes of a known format, in descriptor order. Odd sizes take the usual rounding
// up of the subsampled planes.
int32_t Planes(const __tag_PSVL_OFFSCREEN& im, PlaneShape out[3]) {
    const int32_t w = im.i32Width, h = im.i32Height;
    // Rounding up keeps the chroma sample of a last odd column or row: a 5 x 3 image gives cw = 3
    // and ch = 2.
    const int32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    switch (im.u32PixelArrayFormat) {
        case VL_PAF_NV16:
            // The second plane holds interleaved chroma pairs, hence 2 x cw bytes per row; at
            // width 5 that is 6 bytes, one more than the luma row.
            out[0] = {h, w}; out[1] = {h, 2 * cw};
            return 2;
        case VL_PAF_NV12: case VL_PAF_NV21:
            out[0] = {h, w}; out[1] = {ch, 2 * cw};
            return 2;
        case VL_PAF_I422:
            out[0] = {h, w}; out[1] = out[2] = {h, cw};
            return 3;
        case VL_PAF_I420: case VL_PAF_YV12:
            out[0] = {h, w}; out[1] = out[2] = {ch, cw};
            return 3;
        case VL_PAF_YUYV: case VL_PAF_YVYU: case VL_PAF_UYVY:
            // Two pixels share four bytes in the packed formats, so a row of 5 pixels takes 4 x 3
            // = 12 bytes.
            out[0] = {h, 4 * cw};
            return 1;
        default:
            // Zero planes marks an unknown format; PlanesUsable turns it into a refusal.
            return 0;
    }
}

// Every plane the format needs is present and its pitch holds a row.
bool PlanesUsable(const __tag_PSVL_OFFSCREEN& im) {
    PlaneShape shape[3];
    const int32_t n = Planes(im, shape);
    if (n == 0) return false;
    for (int32_t i = 0; i < n; ++i)
        if (!im.ppu8Plane[i] || im.pi32Pitch[i] < shape[i].rowBytes) return false;
    return true;
}

// Input into output, plane by plane and row by row, each side with its own pitches.
void CopyImage(const __tag_PSVL_OFFSCREEN& in, const __tag_PSVL_OFFSCREEN& out) {
    // Both images must have passed PlanesUsable and share size and format, because the plane
    // shapes are taken from the input alone. Only rowBytes of each row are written, so the padding
    // of the output rows keeps its content.
    PlaneShape shape[3];
    const int32_t n = Planes(in, shape);
    for (int32_t p = 0; p < n; ++p) {
        const uint8_t* s = in.ppu8Plane[p];
        uint8_t* d = out.ppu8Plane[p];
        for (int32_t y = 0; y < shape[p].rows; ++y)
            std::memcpy(d + static_cast<size_t>(y) * out.pi32Pitch[p],
                        s + static_cast<size_t>(y) * in.pi32Pitch[p], static_cast<size_t>(shape[p].rowBytes));
    }
}

// Builds a description only: the result points at the same pixels, so a skin step given it as
// source and target works in place. Planar and semi-planar formats fill the plane array, packed
// ones the single buffer pointer; the unused members stay null from the value initialisation.
PVL_IMAGE SkinImage(const __tag_PSVL_OFFSCREEN& im) {
    PVL_IMAGE s{};
    s.width = im.i32Width;
    s.height = im.i32Height;
    auto planes = [&](int32_t n) {
        for (int32_t i = 0; i < n; ++i) {
            s.pitch[i] = im.pi32Pitch[i];
            s.plane[i] = im.ppu8Plane[i];
        }
    };
    auto single = [&]() {
        s.pitch[0] = im.pi32Pitch[0];
        s.buffer = im.ppu8Plane[0];
    };
    switch (im.u32PixelArrayFormat) {
        case VL_PAF_NV16: s.format = PVL_FMT_NV16; planes(2); break;
        case VL_PAF_NV12: s.format = PVL_FMT_NV12; planes(2); break;
        case VL_PAF_NV21: s.format = PVL_FMT_NV21; planes(2); break;
        case VL_PAF_I422: s.format = PVL_FMT_I422; planes(3); break;
        case VL_PAF_I420: s.format = PVL_FMT_I420; planes(3); break;
        case VL_PAF_YV12:
            s.format = PVL_FMT_I420;
            planes(3);
            // YV12 stores V before U. Exchanging the two pointers lets the image pass as I420
            // without moving a pixel.
            std::swap(s.plane[1], s.plane[2]);
            break;
        case VL_PAF_YUYV: s.format = PVL_FMT_YUYV; single(); break;
        case VL_PAF_YVYU: s.format = PVL_FMT_Y1VY0U; single(); break;
        case VL_PAF_UYVY: s.format = PVL_FMT_UYVY; single(); break;
        default: s.format = PVL_FMT_GRAY; break;
    }
    return s;
}

// Like SkinImage, this describes the pixels without copying them. The switch picks the format and
// the number of planes n, and the loop fills that many; an unknown format leaves n at 0 and every
// plane null.
PFM_IMAGE MakeupImage(const __tag_PSVL_OFFSCREEN& im) {
    PFM_IMAGE m{};
    m.i32Width = im.i32Width;
    m.i32Height = im.i32Height;
    int32_t n = 0;
    switch (im.u32PixelArrayFormat) {
        case VL_PAF_NV16: m.u32Format = PFM_FMT_NV16; n = 2; break;
        case VL_PAF_NV12: m.u32Format = PFM_FMT_NV12; n = 2; break;
        case VL_PAF_NV21: m.u32Format = PFM_FMT_NV21; n = 2; break;
        case VL_PAF_I422: m.u32Format = PFM_FMT_I422; n = 3; break;
        case VL_PAF_I420: m.u32Format = PFM_FMT_I420; n = 3; break;
        case VL_PAF_YV12: m.u32Format = PFM_FMT_I420; n = 3; break;
        case VL_PAF_YUYV: m.u32Format = PFM_FMT_YUYV; n = 1; break;
        case VL_PAF_YVYU: m.u32Format = PFM_FMT_YVYU; n = 1; break;
        case VL_PAF_UYVY: m.u32Format = PFM_FMT_UYVY; n = 1; break;
        default: break;
    }
    for (int32_t i = 0; i < n; ++i) {
        m.ppu8Plane[i] = im.ppu8Plane[i];
        m.pi32Pitch[i] = im.pi32Pitch[i];
    }
    // The makeup engine takes the U plane first; the pitches stay in their own order.
    if (im.u32PixelArrayFormat == VL_PAF_YV12) std::swap(m.ppu8Plane[1], m.ppu8Plane[2]);
    return m;
}

// Works on a copy of the descriptor, so the relabelling of YV12 as I420 never reaches the image
// the other steps read. The pixels are shared, not copied.
__tag_PSVL_OFFSCREEN ShapeImage(const __tag_PSVL_OFFSCREEN& im) {
    __tag_PSVL_OFFSCREEN s = im;
    if (s.u32PixelArrayFormat == VL_PAF_YV12) {
        s.u32PixelArrayFormat = VL_PAF_I420;
        std::swap(s.ppu8Plane[1], s.ppu8Plane[2]);
    }
    return s;
}

// The codes do not rise with the angle: 3 stands for 270 and 4 for 180, so the angle cannot be
// computed as (code - 1) x 90.
int32_t AngleOf(int32_t code) {
    switch (code) {
        case PSM_ORIENT_90: return 90;
        case PSM_ORIENT_270: return 270;
        case PSM_ORIENT_180: return 180;
        default: return 0;
    }
}

// Tells the callback p per cent; true when it asks to stop.
bool Report(AbortCallback callback, int32_t percent) {
    // Only the exact answer -2002 stops the chain; any other value, negative ones included, lets
    // it go on. Without a callback there is no stopping.
    return callback && callback(percent, 0, 0) == PSM_ERR_SUBENGINE;
}

}  // namespace

// Takes the levels from the engine's parameter copy and works through the steps on the same
// pixels, so each step sees what the earlier ones wrote. An early return undoes nothing: finished
// steps stay in the image and their flags stay set. The step flags must have been cleared
// beforehand, as PSM_Process does, since the chain only ever sets them.
extern "C" int32_t DoFaceMakeup_Full_NoRoll(PSM_ENGINE* e, __tag_PSVL_OFFSCREEN* image,
                                            __tag_PSVL_OFFSCREEN* /*output*/, __tag_rect* rects,
                                            int32_t count, __tag_point* keyPoints, __tag_point* outlines,
                                            int32_t /*pointCount*/, int32_t* orientations,
                                            AbortCallback callback, int32_t /*user*/) {
    const PSM_FACEPARAM& param = *e->pParam;
    PSM_RESULT& result = *e->pResult;
    // The limit protects the two fixed arrays below, which have room for ten faces.
    const int32_t n = std::clamp<int32_t>(count, 0, PSM_MAX_FACES);

    // The faces as the skin engine takes them: angles in degrees, four key points each.
    int32_t angles[PSM_MAX_FACES] = {};
    PVL_FACEPOINTS points[PSM_MAX_FACES] = {};
    for (int32_t i = 0; i < n; ++i) {
        angles[i] = AngleOf(orientations[i]);
        // Key points lie flat, four per face, so face 2 starts at point 8. The entry only refers
        // to the caller's points, which must outlive the skin calls.
        points[i] = {keyPoints + PSM_KEY_POINTS * i, PSM_KEY_POINTS};
    }
    const PVL_FACES skinFaces{rects, angles, points, n, 0};
    const PVL_IMAGE noImage{};
    // Faces are set once, before softening and skin tone, which both use this skin engine. The
    // image passed along is empty; the pixels come with each step's own calls.
    PVL_ResetFacesInImage(e->hSkin, &noImage, &skinFaces);

    if (param.lSoftenLevel != 0) {
        const PVL_IMAGE skin = SkinImage(*image);
        PVL_SkinMaskDetect(e->hSkin, 0, &skin, nullptr);
        PVL_SetSoftenLevel(e->hSkin, param.lSoftenLevel);
        int32_t model;
        // Numbers 2 and 3 select the same engine model. A number outside 0..3 ends the whole chain
        // here, before the first progress report, but only when softening is switched on.
        switch (e->lSoftenModel) {
            case 0: model = 0; break;
            case 1: model = 1; break;
            case 2: case 3: model = 0x102; break;
            default: return -1;
        }
        PVL_SetSoftenModel(e->hSkin, model);
        // A failed softening does not end the chain; it shows only as a flag left at 0.
        if (PVL_SkinSoften(e->hSkin, &skin, &skin) == PVL_OK) result.bSoften = 1;
    }
    // Progress is reported even when the step was switched off, so a run that is neither stopped
    // nor failed reports all four values.
    if (Report(callback, 25)) return PSM_ERR_SUBENGINE;

    if (param.lComplexionLevel != 0) {
        const PVL_IMAGE skin = SkinImage(*image);
        // The mask is detected anew: softening may have been off, and when it ran it has changed
        // the pixels.
        PVL_SkinMaskDetect(e->hSkin, 0, &skin, nullptr);
        PVL_SetSkinComplexionLevel(e->hSkin, param.lComplexionLevel, 0);
        if (PVL_SkinComplexion(e->hSkin, &skin, &skin) == PVL_OK) result.bComplexion = 1;
    }
    if (Report(callback, 50)) return PSM_ERR_SUBENGINE;

    // Blush follows the faces' outlines; without located outlines there is nothing to
    // paint along, and the step stays not run.
    if (param.lBlushLevel != 0 && e->pWork->lPointCount == PSM_SCRATCH_POINTS) {
        auto* makeup = static_cast<PFM_ENGINE*>(e->hMakeup);
        const PFM_IMAGE m = MakeupImage(*image);
        const int32_t r = PFM_SetInputImage(makeup, &m);
        // Unlike a failed skin step, this error ends the chain, with softening and skin tone
        // already written to the image.
        if (r != PFM_OK) return r;
        PFM_SetBlushIntensity(makeup, param.lBlushLevel);
        const uint32_t colour = param.u32BlushColor;
        PFM_SetBlushMultiColor(makeup, &colour, 1);
        // Starting from an error keeps the flag at 0 when there is no face to paint.
        int32_t last = PFM_ERR_NULL;
        for (int32_t i = 0; i < n; ++i) {
            // Outlines lie flat with 95 points per face, so face 2 starts at point 190.
            PFM_SetInputFaceOutline(makeup, outlines + PSM_OUTLINE_POINTS * i, PSM_OUTLINE_POINTS);
            last = PFM_Blush(makeup, &m, 0, 0);
        }
        if (last == PFM_OK) result.bBlush = 1;
    }
    if (Report(callback, 75)) return PSM_ERR_SUBENGINE;

    // One transform serves both effects, so it runs when either level is set; the one that is off
    // goes in as intensity 0.
    if (param.lChinLevel != 0 || param.lEyeLevel != 0) {
        auto* shape = static_cast<SFBE_CONTEXT*>(e->hFaceShape);
        const int32_t r = SFBE_SetIntensity(shape, param.lChinLevel, param.lEyeLevel);
        if (r != SFBE_OK) return r;
        __tag_PSVL_OFFSCREEN s = ShapeImage(*image);
        // The face-shape engine gets the orientation codes 1..4 themselves, not the degrees
        // prepared for the skin engine, and no key points.
        SFBE_FACEINFO faces{rects, orientations, n, nullptr, 0};
        if (SFBE_Transform(shape, &s, &faces, &s, nullptr, 0) == SFBE_OK) {
            // Both flags hang on the one transform result, so the levels decide which effect is
            // reported as done.
            if (param.lChinLevel != 0) result.bChin = 1;
            if (param.lEyeLevel != 0) result.bEye = 1;
        }
    }
    // A stop answered at 100 still returns -2002 although every step is over; the image and the
    // flags keep their results.
    if (Report(callback, 100)) return PSM_ERR_SUBENGINE;
    return PSM_OK;
}

extern "C" int32_t PSM_Process(MHandle engine, const __tag_PSVL_OFFSCREEN* input,
                               const __tag_PSVL_OFFSCREEN* output, AbortCallback callback, int32_t user) {
    auto* e = static_cast<PSM_ENGINE*>(engine);
    if (!e || !input || !output) return PSM_ERR_INVALID_PARAM;
    // Clearing comes before the image checks, so a call refused by them leaves no flags from an
    // earlier run. A null argument returns sooner and leaves the flags as they were.
    psmResultClear(e);
    // Only the first plane's pitch has to match; chroma pitches may differ, since CopyImage steps
    // each side by its own.
    if (input->i32Width != output->i32Width || input->i32Height != output->i32Height ||
        input->u32PixelArrayFormat != output->u32PixelArrayFormat ||
        input->pi32Pitch[0] != output->pi32Pitch[0])
        return PSM_ERR_INVALID_PARAM;
    if (!input->ppu8Plane[0] || !output->ppu8Plane[0]) return PSM_ERR_INVALID_PARAM;
    // An image the engines cannot read is refused before anything is written.
    if (input->i32Width < 1 || input->i32Height < 1 || !psmKnownFormat(input->u32PixelArrayFormat) ||
        !PlanesUsable(*input) || !PlanesUsable(*output))
        return PSM_ERR_INVALID_PARAM;
    // Equal first planes count as the same buffer and skip the copy. The copy precedes the face
    // checks, so a call that fails on them has already filled a separate output with the input.
    if (input->ppu8Plane[0] != output->ppu8Plane[0]) CopyImage(*input, *output);

    const PSM_FACEPARAM& param = *e->pParam;
    PSM_FACEWORK& work = *e->pWork;
    // Rectangles and codes are taken afresh from the parameter copy, but key points, outlines and
    // the point count come from the last PSM_OutlineDetect. That call must therefore have run for
    // these faces, with PSM_OutlineScaler after it if this image has another size.
    const int32_t n = param.lFaceNum;
    if (n < 1) return PSM_ERR_NO_FACE;
    if (n > PSM_MAX_FACES) return PSM_ERR_INVALID_PARAM;
    const int32_t width = output->i32Width, height = output->i32Height;
    for (int32_t i = 0; i < n; ++i) {
        const __tag_rect rc = param.rcFace[i];
        work.rcFace[i] = rc;
        // A rectangle may end exactly on the border: at width 640 a right edge of 640 passes and
        // 641 is refused.
        if (rc.right > width || rc.bottom > height || rc.top < 0 || rc.left < 0 || rc.bottom < rc.top ||
            rc.right < rc.left)
            return PSM_ERR_INVALID_PARAM;
        work.lFaceOrient[i] = param.lFaceOrient[i];
        if (work.lFaceOrient[i] < PSM_ORIENT_UP || work.lFaceOrient[i] > PSM_ORIENT_180)
            return PSM_ERR_ORIENTATION;
    }
    __tag_PSVL_OFFSCREEN image = *output;  // the engines get a copy of the descriptor
    // The two-dimensional point arrays go in as flat pointers, which matches the chain's steps of
    // 4 and 95 points per face.
    return DoFaceMakeup_Full_NoRoll(e, &image, &image, work.rcFace, n, &work.keyPoints[0][0],
                                    &work.outline[0][0], work.lPointCount, work.lFaceOrient, callback, user);
}

// The descriptor comes by value, so the caller's record stays unchanged while the pixels it points
// at are transformed in place. In contrast to the chain, key points are handed on and the
// descriptor is passed without the ShapeImage conversion.
extern "C" int32_t DoYouthen(__tag_PSVL_OFFSCREEN image, MHandle shape, __tag_rect* rects, int32_t chin,
                             int32_t eye, __tag_point* points, int32_t pointTotal, int32_t* orientations,
                             int32_t count) {
    if (!rects) return -1;
    auto* ctx = static_cast<SFBE_CONTEXT*>(shape);
    const int32_t r = SFBE_SetIntensity(ctx, chin, eye);
    if (r != SFBE_OK) return r;
    SFBE_FACEINFO faces{rects, orientations, count, points, pointTotal};
    return SFBE_Transform(ctx, &image, &faces, &image, nullptr, 0);
}

// Width counts pixels of two bytes, so 640 copies 1280 bytes per row whatever the pitches are.
// Null pointers or sizes below 1 copy nothing. Offsets are signed, so a negative pitch walks
// upwards through memory. Source and destination rows must not overlap, as memcpy requires.
extern "C" void MemCopyYuyv(const uint8_t* source, int32_t width, int32_t rows, int32_t sourcePitch,
                            uint8_t* destination, int32_t, int32_t, int32_t destinationPitch) {
    if (!source || !destination || rows < 1 || width < 1) return;
    for (int32_t y = 0; y < rows; ++y)
        std::memcpy(destination + static_cast<ptrdiff_t>(y) * destinationPitch,
                    source + static_cast<ptrdiff_t>(y) * sourcePitch, static_cast<size_t>(width) * 2);
}

// First stage: upright grey crop of the face, eye centres, mouth and nose, eye corners,
// and the mapping of the work set back into the image.
#include <cstring>

#include "eye_locator.h"
#include "ff_stages.h"

// Cuts an upright grey crop of the face, finds the eyes, nose and mouth in it, and maps the points
// back to the image. LocateEyesAndMouth runs the steps in a fixed order: CropCommon turns and
// shrinks the face while reading pixels through pmjb_GreyAt, the eye engine supplies two eye
// centres, and DetectMouthAndNose and RefineEyePoints then work from the shared point set. The set
// stays in crop coordinates until pmjb_CropPointToImage converts it at the end, so its turns must
// mirror those in CropCommon. A non-zero callback result ends the run with code 6.
int32_t pmjb_GreyAt(const uint8_t* data, int32_t width, int32_t pitch, uint32_t format, int32_t x,
                    int32_t y) {
    const uint8_t* row = data + (size_t)y * pitch;
    switch (format) {
        case 0x101:
        case 0x105: {
            const uint32_t v = (uint32_t)row[2 * x] | ((uint32_t)row[2 * x + 1] << 8);
            // The fields are widened with zero low bits, so a pixel with all bits set comes out as
            // 251 rather than 255.
            const int32_t hi = (v >> 8) & 0xF8, mid = (v >> 3) & 0xFC, lo = (v << 3) & 0xF8;
            // The weights add up to 1024, so the shift by 10 keeps the level, and the 512 rounds.
            // The two formats differ only in which outer field gets the larger weight.
            return format == 0x101 ? (74 * hi + 732 * mid + 218 * lo + 512) >> 10
                                   : (218 * hi + 732 * mid + 74 * lo + 512) >> 10;
        }
        case 0x201: return (74 * row[3 * x] + 732 * row[3 * x + 1] + 218 * row[3 * x + 2] + 512) >> 10;
        case 0x204: return (218 * row[3 * x] + 732 * row[3 * x + 1] + 74 * row[3 * x + 2] + 512) >> 10;
        case 0x501:
        case 0x502: return row[2 * x];
        case 0x503:
        case 0x504: return row[2 * x + 1];
        case 0xC01: {
            // 16 x 16 tiles stored row by row, a tile every 512 bytes, width / 16 tiles across.
            const size_t off = ((size_t)((y >> 4) * (width >> 4) + (x >> 4)) << 9) + (size_t)(y & 15) * 16 + (x & 15);
            // With width 32, pixel (17, 18) is in tile 3 at row 2, column 1, which gives 1536 + 33
            // = 1569. The pitch plays no part.
            return data[off];
        }
        default: return row[x];
    }
}

namespace {

// Crop geometry of one orientation; see the table in CropToGray.
JESTINE_ecl_afImage* CropCommon(MHandle mem, const JESTINE_ecl_afImage* img, const __tag_rect& f,
                                int32_t orientation, uint32_t format, int32_t* hmw, float* scaleOut) {
    const int32_t L = f.left, T = f.top, R = f.right, B = f.bottom, W = img->width, H = img->height;
    int32_t cw, ch;
    // For a face on its side the crop height runs along image x. It is stretched by a fifth beyond
    // the chin side, so 200 becomes 240, and cut where the image ends. Orientation 2 extends right
    // from L and orientation 3 left from R.
    if (orientation == 2 || orientation == 3) {
        int32_t wb = (R - L) * 12 / 10;
        if (orientation == 2 && L + wb > W) wb = W - 1 - L;
        if (orientation == 3 && R - wb < 0) wb = R;
        cw = B - T;
        ch = wb;
    } else {
        int32_t hb = (B - T) * 12 / 10;
        // An upside-down face extends upward from B, so the limit is the top edge of the image
        // instead of the bottom.
        if (orientation == 4) {
            if (B - hb < 0) hb = B;
        } else if (T + hb > H) {
            hb = H - 1 - T;
        }
        cw = R - L;
        ch = hb;
    }
    if (cw < 1 || ch < 1) return nullptr;
    float scale = 1.0f;
    int32_t s = 1024;
    // Crops of 160000 pixels or more are reduced until the longer side is about 400. A 600 x 720
    // face gives scale 1.8 and s = 1843, the same step in 1/1024 pixel.
    if ((int64_t)cw * ch > 159999) {
        scale = (float)(cw > ch ? cw : ch) / 400.0f;
        s = (int32_t)(1024.0f * scale);
        cw = (int32_t)((float)cw / scale);
        ch = (int32_t)((float)ch / scale);
    }
    JESTINE_ecl_afImage* crop = JESTINE_ecl_afCreateImage(mem, cw, ch, AF_DEPTH_8U, 1);
    if (!crop) return nullptr;
    *hmw = ch - cw;
    *scaleOut = scale;
    for (int32_t r = 0; r < ch; ++r) {
        uint8_t* row = afRow(crop, r);
        // Rounds to the nearest source row: with s = 1843, crop row 10 reads row 18.
        const int32_t rr = s == 1024 ? r : (512 + r * s) >> 10;
        for (int32_t c = 0; c < cw; ++c) {
            const int32_t cc = s == 1024 ? c : (512 + c * s) >> 10;
            int32_t x, y;
            switch (orientation) {
                case 2: x = L + rr; y = B - cc; break;
                case 3: x = R - rr; y = T + cc; break;
                case 4: x = R - cc; y = B - rr; break;
                default: x = L + cc; y = T + rr; break;
            }
            // pmjb_GreyAt does no bounds check, so a coordinate that rounds past the edge must be
            // pulled back first.
            x = x < 0 ? 0 : (x >= W ? W - 1 : x);
            y = y < 0 ? 0 : (y >= H ? H - 1 : y);
            row[c] = (uint8_t)pmjb_GreyAt(img->data, W, img->widthStep, format, x, y);
        }
    }
    return crop;
}

}  // namespace

// The wrappers ignore the orientation they are given and pass their own fixed code to CropCommon,
// here 1.
JESTINE_ecl_afImage* CropToGray_0(MHandle mem, const JESTINE_ecl_afImage* img, const __tag_rect& f,
                                  int32_t, uint32_t format, int32_t* hmw, float* scale) {
    return CropCommon(mem, img, f, 1, format, hmw, scale);
}
JESTINE_ecl_afImage* CropToGray_90(MHandle mem, const JESTINE_ecl_afImage* img, const __tag_rect& f,
                                   int32_t, uint32_t format, int32_t* hmw, float* scale) {
    return CropCommon(mem, img, f, 2, format, hmw, scale);
}
// A turn of 180 degrees is code 4 and 270 degrees is code 3, so the codes do not follow the angle.
JESTINE_ecl_afImage* CropToGray_180(MHandle mem, const JESTINE_ecl_afImage* img, const __tag_rect& f,
                                    int32_t, uint32_t format, int32_t* hmw, float* scale) {
    return CropCommon(mem, img, f, 4, format, hmw, scale);
}
JESTINE_ecl_afImage* CropToGray_270(MHandle mem, const JESTINE_ecl_afImage* img, const __tag_rect& f,
                                    int32_t, uint32_t format, int32_t* hmw, float* scale) {
    return CropCommon(mem, img, f, 3, format, hmw, scale);
}

// Scales first with rounding, then applies the turn of CropCommon. With s = 1843 and orientation
// 2, crop point (100, 50) scales to (180, 90) and becomes (left + 90, bottom - 180).
__tag_point pmjb_CropPointToImage(__tag_point p, const __tag_rect& f, int32_t orientation, int32_t s) {
    const int32_t mx = (int32_t)(((int64_t)s * p.x + 512) >> 10);
    const int32_t my = (int32_t)(((int64_t)s * p.y + 512) >> 10);
    switch (orientation) {
        case 2: return __tag_point{f.left + my, f.bottom - mx};
        case 3: return __tag_point{f.right - my, f.top + mx};
        case 4: return __tag_point{f.right - mx, f.bottom - my};
        default: return __tag_point{f.left + mx, f.top + my};
    }
}

int32_t LocateEyesAndMouth(MHandle mem, const PMJB_CASCADEREF cascades[4], const uint8_t* data,
                           int32_t width, int32_t height, int32_t bpp, int32_t pitch, uint32_t format,
                           __tag_rect face, int32_t orientation, PMJB_WORKPOINTS* pts,
                           AbortCallback cb, int32_t user, int32_t total) {
    JESTINE_afMemManager* arena = JESTINE_afCreateMemManager(mem, 256);
    // The crop code only reads through this header. The cast is there because the header takes a
    // writable pointer.
    JESTINE_ecl_afImage* header =
        arena ? afCreateImageHeader(arena, width, height, AF_DEPTH_8U, bpp / 8 > 0 ? bpp / 8 : 1, pitch,
                                    const_cast<uint8_t*>(data))
              : nullptr;
    if (!header) {
        JESTINE_afDestroyMemManager(&arena);
        if (cb && cb(total, 0, user)) return 6;
        return 4;
    }
    int32_t hmw = 0;
    float scale = 1.0f;
    JESTINE_ecl_afImage* crop;
    switch (orientation) {
        case 2: crop = CropToGray_90(mem, header, face, orientation, format, &hmw, &scale); break;
        case 3: crop = CropToGray_270(mem, header, face, orientation, format, &hmw, &scale); break;
        case 4: crop = CropToGray_180(mem, header, face, orientation, format, &hmw, &scale); break;
        default: crop = CropToGray_0(mem, header, face, orientation, format, &hmw, &scale); break;
    }
    int32_t rc = 0;
    if (!crop) {
        rc = 4;
    } else if (cb && cb(total / 2, 0, user)) {
        rc = 6;
    } else {
        PL_JESTINE_ENGINE* engine = nullptr;
        rc = PL_JESTINE_InitialEngine(mem, &engine);
        if (rc == 0) {
            __tag_PSVL_OFFSCREEN desc;
            std::memset(&desc, 0, sizeof(desc));
            desc.u32PixelArrayFormat = 0x701;
            desc.i32Width = crop->width;
            desc.i32Height = crop->height;
            desc.ppu8Plane[0] = crop->data;
            desc.pi32Pitch[0] = crop->widthStep;
            // The crop is usually taller than the face because of the added fifth, so the face
            // height given to the eye engine is limited to the smaller side. The orientation is 1
            // because the crop is already upright.
            const int32_t side = (crop->width - 1) < (crop->height - 1) ? crop->width - 1 : crop->height - 1;
            const __tag_rect fr{0, 0, crop->width - 1, side};
            const int32_t fo = 1;
            const PL_JESTINE_FACEINPUT in{&fr, &fo, 1};
            PL_JESTINE_EYERESULT res;
            rc = PL_JESTINE_EyeCenterLocation(engine, &desc, &in, &res);
            if (rc == 0) {
                const PL_JESTINE_EYERECT& a = res.faces[0].eye[0];
                const PL_JESTINE_EYERECT& b = res.faces[0].eye[1];
                const __tag_point ca{a.x + (a.width >> 1), a.y + (a.height >> 1)};
                const __tag_point cb2{b.x + (b.width >> 1), b.y + (b.height >> 1)};
                // Left means the smaller x in the crop, whatever order the engine returns.
                // DetectMouthAndNose reads these two slots as its eye positions, so they must be
                // set before it runs.
                const bool firstLeft = ca.x <= cb2.x;
                pts->pt[PMJB_PT_LEFT_EYE_OUTER] = firstLeft ? ca : cb2;
                pts->pt[PMJB_PT_RIGHT_EYE_OUTER] = firstLeft ? cb2 : ca;
            }
            PL_JESTINE_UnInitialEngine(engine);
        }
        if (rc == 0) {
            rc = DetectMouthAndNose(mem, cascades, crop, header, pts, hmw, cb, user, total);
            // Runs even when the mouth and nose search returned an error, and after it, because
            // that search starts from the eye centres.
            RefineEyePoints(mem, pts, crop);
            const int32_t s = (int32_t)(1024.0 * scale);
            // Converts the complete set. A slot still at (0, 0) therefore becomes the corner where
            // the crop begins, not the image origin.
            for (int32_t i = 0; i < PMJB_WORKPOINT_COUNT; ++i) {
                __tag_point p = pmjb_CropPointToImage(pts->pt[i], face, orientation, s);
                if (p.x >= width) p.x = width - 1;
                if (p.y >= height) p.y = height - 1;
                if (p.x < 0) p.x = 0;
                if (p.y < 0) p.y = 0;
                pts->pt[i] = p;
            }
        }
    }
    // An abort here replaces an earlier result, including success, although the points may already
    // be written.
    if (cb && cb(total, 0, user)) rc = 6;
    JESTINE_ecl_afReleaseImage(mem, &crop);
    JESTINE_afDestroyMemManager(&arena);
    return rc;
}

// Palette quantiser interface: argument checks, the state's tables, and dispatch to the
// median-cut, NeuQuant and Wu builders and their remappings.
#include <cstdlib>
#include <cstring>

#include "quant_alloc.h"
#include "quant_internal.h"

namespace {

constexpr int64_t kMaxImageBytes = 0x7FFFFFFF;

bool IsWu(const PMQuantState* s) { return s->type == PMQUANT_TYPE_WU; }

// Rows of `bpp * width` bytes, `pitch` apart, the whole image addressable with 32-bit sizes.
bool ValidPlane(int32_t pitch, int32_t width, int32_t height, int32_t bpp) {
    // An empty plane passes with any pitch, as it has no row to read. Otherwise a negative pitch
    // fails the row test, and the size is worked out in 64 bits so that it cannot wrap. The last
    // row counts without its padding: 10 pixels of 3 bytes, pitch 32, 2 rows need 32 + 30 = 62
    // bytes.
    if (width < 0 || height < 0) return false;
    if (width == 0 || height == 0) return true;
    const int64_t row = static_cast<int64_t>(bpp) * width;
    if (pitch < row) return false;
    return static_cast<int64_t>(pitch) * (height - 1) + row <= kMaxImageBytes;
}

// A Wu histogram of this image keeps its 32-bit channel sums exact.
bool WuSumsFit(int32_t width, int32_t height) {
    // Callers run ValidPlane first, so the dimensions are known not to be negative here.
    return WuSampledPixels(width, height) <= WU_MAX_SAMPLED_PIXELS;
}

// The block comes back zeroed, or null on failure. The two-step calls pass it to the caller, and
// the matching process call frees it.
WuMomentCell* AllocMoments() {
    return static_cast<WuMomentCell*>(vlquant::AllocZero(PMQUANT_WU_CELLS, sizeof(WuMomentCell)));
}

}  // namespace

extern "C" {

// The type fixes the size of `lookup` and whether there is an error table, so it must not change
// during the state's life. A failed allocation releases what was already obtained, so the caller
// gets either a complete state or null.
PMQuantState* PMQuant_CreatePalette(int32_t type) {
    if (type != PMQUANT_TYPE_MEDIANCUT && type != PMQUANT_TYPE_NEUQUANT &&
        type != PMQUANT_TYPE_WU)
        return nullptr;
    auto* s = static_cast<PMQuantState*>(vlquant::AllocZero(1, sizeof(PMQuantState)));
    if (!s) return nullptr;
    s->type = type;
    s->lookup = static_cast<uint8_t*>(
        vlquant::AllocZero(type == PMQUANT_TYPE_WU ? PMQUANT_WU_CELLS : PMQUANT_QUICK_TABLE_BYTES, 1));
    if (!s->lookup) {
        vlquant::Free(s);
        return nullptr;
    }
    if (type == PMQUANT_TYPE_WU) {
        s->errorTable = static_cast<uint8_t*>(vlquant::AllocZero(PMQUANT_WU_ERROR_TABLE_BYTES, 1));
        if (!s->errorTable) {
            vlquant::Free(s->lookup);
            vlquant::Free(s);
            return nullptr;
        }
        WuBuildErrorTable(s->errorTable);
    }
    return s;
}

// The tables go before the state that points to them. `errorTable` is null for types other than
// Wu, so Free has to accept null.
int32_t PMQuant_DestroyPalette(PMQuantState* state) {
    if (!state) return PMQUANT_ERR_PARAM;
    vlquant::Free(state->lookup);
    vlquant::Free(state->errorTable);
    vlquant::Free(state);
    return PMQUANT_OK;
}

// Fills `state->lookup` along with the palette. PMQuant_Remapfloyd reads that table, so it has to
// run after a build on the same state and with the palette of that build.
int32_t PMQuant_GetPalette(PMQuantState* state, const uint8_t* image, int32_t pitch,
                           int32_t width, int32_t height, int32_t colours, uint8_t* palette) {
    if (!state || !image || !palette) return PMQUANT_ERR_PARAM;
    if (!ValidPlane(pitch, width, height, 3)) return PMQUANT_ERR_PARAM;
    switch (state->type) {
        case PMQUANT_TYPE_MEDIANCUT:
            // The median cut leaves palette and table as they were below 16 colours and
            // without work memory; say so rather than let a remapping run on a stale table.
            if (colours < 16) return PMQUANT_ERR_PARAM;
            return mediacut_GetPalette(image, pitch, palette, state->lookup, width, height,
                                       colours)
                       ? PMQUANT_OK
                       : PMQUANT_ERR_MEMORY;
        // `colours` plays no part here: the network has a fixed 256 neurons, so `palette` needs
        // room for 256 four-byte entries. An empty image skips the training and leaves a grey
        // ramp.
        case PMQUANT_TYPE_NEUQUANT:
            neu_GetPalette(image, pitch, palette, state->lookup, width, height);
            return PMQUANT_OK;
        case PMQUANT_TYPE_WU:
            // Checked before the histogram is built, since the sums are only exact up to this many
            // sampled pixels.
            if (!WuSumsFit(width, height)) return PMQUANT_ERR_PARAM;
            wu_GetPalette(image, pitch, palette, state->lookup, width, height);
            return PMQUANT_OK;
        default:
            return PMQUANT_OK;
    }
}

// Only the Wu type builds a palette from a mask. Other types return OK and leave `palette`,
// `reserved` and `masked` unwritten.
int32_t PMQuant_GetPaletteMask(PMQuantState* state, const uint8_t* image, int32_t pitch,
                               const uint8_t* mask, int32_t maskPitch, int32_t width,
                               int32_t height, int32_t colours, uint8_t* palette,
                               uint8_t* reserved, uint32_t* masked) {
    if (!state || !image || !palette || !mask || !reserved || !masked)
        return PMQUANT_ERR_PARAM;
    if (!IsWu(state)) return PMQUANT_OK;
    if (!ValidPlane(pitch, width, height, 3) || !ValidPlane(maskPitch, width, height, 1) ||
        !WuSumsFit(width, height))
        return PMQUANT_ERR_PARAM;
    // `*masked` and the first byte of `reserved` are set to fixed values right after this call, so
    // the caller does not see what the builder stores there.
    wu_GetPaletteMask(image, pitch, palette, state->lookup, mask, maskPitch, width, height,
                      colours, reserved, masked);
    *masked = 1;
    *reserved = 0;
    return PMQUANT_OK;
}

// First half of a two-step build: gathers the moments and hands them to the caller, who passes
// them to PMQuant_PaletteProcess. `*moments` is written only on success.
int32_t PMQuant_PaletteInit(PMQuantState* state, const uint8_t* image, int32_t pitch,
                            int32_t width, int32_t height, uint8_t* palette,
                            WuMomentCell** moments) {
    if (!state || !image || !palette || !moments) return PMQUANT_ERR_PARAM;
    // Other types skip the size checks because the image is not read for them; they still get a
    // zeroed block, so the same pair of calls works for each type.
    if (IsWu(state) && (!ValidPlane(pitch, width, height, 3) || !WuSumsFit(width, height)))
        return PMQUANT_ERR_PARAM;
    WuMomentCell* m = AllocMoments();
    if (!m) return PMQUANT_ERR_MEMORY;
    if (IsWu(state)) wu_PaletteInit(image, pitch, palette, width, height, m);
    *moments = m;
    return PMQUANT_OK;
}

// Masked counterpart of PMQuant_PaletteInit, with the same hand-over of the block. The mask has
// one byte per pixel and its own pitch, so it is checked as a separate plane. For types other than
// Wu, `*masked` stays as it was.
int32_t PMQuant_PaletteInitMask(PMQuantState* state, const uint8_t* image, int32_t pitch,
                                const uint8_t* mask, int32_t maskPitch, int32_t width,
                                int32_t height, uint8_t* palette, WuMomentCell** moments,
                                uint32_t* masked) {
    if (!state || !image || !palette || !mask || !moments || !masked)
        return PMQUANT_ERR_PARAM;
    if (IsWu(state) && (!ValidPlane(pitch, width, height, 3) ||
                        !ValidPlane(maskPitch, width, height, 1) || !WuSumsFit(width, height)))
        return PMQUANT_ERR_PARAM;
    WuMomentCell* m = AllocMoments();
    if (!m) return PMQUANT_ERR_MEMORY;
    if (IsWu(state))
        wu_PaletteInitMask(image, pitch, mask, maskPitch, palette, width, height, m, masked);
    *moments = m;
    return PMQUANT_OK;
}

// Second half of the two-step build. It frees `moments` for every type, so the caller must not use
// or free the block after an OK. After a parameter error the block still belongs to the caller.
int32_t PMQuant_PaletteProcess(PMQuantState* state, const uint8_t* image, int32_t pitch,
                               int32_t width, int32_t height, int32_t colours,
                               uint8_t* palette, WuMomentCell* moments) {
    (void)pitch;
    if (!state || !image || !palette || !moments) return PMQUANT_ERR_PARAM;
    if (IsWu(state))
        wu_GetPalette2(image, palette, state->lookup, width, height, colours, moments, nullptr);
    vlquant::Free(moments);
    return PMQUANT_OK;
}

// Takes over `moments` just as PMQuant_PaletteProcess does; the difference is that `reserved`
// reaches the Wu builder instead of null.
int32_t PMQuant_PaletteProcessMask(PMQuantState* state, const uint8_t* image, int32_t pitch,
                                   int32_t width, int32_t height, int32_t colours,
                                   uint8_t* palette, WuMomentCell* moments,
                                   uint8_t* reserved) {
    (void)pitch;
    if (!state || !image || !palette || !moments || !reserved) return PMQUANT_ERR_PARAM;
    if (IsWu(state))
        wu_GetPalette2(image, palette, state->lookup, width, height, colours, moments,
                       reserved);
    vlquant::Free(moments);
    return PMQUANT_OK;
}

// Runs both Wu steps in one call on a moment block supplied by the caller. Nothing is allocated or
// freed here, so the block remains the caller's; it needs the PMQUANT_WU_CELLS cells that
// AllocMoments provides.
int32_t PMQuant_AsynGetPalette(PMQuantState* state, const uint8_t* image, int32_t pitch,
                               int32_t width, int32_t height, int32_t colours,
                               uint8_t* palette, WuMomentCell* moments) {
    if (!state || !image || !palette || !moments) return PMQUANT_ERR_PARAM;
    if (!IsWu(state)) return PMQUANT_OK;
    if (!ValidPlane(pitch, width, height, 3) || !WuSumsFit(width, height))
        return PMQUANT_ERR_PARAM;
    wu_PaletteInit(image, pitch, palette, width, height, moments);
    wu_GetPalette2(image, palette, state->lookup, width, height, colours, moments, nullptr);
    return PMQUANT_OK;
}

int32_t PMQuant_AsynGetPaletteMask(PMQuantState* state, const uint8_t* image, int32_t pitch,
                                   const uint8_t* mask, int32_t maskPitch, int32_t width,
                                   int32_t height, int32_t colours, uint8_t* palette,
                                   uint8_t* reserved, uint32_t* masked,
                                   WuMomentCell* moments) {
    if (!state || !image || !palette || !mask || !reserved || !masked || !moments)
        return PMQUANT_ERR_PARAM;
    if (!IsWu(state)) return PMQUANT_OK;
    if (!ValidPlane(pitch, width, height, 3) || !ValidPlane(maskPitch, width, height, 1) ||
        !WuSumsFit(width, height))
        return PMQUANT_ERR_PARAM;
    // The order matters: the first step fills `moments` and the second turns them into the palette
    // and the lookup table.
    wu_PaletteInitMask(image, pitch, mask, maskPitch, palette, width, height, moments, masked);
    wu_GetPalette2(image, palette, state->lookup, width, height, colours, moments, reserved);
    return PMQUANT_OK;
}

// The Wu branch passes on its own result code, while the other branch reports OK once the
// arguments have passed.
int32_t PMQuant_Remapfloyd(PMQuantState* state, uint8_t* image, int32_t pitch,
                           uint8_t* indices, int32_t indexPitch, int32_t width, int32_t height,
                           const uint8_t* palette) {
    if (!state || !image || !indices || !palette) return PMQUANT_ERR_PARAM;
    if (!ValidPlane(pitch, width, height, 3) || !ValidPlane(indexPitch, width, height, 1))
        return PMQUANT_ERR_PARAM;
    if (IsWu(state)) {
        return wu_RemapFloyd(image, indices, pitch, indexPitch, width, height, state->lookup,
                             state->errorTable, palette);
    } else {
        // Types 0 and 1 diffuse the error into `image` itself (the rows below, and the last
        // row into itself). On the GIF road the image is the decoded frame, which nobody
        // reads afterwards; other callers pass a copy when they need the frame again.
        RemapFloyd(image, pitch, indices, indexPitch, width, height, state->lookup, palette);
    }
    return PMQUANT_OK;
}

// Wu only, and unlike PMQuant_Remapfloyd it takes the image as const. For other types it returns
// OK with `indices` unwritten.
int32_t PMQuant_RemapfloydMask(PMQuantState* state, const uint8_t* image, int32_t pitch,
                               const uint8_t* mask, int32_t maskPitch, uint8_t* indices,
                               int32_t indexPitch, int32_t width, int32_t height,
                               const uint8_t* palette) {
    if (!state || !image || !mask || !indices || !palette) return PMQUANT_ERR_PARAM;
    if (!IsWu(state)) return PMQUANT_OK;
    if (!ValidPlane(pitch, width, height, 3) || !ValidPlane(maskPitch, width, height, 1) ||
        !ValidPlane(indexPitch, width, height, 1))
        return PMQUANT_ERR_PARAM;
    // The callee takes the index plane before the mask, and their pitches in that order too, which
    // differs from this function's own parameter list.
    return wu_RemapFloydMask(image, indices, mask, pitch, indexPitch, maskPitch, width, height,
                             state->lookup, state->errorTable, palette);
}

// Compares two frames of equal pitch and clears the mask where a pixel has hardly changed. Mask
// bytes only ever go from non-zero to 0, so the caller has to set the pixels of interest
// beforehand, and results of several calls add up.
int32_t PMQuant_MMBD(const uint8_t* current, const uint8_t* previous, int32_t pitch,
                     uint8_t* mask, int32_t maskPitch, int32_t width, int32_t height) {
    if (!current || !previous || !mask) return PMQUANT_ERR_PARAM;
    if (!ValidPlane(pitch, width, height, 3) || !ValidPlane(maskPitch, width, height, 1))
        return PMQUANT_ERR_PARAM;
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* c = current + static_cast<size_t>(y) * static_cast<size_t>(pitch);
        const uint8_t* p = previous + static_cast<size_t>(y) * static_cast<size_t>(pitch);
        uint8_t* m = mask + static_cast<size_t>(y) * static_cast<size_t>(maskPitch);
        for (int32_t x = 0; x < width; ++x) {
            if (m[x] == 0) continue;
            // All three channels must agree for a pixel to count as unchanged. Going from 100 to
            // 103 gives 3 and passes; going from 100 to 99 gives 255 and keeps the mask byte.
            const uint8_t* cp = c + 3 * x;
            const uint8_t* pp = p + 3 * x;
            // One-sided: a byte that decreased wraps to a large difference.
            const bool same = static_cast<uint8_t>(cp[0] - pp[0]) <= 3 &&
                              static_cast<uint8_t>(cp[1] - pp[1]) <= 3 &&
                              static_cast<uint8_t>(cp[2] - pp[2]) <= 3;
            if (same) m[x] = 0;
        }
    }
    return PMQUANT_OK;
}

}  // extern "C"

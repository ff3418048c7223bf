// Palette quantiser: reduces a 24-bit image (bytes B, G, R per pixel) to a palette of at
// most 256 colours and maps it to 8-bit palette indices with error diffusion.
//
// Algorithms (the state's type): 0 median cut, 1 NeuQuant, 2 Wu.
//
// Usage (#include "quant/pmquant.h" with gif/ on the include path), one 24-bit frame `bgr`
// of width x height pixels, rows `pitch` bytes apart, into an index image `idx` of rows
// `idx_pitch` bytes apart:
//
//     PMQuantState* q = PMQuant_CreatePalette(PMQUANT_TYPE_WU);      // null: out of memory
//     uint8_t palette[PMQUANT_PALETTE_BYTES] = {0};                    // 256 x (B, G, R, 0)
//     int32_t rc = PMQuant_GetPalette(q, bgr, pitch, width, height, 256, palette);
//     if (rc == 0)
//         rc = PMQuant_Remapfloyd(q, bgr, pitch, idx, idx_pitch, width, height, palette);
//     ...  palette entry i is (palette[4i] = B, palette[4i+1] = G, palette[4i+2] = R) ...
//     PMQuant_DestroyPalette(q);
//
// Notes for callers:
// - All 256 entries of the palette are meaningful to the remapping; a Wu palette keeps
//   entry 0 = (0, 0, 0) unused by any box, median cut and NeuQuant fill it sorted by B+G+R.
//   A GIF writer can always emit a 256-entry colour table.
// - PMQuant_Remapfloyd of types 0 and 1 diffuses its error INTO THE SOURCE IMAGE (it writes
//   the pixels of the next row, and on the last row the current one): pass a scratch copy if
//   the frame must stay intact. The Wu remapping (type 2) leaves the source unchanged.
// - The remapping uses the lookup table that the last palette build of the same state
//   filled, so always remap with the state and palette of the last build.
// - Type 2 PMQuant_GetPalette / PMQuant_GetPaletteMask share one static work buffer: never
//   run two of them at the same time. The split forms (PaletteInit + PaletteProcess, Asyn*)
//   work on their own buffers.
// - Every pitch is in bytes and at least 3 * width (1 * width for index images and masks).
//
// Results: 0 success, 2 null or invalid argument, 4 out of memory.
#ifndef VL_GIF_QUANT_PMQUANT_H
#define VL_GIF_QUANT_PMQUANT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    PMQUANT_TYPE_MEDIANCUT = 0,
    PMQUANT_TYPE_NEUQUANT = 1,
    PMQUANT_TYPE_WU = 2,
};

enum {
    PMQUANT_OK = 0,
    PMQUANT_ERR_PARAM = 2,
    PMQUANT_ERR_MEMORY = 4,
};

#define PMQUANT_PALETTE_BYTES 1024          // 256 entries of B, G, R, spare byte
#define PMQUANT_QUICK_TABLE_BYTES 65536     // 5-6-5 quick table of types 0 and 1
#define PMQUANT_WU_AXIS 65                  // cells per axis of the Wu histogram
#define PMQUANT_WU_CELLS 274625             // 65 * 65 * 65
#define PMQUANT_WU_ERROR_TABLE_BYTES 1280

// One cell of the Wu histogram and, after the cumulative pass, of its moments (24 bytes).
typedef struct WuMomentCell {
    uint32_t count;
    uint32_t sumR;
    uint32_t sumG;
    uint32_t sumB;
    double sumSq;   // sum of R^2 + G^2 + B^2
} WuMomentCell;

#define PMQUANT_MOMENT_BUFFER_BYTES (PMQUANT_WU_CELLS * sizeof(WuMomentCell))   // 6,591,000

// Quantiser handle.
typedef struct PMQuantState {
    uint8_t* lookup;      // types 0/1: 65,536-byte quick table; type 2: 274,625-byte tag table
    uint8_t* errorTable;  // type 2: 1,280-byte remapping table; null otherwise
    int32_t type;         // 0 median cut, 1 NeuQuant, 2 Wu
} PMQuantState;

// Allocates a state of the given type (0, 1 or 2); null on failure or for another type.
PMQuantState* PMQuant_CreatePalette(int32_t type);
// Frees the state and its tables; 2 for null.
int32_t PMQuant_DestroyPalette(PMQuantState* state);

// Builds the palette (1,024 bytes) and the state's lookup table from the image.
// colours matters only for median cut: 16..256 (above 256 taken as 256, below 16 refused
// with 2); NeuQuant and Wu always build 256 entries. Callers pass 256.
int32_t PMQuant_GetPalette(PMQuantState* state, const uint8_t* image, int32_t pitch,
                           int32_t width, int32_t height, int32_t colours, uint8_t* palette);

// Type 2 only: Wu palette for a masked image (mask byte 0 = pixel written as index 0).
// Sets *masked to 1 and *reserved to 0 (the index kept for masked pixels).
int32_t PMQuant_GetPaletteMask(PMQuantState* state, const uint8_t* image, int32_t pitch,
                               const uint8_t* mask, int32_t maskPitch, int32_t width,
                               int32_t height, int32_t colours, uint8_t* palette,
                               uint8_t* reserved, uint32_t* masked);

// Split build, step 1: allocates a zero-filled moment buffer (handed out in *moments; 4 when
// it cannot) and, for type 2, zero-fills the palette and adds the image's histogram.
int32_t PMQuant_PaletteInit(PMQuantState* state, const uint8_t* image, int32_t pitch,
                            int32_t width, int32_t height, uint8_t* palette,
                            WuMomentCell** moments);
int32_t PMQuant_PaletteInitMask(PMQuantState* state, const uint8_t* image, int32_t pitch,
                                const uint8_t* mask, int32_t maskPitch, int32_t width,
                                int32_t height, uint8_t* palette, WuMomentCell** moments,
                                uint32_t* masked);
// Split build, step 2: cuts the palette from the buffer (type 2) and frees the buffer
// (every type). A call refused with 2 leaves the buffer to the caller.
int32_t PMQuant_PaletteProcess(PMQuantState* state, const uint8_t* image, int32_t pitch,
                               int32_t width, int32_t height, int32_t colours,
                               uint8_t* palette, WuMomentCell* moments);
int32_t PMQuant_PaletteProcessMask(PMQuantState* state, const uint8_t* image, int32_t pitch,
                                   int32_t width, int32_t height, int32_t colours,
                                   uint8_t* palette, WuMomentCell* moments,
                                   uint8_t* reserved);

// Type 2: histogram and cut on a caller-owned, zero-filled buffer of PMQUANT_WU_CELLS cells,
// which stays the caller's.
int32_t PMQuant_AsynGetPalette(PMQuantState* state, const uint8_t* image, int32_t pitch,
                               int32_t width, int32_t height, int32_t colours,
                               uint8_t* palette, WuMomentCell* moments);
int32_t PMQuant_AsynGetPaletteMask(PMQuantState* state, const uint8_t* image, int32_t pitch,
                                   const uint8_t* mask, int32_t maskPitch, int32_t width,
                                   int32_t height, int32_t colours, uint8_t* palette,
                                   uint8_t* reserved, uint32_t* masked,
                                   WuMomentCell* moments);

// Maps the image to palette indices with error diffusion. Types 0 and 1 change the source
// image (see above).
int32_t PMQuant_Remapfloyd(PMQuantState* state, uint8_t* image, int32_t pitch,
                           uint8_t* indices, int32_t indexPitch, int32_t width, int32_t height,
                           const uint8_t* palette);
// Type 2 only: the same, writing index 0 where the mask byte is 0.
int32_t PMQuant_RemapfloydMask(PMQuantState* state, const uint8_t* image, int32_t pitch,
                               const uint8_t* mask, int32_t maskPitch, uint8_t* indices,
                               int32_t indexPitch, int32_t width, int32_t height,
                               const uint8_t* palette);

// Clears the mask byte of every pixel that did not change from the previous frame: in each
// of B, G, R, (current - previous) mod 256 lies in 0..3. Both images share the pitch.
int32_t PMQuant_MMBD(const uint8_t* current, const uint8_t* previous, int32_t pitch,
                     uint8_t* mask, int32_t maskPitch, int32_t width, int32_t height);

#ifdef __cplusplus
}
#endif

#endif

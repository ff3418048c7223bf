// The skin engine record and its internal helpers (not part of the public interface).
#ifndef VL_PVL_ENGINE_H
#define VL_PVL_ENGINE_H

#include "pvl.h"
#include "vl31_bandmem.h"
#include "vl31_mask.h"
#include "vl31_thread.h"

#ifdef __cplusplus
extern "C" {
#endif

// Parameter words of the engine.
enum {
    PVL_PARAM_COMPLEXION_A = 2,
    PVL_PARAM_SOFTEN_MODEL = 4,
    PVL_PARAM_SOFTEN_LEVEL = 5,
    PVL_PARAM_COMPLEXION_B = 6,
    PVL_PARAM_COMPLEXION_COLOR = 7,
    PVL_PARAM_COUNT = 10,
};

enum { PVL_COLOUR_HISTOGRAM_LEN = 1024 };

typedef struct PVL_ENGINE {
    MHandle pool;
    uint32_t user;
    MHandle extractor;
    VL31_THREADPOOL* workers;
    VL31_BANDMEMORY band_memory;
    uint32_t flags;
    VL31_IMAGE image;             // registered image, interior code; the caller's planes
    int32_t face_count;
    int32_t* angles;
    __tag_rect* rects;
    PVL_FACEPOINTS* points;
    uint32_t* colour_histogram;   // PVL_COLOUR_HISTOGRAM_LEN entries, kept until release
    VL31_MASK mask;               // skin mask at 1/scale; null data until built
    int32_t scale;
    int32_t params[PVL_PARAM_COUNT];
    uint32_t* face_histograms;    // 3 x 256 per face
} PVL_ENGINE;

// Interior code of an interface format number (unknown numbers pass unchanged).
uint32_t PVL_InteriorCode(uint32_t code);

#ifdef __cplusplus
}
#endif

#endif

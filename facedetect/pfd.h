// Face detector: multi-view, multi-scale detection of faces in one still image at the
// four quarter-turn rotations. Flat C interface; every block comes from the caller's
// memory pool (handle 0 = the heap). One detector belongs to one thread at a time.
#ifndef VL_PFD_H
#define VL_PFD_H

#include "vl_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Result record. The caller provides the five arrays, each with room for at least
// max-faces entries.
typedef struct PFD_FACERES {
    __tag_rect* rects;        // face rectangles in image pixels, inclusive corners
    int32_t* scores;          // confidence 0..100
    int32_t count;            // number of faces, 0..max faces
    int32_t* orientations;    // orientation code per face (see below)
    int32_t* rawScores;       // cascade score for frontal views, 0 for other views
    int32_t* mergeCounts;     // windows merged into the face (frontal views), else 0
} PFD_FACERES;

// Orientation codes of the result: 1 upright, 2 turned 90 degrees, 3 turned 270 degrees,
// 4 turned 180 degrees; 5..12 the in-plane angles 30, 60, 120, 150, 210, 240, 300, 330
// degrees; 13..16 faces turned sideways at rotations 1..4; 0 any other view.
enum {
    PFD_OR_UP = 1,
    PFD_OR_90 = 2,
    PFD_OR_270 = 3,
    PFD_OR_180 = 4,
};

// Result codes.
enum {
    PFD_OK = 0,
    PFD_ERR_CASCADE = 1,      // a cascade failed to load
    PFD_ERR_PARAM = 2,
    PFD_ERR_NO_MEMORY = 4,
};

// Called during the scan with the detector's output record; its result is ignored.
typedef int32_t (*FaceFoundCallback)(PFD_FACERES* faces, int32_t user);

typedef struct PFD_VERSION {
    int32_t major;
    int32_t minor;
    int32_t build;
    int32_t revision;
    const char* version;
    const char* date;
    const char* maker;
} PFD_VERSION;

// Creates a detector. Orientation priority 2..9 (others are taken as 2): 2 rotations
// 1..3 until faces are found, 8 all four, 3/7/9 upright only, 4 90 degrees, 5 270 degrees,
// 6 180 degrees. Working size 20 * max(scale, 2). Returns 0, 2 (max faces < 1),
// 4 (out of memory) or 1 (a cascade failed to load).
int32_t PFD_InitialFaceEngine(MHandle pool, MHandle* engine, int32_t orientPriority,
                              int32_t scale, int32_t maxFaces);

// Detects faces in `image` (formats 0x201, 0x501, 0x601, 0x603, 0x801, 0x802, 0x803).
// The image's width and height are rounded down to even in the descriptor. An image
// with an aspect ratio beyond 7:1 gives 0 faces and result 0. Returns 0, 2 (null
// argument) or 4 (out of memory).
int32_t PFD_StillImageFaceDetection(MHandle pool, MHandle engine, __tag_PSVL_OFFSCREEN* image,
                                    PFD_FACERES* result, FaceFoundCallback callback,
                                    int32_t user, int32_t reserved1, int32_t reserved2);

// Releases a detector; a null engine is accepted. Always 0.
int32_t PFD_UninitialFaceEngine(MHandle pool, MHandle engine);

// Output priority: 0 highest raw score first, 1 nearest the image centre first,
// 2 largest first; values of 3 or more (unsigned) are stored as 0. 2 for a null engine.
int32_t PFD_SetFaceOutPriority(MHandle engine, int32_t priority);

const PFD_VERSION* Pelinor_Face_Detection_GetVersion(void);

#ifdef __cplusplus
}
#endif

#endif

// Inside of the face-shape engine: the context, the warp model and the key-point cache.
#ifndef VL_FACESHAPE_SFBE_CONTEXT_H
#define VL_FACESHAPE_SFBE_CONTEXT_H

#include "sfbe.h"

#ifdef __cplusplus
extern "C" {
#endif

// Faces the key-point cache holds.
enum { SFBE_CACHE_FACES = 100 };
// Rectangles of the region list: the face region and the two eye rectangles.
enum { SFBE_REGION_RECTS = 3 };

typedef struct SFBE_WARPMODEL SFBE_WARPMODEL;
// Per-pixel update of the warp in use: squared normalised radius in, displacement out.
typedef void (*SFBE_UPDATEFN)(int32_t r2, int32_t* dx, int32_t* dy, SFBE_WARPMODEL* model);

// Geometry of the face being warped (one per context).
struct SFBE_WARPMODEL {
    int32_t k0;           // Q15 warp strength along the image x axis
    int32_t k1;           // Q15 warp strength along the image y axis
    int32_t invW;         // 65536 / W + 1 for the region of width W
    int32_t invH;         // 65536 / H + 1
    int32_t halfW;        // W / 2 in Q15 pixels
    int32_t halfH;        // H / 2 in Q15 pixels
    int32_t mirror;       // 1: symmetric about the region's vertical centre line
    __tag_rect box;       // face box, then face region, in the upright frame
    int32_t orientation;  // orientation code 1..4 of the face
    __tag_point points[12];  // model points M0..M11
    SFBE_UPDATEFN update;
};

// Key points of the faces of the last completed transform (one block).
typedef struct SFBE_FACECACHE {
    __tag_rect rects[SFBE_CACHE_FACES];
    int32_t orientations[SFBE_CACHE_FACES];
    __tag_point points[SFBE_CACHE_FACES][4];
} SFBE_FACECACHE;

struct SFBE_CONTEXT {
    MHandle hMemMgr;          // every block of the engine comes from it (0 = the heap)
    int32_t lMode;            // SFBE_MODE_BOTH, SFBE_MODE_CHIN or SFBE_MODE_EYE
    int32_t lChinLevel;       // 0..100
    int32_t lEyeLevel;        // 0..100
    int32_t lCachedCount;     // faces in the key-point cache
    SFBE_FACECACHE* pCache;   // cached rectangles, orientations and key points
    __tag_rect* pRegions;     // SFBE_REGION_RECTS rectangles
    int32_t* pRegionCount;    // number of regions the warp loop visits
    SFBE_WARPMODEL* pModel;
};

// Frees everything the context holds and sets *handle to null. Nothing for a null
// pointer or a null handle. Always 0.
int32_t ReleaseShapeEffectContext(SFBE_CONTEXT** handle);

#ifdef __cplusplus
}
#endif

#endif

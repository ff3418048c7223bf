// Face feature points: up to sixteen key points inside one face rectangle.
//
// PMJB_FeatureDetect cuts the face out of the caller's image, finds the eye centres,
// the nose and the mouth in an upright grey crop, refines the eye corners, and (for the
// modes that ask for the lower face) refines chin and cheeks on an upright colour crop.
// It keeps no state between calls, writes no global and starts no thread; all work
// memory comes from the memory handle given (0 = the process heap).
#ifndef VL_FACEFEATURE_PMJB_H
#define VL_FACEFEATURE_PMJB_H

#include "vl_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Result codes.
enum {
    PMJB_OK = 0,
    PMJB_ERR_PARAM = 2,     // bad argument, nothing written
    PMJB_ERR_NOMEM = 4,     // a work buffer could not be allocated
    PMJB_ERR_ABORTED = 6,   // the progress callback asked to stop
};

// Pixel formats this library accepts (its own codes).
enum {
    PMJB_FMT_RGB565 = 0x101,     // 16-bit 5-6-5, high field weighs as blue
    PMJB_FMT_BGR565 = 0x105,     // 16-bit 5-6-5, high field weighs as red
    PMJB_FMT_BGR24 = 0x201,      // packed 24-bit, bytes B, G, R
    PMJB_FMT_RGB24 = 0x204,      // packed 24-bit, bytes R, G, B
    PMJB_FMT_YUYV = 0x501,       // packed 4:2:2, luma in the even bytes
    PMJB_FMT_YVYU = 0x502,       // packed 4:2:2, luma in the even bytes
    PMJB_FMT_UYVY = 0x503,       // packed 4:2:2, luma in the odd bytes
    PMJB_FMT_VYUY = 0x504,       // packed 4:2:2, luma in the odd bytes
    PMJB_FMT_I420 = 0x601,       // planar, luma plane passed
    PMJB_FMT_YV12 = 0x602,
    PMJB_FMT_I422 = 0x603,
    PMJB_FMT_GRAY = 0x701,       // 8-bit grey
    PMJB_FMT_NV12 = 0x801,       // semi-planar, luma plane passed
    PMJB_FMT_NV21 = 0x802,
    PMJB_FMT_NV16 = 0x803,
    PMJB_FMT_TILED_LUMA = 0xC01, // 8-bit luma in 16x16 tiles, a tile every 512 bytes
};

// Face orientations: where the chin points.
enum {
    PMJB_OR_UP = 1,        // upright, chin toward +y
    PMJB_OR_90 = 2,        // turned 90 degrees, chin toward +x
    PMJB_OR_270 = 3,       // turned 270 degrees, chin toward -x
    PMJB_OR_180 = 4,       // upside down, chin toward -y
};

// Key points. "Left" is the smaller x in the upright face.
enum {
    PMJB_PT_LEFT_EYE_OUTER = 0,
    PMJB_PT_LEFT_BROW_OUTER = 1,
    PMJB_PT_LEFT_BROW_INNER = 2,
    PMJB_PT_LEFT_EYE_INNER = 3,
    PMJB_PT_RIGHT_EYE_INNER = 4,
    PMJB_PT_RIGHT_BROW_INNER = 5,
    PMJB_PT_RIGHT_BROW_OUTER = 6,
    PMJB_PT_RIGHT_EYE_OUTER = 7,
    PMJB_PT_MOUTH_LEFT = 8,
    PMJB_PT_UPPER_LIP = 9,
    PMJB_PT_MOUTH_RIGHT = 10,
    PMJB_PT_LOWER_LIP = 11,
    PMJB_PT_LEFT_CHEEK = 12,
    PMJB_PT_RIGHT_CHEEK = 13,
    PMJB_PT_CHIN = 14,
    PMJB_PT_NOSE = 15,
    PMJB_KEYPOINT_COUNT = 16,
    // Internal points of the work set, never returned.
    PMJB_PT_NOSE_LEFT = 16,
    PMJB_PT_NOSE_RIGHT = 17,
    PMJB_PT_MOUTH_CENTRE = 18,
    PMJB_WORKPOINT_COUNT = 19,
};

// Modes: which points PMJB_FeatureDetect writes, in this order.
enum {
    PMJB_MODE_KEY4 = 1,              // 0, 7, 8, 10                      (4 points)
    PMJB_MODE_KEY4_NOSE = 2,         // 0, 7, 8, 10, 15                  (5)
    PMJB_MODE_KEY4_CONTOUR = 3,      // 0, 7, 8, 10, 12, 13, 14          (7)
    PMJB_MODE_KEY4_CONTOUR_NOSE = 4, // 0, 7, 8, 10, 12, 13, 14, 15      (8)
    PMJB_MODE_EYES_MOUTH = 5,        // 0 .. 11                          (12)
    PMJB_MODE_EYES_MOUTH_NOSE = 6,   // 0 .. 11, 15                      (13)
    PMJB_MODE_ALL_BUT_NOSE = 7,      // 0 .. 14                          (15)
    PMJB_MODE_ALL = 8,               // 0 .. 15                          (16)
};

// The image of a request; only the first plane is passed.
typedef struct PMJB_IMAGE {
    int32_t width;
    int32_t height;
    uint32_t format;
    int32_t pitch;       // bytes per row of the plane passed
    uint8_t* data;       // packed pixels, or the luma plane
} PMJB_IMAGE;

// The request: face rectangle (inclusive), orientation, output points and mode.
typedef struct PMJB_FEATUREPARAM {
    int32_t left;
    int32_t top;
    int32_t right;
    int32_t bottom;
    int32_t orientation;
    __tag_point* points;  // room for the mode's count of points
    int32_t mode;
} PMJB_FEATUREPARAM;

// The four points of mode 1, in output order.
typedef struct PMJB_KEYPOINTS4 {
    __tag_point leftEyeOuter;
    __tag_point rightEyeOuter;
    __tag_point mouthLeft;
    __tag_point mouthRight;
} PMJB_KEYPOINTS4;

// The internal work set: the sixteen key points and three internal points.
typedef struct PMJB_WORKPOINTS {
    __tag_point pt[PMJB_WORKPOINT_COUNT];
} PMJB_WORKPOINTS;

// Version record of the library.
typedef struct PMJB_Version {
    int32_t major;
    int32_t minor;
    int32_t build;
    int32_t revision;
    char version[20];
    char date[20];
    char maker[52];
} PMJB_Version;

// Finds the key points of one face. 0 and the points per mode; 2 for any bad argument
// (nothing written); 4 out of memory; 6 when the callback answers non-zero; otherwise
// the code of a stage. Every returned point lies inside the image.
int32_t PMJB_FeatureDetect(MHandle memory, const PMJB_IMAGE* image, PMJB_FEATUREPARAM* param,
                           AbortCallback callback, int32_t user);

const PMJB_Version* Pelinor_Jestine_GetVersion(void);

#ifdef __cplusplus
}
#endif

#endif

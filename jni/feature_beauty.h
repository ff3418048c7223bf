// Beautification feature of the Java entry layer (FeatureBeauty): its globals and the
// internal operations of start-up and release, shared by the feature's native methods.
#ifndef VL_JNI_FEATURE_BEAUTY_H
#define VL_JNI_FEATURE_BEAUTY_H

#include <jni.h>

#include "psm.h"
#include "vl_types.h"

// Size of the feature's memory pool.
constexpr uint32_t STATIC_MEM_MAX = 0x3700000;  // 57,671,680 bytes
// Size of the outline locator's model data file.
constexpr uint32_t CONFIG_DATA_SIZE = PSM_MODEL_DATA_SIZE;  // 714,880 bytes
// Where the device image keeps the model data. Host builds (not Android) read the path
// from the environment variable VIRELIQ_CONFIG_DAT instead when it is set and not empty.
#define VL_CONFIG_DATA_PATH "/system/media/cameraConfig/config.dat"
#define VL_CONFIG_DATA_ENV "VIRELIQ_CONFIG_DAT"

// The registered photograph (74 words): faces, requested size, decoded bitmap,
// thumbnail size.
struct BeautyImageInfo {
    PSM_FACELIST faces;
    int32_t width;
    int32_t height;
    MdBitmap bitmap;
    int32_t thumbWidth;
    int32_t thumbHeight;
};

// Field and constructor IDs of the Java classes the feature converts.
struct BeautyJavaFields {
    jfieldID rect_left, rect_top, rect_right, rect_bottom;
    jfieldID point_x, point_y;
    jfieldID face_rect, face_score, face_id, face_leftEye, face_rightEye, face_mouth;
    jmethodID rect_constructor, point_constructor, face_constructor;
};

// One row of a field look-up table.
struct BeautyFieldRow {
    const char* class_name;
    const char* field_name;
    const char* field_type;
    jfieldID* jfield;
};

// Engine side (all null when the feature is not started).
extern void* gpBeautyWorkBuffer;     // heap block of STATIC_MEM_MAX bytes
extern MHandle ghBeautyMemMgr;       // pool over gpBeautyWorkBuffer
extern MHandle ghBeautyEngine;       // beautification engine
extern PSM_FACEPARAM* gpBeautyParam;  // heap, zeroed
extern PSM_RESULT* gpBeautyResult;    // heap, zeroed
// Heap block of CONFIG_DATA_SIZE bytes holding the model data file, or null when the
// file was missing or not exactly CONFIG_DATA_SIZE bytes long: then no valid model data
// exists and only requests without blush can run.
extern uint8_t* gpConfigdata;

// Java side.
extern jclass mFaceClass;
extern jclass mRectClass;
extern jclass mPointClass;
extern BeautyJavaFields gfields;

// Registered photograph and camera face list (heap blocks through MMemAlloc(0, n)).
extern BeautyImageInfo gImageInfo;
extern __tag_PSVL_OFFSCREEN gOffscreenImageInfo;
extern uint8_t* gpImageNV21Buffer;
extern char pDestFilePath[512];
extern __tag_rect* gpfaceRectList;
extern int32_t gfaceRectListCount;
extern int32_t gfaceRectOrienetation;

// Engine side start-up: 0, 2 when already started (nothing changes), 4 out of memory,
// 1 when the pool cannot be made, or the engine's start-up error. A failure releases
// everything it made. A missing or wrong-sized model file is not a failure.
int32_t Init_Pelinor();
// Releases the engine side; safe when it is not started.
void UnInit_Pelinor();
// Java class cache: 0, or -1 when a class, constructor or field is missing (no Java
// exception is left pending).
int32_t Init_JNIClass(JNIEnv* env);
void UnInit_JNIClass(JNIEnv* env);
int32_t find_fields(JNIEnv* env, const BeautyFieldRow* table, int32_t count);
// Fills buffer with the model data file; true only when the file holds exactly size
// bytes. Every other outcome is logged.
bool LoadConfigData(uint8_t* buffer, uint32_t size);
// Releases the registered photograph.
void releaseOldImageInfo();


// ---- photograph registration and faces ----------------------------------------------

// Largest width or height registerImage accepts.
constexpr int32_t BEAUTY_MAX_SIDE = 16384;

// Decodes the JPEG file into a full-range NV21 bitmap of exactly width x height (even
// sizes), whose pixel block (MMemAlloc(0, n)) stays with the bitmap also after a failed
// load. 0; 2 unreadable file or bad size; 4 no memory; or the codec platform's error.
int32_t DecodeJPEGToNV21(const char* path, MdBitmap* bitmap, int32_t width, int32_t height);
// Finds the faces of the decoded photograph of `record` with the engine (up to 10).
int32_t RunFaceDetection(BeautyImageInfo* record);
// Takes the camera's face list as the registered faces, clipped to the registered size
// (rectangles left empty by the clipping are skipped). 0, or 2 when no face remains.
int32_t setFaceInfoFromSelfieFaceList();
// Writes size bytes of buffer to a new file; the result of closing it, or 2.
int32_t dumpFile(const char* path, const void* buffer, uint32_t size);
// Converts the source bitmap into the destination's pixel format (same size).
int32_t ConvertNV21toBMP(const MdBitmap* source, MdBitmap* destination);

// ---- applying beauty ----------------------------------------------------------------

// The working bitmap holds a fresh copy of the registered photograph. 0, 2 no kept copy,
// 4 no memory.
int32_t prepareBitmap();
// Fills the parameter record from the eight levels (each level clamped to 0..100, each
// colour channel to 0..255) and the registered faces (at most 3) and runs the engine:
// outline detection, processing in place on the working image, result. 0 or the first
// failing engine call's result.
int32_t RunSilkmere(int32_t soften, int32_t chin, int32_t eye, int32_t blush, int32_t red,
                    int32_t green, int32_t blue, int32_t complexion);
// Bilinear resize of the NV21 source into a new full-range NV12 bitmap (block from
// MMemAlloc(0, n), freed with MdBitmapFree). 0, 2 bad size, 4 no memory, or the
// resampler's error.
int32_t ReSizeImage(const MdBitmap* source, MdBitmap* destination, int32_t width, int32_t height);
// Progress of the chain: always 0, the chain is never stopped from here.
int32_t callbackAbort(int32_t percent, int32_t reserved, int32_t user);
// The colour word of the three channels, each clamped to 0..255.
uint32_t BeautyColorWord(int32_t red, int32_t green, int32_t blue);

#endif

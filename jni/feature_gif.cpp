// The GIF feature of com.mervox.camera.lensrig.FeatureGifEncoder: init opens the output
// file and creates an animated-GIF encoder for the frame size, addFrameFromFile and
// addFrameFromBuffer decode one JPEG each (scaled to the frame size, turned by the camera
// rotation) and append it, close finishes the file.
//
// A second init while a GIF is open finishes that GIF first (its encoder writes the
// trailer and its file is closed), so no stream or encoder is ever dropped; an init that
// is refused for its size or path leaves the open GIF as it was. The frame size is taken
// over only once the size has been checked.
#include <jni.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <android/log.h>

#include "agif_encoder.h"
#include "jni_common.h"
#include "mcodec.h"
#include "mmem.h"
#include "mstream.h"

namespace {

const char kTag[] = "libvireliq";

MHandle ghStream = nullptr;
MHandle ghEncode = nullptr;
int32_t gWidth = 0;
int32_t gHeight = 0;
int32_t gRotation = 0;

// Formatted log texts are printed here first; longer texts are cut to the buffer.
char gLogText[512];

void Log(const char* text) { __android_log_write(ANDROID_LOG_VERBOSE, kTag, text); }

__attribute__((format(printf, 1, 2))) void LogF(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    vsnprintf(gLogText, sizeof gLogText, fmt, args);
    va_end(args);
    Log(gLogText);
}

// Ends the open GIF: the encoder writes the trailer, then the file is closed.
void FinishSession() {
    if (ghEncode) {
        MdUtilsAGIFEncode_Destroy(ghEncode);
        ghEncode = nullptr;
    }
    if (ghStream) {
        MStreamClose(ghStream);
        ghStream = nullptr;
    }
}

void ClearBitmap(MdBitmap* b) { memset(b, 0, sizeof *b); }

}  // namespace

// Decodes the JPEG file at `path` into a 24-bit bitmap of exactly width x height that
// the load allocates. 0; 2 nothing to read; 4 no stream; or the decode error.
int32_t LoadOneFrame(MComponentMgr registry, const char* path, MdBitmap* bitmap,
                     int32_t width, int32_t height) {
    uint32_t size = 0;
    void* bytes = ReadBufferFromFile(path, &size);
    if (!bytes) return 2;
    MHandle stream = MStreamOpenFromMemoryBlock(bytes, size);
    if (!stream) {
        MMemFree(0, bytes);
        return 4;
    }
    MStreamSeek(stream, MSTREAM_SEEK_BEGIN, 0);
    ClearBitmap(bitmap);
    bitmap->dwPixelArrayFormat = MD_PAF_RGB24_B8G8R8;
    bitmap->lWidth = width;
    bitmap->lHeight = height;
    int32_t rc = MdBitmapLoad(registry, stream, MD_CODEC_JPEG, bitmap);
    MStreamClose(stream);
    MMemFree(0, bytes);
    return rc;
}

// The same on the caller's bytes; frees nothing but its stream.
int32_t LoadOneFrameFromBuffer(MComponentMgr registry, const uint8_t* data, int32_t length,
                               MdBitmap* bitmap, int32_t width, int32_t height) {
    if (!data || length < 1) return 2;
    MHandle stream = MStreamOpenFromMemoryBlock(const_cast<uint8_t*>(data), uint32_t(length));
    if (!stream) return 4;
    MStreamSeek(stream, MSTREAM_SEEK_BEGIN, 0);
    ClearBitmap(bitmap);
    bitmap->dwPixelArrayFormat = MD_PAF_RGB24_B8G8R8;
    bitmap->lWidth = width;
    bitmap->lHeight = height;
    int32_t rc = MdBitmapLoad(registry, stream, MD_CODEC_JPEG, bitmap);
    MStreamClose(stream);
    return rc;
}

// Turns `source` by 90, 180 or 270 degrees into `destination`, which it allocates
// (height x width for 90 and 270). 0, or the allocation or rotation error.
int32_t RotateImage(MComponentMgr registry, const MdBitmap* source, MdBitmap* destination,
                    int32_t degrees) {
    ClearBitmap(destination);
    const bool swap = degrees == 90 || degrees == 270;
    destination->dwPixelArrayFormat = MD_PAF_RGB24_B8G8R8;
    destination->lWidth = swap ? source->lHeight : source->lWidth;
    destination->lHeight = swap ? source->lWidth : source->lHeight;
    int32_t rc = MdBitmapAlloc(destination);
    if (rc != 0) return rc;
    return MdBitmapRotate(registry, source, destination, degrees);
}

// EXIF orientation to clockwise degrees (3 -> 180, 6 -> 90, 8 -> 270, else 0).
int32_t GetRotateDegree(int32_t orientation, long* degrees) {
    long d = 0;
    if (orientation == 3) d = 180;
    else if (orientation == 6) d = 90;
    else if (orientation == 8) d = 270;
    if (degrees) *degrees = d;
    LogF("GetRotateDegree=%ld", d);
    return 0;
}

// A decoded frame turned by the camera rotation (into `rotated`) and handed to the driver.
static int32_t TurnAndAddFrame(MComponentMgr registry, MdBitmap* decoded, MdBitmap* rotated) {
    const MdBitmap* frame = decoded;
    int32_t result = 0;
    if (gRotation > 0) {
        result = RotateImage(registry, decoded, rotated, gRotation);
        if (result != 0) Log("RotateImage failed");
        frame = rotated;
    }
    if (result == 0) {
        result = MdUtilsAGIFEncode_AddFrame(ghEncode, frame, 0, 0);
        if (result != 0) Log("MdUtilsAGIFEncode_AddFrame failed");
    }
    return result;
}

extern "C" {

JNIEXPORT jint JNICALL Java_com_mervox_camera_lensrig_FeatureGifEncoder_init(
    JNIEnv* env, jobject, jstring path, jint width, jint height, jint algorithm, jint delay,
    jboolean usePalette, jint rotation) {
    Log("Java_com_mervox_camera_lensrig_FeatureGifEncoder_init start");
    int32_t encWidth = width, encHeight = height;
    if (rotation == 90 || rotation == 270) {
        Log("GetRotateDegree rotate needed");
        encWidth = height;
        encHeight = width;
    }
    if (width < 1 || height < 1) return -1;
    const char* chars = path ? env->GetStringUTFChars(path, nullptr) : nullptr;
    if (!chars) return -2;
    Log(chars);

    // Only now does the new session replace an open one.
    FinishSession();
    gWidth = width;
    gHeight = height;
    gRotation = rotation;

    int32_t code = 0;
    ghStream = MStreamOpenFromFileS(chars, MSTREAM_WRITE);
    if (!ghStream) {
        code = MERR_STREAM_WRITE;
    } else {
        MComponentMgr registry = CreatePMCM(PMCM_HOLDER_GIF);
        if (!registry) {
            Log("CreatePMCM failed");
            env->ReleaseStringUTFChars(path, chars);
            return -3;
        }
        Log("getPMCM() not NULL");
        code = MdUtilsAGIFEncode_Create(registry, ghStream, encWidth, encHeight, &ghEncode);
        if (code != 0) {
            Log("MdUtilsAGIFEncode_Create failed");
        } else if ((code = MdUtilsAGIFEncode_SetDurationTime(ghEncode, delay)) != 0) {
            Log("MdUtilsAGIFEncode_SetDurationTime failed");
        } else if ((code = MdUtilsAGIFEncode_UsePalette(ghEncode, usePalette ? 1 : 0)) != 0) {
            Log("MdUtilsAGIFEncode_UsePalette failed");
        } else if ((code = MdUtilsAGIFEncode_SetAlgorithmType(ghEncode, algorithm > 0 ? 1 : 0)) !=
                   0) {
            Log("MdUtilsAGIFEncode_SetAlgorithmType failed");
        }
    }
    LogF("init result=%d", code);
    env->ReleaseStringUTFChars(path, chars);
    return code == 0 ? 0 : -3;
}

JNIEXPORT jint JNICALL Java_com_mervox_camera_lensrig_FeatureGifEncoder_addFrameFromFile(
    JNIEnv* env, jobject, jstring path) {
    Log("Java_com_mervox_camera_lensrig_FeatureGifEncoder_addFrameFromFile start");
    MdBitmap decoded, rotated;
    ClearBitmap(&decoded);
    ClearBitmap(&rotated);
    MComponentMgr registry = getPMCM();
    if (!ghStream || !registry || !ghEncode) {
        Log("addFrameFromFile invalid handler");
        return -4;
    }
    int32_t result = 0;
    const char* chars = path ? env->GetStringUTFChars(path, nullptr) : nullptr;
    if (!chars) {
        result = -5;
    } else {
        LogF("addFrameFromFile inImage=%s", chars);
        result = LoadOneFrame(registry, chars, &decoded, gWidth, gHeight);
        if (result != 0) {
            Log("LoadOneFrame failed");
        } else {
            result = TurnAndAddFrame(registry, &decoded, &rotated);
        }
    }
    LogF("addFrameFromFile result=%d", result);
    MdBitmapFree(&decoded);
    if (gRotation > 0) MdBitmapFree(&rotated);
    if (chars) env->ReleaseStringUTFChars(path, chars);
    return result;
}

JNIEXPORT jint JNICALL Java_com_mervox_camera_lensrig_FeatureGifEncoder_addFrameFromBuffer(
    JNIEnv* env, jobject, jbyteArray jpeg) {
    Log("Java_com_mervox_camera_lensrig_FeatureGifEncoder_addFrameFromBuffer start");
    MdBitmap decoded, rotated;
    ClearBitmap(&decoded);
    ClearBitmap(&rotated);
    MComponentMgr registry = getPMCM();
    if (!ghStream || !registry || !ghEncode || !jpeg) {
        Log("addFrameFromByte invalid handler");
        return -4;
    }
    jbyte* bytes = env->GetByteArrayElements(jpeg, nullptr);
    if (!bytes) {
        Log("addFrameFromByte invalid handler");
        return -5;
    }
    jsize length = env->GetArrayLength(jpeg);
    int32_t result = LoadOneFrameFromBuffer(registry, reinterpret_cast<const uint8_t*>(bytes),
                                            length, &decoded, gWidth, gHeight);
    if (result != 0) {
        Log("LoadOneFrameFromBuffer failed");
    } else {
        result = TurnAndAddFrame(registry, &decoded, &rotated);
    }
    LogF("addFrameFromBuffer result=%d", result);
    env->ReleaseByteArrayElements(jpeg, bytes, 0);
    MdBitmapFree(&decoded);
    if (gRotation > 0) MdBitmapFree(&rotated);
    return result;
}

JNIEXPORT jint JNICALL Java_com_mervox_camera_lensrig_FeatureGifEncoder_close(JNIEnv*, jobject) {
    Log("Java_com_mervox_camera_lensrig_FeatureGifEncoder_close start");
    FinishSession();
    return DestroyPMCM(PMCM_HOLDER_GIF);
}

}  // extern "C"

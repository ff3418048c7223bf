// Beautification feature of the Java entry layer: FeatureBeauty's native methods.
// Start-up (beautyInit) makes the component registry, the feature's memory pool, the
// beautification engine with its sub-engines, the parameter and result records, the
// model data buffer and the Java class cache; release (beautyUninit) undoes all of it
// together with the registered photograph and the camera face list.
//
// Everything runs on the Java caller's thread; the globals are not guarded.
#include "feature_beauty.h"

#include <android/log.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "jni_common.h"
#include "mcodec.h"
#include "mmem.h"

namespace {

const char kTag[] = "BeautyJNI";

#define LOGD(...) __android_log_print(ANDROID_LOG_DEBUG, kTag, __VA_ARGS__)
#define LOGE(...) __android_log_print(ANDROID_LOG_ERROR, kTag, __VA_ARGS__)

const char kRectClass[] = "android/graphics/Rect";
const char kPointClass[] = "android/graphics/Point";
const char kFaceClass[] = "android/hardware/Camera$Face";

const BeautyFieldRow fields_to_find[] = {
    {kRectClass, "left", "I", &gfields.rect_left},
    {kRectClass, "top", "I", &gfields.rect_top},
    {kRectClass, "right", "I", &gfields.rect_right},
    {kRectClass, "bottom", "I", &gfields.rect_bottom},
    {kPointClass, "x", "I", &gfields.point_x},
    {kPointClass, "y", "I", &gfields.point_y},
};

const BeautyFieldRow facefields_to_find[] = {
    {kFaceClass, "rect", "Landroid/graphics/Rect;", &gfields.face_rect},
    {kFaceClass, "score", "I", &gfields.face_score},
    {kFaceClass, "id", "I", &gfields.face_id},
    {kFaceClass, "leftEye", "Landroid/graphics/Point;", &gfields.face_leftEye},
    {kFaceClass, "rightEye", "Landroid/graphics/Point;", &gfields.face_rightEye},
    {kFaceClass, "mouth", "Landroid/graphics/Point;", &gfields.face_mouth},
};

// A failed look-up leaves NoClassDefFoundError, NoSuchFieldError or NoSuchMethodError
// pending; the failure is reported through the result, so the exception is dropped.
void DropPendingException(JNIEnv* env) {
    if (env->ExceptionCheck()) env->ExceptionClear();
}

const char* ConfigDataPath() {
#ifndef __ANDROID__
    const char* path = std::getenv(VL_CONFIG_DATA_ENV);
    if (path && path[0] != '\0') return path;
#endif
    return VL_CONFIG_DATA_PATH;
}

void DeleteClassRef(JNIEnv* env, jclass* ref) {
    if (*ref) {
        env->DeleteGlobalRef(*ref);
        *ref = nullptr;
    }
}

// Looks a class up and keeps a global reference to it in *slot, replacing (and
// releasing) the one a previous start-up left there.
bool KeepClass(JNIEnv* env, const char* name, jclass* slot) {
    jclass local = env->FindClass(name);
    if (!local) {
        DropPendingException(env);
        LOGE("###JNI Error: Can't find %s", name);
        return false;
    }
    auto global = static_cast<jclass>(env->NewGlobalRef(local));
    env->DeleteLocalRef(local);
    if (!global) {
        DropPendingException(env);
        LOGE("###JNI Error: Can't find %s", name);
        return false;
    }
    DeleteClassRef(env, slot);
    *slot = global;
    return true;
}

bool FindConstructor(JNIEnv* env, jclass cls, jmethodID* out, const char* message) {
    *out = env->GetMethodID(cls, "<init>", "()V");
    if (!*out) {
        DropPendingException(env);
        LOGE("%s", message);
        return false;
    }
    return true;
}

}  // namespace

void* gpBeautyWorkBuffer = nullptr;
MHandle ghBeautyMemMgr = nullptr;
MHandle ghBeautyEngine = nullptr;
PSM_FACEPARAM* gpBeautyParam = nullptr;
PSM_RESULT* gpBeautyResult = nullptr;
uint8_t* gpConfigdata = nullptr;

jclass mFaceClass = nullptr;
jclass mRectClass = nullptr;
jclass mPointClass = nullptr;
BeautyJavaFields gfields = {};

BeautyImageInfo gImageInfo = {};
__tag_PSVL_OFFSCREEN gOffscreenImageInfo = {};
uint8_t* gpImageNV21Buffer = nullptr;
char pDestFilePath[512] = {};
__tag_rect* gpfaceRectList = nullptr;
int32_t gfaceRectListCount = 0;
int32_t gfaceRectOrienetation = 0;

bool LoadConfigData(uint8_t* buffer, uint32_t size) {
    const char* path = ConfigDataPath();
    FILE* file = std::fopen(path, "rb");
    if (!file) {
        LOGE("###JNI: LoadConfigData read Config Data MNull");
        return false;
    }
    const size_t got = std::fread(buffer, 1, size, file);
    // One byte more tells a longer file from an exact one.
    const bool longer = got == size && std::fgetc(file) != EOF;
    std::fclose(file);
    if (got != size || longer) {
        LOGE("###JNI Error: LoadConfigData %s is not %u bytes long, model data not valid", path,
             static_cast<unsigned>(size));
        return false;
    }
    return true;
}

void UnInit_Pelinor() {
    LOGD("###JNI: UnInit_Pelinor");
    std::free(gpConfigdata);
    if (ghBeautyEngine) PSM_Uninit(&ghBeautyEngine);
    if (ghBeautyMemMgr) MMemMgrDestroy(ghBeautyMemMgr);
    std::free(gpBeautyWorkBuffer);
    std::free(gpBeautyParam);
    std::free(gpBeautyResult);
    gpConfigdata = nullptr;
    ghBeautyEngine = nullptr;
    ghBeautyMemMgr = nullptr;
    gpBeautyWorkBuffer = nullptr;
    gpBeautyParam = nullptr;
    gpBeautyResult = nullptr;
}

int32_t Init_Pelinor() {
    LOGD("###JNI API: Init_Pelinor");
    if (ghBeautyMemMgr) {
        LOGD("###JNI error: Init_Pelinor ghBeautyMemMgr already exist");
        return VL_ERR_INVALID_PARAM;
    }
    int32_t result = VL_OK;
    gpBeautyWorkBuffer = std::malloc(STATIC_MEM_MAX);
    if (!gpBeautyWorkBuffer) {
        LOGE("###JNI Error: malloc(sizeof(STATIC_MEM_MAX)) NO MEMORY!!");
        result = VL_ERR_NO_MEMORY;
    }
    if (result == VL_OK) {
        ghBeautyMemMgr = MMemMgrCreate(gpBeautyWorkBuffer, STATIC_MEM_MAX);
        if (!ghBeautyMemMgr) {
            LOGE("###JNI Error: MMemMgrCreate failed");
            result = 1;
        }
    }
    if (result == VL_OK) {
        result = PSM_Init(ghBeautyMemMgr, &ghBeautyEngine);
        if (result != PSM_OK) LOGE("###JNI Error: PSM_Init failed");
    }
    if (result == VL_OK) {
        gpBeautyParam = static_cast<PSM_FACEPARAM*>(std::calloc(1, sizeof(PSM_FACEPARAM)));
        if (!gpBeautyParam) {
            LOGE("###JNI: malloc(sizeof(PSM_FACEPARAM)) NO MEMORY!!");
            result = VL_ERR_NO_MEMORY;
        }
    }
    if (result == VL_OK) {
        gpBeautyResult = static_cast<PSM_RESULT*>(std::calloc(1, sizeof(PSM_RESULT)));
        if (!gpBeautyResult) {
            LOGE("###JNI: malloc(sizeof(PSM_RESULT)) NO MEMORY!!");
            result = VL_ERR_NO_MEMORY;
        }
    }
    if (result == VL_OK) {
        gpConfigdata = static_cast<uint8_t*>(std::malloc(CONFIG_DATA_SIZE));
        if (!gpConfigdata) result = VL_ERR_NO_MEMORY;
    }
    if (result != VL_OK) {
        LOGE("###JNI: Init_Pelinor fail");
        UnInit_Pelinor();
        return result;
    }
    // Without valid model data softening, skin tone and face shape still work; only
    // blush, whose outline detection needs the model, is refused later. The buffer goes,
    // so that no request can hand unfilled or partial data to the outline locator.
    if (!LoadConfigData(gpConfigdata, CONFIG_DATA_SIZE)) {
        std::free(gpConfigdata);
        gpConfigdata = nullptr;
    }
    return VL_OK;
}

int32_t find_fields(JNIEnv* env, const BeautyFieldRow* table, int32_t count) {
    for (int32_t i = 0; i < count; ++i) {
        const BeautyFieldRow& row = table[i];
        jclass cls = env->FindClass(row.class_name);
        if (!cls) {
            DropPendingException(env);
            LOGE("###JNI Error: Can't find %s", row.class_name);
            return -1;
        }
        jfieldID id = env->GetFieldID(cls, row.field_name, row.field_type);
        env->DeleteLocalRef(cls);
        if (!id) {
            DropPendingException(env);
            LOGE("###JNI Error: Can't find %s.%s", row.class_name, row.field_name);
            return -1;
        }
        *row.jfield = id;
    }
    return 0;
}

int32_t Init_JNIClass(JNIEnv* env) {
    if (find_fields(env, fields_to_find, 6) < 0) return -1;
    if (!KeepClass(env, kFaceClass, &mFaceClass) || !KeepClass(env, kRectClass, &mRectClass) ||
        !KeepClass(env, kPointClass, &mPointClass)) {
        return -1;
    }
    if (!FindConstructor(env, mRectClass, &gfields.rect_constructor,
                         "###JNI Error: Can't find android/graphics/Rect.Rect()") ||
        !FindConstructor(env, mPointClass, &gfields.point_constructor,
                         "###JNI Error: Can't find android/graphics/Point.Point()") ||
        !FindConstructor(env, mFaceClass, &gfields.face_constructor,
                         "###JNI Error: Can't find android/hardware/Camera$Face.Face()")) {
        return -1;
    }
    return find_fields(env, facefields_to_find, 6);
}

void UnInit_JNIClass(JNIEnv* env) {
    LOGD("###JNI API: UnInit_JNIClass");
    DeleteClassRef(env, &mFaceClass);
    DeleteClassRef(env, &mRectClass);
    DeleteClassRef(env, &mPointClass);
}

void releaseOldImageInfo() {
    LOGD("###JNI LOG: releaseOldImageInfo start");
    if (gImageInfo.bitmap.pPlane[0]) MdBitmapFree(&gImageInfo.bitmap);
    gImageInfo.bitmap = MdBitmap{};
    gImageInfo.faces = PSM_FACELIST{};
    std::memset(pDestFilePath, 0, sizeof pDestFilePath);
    MMemFree(nullptr, gpImageNV21Buffer);
    gpImageNV21Buffer = nullptr;
}

extern "C" JNIEXPORT jint JNICALL
Java_com_mervox_camera_lensrig_FeatureBeauty_beautyInit(JNIEnv* env, jobject /*thiz*/) {
    LOGD("###JNI LOG: featureBeautyInit!!!!!!!!!!!!!!!!!!!!!!!!");
    if (!CreatePMCM(PMCM_HOLDER_BEAUTY)) {
        // Every decode and encode would fail later; say so now.
        LOGE("###JNI Error: beautyInit CreatePMCM failed");
        return VL_ERR_NOT_READY;
    }
    const bool started = ghBeautyMemMgr != nullptr;
    const int32_t engine = Init_Pelinor();
    if (engine != VL_OK && !started) {
        LOGE("###JNI Error: beautyInit engine start-up failed %d", engine);
        return engine;
    }
    return Init_JNIClass(env);
}

extern "C" JNIEXPORT jint JNICALL
Java_com_mervox_camera_lensrig_FeatureBeauty_beautyUninit(JNIEnv* env, jobject /*thiz*/) {
    LOGD("###JNI LOG: featureBeautyUninit!!!!!!!!!!!!!!!!!!!!!!!!");
    releaseOldImageInfo();
    UnInit_JNIClass(env);
    UnInit_Pelinor();
    DestroyPMCM(PMCM_HOLDER_BEAUTY);
    LOGD("###JNI LOG: featureBeautyUninit gpfaceRectList release start ");
    if (gpfaceRectList) {
        MMemFree(nullptr, gpfaceRectList);
        gpfaceRectList = nullptr;
    }
    LOGD("###JNI LOG: featureBeautyUninit gpfaceRectList release end ");
    return 0;
}

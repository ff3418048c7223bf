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
#include "mstream.h"

#include <algorithm>

namespace {

// Applies beautification to a registered JPEG photograph and writes the result, full size or as a
// thumbnail, to the path given at registration. beautyInit comes first; setSelfieFacesList may
// then store camera faces, which must happen before registerImage if they are to stand in when
// detection finds none. registerImage decodes to NV21, fills the face list and keeps an untouched
// copy of the pixels. An apply call edits the working bitmap in place, encodes it and frees it,
// and the next one rebuilds it from that copy. The calls share their state through the globals,
// and gOffscreenImageInfo points into the working bitmap without owning it.
const char kTag[] = "BeautyJNI";

#define LOGD(...) __android_log_print(ANDROID_LOG_DEBUG, kTag, __VA_ARGS__)
#define LOGE(...) __android_log_print(ANDROID_LOG_ERROR, kTag, __VA_ARGS__)

// JNI look-ups take slashes between packages and a dollar sign before a nested class.
const char kRectClass[] = "android/graphics/Rect";
const char kPointClass[] = "android/graphics/Point";
const char kFaceClass[] = "android/hardware/Camera$Face";

// Each row names a class, a field, its JNI type signature and the slot that receives the ID.
// Init_JNIClass passes the row count as a literal 6, so a change in the number of rows needs a
// change there too.
const BeautyFieldRow fields_to_find[] = {
    {kRectClass, "left", "I", &gfields.rect_left},
    {kRectClass, "top", "I", &gfields.rect_top},
    {kRectClass, "right", "I", &gfields.rect_right},
    {kRectClass, "bottom", "I", &gfields.rect_bottom},
    {kPointClass, "x", "I", &gfields.point_x},
    {kPointClass, "y", "I", &gfields.point_y},
};

// Object fields use the L...; signature form. The row count of this table is also passed as a
// literal 6.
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
    // Most JNI calls must not be made while an exception is pending, so it has to be cleared
    // before the next look-up or clean-up.
    if (env->ExceptionCheck()) env->ExceptionClear();
}

const char* ConfigDataPath() {
#ifndef __ANDROID__
    const char* path = std::getenv(VL_CONFIG_DATA_ENV);
    // An unset or empty variable falls through to the built-in path.
    if (path && path[0] != '\0') return path;
#endif
    return VL_CONFIG_DATA_PATH;
}

// Clearing the slot makes a repeated release do nothing and marks the class cache as absent for
// the later checks.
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
    // FindClass gives a local reference that dies when the native method returns; the global one
    // stays valid across calls.
    auto global = static_cast<jclass>(env->NewGlobalRef(local));
    env->DeleteLocalRef(local);
    if (!global) {
        DropPendingException(env);
        LOGE("###JNI Error: Can't find %s", name);
        return false;
    }
    // The old reference is released after the new one is in hand, so a failed look-up leaves the
    // slot as it was.
    DeleteClassRef(env, slot);
    *slot = global;
    return true;
}

// JNI names a constructor <init>, and ()V is the one without arguments. On failure *out is left
// null, which getBeautyFaceInfo later tests for.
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

// Memory that ghBeautyMemMgr hands out to the engine, so it must outlive both.
void* gpBeautyWorkBuffer = nullptr;
MHandle ghBeautyMemMgr = nullptr;
MHandle ghBeautyEngine = nullptr;
PSM_FACEPARAM* gpBeautyParam = nullptr;
PSM_RESULT* gpBeautyResult = nullptr;
// Null when no valid model data could be loaded; RunSilkmere passes it to the engine as it is.
uint8_t* gpConfigdata = nullptr;

jclass mFaceClass = nullptr;
jclass mRectClass = nullptr;
jclass mPointClass = nullptr;
// A null ID means the look-up has not succeeded. The IDs are not reset at release; there the
// cleared class references tell that the cache is gone.
BeautyJavaFields gfields = {};

// The registered photograph: working bitmap, face list and the requested picture and thumbnail
// sizes.
BeautyImageInfo gImageInfo = {};
__tag_PSVL_OFFSCREEN gOffscreenImageInfo = {};
// Pixels as decoded, before any effect. prepareBitmap copies from here, so repeated apply calls do
// not pile their effects up.
uint8_t* gpImageNV21Buffer = nullptr;
// The terminator is included, so a path may have at most 511 bytes.
char pDestFilePath[512] = {};
// Camera faces. They are kept apart from the photograph, so releaseOldImageInfo leaves them and
// registerImage can still use a list that was set before it.
__tag_rect* gpfaceRectList = nullptr;
int32_t gfaceRectListCount = 0;
// One orientation for the whole camera list, copied to each face taken from it.
int32_t gfaceRectOrienetation = 0;

// Accepts a file of exactly size bytes. On failure the buffer may be partly filled, so the caller
// must not use it.
bool LoadConfigData(uint8_t* buffer, uint32_t size) {
    const char* path = ConfigDataPath();
    FILE* file = std::fopen(path, "rb");
    if (!file) {
        LOGE("###JNI: LoadConfigData read Config Data MNull");
        return false;
    }
    // With an element size of 1 the return value is a byte count, which can be compared with size
    // directly.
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

// Also cleans up after a start-up that stopped half-way: the handles are tested, and free ignores
// null. Clearing every pointer at the end lets Init_Pelinor run again.
void UnInit_Pelinor() {
    LOGD("###JNI: UnInit_Pelinor");
    std::free(gpConfigdata);
    // The engine was created on the memory manager, and the manager sits in the work buffer, so
    // they go in the reverse order of creation.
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

// Each step runs only while result is still VL_OK, so the first failure skips the rest and reaches
// the one clean-up below. Invalid model data is not counted as a failure.
int32_t Init_Pelinor() {
    LOGD("###JNI API: Init_Pelinor");
    // A running engine is left untouched. beautyInit relies on this refusal to tell a repeated
    // start from a failed one.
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
        // Frees whatever was built so far and clears ghBeautyMemMgr, without which the next
        // start-up would be refused as a second one.
        UnInit_Pelinor();
        return result;
    }
    // Without valid model data softening, skin tone and face shape still work; only
    // blush, whose outline detection needs the model, is refused later. The buffer goes,
    // so that no request can hand unfilled or partial data to the outline locator.
    if (!LoadConfigData(gpConfigdata, CONFIG_DATA_SIZE)) {
        // The null pointer left behind is what RunSilkmere later hands over as model data.
        std::free(gpConfigdata);
        gpConfigdata = nullptr;
    }
    return VL_OK;
}

// Stops at the first row that fails and returns -1; the rows before it have already stored their
// IDs.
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
        // A field ID does not depend on this local reference, so dropping it here covers both the
        // success and the failure path.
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

// The constructors are looked up on the kept class references, so KeepClass has to come before
// them. A failure returns -1 and leaves what was already found, which is why users of the cache
// test each entry they need.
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

// Drops the photograph, its untouched copy, the faces and the destination path. The image size is
// not reset; the empty face list is what makes a later apply call stop with VL_ERR_NOT_READY.
void releaseOldImageInfo() {
    LOGD("###JNI LOG: releaseOldImageInfo start");
    if (gImageInfo.bitmap.pPlane[0]) MdBitmapFree(&gImageInfo.bitmap);
    gImageInfo.bitmap = MdBitmap{};
    gImageInfo.faces = PSM_FACELIST{};
    std::memset(pDestFilePath, 0, sizeof pDestFilePath);
    MMemFree(nullptr, gpImageNV21Buffer);
    gpImageNV21Buffer = nullptr;
    // The descriptor pointed into the freed pixels.
    for (uint8_t*& plane : gOffscreenImageInfo.ppu8Plane) plane = nullptr;
}

// May be called again while running: the engine is kept and the class cache is looked up afresh. A
// failed class look-up returns -1 with the engine still up, and beautyUninit then releases it.
extern "C" JNIEXPORT jint JNICALL
Java_com_mervox_camera_lensrig_FeatureBeauty_beautyInit(JNIEnv* env, jobject /*thiz*/) {
    LOGD("###JNI LOG: featureBeautyInit!!!!!!!!!!!!!!!!!!!!!!!!");
    if (!CreatePMCM(PMCM_HOLDER_BEAUTY)) {
        // Every decode and encode would fail later; say so now.
        LOGE("###JNI Error: beautyInit CreatePMCM failed");
        return VL_ERR_NOT_READY;
    }
    // Has to be read before Init_Pelinor, which sets the handle itself. Afterwards a first start
    // and a repeated one would look alike.
    const bool started = ghBeautyMemMgr != nullptr;
    const int32_t engine = Init_Pelinor();
    // With an engine already running the refusal is expected, so only a failed first start is
    // returned.
    if (engine != VL_OK && !started) {
        LOGE("###JNI Error: beautyInit engine start-up failed %d", engine);
        return engine;
    }
    return Init_JNIClass(env);
}

extern "C" JNIEXPORT jint JNICALL
Java_com_mervox_camera_lensrig_FeatureBeauty_beautyUninit(JNIEnv* env, jobject /*thiz*/) {
    LOGD("###JNI LOG: featureBeautyUninit!!!!!!!!!!!!!!!!!!!!!!!!");
    // The photograph goes first, while the component registry is still held.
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

// ---- photograph registration and faces ----------------------------------------------

namespace {

// Bytes of an NV21 (or NV12) image; 0 when the size is out of range.
uint32_t Nv21Bytes(int32_t width, int32_t height) {
    // The range test comes before the product, so negative sizes never reach the unsigned
    // conversion. Callers treat 0 as an invalid size.
    if (width < 1 || height < 1 || width > BEAUTY_MAX_SIDE || height > BEAUTY_MAX_SIDE) return 0;
    // One luma byte per pixel plus half as many chroma bytes: 4000 x 3000 needs 18,000,000. The
    // product is formed in 64 bits before narrowing.
    return static_cast<uint32_t>(static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 3 / 2);
}

// The full-range NV21 layout over one block: Y, then the V,U pairs.
void SetNv21Bitmap(MdBitmap* bitmap, uint8_t* block, int32_t width, int32_t height) {
    *bitmap = MdBitmap{};
    bitmap->dwPixelArrayFormat = MD_PAF_NV21;
    bitmap->lWidth = width;
    bitmap->lHeight = height;
    // A chroma row holds width / 2 pairs of two bytes, so it has the same pitch as a luma row.
    bitmap->lPitch[0] = bitmap->lPitch[1] = bitmap->lPitch[2] = width;
    bitmap->pPlane[0] = block;
    // Plane 2 is V and plane 1 is U, and in NV21 V comes first. For 640 x 480, V starts at byte
    // 307200 and U at 307201. Plane 0 is the pointer to free; the other two point into the same
    // block.
    bitmap->pPlane[2] = block + static_cast<size_t>(width) * height;
    bitmap->pPlane[1] = bitmap->pPlane[2] + 1;
}

// Describes the bitmap's own pixels without copying them. It assumes rows without padding and
// chroma directly after width * height luma bytes, as SetNv21Bitmap lays them out.
void SetOffscreen(const MdBitmap& bitmap) {
    gOffscreenImageInfo = __tag_PSVL_OFFSCREEN{};
    gOffscreenImageInfo.u32PixelArrayFormat = VL_PAF_NV21;
    gOffscreenImageInfo.i32Width = bitmap.lWidth;
    gOffscreenImageInfo.i32Height = bitmap.lHeight;
    gOffscreenImageInfo.ppu8Plane[0] = bitmap.pPlane[0];
    // The descriptor has one plane for the interleaved pairs, so this points at the first V byte.
    gOffscreenImageInfo.ppu8Plane[1] = bitmap.pPlane[0] + static_cast<size_t>(bitmap.lWidth) * bitmap.lHeight;
    gOffscreenImageInfo.pi32Pitch[0] = gOffscreenImageInfo.pi32Pitch[1] = bitmap.lWidth;
}

// A Java string's UTF-8 characters, released with the holder.
class Utf8 {
public:
    // The pointer is null for a null string and also when the JVM cannot provide the characters,
    // so get() must be tested before use.
    Utf8(JNIEnv* env, jstring s) : env_(env), s_(s), chars_(s ? env->GetStringUTFChars(s, nullptr) : nullptr) {}
    ~Utf8() {
        if (chars_) env_->ReleaseStringUTFChars(s_, chars_);
    }
    // A copy would release the same characters twice.
    Utf8(const Utf8&) = delete;
    Utf8& operator=(const Utf8&) = delete;
    // Valid only as long as the holder lives.
    const char* get() const { return chars_; }

private:
    JNIEnv* env_;
    jstring s_;
    const char* chars_;
};

int32_t ClampInt(int32_t v, int32_t lo, int32_t hi) { return std::min(std::max(v, lo), hi); }

// Frees the working bitmap's pixels after a request; the descriptor over them goes too.
void FreeWorkingBitmap() {
    // The faces, the size, the destination path and the untouched copy stay, so another apply call
    // can follow. The null plane pointer is what tells prepareBitmap to make a new working copy.
    if (gImageInfo.bitmap.pPlane[0]) {
        MdBitmapFree(&gImageInfo.bitmap);
        gImageInfo.bitmap.pPlane[0] = nullptr;
    }
    for (uint8_t*& plane : gOffscreenImageInfo.ppu8Plane) plane = nullptr;
}

// Closes a written stream; a file whose bytes did not all reach the disk is a failed write.
int32_t CloseWritten(MHandle stream, int32_t result) {
    // The stream is closed whatever the result so far. An earlier error is kept, and a failed
    // close replaces only a success.
    const int32_t closed = MStreamClose(stream);
    return result == VL_OK && closed != 0 ? VL_ERR_NOT_READY : result;
}

}  // namespace

// Decodes into a newly allocated NV21 block of the requested size, which must be even. Once the
// block is attached the bitmap owns it even if decoding fails, so the caller has to free it on
// error too; registerImage does so through releaseOldImageInfo.
int32_t DecodeJPEGToNV21(const char* path, MdBitmap* bitmap, int32_t width, int32_t height) {
    LOGD("###JNI LOG: DecodeJPEGToNV21");
    if (!path || !bitmap) return VL_ERR_INVALID_PARAM;
    const uint32_t bytes = Nv21Bytes(width, height);
    if (bytes == 0 || (width & 1) || (height & 1)) return VL_ERR_INVALID_PARAM;
    uint32_t size = 0;
    void* file = ReadBufferFromFile(path, &size);
    if (!file) return VL_ERR_INVALID_PARAM;
    // The stream is opened on the file bytes, so they are freed only after the stream has been
    // closed.
    MHandle stream = MStreamOpenFromMemoryBlock(file, size);
    int32_t result = VL_OK;
    if (!stream) {
        LOGD("###JNI error: DecodeJPEGToNV21 No Memory");
        result = VL_ERR_NO_MEMORY;
    } else {
        MStreamSeek(stream, MSTREAM_SEEK_BEGIN, 0);
        auto* block = static_cast<uint8_t*>(MMemAlloc(nullptr, bytes));
        if (!block) {
            result = VL_ERR_NO_MEMORY;
        } else {
            // The bitmap is filled in before the load because it tells the decoder the wanted
            // format, size and planes.
            SetNv21Bitmap(bitmap, block, width, height);
            result = MdBitmapLoad(getPMCM(), stream, MD_CODEC_JPEG, bitmap);
            if (result != VL_OK)
                LOGD("###JNI error: DecodeJPEGToNV21 MdBitmapLoad failed");
            else
                LOGD("###JNI error: DecodeJPEGToNV21 done");
        }
        MStreamClose(stream);
    }
    MMemFree(nullptr, file);
    return result;
}

int32_t RunFaceDetection(BeautyImageInfo* record) {
    LOGD("###JNI LOG: RunFaceDetection()");
    if (!record) {
        LOGE("###JNI error : RunFaceDetection param Error");
        return VL_ERR_INVALID_PARAM;
    }
    // The descriptor stays set after detection. The first apply call depends on that, since
    // prepareBitmap returns early while the decoded bitmap is still there.
    SetOffscreen(record->bitmap);
    const int32_t result = PSM_FaceDetect(ghBeautyEngine, &gOffscreenImageInfo, &record->faces, 10);
    LOGD("###JNI LOG : RunFaceDetection(): faceinfo=%d", record->faces.lFaceNum);
    if (result != PSM_OK) LOGE("###JNI error : RunFaceDetection(): PSM_FaceDetect Error=%d", result);
    return result;
}

// Fallback when the engine reports an error or no faces. It clips to gImageInfo.width and height,
// so these must be set before the call. The old face list is discarded even if no rectangle
// survives.
int32_t setFaceInfoFromSelfieFaceList() {
    LOGE("###JNI API: setFaceInfoFromSelfieFaceList()");
    if (!gpfaceRectList || gfaceRectListCount == 0) {
        LOGE("###JNI error: setFaceInfoFromSelfieFaceList() no list found");
        return VL_ERR_INVALID_PARAM;
    }
    // Camera rectangles may leave the photograph: clip them to it here, so that the
    // engine's checks do not refuse the whole request later.
    PSM_FACELIST& faces = gImageInfo.faces;
    faces = PSM_FACELIST{};
    int32_t n = 0;
    // The limit counts kept faces, so rectangles outside the photograph do not use up places.
    for (int32_t i = 0; i < gfaceRectListCount && n < PSM_MAX_FACES; ++i) {
        __tag_rect rc = gpfaceRectList[i];
        // In a photograph 4000 wide, left -50 and right 200 become 0 and 200. A face from 4100 to
        // 4300 becomes 4000 to 4000 and is dropped by the empty-rectangle test below.
        rc.left = ClampInt(rc.left, 0, gImageInfo.width);
        rc.right = ClampInt(rc.right, 0, gImageInfo.width);
        rc.top = ClampInt(rc.top, 0, gImageInfo.height);
        rc.bottom = ClampInt(rc.bottom, 0, gImageInfo.height);
        if (rc.right <= rc.left || rc.bottom <= rc.top) continue;
        faces.rcFace[n] = rc;
        faces.lFaceOrient[n] = gfaceRectOrienetation;
        ++n;
    }
    faces.lFaceNum = n;
    if (n == 0) {
        LOGE("###JNI error: setFaceInfoFromSelfieFaceList() no face inside the image");
        return VL_ERR_INVALID_PARAM;
    }
    return VL_OK;
}

// Replaces an existing file. A null buffer or a size of 0 leaves an empty file.
int32_t dumpFile(const char* path, const void* buffer, uint32_t size) {
    FILE* f = path ? std::fopen(path, "wb+") : nullptr;
    if (!f) {
        LOGE("###JNI error: dumpFile failed");
        return VL_ERR_INVALID_PARAM;
    }
    if (buffer && size) std::fwrite(buffer, size, 1, f);
    return std::fclose(f);
}

int32_t ConvertNV21toBMP(const MdBitmap* source, MdBitmap* destination) {
    // The registry exists only after CreatePMCM has succeeded, so this cannot work before
    // start-up. The function sets no format or size itself; both bitmaps are passed on as the
    // caller prepared them.
    MComponentMgr registry = getPMCM();
    if (!registry || !source || !destination) {
        LOGE("###JNI Error: ConvertNV21toBMP param invalid");
        return VL_ERR_INVALID_PARAM;
    }
    const int32_t r = MdBitmapColorConvert(registry, source, destination);
    if (r != VL_OK) LOGD("###JNI Error: ConvertNV21toBMP MdBitmapColorConvert fail");
    return r;
}

// Replaces the current photograph, and either everything is registered or nothing is. Returns
// VL_OK, an error code, or -2 when the characters of a path could not be obtained.
extern "C" JNIEXPORT jint JNICALL
Java_com_mervox_camera_lensrig_FeatureBeauty_registerImage(JNIEnv* env, jobject /*thiz*/, jstring src,
                                                           jstring dst, jint width, jint height,
                                                           jint thumbWidth, jint thumbHeight) {
    LOGD("###JNI API: registerImage start");
    // Runs before the arguments are checked, so a refused call also drops the previous photograph.
    releaseOldImageInfo();
    // Odd sizes have no whole NV21 chroma row or column; sizes beyond the limit no block.
    if (height < 1 || width < 1 || !src || !dst || (width & 1) || (height & 1) ||
        Nv21Bytes(width, height) == 0) {
        LOGD("###JNI LOG: registerImage param error");
        return VL_ERR_INVALID_PARAM;
    }
    int32_t result = VL_OK;
    {
        Utf8 srcPath(env, src);
        if (!srcPath.get()) {
            LOGD("###JNI LOG: registerImage OutOfMemoryError %d", 0);
            releaseOldImageInfo();
            return -2;
        }
        Utf8 dstPath(env, dst);
        if (!dstPath.get()) {
            LOGD("###JNI LOG: registerImage OutOfMemoryError %d", 0);
            releaseOldImageInfo();
            return -2;
        }
        const size_t srcLen = std::strlen(srcPath.get());
        const size_t dstLen = std::strlen(dstPath.get());
        LOGD("###JNI LOG: registerImage filepath=%s, %d", srcPath.get(), static_cast<int>(srcLen));
        LOGD("###JNI LOG: registerImage destfilepath=%s, %d", dstPath.get(), static_cast<int>(dstLen));
        LOGD("###JNI LOG: registerImage width=%d, height=%d", width, height);
        // Equality is refused too, because the terminator needs the last byte. The path buffer is
        // still cleared from the release above.
        if (dstLen >= sizeof pDestFilePath) {
            LOGE("###JNI LOG: registerImage destfilepath too long %d", static_cast<int>(dstLen));
            return VL_ERR_INVALID_PARAM;
        }
        // The extra byte copies the terminator.
        std::memcpy(pDestFilePath, dstPath.get(), dstLen + 1);
        result = DecodeJPEGToNV21(srcPath.get(), &gImageInfo.bitmap, width, height);
        if (result != VL_OK) {
            LOGD("###JNI LOG: registerImage DecodeJPEGToNV21 failed %d", result);
        } else {
            // The size has to be stored before detection, because the fallback clips the camera
            // rectangles to it.
            gImageInfo.width = width;
            gImageInfo.height = height;
            gImageInfo.thumbWidth = thumbWidth;
            gImageInfo.thumbHeight = thumbHeight;
            const int32_t detected = RunFaceDetection(&gImageInfo);
            if (detected != PSM_OK) LOGD("###JNI LOG: registerImage RunFaceDetection failed %d", detected);
            // A detection error does not end the registration. The camera list decides: its result
            // replaces the VL_OK of the decoding.
            if (detected != PSM_OK || gImageInfo.faces.lFaceNum < 1) {
                result = setFaceInfoFromSelfieFaceList();
                if (result != VL_OK)
                    LOGD("###JNI LOG: registerImage setFaceInfoFromSelfieFaceList failed %d", result);
            }
        }
        if (result == VL_OK) {
            LOGD("###JNI LOG: registerImage done width=%d, height=%d", width, height);
            // The copy must be taken now, before an apply call changes the decoded pixels in
            // place. Without it a second apply call would have nothing to start from.
            if (gImageInfo.faces.lFaceNum > 0 && !gpImageNV21Buffer) {
                const uint32_t bytes = Nv21Bytes(width, height);
                gpImageNV21Buffer = static_cast<uint8_t*>(MMemAlloc(nullptr, bytes));
                if (!gpImageNV21Buffer)
                    result = VL_ERR_NO_MEMORY;
                else
                    std::memcpy(gpImageNV21Buffer, gImageInfo.bitmap.pPlane[0], bytes);
            }
        }
    }
    // Also frees the block that a failed decode left attached to the bitmap.
    if (result != VL_OK) releaseOldImageInfo();
    return result;
}

// Stores the camera's face rectangles for a later registerImage; a photograph already registered
// is not affected. The old list goes first, so a failed call leaves no outdated faces behind.
extern "C" JNIEXPORT jint JNICALL
Java_com_mervox_camera_lensrig_FeatureBeauty_setSelfieFacesList(JNIEnv* env, jobject /*thiz*/,
                                                                jobjectArray faces, jint count,
                                                                jint orientation) {
    LOGD("###JNI : setSelfieFacesList");
    MMemFree(nullptr, gpfaceRectList);
    gpfaceRectList = nullptr;
    gfaceRectListCount = 0;
    if (!faces) {
        LOGD("###JNI Error: setSelfieFacesList param error");
        return VL_ERR_INVALID_PARAM;
    }
    // Without the class cache of beautyInit the rectangles' fields cannot be read.
    if (!mRectClass || !gfields.rect_left || !gfields.rect_top || !gfields.rect_right || !gfields.rect_bottom) {
        LOGE("###JNI Error: setSelfieFacesList called before beautyInit");
        return VL_ERR_INVALID_PARAM;
    }
    // A count below 1 is a valid way to empty the list.
    if (count < 1) return VL_OK;
    // Never read past the array, whatever the count says.
    const jsize length = env->GetArrayLength(faces);
    const int32_t n = std::min<int32_t>(count, length);
    LOGD("###JNI LOG: setSelfieFacesList faceCount=%d", count);
    if (n < 1) return VL_OK;
    gpfaceRectList = static_cast<__tag_rect*>(MMemAlloc(nullptr, static_cast<uint32_t>(n) * sizeof(__tag_rect)));
    gfaceRectOrienetation = orientation;
    if (!gpfaceRectList) {
        LOGD("###JNI Error: setSelfieFacesList gpfaceRectList OOM");
        return VL_ERR_NO_MEMORY;
    }
    int32_t stored = 0;
    for (int32_t i = 0; i < n; ++i) {
        jobject rect = env->GetObjectArrayElement(faces, i);
        if (!rect) continue;  // a null element is no face
        const __tag_rect rc{env->GetIntField(rect, gfields.rect_left), env->GetIntField(rect, gfields.rect_top),
                            env->GetIntField(rect, gfields.rect_right), env->GetIntField(rect, gfields.rect_bottom)};
        LOGD("###JNI LOG: setSelfieFacesList face=%d, [%d, %d, %d, %d]", i, rc.left, rc.top, rc.right, rc.bottom);
        // Stored without gaps: for three elements with a null in the middle, the rectangles land
        // in slots 0 and 1 and the count becomes 2.
        gpfaceRectList[stored] = rc;
        const __tag_rect& kept = gpfaceRectList[stored];
        LOGD("###JNI LOG: setSelfieFacesList face=%d, array [%d, %d, %d, %d]", i, kept.left, kept.top, kept.right,
             kept.bottom);
        ++stored;
        // Local references last until the native method returns, so a long array would fill the
        // reference table without this.
        env->DeleteLocalRef(rect);
    }
    // Set at the end, so it covers just the filled slots. It stays 0 if every element was null.
    gfaceRectListCount = stored;
    return VL_OK;
}

extern "C" JNIEXPORT jint JNICALL
Java_com_mervox_camera_lensrig_FeatureBeauty_getBeautyFaceCount(JNIEnv* /*env*/, jobject /*thiz*/) {
    // 0 while no photograph is registered, since a release empties the face list.
    return gImageInfo.faces.lFaceNum;
}

namespace {

// A new object of cls by its no-argument constructor with int fields x, y (Point) set.
jobject NewPoint(JNIEnv* env) {
    jobject p = env->NewObject(mPointClass, gfields.point_constructor);
    if (!p) return nullptr;
    // The face list as read here carries no eye or mouth positions, so the points handed to Java
    // are placeholders at the origin.
    env->SetIntField(p, gfields.point_x, 0);
    env->SetIntField(p, gfields.point_y, 0);
    return p;
}

// Fills face i; false when an object could not be made (a Java exception is pending).
bool FillFace(JNIEnv* env, jobject face, int32_t i) {
    const PSM_FACELIST& faces = gImageInfo.faces;
    jobject rect = env->NewObject(mRectClass, gfields.rect_constructor);
    if (!rect) return false;
    env->SetIntField(rect, gfields.rect_left, faces.rcFace[i].left);
    env->SetIntField(rect, gfields.rect_top, faces.rcFace[i].top);
    env->SetIntField(rect, gfields.rect_right, faces.rcFace[i].right);
    env->SetIntField(rect, gfields.rect_bottom, faces.rcFace[i].bottom);
    // The face object now holds its own reference to the rectangle, so the local one can go.
    env->SetObjectField(face, gfields.face_rect, rect);
    env->DeleteLocalRef(rect);
    // 0 for faces taken from the camera list, because that path clears the record and writes no
    // score.
    env->SetIntField(face, gfields.face_score, faces.lScore[i]);
    const jfieldID points[3] = {gfields.face_leftEye, gfields.face_rightEye, gfields.face_mouth};
    for (jfieldID field : points) {
        jobject p = NewPoint(env);
        if (!p) return false;
        env->SetObjectField(face, field, p);
        env->DeleteLocalRef(p);
    }
    // The id is the position in the list, not an identity that persists between photographs.
    env->SetIntField(face, gfields.face_id, i);
    return true;
}

}  // namespace

extern "C" JNIEXPORT jobjectArray JNICALL
Java_com_mervox_camera_lensrig_FeatureBeauty_getBeautyFaceInfo(JNIEnv* env, jobject /*thiz*/) {
    LOGE("###JNI API: getBeautyFaceInfo");
    // Bounds the index into the fixed face arrays even if the count were larger.
    const int32_t n = std::min<int32_t>(gImageInfo.faces.lFaceNum, PSM_MAX_FACES);
    // Java receives null rather than an empty array when there are no faces.
    if (n < 1) return nullptr;
    // The whole class cache must be there: a start-up that failed half-way leaves some of it.
    const BeautyJavaFields& g = gfields;
    if (!mFaceClass || !mRectClass || !mPointClass || !g.rect_constructor || !g.point_constructor ||
        !g.face_constructor || !g.rect_left || !g.rect_top || !g.rect_right || !g.rect_bottom || !g.point_x ||
        !g.point_y || !g.face_rect || !g.face_score || !g.face_id || !g.face_leftEye || !g.face_rightEye ||
        !g.face_mouth) {
        LOGE("###JNI Error: getBeautyFaceInfo called before beautyInit");
        return nullptr;
    }
    jobjectArray array = env->NewObjectArray(n, mFaceClass, nullptr);
    if (!array) {
        LOGE("###JNI Error: getBeautyFaceInfo Couldn't allocate face metadata array");
        return nullptr;  // OutOfMemoryError pending for the caller
    }
    LOGD("###JNI LOG: getBeautyFaceInfo face=%d", n);
    for (int32_t i = 0; i < n; ++i) {
        jobject face = env->NewObject(mFaceClass, gfields.face_constructor);
        if (!face) {
            env->DeleteLocalRef(array);
            return nullptr;
        }
        // The array refers to the same object, so the fields filled in afterwards are visible
        // through it.
        env->SetObjectArrayElement(array, i, face);
        const bool ok = FillFace(env, face, i);
        // Released before ok is tested, so both outcomes drop the local reference.
        env->DeleteLocalRef(face);
        if (!ok) {
            env->DeleteLocalRef(array);
            return nullptr;
        }
    }
    LOGE("###JNI LOG: getBeautyFaceInfo dones");
    return array;
}

// ---- applying beauty ----------------------------------------------------------------

int32_t callbackAbort(int32_t /*percent*/, int32_t /*reserved*/, int32_t /*user*/) { return 0; }

// Packs red into the lowest byte, then green and blue. (255, 128, 64) gives 0x004080FF. Without
// the clamp a value above 255 would spill into the next channel.
uint32_t BeautyColorWord(int32_t red, int32_t green, int32_t blue) {
    return static_cast<uint32_t>(ClampInt(red, 0, 255)) | static_cast<uint32_t>(ClampInt(green, 0, 255)) << 8 |
           static_cast<uint32_t>(ClampInt(blue, 0, 255)) << 16;
}

int32_t prepareBitmap() {
    // The decoded pixels are still unused, so neither a copy nor a new descriptor is needed.
    if (gImageInfo.bitmap.pPlane[0]) return VL_OK;  // first call after registration
    if (!gpImageNV21Buffer) {
        LOGD("###JNI Error: prepareBitmap invalid param");
        return VL_ERR_INVALID_PARAM;
    }
    const int32_t width = gImageInfo.width, height = gImageInfo.height;
    const uint32_t bytes = Nv21Bytes(width, height);
    auto* block = bytes ? static_cast<uint8_t*>(MMemAlloc(nullptr, bytes)) : nullptr;
    if (!block) {
        LOGD("###JNI Error: prepareBitmap no memory");
        return VL_ERR_NO_MEMORY;
    }
    std::memcpy(block, gpImageNV21Buffer, bytes);
    // The bitmap takes the block over, and FreeWorkingBitmap releases it after the request. The
    // descriptor was cleared with the previous bitmap, so it has to be set again for the new
    // address.
    SetNv21Bitmap(&gImageInfo.bitmap, block, width, height);
    SetOffscreen(gImageInfo.bitmap);
    return VL_OK;
}

// Runs the engine over the working bitmap: parameters, outline detection, soften model,
// processing, result. Each stage needs the one before it, so the first error skips the rest and is
// returned. The pixels may already be changed when an error comes back.
int32_t RunSilkmere(int32_t soften, int32_t chin, int32_t eye, int32_t blush, int32_t red, int32_t green,
                    int32_t blue, int32_t complexion) {
    const PSM_FACELIST& faces = gImageInfo.faces;
    LOGD("###JNI LOG: RunSilkmere() faceinfo=%d", faces.lFaceNum);
    // Starts as an error, so a missing parameter record skips every stage below.
    int32_t r = PSM_ERR_INVALID_PARAM;
    if (gpBeautyParam) {
        std::memset(gpBeautyParam, 0, sizeof *gpBeautyParam);
        // Starts from the engine's current values, so fields that are not set below are handed
        // back as the engine gave them.
        r = PSM_GetParam(ghBeautyEngine, gpBeautyParam);
    }
    if (r != PSM_OK) LOGE("###JNI LOG: RunSilkmere(): PSM_GetParam Error=%d", r);
    if (r == PSM_OK) {
        PSM_FACEPARAM& p = *gpBeautyParam;
        p.pModelData = gpConfigdata;
        // Java callers may pass any integer; 150 is taken as 100 and -5 as 0.
        p.lSoftenLevel = ClampInt(soften, 0, 100);
        p.lComplexionLevel = ClampInt(complexion, 0, 100);
        p.lChinLevel = ClampInt(chin, 0, 100);
        p.lEyeLevel = ClampInt(eye, 0, 100);
        p.lBlushLevel = ClampInt(blush, 0, 100);
        p.u32BlushColor = BeautyColorWord(red, green, blue);
        // At most three faces are processed, in list order, though getBeautyFaceInfo may report
        // more.
        const int32_t n = std::min<int32_t>(faces.lFaceNum, 3);
        p.lFaceNum = n;
        for (int32_t i = 0; i < n; ++i) {
            p.rcFace[i] = faces.rcFace[i];
            p.lFaceOrient[i] = faces.lFaceOrient[i];
            LOGD("###JNI LOG: RunSilkmere() faceDir=%d", p.lFaceOrient[i]);
        }
        r = PSM_SetParam(ghBeautyEngine, &p);
        if (r != PSM_OK) LOGE("###JNI Error: RunSilkmere(): PSM_SetParam Error=%d", r);
    }
    if (r == PSM_OK) {
        // The full outline is requested just for blush; at level 0 the key points are enough. The
        // clamped level is tested, so a negative request counts as 0.
        const int32_t mode = gpBeautyParam->lBlushLevel != 0 ? PSM_OUTLINE_FULL : PSM_OUTLINE_KEYPOINTS;
        r = PSM_OutlineDetect(ghBeautyEngine, &gOffscreenImageInfo, mode);
        if (r != PSM_OK) LOGE("###JNI Error: RunSilkmere(): PSM_OutlineDetect Error=%d", r);
    }
    if (r == PSM_OK) {
        r = PSM_SetSoftenModel(ghBeautyEngine, 2);
        if (r != PSM_OK) LOGE("###JNI Error: RunSilkmere(): PSM_SetSoftenModel Error=%d", r);
    }
    if (r == PSM_OK) {
        // Source and destination are the same descriptor, so the working bitmap is overwritten.
        r = PSM_Process(ghBeautyEngine, &gOffscreenImageInfo, &gOffscreenImageInfo, callbackAbort, 0);
        if (r != PSM_OK) LOGE("###JNI Error: RunSilkmere(): PSM_Process Error=%d", r);
    }
    if (r == PSM_OK) {
        // A failure here fails the whole request although the pixels are finished, and the caller
        // then writes no file.
        r = PSM_GetResult(ghBeautyEngine, gpBeautyResult);
        if (r != PSM_OK) LOGE("###JNI Error: RunSilkmere(): PSM_GetResult Error=%d", r);
    }
    LOGD("###JNI LOG: RunSilkmere() end");
    return r;
}

// Allocates the destination's pixels itself and overwrites the descriptor, so one that already
// owned a block would leak. The block stays attached when resampling fails, and the caller must
// free it in both cases.
int32_t ReSizeImage(const MdBitmap* source, MdBitmap* destination, int32_t width, int32_t height) {
    LOGE("###JNI API: ReSizeImage");
    if (!source || !destination) return VL_ERR_INVALID_PARAM;
    const uint32_t bytes = Nv21Bytes(width, height);
    if (bytes == 0) return VL_ERR_INVALID_PARAM;
    auto* block = static_cast<uint8_t*>(MMemAlloc(nullptr, bytes));
    if (!block) {
        LOGE("###JNI Error: ReSizeImage OOM");
        return VL_ERR_NO_MEMORY;
    }
    std::memset(block, 0, bytes);
    *destination = MdBitmap{};
    // The source is NV21 and this is NV12. Plane 1 is U and plane 2 is V in both; here U comes
    // first in memory, so the plane pointers carry the difference.
    destination->dwPixelArrayFormat = MD_PAF_NV12;
    destination->lWidth = width;
    destination->lHeight = height;
    destination->lPitch[0] = destination->lPitch[1] = destination->lPitch[2] = width;
    destination->pPlane[0] = block;
    destination->pPlane[1] = block + static_cast<size_t>(width) * height;
    destination->pPlane[2] = destination->pPlane[1] + 1;
    const int32_t r = MIPResample(source, destination);
    if (r != VL_OK)
        LOGE("###JNI Error: ReSizeImage failed=%d", r);
    else
        LOGE("###JNI API: ReSizeImage end");
    return r;
}

namespace {

// Steps 1 to 5 shared by the full picture and the thumbnail: checks, working copy, engine.
// `proceed` is false when the request ended before the working copy (no pixels to free).
int32_t BeautifyWorkingCopy(const char* name, const jint levels[8], bool thumbnail, bool* proceed) {
    *proceed = false;
    LOGD("###JNI LOG: %s", name);
    // A width or height of 0 means that no photograph has been registered since the process
    // started.
    if (!getPMCM() || gImageInfo.width == 0 || gImageInfo.height == 0) {
        LOGE("###JNI LOG: %s default param Error", name);
        return VL_ERR_INVALID_PARAM;
    }
    LOGD("###JNI LOG: %s face found=%d", name, gImageInfo.faces.lFaceNum);
    // Without a face there is nothing to edit, and after a release this is the check that stops
    // the request.
    if (gImageInfo.faces.lFaceNum < 1) return VL_ERR_NOT_READY;
    if (thumbnail) {
        // The thumbnail is an NV21 picture of its own: a whole even size, not larger than
        // the photograph, checked before anything is computed or written.
        const int32_t tw = gImageInfo.thumbWidth, th = gImageInfo.thumbHeight;
        if (tw < 2 || th < 2 || (tw & 1) || (th & 1) || tw > gImageInfo.width || th > gImageInfo.height) {
            LOGE("###JNI Error: %s thumbnail size error %d x %d", name, tw, th);
            return VL_ERR_INVALID_PARAM;
        }
    }
    *proceed = true;
    // From here on the caller must free the working bitmap, also when this step or the engine
    // fails.
    int32_t r = prepareBitmap();
    if (r != VL_OK) {
        LOGE("###JNI Error : %s prepareBitmap failed=%d", name, r);
        return r;
    }
    // The order of levels is fixed by the two apply methods: soften, chin, eye, blush, red, green,
    // blue, complexion.
    r = RunSilkmere(levels[0], levels[1], levels[2], levels[3], levels[4], levels[5], levels[6], levels[7]);
    if (r != PSM_OK) LOGE("###JNI Error : %s RunSilkmere failed=%d", name, r);
    return r;
}

}  // namespace

extern "C" JNIEXPORT jint JNICALL
Java_com_mervox_camera_lensrig_FeatureBeauty_applyBeauty(JNIEnv* /*env*/, jobject /*thiz*/, jint soften,
                                                         jint chin, jint eye, jint blush, jint red,
                                                         jint green, jint blue, jint complexion) {
    const jint levels[8] = {soften, chin, eye, blush, red, green, blue, complexion};
    bool proceed = false;
    int32_t r = BeautifyWorkingCopy("applyBeauty", levels, false, &proceed);
    // A request refused this early has not touched the working bitmap, so it is kept for the next
    // call.
    if (!proceed) return r;
    if (r == VL_OK) {
        // The file is opened after the engine has succeeded, so a failed edit leaves an existing
        // destination alone.
        MHandle stream = MStreamOpenFromFileS(pDestFilePath, MSTREAM_WRITE);
        if (!stream) {
            LOGE("###JNI LOG: write hStream == MNull");
            r = VL_ERR_NOT_READY;
        } else {
            r = MdBitmapSave(getPMCM(), stream, MD_CODEC_JPEG, &gImageInfo.bitmap);
            // Closes the stream even after a failed save. A save that looked complete still fails
            // if the close does.
            r = CloseWritten(stream, r);
        }
    }
    // Needed on success and failure alike: the pixels have been edited, and the next request must
    // start from the untouched copy.
    FreeWorkingBitmap();
    LOGD("###JNI LOG : applyBeauty end=%d", r);
    return r;
}

// Edits the full-size picture first and then shrinks it, so the faces keep the coordinates of the
// photograph. The result goes to the same destination path that applyBeauty uses.
extern "C" JNIEXPORT jint JNICALL
Java_com_mervox_camera_lensrig_FeatureBeauty_applyBeautyThumbnail(JNIEnv* /*env*/, jobject /*thiz*/,
                                                                  jint soften, jint chin, jint eye,
                                                                  jint blush, jint red, jint green,
                                                                  jint blue, jint complexion) {
    const jint levels[8] = {soften, chin, eye, blush, red, green, blue, complexion};
    bool proceed = false;
    int32_t r = BeautifyWorkingCopy("applyBeautyThumbnail", levels, true, &proceed);
    if (!proceed) return r;
    // Zeroed so that a null plane pointer at the end means no thumbnail was allocated.
    MdBitmap thumb{};
    if (r == VL_OK) {
        // The resize comes first: a failure must not leave the destination truncated.
        r = ReSizeImage(&gImageInfo.bitmap, &thumb, gImageInfo.thumbWidth, gImageInfo.thumbHeight);
        if (r != VL_OK) LOGE("###JNI Error: ReSizeImage failed");
    }
    if (r == VL_OK) {
        MHandle stream = MStreamOpenFromFileS(pDestFilePath, MSTREAM_WRITE);
        if (!stream) {
            LOGE("###JNI Error: applyBeautyThumbnail write hStream == MNull");
            r = VL_ERR_NOT_READY;
        } else {
            r = MdBitmapSave(getPMCM(), stream, MD_CODEC_JPEG, &thumb);
            r = CloseWritten(stream, r);
        }
    }
    FreeWorkingBitmap();
    // ReSizeImage may have failed after attaching its block, so the pointer is tested here rather
    // than the result.
    if (thumb.pPlane[0]) MdBitmapFree(&thumb);
    LOGD("###JNI LOG : applyBeautyThumbnail end=%d", r);
    return r;
}

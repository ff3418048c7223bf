// A stand-in JNIEnv for the fuzz harnesses: just the calls the library's native methods make.
// Strings are passed as `char*` cast to jstring, byte arrays as FakeBytes*, the camera's face
// list as FakeRects*; classes, fields and methods are tokens (the rectangle fields are
// 1..4 = left, top, right, bottom).
#ifndef VL_FUZZ_FAKE_JNI_H
#define VL_FUZZ_FAKE_JNI_H

#include <jni.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace fakejni {

struct FakeBytes {
    jsize size;
    const uint8_t* data;
};
struct FakeRects {
    jsize size;
    jint v[3][4];   // up to three rectangles: left, top, right, bottom
};

inline jstring Str(const char* s) { return reinterpret_cast<jstring>(const_cast<char*>(s)); }

namespace detail {
inline jclass JNICALL FindClass(JNIEnv*, const char*) { return reinterpret_cast<jclass>(0x1000); }
inline jfieldID JNICALL GetFieldID(JNIEnv*, jclass, const char* name, const char*) {
    static const char* const rect[4] = {"left", "top", "right", "bottom"};
    for (uintptr_t i = 0; i < 4; ++i)
        if (!std::strcmp(name, rect[i])) return reinterpret_cast<jfieldID>(i + 1);
    return reinterpret_cast<jfieldID>(0x2000);
}
inline jmethodID JNICALL GetMethodID(JNIEnv*, jclass, const char*, const char*) {
    return reinterpret_cast<jmethodID>(0x3000);
}
inline jobject JNICALL NewGlobalRef(JNIEnv*, jobject o) { return o; }
inline void JNICALL DeleteRef(JNIEnv*, jobject) {}
inline jboolean JNICALL ExceptionCheck(JNIEnv*) { return JNI_FALSE; }
inline void JNICALL ExceptionClear(JNIEnv*) {}
inline const char* JNICALL GetStringUTFChars(JNIEnv*, jstring s, jboolean*) {
    return reinterpret_cast<const char*>(s);
}
inline void JNICALL ReleaseStringUTFChars(JNIEnv*, jstring, const char*) {}
inline jbyte* JNICALL GetByteArrayElements(JNIEnv*, jbyteArray a, jboolean*) {
    const FakeBytes* b = reinterpret_cast<const FakeBytes*>(a);
    auto* copy = static_cast<jbyte*>(std::malloc(b->size ? size_t(b->size) : 1));
    if (copy && b->size) std::memcpy(copy, b->data, size_t(b->size));
    return copy;
}
inline void JNICALL ReleaseByteArrayElements(JNIEnv*, jbyteArray, jbyte* e, jint) { std::free(e); }
// Only byte arrays and face lists reach GetArrayLength; both start with their size.
inline jsize JNICALL GetArrayLength(JNIEnv*, jarray a) { return *reinterpret_cast<const jsize*>(a); }
inline jobject JNICALL GetObjectArrayElement(JNIEnv*, jobjectArray a, jsize i) {
    FakeRects* r = reinterpret_cast<FakeRects*>(a);
    return i >= 0 && i < r->size ? reinterpret_cast<jobject>(r->v[i]) : nullptr;
}
inline jint JNICALL GetIntField(JNIEnv*, jobject o, jfieldID f) {
    const uintptr_t i = reinterpret_cast<uintptr_t>(f);
    return i >= 1 && i <= 4 ? reinterpret_cast<const jint*>(o)[i - 1] : 0;
}
}  // namespace detail

inline JNIEnv* Env() {
    static JNINativeInterface_ fns = [] {
        JNINativeInterface_ f;
        std::memset(&f, 0, sizeof f);
        f.FindClass = detail::FindClass;
        f.GetFieldID = detail::GetFieldID;
        f.GetMethodID = detail::GetMethodID;
        f.NewGlobalRef = detail::NewGlobalRef;
        f.DeleteGlobalRef = detail::DeleteRef;
        f.DeleteLocalRef = detail::DeleteRef;
        f.ExceptionCheck = detail::ExceptionCheck;
        f.ExceptionClear = detail::ExceptionClear;
        f.GetStringUTFChars = detail::GetStringUTFChars;
        f.ReleaseStringUTFChars = detail::ReleaseStringUTFChars;
        f.GetByteArrayElements = detail::GetByteArrayElements;
        f.ReleaseByteArrayElements = detail::ReleaseByteArrayElements;
        f.GetArrayLength = detail::GetArrayLength;
        f.GetObjectArrayElement = detail::GetObjectArrayElement;
        f.GetIntField = detail::GetIntField;
        return f;
    }();
    static JNIEnv env{&fns};
    return &env;
}

}  // namespace fakejni

#endif

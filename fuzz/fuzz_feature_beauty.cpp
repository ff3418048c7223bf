// FeatureBeauty through its native methods: the camera's face list, registerImage of an
// arbitrary file at any even size, then applyBeauty / applyBeautyThumbnail with any levels.
// Input: bytes 0-1 half the width and height less one (7 bits each); 2-9 the eight levels
// (signed); 10 the number of beautification calls less one (2 bits); 11 which of them make
// a thumbnail; 12-13 the thumbnail size + 4 (6 bits each); 14 the face count given (bits
// 2-4) and the array's length (bits 0-1); 15-38 three rectangles of four signed 16-bit
// values; 39 the orientation code (below 200: 1 to 4 by the low bits, else the byte as a
// signed value); then the file's bytes.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "fake_jni.h"

extern "C" {
jint Java_com_mervox_camera_lensrig_FeatureBeauty_beautyInit(JNIEnv*, jobject);
jint Java_com_mervox_camera_lensrig_FeatureBeauty_setSelfieFacesList(JNIEnv*, jobject, jobjectArray, jint, jint);
jint Java_com_mervox_camera_lensrig_FeatureBeauty_registerImage(JNIEnv*, jobject, jstring, jstring, jint, jint, jint,
                                                                jint);
jint Java_com_mervox_camera_lensrig_FeatureBeauty_getBeautyFaceCount(JNIEnv*, jobject);
jint Java_com_mervox_camera_lensrig_FeatureBeauty_applyBeauty(JNIEnv*, jobject, jint, jint, jint, jint, jint, jint,
                                                              jint, jint);
jint Java_com_mervox_camera_lensrig_FeatureBeauty_applyBeautyThumbnail(JNIEnv*, jobject, jint, jint, jint, jint, jint,
                                                                       jint, jint, jint);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t size) {
    constexpr size_t kHeader = 40;
    if (size < kHeader) return 0;
    JNIEnv* env = fakejni::Env();
    static const bool started = Java_com_mervox_camera_lensrig_FeatureBeauty_beautyInit(env, nullptr) == 0;
    if (!started) std::abort();
    static const std::string src = "/tmp/vl_fuzz_beauty_" + std::to_string(getpid()) + ".jpg";
    static const std::string dst = "/tmp/vl_fuzz_beauty_" + std::to_string(getpid()) + "_out.jpg";
    FILE* f = std::fopen(src.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(d + kHeader, 1, size - kHeader, f);
    std::fclose(f);

    fakejni::FakeRects faces{d[14] & 3, {}};
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 4; ++k) faces.v[i][k] = int16_t(d[15 + 8 * i + 2 * k] | (d[16 + 8 * i + 2 * k] << 8));
    Java_com_mervox_camera_lensrig_FeatureBeauty_setSelfieFacesList(env, nullptr, reinterpret_cast<jobjectArray>(&faces),
                                                                    (d[14] >> 2) & 7,
                                                                    d[39] < 200 ? 1 + (d[39] & 3) : int8_t(d[39]));
    const jint w = 2 * (1 + (d[0] & 127)), h = 2 * (1 + (d[1] & 127));
    const jint tw = (d[12] & 63) - 4, th = (d[13] & 63) - 4;
    if (Java_com_mervox_camera_lensrig_FeatureBeauty_registerImage(env, nullptr, fakejni::Str(src.c_str()),
                                                                   fakejni::Str(dst.c_str()), w, h, tw, th) != 0)
        return 0;
    Java_com_mervox_camera_lensrig_FeatureBeauty_getBeautyFaceCount(env, nullptr);
    jint lv[8];
    for (int i = 0; i < 8; ++i) lv[i] = int8_t(d[2 + i]);
    for (int c = 0; c <= (d[10] & 3); ++c) {
        if (d[11] & (1 << c))
            Java_com_mervox_camera_lensrig_FeatureBeauty_applyBeautyThumbnail(env, nullptr, lv[0], lv[1], lv[2], lv[3],
                                                                              lv[4], lv[5], lv[6], lv[7]);
        else
            Java_com_mervox_camera_lensrig_FeatureBeauty_applyBeauty(env, nullptr, lv[0], lv[1], lv[2], lv[3], lv[4],
                                                                     lv[5], lv[6], lv[7]);
    }
    return 0;
}

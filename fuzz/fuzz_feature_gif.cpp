// FeatureGifEncoder through its native methods: init with any size, algorithm, delay,
// palette flag and rotation, one to four frames from arbitrary bytes, close; every GIF
// written is read back with giflib and must have the session's size and one image per
// frame added. Input: bytes 0-1 width and height less one (7 bits each); 2 the rotation
// (0, 90, 180, 270 or 45 by value mod 5); 3 the frame count less one (2 bits); 4 the
// algorithm (bit 0); 5 the delay (signed); 6 the palette flag (bit 0); 7 which frames take
// all the bytes (the others take consecutive parts); then the frames' bytes.
#include <gif_lib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fake_jni.h"

extern "C" {
jint Java_com_mervox_camera_lensrig_FeatureGifEncoder_init(JNIEnv*, jobject, jstring, jint, jint, jint, jint, jboolean,
                                                           jint);
jint Java_com_mervox_camera_lensrig_FeatureGifEncoder_addFrameFromBuffer(JNIEnv*, jobject, jbyteArray);
jint Java_com_mervox_camera_lensrig_FeatureGifEncoder_close(JNIEnv*, jobject);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t size) {
    constexpr size_t kHeader = 8;
    if (size < kHeader) return 0;
    JNIEnv* env = fakejni::Env();
    static const std::string out = "/tmp/vl_fuzz_gif_" + std::to_string(getpid()) + ".gif";
    static const int kRotations[5] = {0, 90, 180, 270, 45};
    const int w = 1 + (d[0] & 127), h = 1 + (d[1] & 127), rotation = kRotations[d[2] % 5];
    const int frames = 1 + (d[3] & 3);
    const jint r = Java_com_mervox_camera_lensrig_FeatureGifEncoder_init(
        env, nullptr, fakejni::Str(out.c_str()), w, h, d[4] & 1, int8_t(d[5]), (d[6] & 1) ? JNI_TRUE : JNI_FALSE,
        rotation);
    int added = 0;
    const size_t body = size - kHeader;
    for (int f = 0; r == 0 && f < frames; ++f) {
        size_t a = body * f / frames, b = body * (f + 1) / frames;
        if (d[7] & (1 << f)) a = 0, b = body;
        fakejni::FakeBytes bytes{jsize(b - a), d + kHeader + a};
        if (Java_com_mervox_camera_lensrig_FeatureGifEncoder_addFrameFromBuffer(env, nullptr,
                                                                                reinterpret_cast<jbyteArray>(&bytes)) == 0)
            ++added;
    }
    Java_com_mervox_camera_lensrig_FeatureGifEncoder_close(env, nullptr);
    if (r != 0 || added == 0) return 0;
    int err = 0;
    GifFileType* g = DGifOpenFileName(out.c_str(), &err);
    if (!g || DGifSlurp(g) != GIF_OK) {
        std::fprintf(stderr, "giflib cannot read the GIF (%d frames, %dx%d, rotation %d)\n", added, w, h, rotation);
        std::abort();
    }
    const bool turned = rotation == 90 || rotation == 270;
    if (g->SWidth != (turned ? h : w) || g->SHeight != (turned ? w : h) || g->ImageCount != added) {
        std::fprintf(stderr, "GIF %dx%d with %d images, expected %dx%d with %d\n", g->SWidth, g->SHeight,
                     g->ImageCount, turned ? h : w, turned ? w : h, added);
        std::abort();
    }
    DGifCloseFile(g, &err);
    return 0;
}

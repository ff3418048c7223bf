// Entry-layer shared services; see jni_common.h.
#if !defined(__ANDROID__)
#define _FILE_OFFSET_BITS 64   // file sizes past 2 GB on 32-bit host builds too
#endif
#include "jni_common.h"

#include <android/log.h>

#include <cstdio>
#include <ctime>
#include <sys/types.h>

#include "mmem.h"
#include "mstream.h"

namespace {

constexpr const char* kTag = "libvireliq";

struct ComponentRow {
    uint32_t id;
    uint32_t class_mask;
    MComponentFactory factory;
};

constexpr ComponentRow kComponents[] = {
    {0x81001202u, MCOMP_CLASS_DECODER, MDecoder_PJL2Create},
    {0x81002202u, MCOMP_CLASS_ENCODER, MEncoder_PJL2Create},
    {0x81001802u, MCOMP_CLASS_EDITOR, MEditor_PJL2Create},
};

// A bit set: each PMCMHolder value owns one bit, so beauty and GIF together give 1 | 2 = 3, and a
// feature that creates twice still leaves a single bit to clear.
uint32_t gPMCMHolders = 0;   // holders of ghPMCM

}  // namespace

MComponentMgr ghPMCM = nullptr;

MComponentMgr CreatePMCM(uint32_t holder) {
    if (!ghPMCM) {
        if (PMCM_Create(nullptr, &ghPMCM) != VL_OK) {
            // A failed create returns before the hold is recorded, so the next CreatePMCM call
            // tries again from the start.
            ghPMCM = nullptr;
            return ghPMCM;
        }
        gPMCMHolders = 0;
        for (const ComponentRow& c : kComponents)
            PMCM_RegisterEx(ghPMCM, c.id, c.class_mask, MD_CODEC_JPEG, 3, c.factory);
    }
    gPMCMHolders |= holder;
    return ghPMCM;
}

MComponentMgr getPMCM(void) { return ghPMCM; }

int32_t DestroyPMCM(uint32_t holder) {
    if (!ghPMCM) return 0;
    // With holders 3, releasing GIF leaves 3 & ~2 = 1 and the registry lives on; releasing beauty
    // then gives 0 and destroys it.
    gPMCMHolders &= ~holder;
    if (gPMCMHolders != 0) return 0;   // another feature still uses it
    const int32_t r = PMCM_Destroy(ghPMCM);
    // The handle is dropped even when the destroy reports an error, so a later CreatePMCM builds a
    // fresh registry.
    ghPMCM = nullptr;
    return r;
}

// Only pointers and pitches are copied, so the descriptor is usable no longer than the pixels of
// the bitmap it describes.
int32_t BuildPSVLOFFSCREEN(const MdBitmap* bitmap, __tag_PSVL_OFFSCREEN* descriptor) {
    if (!bitmap || !descriptor) return VL_ERR_INVALID_PARAM;
    const uint32_t id = bitmap->dwPixelArrayFormat;
    const bool nv21 = id == MD_PAF_NV21_VIDEO || id == MD_PAF_NV21;
    if (!nv21 && id != MD_PAF_RGB24_B8G8R8) return VL_ERR_UNSUPPORTED;
    descriptor->i32Width = bitmap->lWidth;
    descriptor->i32Height = bitmap->lHeight;
    for (int i = 0; i < 3; ++i) descriptor->pi32Pitch[i] = bitmap->lPitch[i];
    if (nv21) {
        descriptor->u32PixelArrayFormat = VL_PAF_NV21;
        descriptor->ppu8Plane[0] = bitmap->pPlane[0];
        descriptor->ppu8Plane[1] = bitmap->pPlane[2];   // V,U pairs, V first
        descriptor->ppu8Plane[2] = nullptr;
    } else {
        descriptor->u32PixelArrayFormat = VL_PAF_RGB24_B8G8R8;
        for (int i = 0; i < 3; ++i) descriptor->ppu8Plane[i] = bitmap->pPlane[i];
    }
    return VL_OK;
}

void* ReadBufferFromFile(const char* path, uint32_t* size) {
    if (!path || !size) return nullptr;
    FILE* f = std::fopen(path, "rb");
    if (!f) return nullptr;
    *size = 0;
    void* block = nullptr;
    if (fseeko(f, 0, SEEK_END) == 0) {
        const off_t end = ftello(f);
        // The lower bound rejects an empty file as well as the -1 of a failed ftello; the upper
        // bound keeps the cast to 32 bits exact, so 4294967295 bytes pass and 4294967296 do not.
        if (end > 0 && static_cast<unsigned long long>(end) <= 0xffffffffull) {
            const uint32_t n = static_cast<uint32_t>(end);
            *size = n;
            // Measuring left the position at the end, where fread would get nothing.
            if (fseeko(f, 0, SEEK_SET) == 0) {
                block = MMemAlloc(nullptr, n);
                // After a failed allocation or a short read the size still holds the file length,
                // so callers must test the returned pointer, not the size.
                if (block && std::fread(block, 1, n, f) != n) {   // short read
                    MMemFree(nullptr, block);
                    block = nullptr;
                }
            }
        }
    }
    std::fclose(f);
    return block;
}

// It uses the current registry without creating one, so the calling feature must already hold it
// through CreatePMCM.
int32_t encodeJpeg(const char* path, const __tag_PSVL_OFFSCREEN* image) {
    MComponentMgr registry = getPMCM();
    if (!registry) return VL_ERR_NOT_READY;
    if (!image) return VL_ERR_INVALID_PARAM;
    MdBitmap bitmap{};
    bitmap.dwPixelArrayFormat = MD_PAF_NV21;
    bitmap.lWidth = image->i32Width;
    bitmap.lHeight = image->i32Height;
    bitmap.lPitch[0] = image->pi32Pitch[0];
    // V and U are interleaved in the same rows, so both chroma planes step by the one pitch.
    bitmap.lPitch[1] = bitmap.lPitch[2] = image->pi32Pitch[1];
    bitmap.pPlane[0] = image->ppu8Plane[0];
    bitmap.pPlane[2] = image->ppu8Plane[1];
    // U sits one byte after V in each pair; the test keeps a missing chroma plane null instead of
    // turning it into address 1.
    bitmap.pPlane[1] = image->ppu8Plane[1] ? image->ppu8Plane[1] + 1 : nullptr;
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "###JNI LOG: encodeJpeg w %d, h %d ",
                        bitmap.lWidth, bitmap.lHeight);
    MHandle stream = MStreamOpenFromFileS(path, MSTREAM_WRITE);
    if (!stream) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "###JNI error: write global.hStream == MNull");
        return VL_ERR_NOT_READY;
    }
    // clock() counts processor time of the whole process, not elapsed time; 250000 ticks are
    // logged as 0.25 seconds.
    const clock_t t0 = std::clock();
    const int32_t r = MdBitmapSave(registry, stream, MD_CODEC_JPEG, &bitmap);
    const clock_t t1 = std::clock();
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "###JNI LOG: [performance] MdBitmapSave cost %f",
                        static_cast<double>(static_cast<float>(t1 - t0) / 1000000.0f));
    MStreamClose(stream);
    return r;
}

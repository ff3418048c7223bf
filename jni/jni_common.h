// Services the three feature files of the Java entry layer share: the process-wide
// component registry of the image-codec platform, the image descriptor of a decoded codec
// bitmap, reading a whole file, and writing an NV21 image to a JPEG file.
//
// The registry is shared by holders: each feature that calls CreatePMCM holds it until it
// calls DestroyPMCM with the same holder, and the registry lives while any holder remains.
// A feature holds it at most once, however often it calls CreatePMCM. The results are
// those of the unshared registry: CreatePMCM gives the handle (0 when it cannot be made),
// DestroyPMCM gives 0 when there is none and otherwise 0 or the destroy result when the
// last hold goes.
#ifndef VL_JNI_COMMON_H
#define VL_JNI_COMMON_H

#include "mcodec.h"
#include "vl_types.h"

// Holders of the registry, one per feature.
enum PMCMHolder : uint32_t {
    PMCM_HOLDER_BEAUTY = 1u,
    PMCM_HOLDER_GIF = 2u,
    PMCM_HOLDER_DEFOCUS = 4u,
};

// The one registry of the process, 0 when none.
extern MComponentMgr ghPMCM;

// Makes the registry on first use (pool 0, the JPEG decoder, encoder and editor registered
// in that order) and adds the holder's hold. The handle, or 0 when it could not be made.
MComponentMgr CreatePMCM(uint32_t holder);
// The current registry or 0.
MComponentMgr getPMCM(void);
// Releases the holder's hold; the last one destroys the registry. 0 when there was none,
// else 0 or the result of PMCM_Destroy.
int32_t DestroyPMCM(uint32_t holder);

// Describes an NV21 (0x70000002 / 0x70001002) or 24-bit (0x16000777) codec bitmap as an
// image descriptor. 0; 2 null argument; 3 any other pixel format (descriptor untouched).
int32_t BuildPSVLOFFSCREEN(const MdBitmap* bitmap, __tag_PSVL_OFFSCREEN* descriptor);

// The whole file in a block of MMemAlloc(0, n) (free with MMemFree(0, block)), or null:
// file missing, empty, larger than 4 GB - 1, not wholly read, or no memory. `size` is set
// only when the file opened: 0, or the file size when that fits 32 bits.
void* ReadBufferFromFile(const char* path, uint32_t* size);

// Writes the NV21 image (plane 0 = Y, plane 1 = V,U pairs) as a JPEG file at quality 90.
// 0; 5 no registry or the file cannot be created; 2 null image; else the codec's error.
int32_t encodeJpeg(const char* path, const __tag_PSVL_OFFSCREEN* image);

#endif

// Components of the platform that the library's registry does not name itself; every
// registry made by PMCM_Create gets them.
#include "mcodec.h"

namespace {
// Component id of the GIF encoder, in the numbering of the JPEG components
// (0x8100 | class 2 = encoder | 2 | codec type 04).
constexpr uint32_t kGifEncoderId = 0x81002204u;
constexpr uint32_t kAttribute = 3;
}  // namespace

extern "C" void PMCM_RegisterPlatformComponents(MComponentMgr registry) {
    // The GIF encoder component of the gif subsystem (gif/gif_encoder_component.cpp).
    PMCM_RegisterEx(registry, kGifEncoderId, MCOMP_CLASS_ENCODER, MD_CODEC_GIF, kAttribute,
                    MEncoder_GIFCreate);
}

// MdBitmapLoad on arbitrary bytes. Input: width - 1 (9 bits over bytes 0 and 1), height - 1
// (9 bits over bytes 2 and 3), the format in bits 1-2 of byte 1 (NV21, NV12, 24-bit), then
// the JPEG.
#include <cstdint>
#include <vector>

#include "mcodec.h"
#include "mstream.h"

namespace {
MComponentMgr Registry() {
    static MComponentMgr r = [] {
        MComponentMgr m = nullptr;
        PMCM_Create(nullptr, &m);
        PMCM_RegisterEx(m, 0x81001202u, MCOMP_CLASS_DECODER, MD_CODEC_JPEG, 3, MDecoder_PJL2Create);
        return m;
    }();
    return r;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    std::vector<uint8_t> jpeg(data + 4, data + size);
    MHandle s = MStreamOpenFromMemoryBlock(jpeg.empty() ? nullptr : jpeg.data(), uint32_t(jpeg.size()));
    if (!s) return 0;
    MdBitmap b{};
    b.lWidth = 1 + (data[0] | ((data[1] & 1) << 8));
    b.lHeight = 1 + (data[2] | ((data[3] & 1) << 8));
    const int fmt = (data[1] >> 1) % 3;
    b.dwPixelArrayFormat = fmt == 0 ? MD_PAF_NV21 : fmt == 1 ? MD_PAF_NV12 : MD_PAF_RGB24_B8G8R8;
    if (fmt == 2 || MdBitmapAlloc(&b) == 0) {
        MdBitmapLoad(Registry(), s, MD_CODEC_JPEG, &b);
        MdBitmapFree(&b);
    }
    MStreamClose(s);
    return 0;
}

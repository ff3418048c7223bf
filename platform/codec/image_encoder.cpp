// MIEnc_*: image encoders found in the registry by codec type. The handle keeps the
// component's operations and state; property 3 (pixel format) is the platform's own.
#include <cstring>

#include "codec_internal.h"
#include "mmem.h"

namespace {

// Wraps a component's operation table in a handle and forwards calls to it with the component's
// own state. MIEnc_Create picks the table and fills the state; the later calls reach the component
// only through these two, until MIEnc_Destroy ends both.
struct ImageEncoder {
    const MEncoderOps* ops;
    void* state;
    uint32_t format;
};

}  // namespace

using namespace vlcodec;

extern "C" {

int32_t MIEnc_Create(MComponentMgr registry, MHandle stream, uint32_t codec_type,
                     int32_t width, int32_t height, uint32_t format, MHandle* encoder) {
    if (!encoder) return VL_ERR_INVALID_PARAM;
    *encoder = nullptr;
    if (!registry || !IsRegistry(registry) || !stream) return VL_ERR_INVALID_PARAM;
    const ComponentEntry* c = FindComponent(registry, MCOMP_CLASS_ENCODER, codec_type);
    const auto* ops = c ? static_cast<const MEncoderOps*>(c->factory()) : nullptr;
    // Only create and destroy are mandatory; set_prop and scanlines may be null and are checked
    // when called.
    if (!ops || !ops->create || !ops->destroy) return MERR_NO_COMPONENT;
    auto* e = static_cast<ImageEncoder*>(MMemAlloc(nullptr, sizeof(ImageEncoder)));
    if (!e) return VL_ERR_NO_MEMORY;
    e->ops = ops;
    e->state = nullptr;
    e->format = format;
    const int32_t r = ops->create(stream, width, height, format, &e->state);
    // After a failed create only the wrapper is freed and destroy is not called, so the component
    // must release its own partial state.
    if (r != VL_OK) {
        MMemFree(nullptr, e);
        return r;
    }
    *encoder = e;
    return VL_OK;
}

int32_t MIEnc_SetProp(MHandle encoder, uint32_t id, const void* value, uint32_t size) {
    auto* e = static_cast<ImageEncoder*>(encoder);
    if (!e) return VL_ERR_INVALID_PARAM;
    if (id == MIENC_PROP_PIXEL_FORMAT) {
        // A larger size is accepted, but only the first four bytes are read.
        if (!value || size < sizeof(uint32_t)) return VL_ERR_INVALID_PARAM;
        std::memcpy(&e->format, value, sizeof(uint32_t));
        return VL_OK;
    }
    if (!e->ops->set_prop) return VL_ERR_UNSUPPORTED;
    return e->ops->set_prop(e->state, id, value, size);
}

int32_t MIEnc_Scanlines(MHandle encoder, uint8_t* const planes[3], const int32_t pitches[3],
                        int32_t* rows) {
    auto* e = static_cast<ImageEncoder*>(encoder);
    if (!e || !planes || !pitches || !rows) return VL_ERR_INVALID_PARAM;
    if (!e->ops->scanlines) return VL_ERR_UNSUPPORTED;
    return e->ops->scanlines(e->state, planes, pitches, rows);
}

int32_t MIEnc_Destroy(MHandle encoder) {
    auto* e = static_cast<ImageEncoder*>(encoder);
    if (!e) return VL_ERR_INVALID_PARAM;
    // The component goes first, since its table and state are reached through the wrapper. The
    // wrapper is freed even when destroy reports an error, so the handle is dead either way.
    const int32_t r = e->ops->destroy(e->state);
    MMemFree(nullptr, e);
    return r;
}

}  // extern "C"

// The component registry of the image-codec platform: a list of components by id,
// class and codec type, each with the factory that yields its operations.
#include <cstring>

#include "codec_internal.h"
#include "mmem.h"

namespace {

// Keeps components in one array that grows in the registry's own pool and is searched linearly in
// registration order. Public calls take an opaque handle, which RegistryOf checks against the
// magic before the list is touched. PMCM_Create must come first and PMCM_Destroy last, with
// registration and lookups between them. The vlcodec helpers translate pixel formats, check bitmap
// geometry and filter result codes, and hold no state.
constexpr uint32_t kRegistryMagic = 0x4d434d52u;  // "RMCM"

struct Registry {
    uint32_t magic;
    MHandle pool;
    int32_t count;
    int32_t capacity;
    vlcodec::ComponentEntry* items;
};

Registry* RegistryOf(MComponentMgr handle) {
    auto* r = static_cast<Registry*>(handle);
    return (r && r->magic == kRegistryMagic) ? r : nullptr;
}

}  // namespace

namespace vlcodec {

bool IsRegistry(MComponentMgr registry) { return RegistryOf(registry) != nullptr; }

// Returns a pointer into the registry's array, not a copy: a registration that grows the array
// frees the old block, so don't hold the pointer across PMCM_RegisterEx.
const ComponentEntry* FindComponent(MComponentMgr registry, uint32_t class_mask,
                                    uint32_t codec_type) {
    Registry* r = RegistryOf(registry);
    if (!r) return nullptr;
    for (int32_t i = 0; i < r->count; ++i) {
        const ComponentEntry& e = r->items[i];
        // Sharing one class bit is enough, so a query of 6 matches an entry of 2, while the codec
        // type must be equal. The earliest match wins.
        if ((e.class_mask & class_mask) != 0 && e.codec_type == codec_type) return &e;
    }
    return nullptr;
}

Layout LayoutOf(uint32_t format) {
    switch (format) {
        case MD_PAF_NV21:
        case MD_PAF_NV21_VIDEO: return Layout::kNV21;
        case MD_PAF_NV12:
        case MD_PAF_NV12_VIDEO: return Layout::kNV12;
        case MD_PAF_RGB24_B8G8R8: return Layout::kBGR24;
        case MD_PAF_RGB32_B8G8R8A8: return Layout::kBGRA32;
        default: return Layout::kNone;
    }
}

bool SizeOk(int32_t width, int32_t height) {
    // The product is taken in 64 bits, so two large sides cannot wrap below the pixel limit.
    return width >= 1 && height >= 1 && width <= kMaxSide && height <= kMaxSide &&
           uint64_t(width) * uint64_t(height) <= kMaxPixels;
}

bool PlanesOk(const MdBitmap& b, Layout l) {
    if (!SizeOk(b.lWidth, b.lHeight) || !b.pPlane[0]) return false;
    switch (l) {
        case Layout::kNV21:
        case Layout::kNV12:
            // A chroma row interleaves two bytes for each of HalfUp(lWidth) samples, hence the
            // factor 2. Both chroma pointers must be set, although the samples share rows.
            return b.pPlane[1] && b.pPlane[2] && b.lPitch[0] >= b.lWidth &&
                   ChromaPitch(b, l) >= 2 * HalfUp(b.lWidth);
        case Layout::kBGR24: return b.lPitch[0] >= 3 * b.lWidth;
        case Layout::kBGRA32: return b.lPitch[0] >= 4 * b.lWidth;
        default: return false;
    }
}

int32_t PassOnResult(int32_t r) {
    switch (r) {
        case VL_OK:
        case VL_ERR_INVALID_PARAM:
        case VL_ERR_UNSUPPORTED:
        case VL_ERR_NO_MEMORY:
        case MERR_STREAM_READ:
        case MERR_STREAM_WRITE: return r;
        // Codes outside the list collapse to one error, so a caller sees only the values above.
        default: return VL_ERR_INVALID_PARAM;
    }
}

}  // namespace vlcodec

extern "C" {

int32_t PMCM_Create(MHandle pool, MComponentMgr* registry) {
    if (!registry) return VL_ERR_INVALID_PARAM;
    *registry = nullptr;
    auto* r = static_cast<Registry*>(MMemAlloc(pool, sizeof(Registry)));
    if (!r) return VL_ERR_NO_MEMORY;
    std::memset(r, 0, sizeof *r);
    r->magic = kRegistryMagic;
    r->pool = pool;
    // Magic and pool must be set by now: PMCM_RegisterEx rejects a handle without the magic and
    // allocates from the pool.
    PMCM_RegisterPlatformComponents(r);
    *registry = r;
    return VL_OK;
}

int32_t PMCM_Destroy(MComponentMgr registry) {
    Registry* r = RegistryOf(registry);
    if (!r) return VL_ERR_INVALID_PARAM;
    // Copied out because the block holding it is itself freed from this pool.
    MHandle pool = r->pool;
    MMemFree(pool, r->items);
    r->magic = 0;
    MMemFree(pool, r);
    return VL_OK;
}

int32_t PMCM_RegisterEx(MComponentMgr registry, uint32_t component_id, uint32_t class_mask,
                        uint32_t codec_type, uint32_t attribute, MComponentFactory factory) {
    Registry* r = RegistryOf(registry);
    if (!r || !factory) return VL_ERR_INVALID_PARAM;
    const vlcodec::ComponentEntry entry{component_id, class_mask, codec_type, attribute, factory};
    for (int32_t i = 0; i < r->count; ++i) {
        if (r->items[i].id == component_id) {   // a second registration replaces the first
            r->items[i] = entry;
            return VL_OK;
        }
    }
    // Capacity goes 0, 8, 16 and so on. The new block is filled before the old one is released, so
    // a failed allocation leaves the registry unchanged.
    if (r->count == r->capacity) {
        const int32_t capacity = r->capacity ? r->capacity * 2 : 8;
        auto* items = static_cast<vlcodec::ComponentEntry*>(
            MMemAlloc(r->pool, uint32_t(capacity) * sizeof(vlcodec::ComponentEntry)));
        if (!items) return VL_ERR_NO_MEMORY;
        if (r->count) std::memcpy(items, r->items, size_t(r->count) * sizeof *items);
        MMemFree(r->pool, r->items);
        r->items = items;
        r->capacity = capacity;
    }
    r->items[r->count++] = entry;
    return VL_OK;
}

int32_t PMCM_CountComponents(MComponentMgr registry, uint32_t class_mask, uint32_t codec_type) {
    Registry* r = RegistryOf(registry);
    if (!r) return 0;
    int32_t n = 0;
    for (int32_t i = 0; i < r->count; ++i)
        if ((r->items[i].class_mask & class_mask) != 0 && r->items[i].codec_type == codec_type) ++n;
    return n;
}

// Decoding and lossless editing are served inside the platform: their components carry
// no operations of their own.
const void* MDecoder_PJL2Create(void) { return nullptr; }
// PMCM_RegisterEx rejects a null factory but never calls it, so a function returning null can
// still be registered.
const void* MEditor_PJL2Create(void) { return nullptr; }

}  // extern "C"

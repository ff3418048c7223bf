// Skin engine: creation and release, parameters, face registration, skin mask entries.
#include "pvl_engine.h"

#include <cstring>
#include <new>

#include "mmem.h"

// The records that the engine's callers fill word by word keep their word layouts in the
// product's 32-bit build.
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(PVL_FACEPOINTS) == 8, "point list: points, count");
static_assert(sizeof(PVL_FACES) == 20, "face list: rects, angles, point lists, count, user word");
static_assert(sizeof(PVL_VERSION) == 28, "version record: four numbers, three texts");
static_assert(sizeof(VL31_MASK) == 32, "mask: data, pitch, width, height, rectangle");
static_assert(sizeof(VL31_BANDMEMORY) == 8, "band memory: blocks, pools");
static_assert(sizeof(VL31_SEEDPOS) == 4, "seed position: two 16-bit words");
#endif

namespace {

// The four numbers and the version text spell the same version, 3.1.0.4609, so they change
// together.
const PVL_VERSION kVersion = {3, 1, 0, 4609, "Pelinor_Velvane_3.1.0.4609", "06/05/2014",
                              "Skin beautification engine of libvireliq"};

// A handle is the plain address of the record, so the only test an entry can make on it is for
// null.
PVL_ENGINE* Engine(MHandle handle) { return static_cast<PVL_ENGINE*>(handle); }

// The byte count arrives as 64 bits so that a product of count and size is checked before it is
// narrowed: 268435456 items of 16 bytes make 4294967296, which would become 0 in a uint32_t. Zero
// and oversized requests give null, which callers report as out of memory.
void* AllocBytes(MHandle pool, uint64_t bytes) {
    if (bytes == 0 || bytes > 0xFFFFFFF0u) return nullptr;
    return MMemAlloc(pool, static_cast<uint32_t>(bytes));
}

// Works on a zeroed record and on a registration that stopped half way, since null blocks are
// ignored. The point lists go before the array that holds their addresses, and face_count is
// cleared last because the loop needs it.
void FreeFaces(PVL_ENGINE* e) {
    MMemFree(e->pool, e->face_histograms);
    e->face_histograms = nullptr;
    MMemFree(e->pool, e->rects);
    e->rects = nullptr;
    MMemFree(e->pool, e->angles);
    e->angles = nullptr;
    if (e->points != nullptr) {
        for (int32_t i = 0; i < e->face_count; ++i) MMemFree(e->pool, e->points[i].points);
        MMemFree(e->pool, e->points);
        e->points = nullptr;
    }
    e->face_count = 0;
}

}  // namespace

// Builds the record first, then the optional extractor, then the workers, and stops at the first
// step that fails with that step's code.
extern "C" int32_t PVL_Init(MHandle pool, uint32_t flags, MHandle* handle) {
    if (handle == nullptr) return PVL_ERR_NULL;
    *handle = nullptr;
    auto* e = static_cast<PVL_ENGINE*>(MMemAlloc(pool, sizeof(PVL_ENGINE)));
    if (e == nullptr) return PVL_ERR_NOMEM;
    // Zeroing makes every pointer null, which is how PVL_UnInit and FreeFaces recognise parts that
    // were never made.
    std::memset(e, 0, sizeof(*e));
    e->pool = pool;
    e->flags = flags;
    e->params[PVL_PARAM_COMPLEXION_A] = 30;
    e->params[PVL_PARAM_SOFTEN_MODEL] = 0x103;
    e->params[PVL_PARAM_SOFTEN_LEVEL] = 50;
    e->params[PVL_PARAM_COMPLEXION_B] = 50;
    e->params[PVL_PARAM_COMPLEXION_COLOR] = 0xABD7EF;
    // From here on the caller holds the record, also on failure, and releases it with
    // PVL_UnInit, which skips every part that was not made.
    *handle = e;
    if (flags & PVL_FLAG_EXTRACTOR) {
        const int32_t r = PSE_Create(pool, &e->extractor);
        if (r != 0) return r;
    }
    return VL31Thread_Init(pool, &e->workers);
}

// Workers are stopped before the mask, histograms and band memory are given back. The record
// itself goes last, because each earlier step still reads the pool from it.
extern "C" void PVL_UnInit(MHandle handle) {
    PVL_ENGINE* e = Engine(handle);
    if (e == nullptr) return;
    if (e->extractor != nullptr) {
        PSE_Release(e->extractor);
        e->extractor = nullptr;
    }
    VL31Thread_UnInit(e->workers);
    e->workers = nullptr;
    VL31MaskRelease(e->pool, &e->mask);
    // This table belongs to the engine and not to a registration, so FreeFaces leaves it alone and
    // it is freed here.
    MMemFree(e->pool, e->colour_histogram);
    e->colour_histogram = nullptr;
    FreeFaces(e);
    VL31BandMemory_Release(e->pool, &e->band_memory);
    MMemFree(e->pool, e);
}

// Levels other than -1 are stored as given, without a range test.
extern "C" int32_t PVL_SetSkinComplexionLevel(MHandle handle, int32_t level_a, int32_t level_b) {
    PVL_ENGINE* e = Engine(handle);
    if (e == nullptr) return PVL_ERR_NULL;
    if (level_a != -1) e->params[PVL_PARAM_COMPLEXION_A] = level_a;
    if (level_b != -1) e->params[PVL_PARAM_COMPLEXION_B] = level_b;
    return PVL_OK;
}

extern "C" int32_t PVL_SetSkinComplexionColor(MHandle handle, uint32_t color) {
    PVL_ENGINE* e = Engine(handle);
    if (e == nullptr) return PVL_ERR_NULL;
    e->params[PVL_PARAM_COMPLEXION_COLOR] = int32_t(color);
    return PVL_OK;
}

extern "C" int32_t PVL_SetSoftenLevel(MHandle handle, int32_t level) {
    // Unlike the complexion levels, -1 has no special meaning here and is stored like any other
    // value.
    PVL_ENGINE* e = Engine(handle);
    if (e == nullptr) return PVL_ERR_NULL;
    const int32_t previous = e->params[PVL_PARAM_SOFTEN_LEVEL];
    e->params[PVL_PARAM_SOFTEN_LEVEL] = level;
    return previous;
}

extern "C" int32_t PVL_SetSoftenModel(MHandle handle, int32_t model) {
    PVL_ENGINE* e = Engine(handle);
    if (e == nullptr) return PVL_ERR_NULL;
    // The first call on a new engine returns 0x103, the default set by PVL_Init.
    const int32_t previous = e->params[PVL_PARAM_SOFTEN_MODEL];
    e->params[PVL_PARAM_SOFTEN_MODEL] = model;
    return previous;
}

// All arguments are checked before the engine changes, so a -2 result keeps the previous
// registration. After that point the old faces and mask are gone, even if an allocation then fails
// with -201.
extern "C" int32_t PVL_ResetFacesInImage(MHandle handle, const PVL_IMAGE* image, const PVL_FACES* faces) {
    PVL_ENGINE* e = Engine(handle);
    if (e == nullptr || image == nullptr || faces == nullptr) return PVL_ERR_NULL;
    const int32_t n = faces->count;
    if (n < 0 || (n > 0 && faces->rects == nullptr)) return PVL_ERR_NULL;
    if (n > 0 && faces->points != nullptr) {
        for (int32_t i = 0; i < n; ++i)
            if (faces->points[i].count < 0 || (faces->points[i].count > 0 && faces->points[i].points == nullptr))
                return PVL_ERR_NULL;
    }
    // Only the descriptor is copied. The caller's planes must stay valid for as long as this image
    // is registered.
    e->image = PVL_TransToInteriorImgFmt(image);
    // The mask belongs to the previous image. Clearing the record leaves its data null, the state
    // that means not built yet.
    VL31MaskRelease(e->pool, &e->mask);
    std::memset(&e->mask, 0, sizeof(e->mask));
    // This has to run before the new count is stored: it walks the old point lists with the old
    // face_count.
    FreeFaces(e);
    e->face_count = n;
    if (n >= 1) {
        e->rects = static_cast<__tag_rect*>(AllocBytes(e->pool, uint64_t(n) * sizeof(__tag_rect)));
        if (e->rects == nullptr) {
            // Without rectangles the count drops to 0, so a positive face_count always comes with
            // rects. A later failure keeps both and leaves angles or points null.
            e->face_count = 0;
            return PVL_ERR_NOMEM;
        }
        std::memcpy(e->rects, faces->rects, size_t(n) * sizeof(__tag_rect));
        if (faces->angles != nullptr) {
            e->angles = static_cast<int32_t*>(AllocBytes(e->pool, uint64_t(n) * sizeof(int32_t)));
            if (e->angles == nullptr) return PVL_ERR_NOMEM;
            std::memcpy(e->angles, faces->angles, size_t(n) * sizeof(int32_t));
        }
        if (faces->points != nullptr) {
            e->points = static_cast<PVL_FACEPOINTS*>(AllocBytes(e->pool, uint64_t(n) * sizeof(PVL_FACEPOINTS)));
            if (e->points == nullptr) return PVL_ERR_NOMEM;
            // Lists not copied yet stay empty, so a registration cut short by a failed
            // allocation never holds a count without its points.
            std::memset(e->points, 0, size_t(n) * sizeof(PVL_FACEPOINTS));
            for (int32_t i = 0; i < n; ++i) {
                const PVL_FACEPOINTS& src = faces->points[i];
                // An empty list keeps the null pointer and zero count from the memset.
                if (src.count <= 0) continue;
                auto* pts = static_cast<__tag_point*>(AllocBytes(e->pool, uint64_t(src.count) * sizeof(__tag_point)));
                if (pts == nullptr) return PVL_ERR_NOMEM;
                std::memcpy(pts, src.points, size_t(src.count) * sizeof(__tag_point));
                e->points[i].points = pts;
                e->points[i].count = src.count;
            }
        }
    }
    e->user = faces->user;
    return PVL_OK;
}

// Takes the mask in one of two ways: a buffer the engine already owns is only given new sizes, any
// other is copied into a newly created mask.
extern "C" int32_t PVL_SkinMaskSet(MHandle handle, const PVL_IMAGE* mask) {
    PVL_ENGINE* e = Engine(handle);
    if (e == nullptr) return PVL_ERR_NULL;
    if (mask == nullptr) return PVL_OK;
    if (mask->width < 1 || mask->height < 1) return PVL_ERR_NULL;
    uint8_t* const data = mask->buffer != nullptr ? mask->buffer : mask->plane[0];
    if (data == nullptr) return PVL_ERR_NULL;
    // The copying branch releases the old mask before it reads the source, so the engine's own
    // buffer must not go that way.
    if (data == e->mask.data) {
        // The engine's own buffer with new sizes: only what fits in the buffer as it is.
        const int64_t have = int64_t(e->mask.pitch) * e->mask.height;
        // The last row needs only its width, not a full pitch: 100 x 50 at pitch 104 needs 104 *
        // 49 + 100 = 5196 bytes. The 64-bit arithmetic keeps large sizes from wrapping.
        const int64_t need = int64_t(mask->pitch[0]) * (mask->height - 1) + mask->width;
        if (mask->pitch[0] < mask->width || need > have) return PVL_ERR_SIZE;
        e->mask.width = mask->width;
        e->mask.height = mask->height;
        e->mask.pitch = mask->pitch[0];
    } else {
        if (mask->pitch[0] < mask->width) return PVL_ERR_NULL;
        // The old mask is dropped before the new one is made, so a failed creation leaves the
        // engine without a mask.
        VL31MaskRelease(e->pool, &e->mask);
        std::memset(&e->mask, 0, sizeof(e->mask));
        const int32_t r = VL31MaskCreate(e->pool, &e->mask, mask->width, mask->height);
        if (r != VL31_OK) return r;
        // Rows are copied one at a time because the two pitches may differ.
        for (int32_t y = 0; y < mask->height; ++y)
            std::memcpy(e->mask.data + ptrdiff_t(y) * e->mask.pitch, data + ptrdiff_t(y) * mask->pitch[0],
                        size_t(mask->width));
    }
    e->mask.rect.right = e->mask.width;
    e->mask.rect.bottom = e->mask.height;
    // Whole-number ratio of image width to mask width: a 1000-pixel image with a 250-pixel mask
    // gives 4.
    e->scale = e->image.width / e->mask.width;
    return PVL_OK;
}

extern "C" void PVL_SaveSkinMask(void) {}

extern "C" const PVL_VERSION* PVL_GetVelvaneVersion(void) { return &kVersion; }

// The mask's version is that of the skin-extraction component.
extern "C" const PSE_VERSION* PVL_GetSkinMaskVersion(void) { return PSE_GetVersion(); }

// Mask toolkit of the skin engine.
#include "vl31_mask.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mmem.h"

namespace {

// Rounds up to a multiple of 4: 5 becomes 8 and 8 stays. The sum overflows for n above INT32_MAX -
// 3, which VL31MaskCreate rules out beforehand.
inline int32_t Round4(int32_t n) { return (n + 3) & ~3; }

inline uint8_t* Row(const VL31_MASK* m, int32_t y) { return m->data + ptrdiff_t(y) * m->pitch; }

// Two descriptors over the same pixel pointer count as one mask. The set operations and the
// morphology use this to recognise work in place.
inline bool SameMask(const VL31_MASK* a, const VL31_MASK* b) {
    return a == b || (a != nullptr && b != nullptr && a->data == b->data);
}

inline bool SameSize(const VL31_MASK* a, const VL31_MASK* b) {
    return a->width == b->width && a->height == b->height;
}

// The mask's rectangle clipped to its own bounds.
__tag_rect ClippedRect(const VL31_MASK* m) {
    __tag_rect r = m->rect;
    r.left = std::max(r.left, 0);
    r.top = std::max(r.top, 0);
    r.right = std::min(r.right, m->width);
    r.bottom = std::min(r.bottom, m->height);
    return r;
}

// Rectangles are half open, with right and bottom exclusive, so equal edges already mean that no
// pixel is inside.
inline bool Empty(const __tag_rect& r) { return r.left >= r.right || r.top >= r.bottom; }

// Without a callback a pixel matches when it equals the reference; with one, any nonzero result is
// a match.
inline bool Matches(VL31MaskCompareFn compare, int32_t value, int32_t reference) {
    return compare != nullptr ? compare(value, reference) != 0 : value == reference;
}

// Without a callback the new value replaces the old one. The result is a full int, which callers
// cut to 8 bits when storing it.
inline int32_t NewValue(VL31MaskValueFn fn, int32_t value, int32_t new_value) {
    return fn != nullptr ? fn(value, new_value) : new_value;
}

// A block from a pool that goes back to it at the end of the scope.
template <typename T>
class PoolArray {
public:
    // Leaves the pointer null for a count of zero, for a size beyond 32 bits and for a failed
    // allocation, so callers test the object before use. The elements are neither constructed nor
    // cleared, which restricts T to plain types.
    PoolArray(MHandle pool, size_t count) : pool_(pool) {
        const uint64_t bytes = uint64_t(count) * sizeof(T);
        if (count > 0 && bytes <= 0xFFFFFFF0u)
            data_ = static_cast<T*>(MMemAlloc(pool, static_cast<uint32_t>(bytes)));
    }
    ~PoolArray() { MMemFree(pool_, data_); }
    // A copy would hand the same block back to the pool twice.
    PoolArray(const PoolArray&) = delete;
    PoolArray& operator=(const PoolArray&) = delete;
    T* get() const { return data_; }
    T& operator[](size_t i) const { return data_[i]; }
    explicit operator bool() const { return data_ != nullptr; }

private:
    MHandle pool_;
    T* data_ = nullptr;
};

struct Point {
    int32_t x, y;
};

}  // namespace

// The pixels are not set here, and the rectangle starts empty. Functions that work within the
// rectangle therefore see nothing until it is set by hand or by VL31MaskRange.
extern "C" int32_t VL31MaskCreate(MHandle pool, VL31_MASK* mask, int32_t width, int32_t height) {
    if (mask == nullptr || width < 1 || height < 1) return VL31_ERR_NULL;
    if (width > INT32_MAX - 3) return VL31_ERR_NOMEM;
    const uint64_t bytes = uint64_t(Round4(width)) * uint64_t(height);
    if (bytes > 0xFFFFFFF0u) return VL31_ERR_NOMEM;
    auto* data = static_cast<uint8_t*>(MMemAlloc(pool, static_cast<uint32_t>(bytes)));
    if (data == nullptr) return VL31_ERR_NOMEM;
    mask->data = data;
    mask->pitch = Round4(width);
    mask->width = width;
    mask->height = height;
    mask->rect = {0, 0, 0, 0};
    return VL31_OK;
}

// Clearing the pointer makes a second release return at once. The size, pitch and rectangle keep
// their old values.
extern "C" void VL31MaskRelease(MHandle pool, VL31_MASK* mask) {
    if (mask == nullptr || mask->data == nullptr) return;
    MMemFree(pool, mask->data);
    mask->data = nullptr;
}

// Writes the low 8 bits of value to every pixel but leaves the row padding and the rectangle
// alone, so a caller that clears a mask still has to deal with its rectangle.
extern "C" void VL31MaskSet(VL31_MASK* mask, int32_t value) {
    if (mask == nullptr || mask->data == nullptr) return;
    for (int32_t y = 0; y < mask->height; ++y) std::memset(Row(mask, y), value & 0xFF, size_t(mask->width));
}

// Copies the pixels row by row, because the pitches may differ, and takes over the rectangle. When
// both descriptors share their pixels it returns before that, so the destination's rectangle stays
// as it was.
extern "C" int32_t VL31MaskCpy(const VL31_MASK* source, VL31_MASK* destination) {
    if (source == nullptr || destination == nullptr) return VL31_ERR_NULL;
    if (!SameSize(source, destination)) return VL31_ERR_SIZE;
    if (SameMask(source, destination)) return VL31_OK;
    if (source->data == nullptr || destination->data == nullptr) return VL31_ERR_NULL;
    for (int32_t y = 0; y < source->height; ++y)
        std::memcpy(Row(destination, y), Row(source, y), size_t(source->width));
    destination->rect = source->rect;
    return VL31_OK;
}

// The image borrows the mask's pixels: writes through it change the mask, and it must not be used
// after the mask is released. The mask's rectangle has no place in an image and is lost.
extern "C" void VL31Mask2Img(const VL31_MASK* mask, VL31_IMAGE* image) {
    if (mask == nullptr || image == nullptr) return;
    std::memset(image, 0, sizeof(*image));
    image->width = mask->width;
    image->height = mask->height;
    image->format = VL31_FMT_GRAY;
    image->pitch[0] = mask->pitch;
    image->buffer = mask->data;
}

extern "C" void VL31RectTrim(__tag_rect* rect, int32_t min_x, int32_t min_y, int32_t max_x, int32_t max_y) {
    if (rect == nullptr) return;
    rect->left = std::max(rect->left, min_x);
    rect->top = std::max(rect->top, min_y);
    rect->right = std::min(rect->right, max_x);
    rect->bottom = std::min(rect->bottom, max_y);
}

// Gives the box around both rectangles without testing for empty ones. An empty {0, 0, 0, 0} would
// stretch the result to the origin, so VL31MaskUnion sorts out empty operands first. The local
// result lets out be a or b.
extern "C" void VL31RectUnion(__tag_rect* out, const __tag_rect* a, const __tag_rect* b) {
    if (out == nullptr || a == nullptr || b == nullptr) return;
    const __tag_rect r = {std::min(a->left, b->left), std::min(a->top, b->top), std::max(a->right, b->right),
                          std::max(a->bottom, b->bottom)};
    *out = r;
}

// Disjoint inputs give an inverted rectangle, for example 0 to 10 with 20 to 30 gives left 20 and
// right 10. Callers recognise that as empty by left >= right.
extern "C" void VL31RectIntersect(__tag_rect* out, const __tag_rect* a, const __tag_rect* b) {
    if (out == nullptr || a == nullptr || b == nullptr) return;
    const __tag_rect r = {std::max(a->left, b->left), std::max(a->top, b->top), std::min(a->right, b->right),
                          std::min(a->bottom, b->bottom)};
    *out = r;
}

// Removes the visited mark that VL31CatchEachConnectedMask leaves in bit 0, over the same 4-pixel
// margin around the rectangle. A value of 255 becomes 254, so it also prepares a mask with odd
// values for the first search, which would otherwise skip them as visited.
extern "C" void VL31ClearMaskFlag(VL31_MASK* mask) {
    if (mask == nullptr || mask->data == nullptr) return;
    const __tag_rect& r = mask->rect;
    if (r.left >= r.right || r.top >= r.bottom) return;
    const int32_t y0 = std::max(r.top - 4, 0), y1 = std::min(r.bottom + 4, mask->height);
    const int32_t x0 = std::max(r.left - 4, 0), x1 = std::min(r.right + 4, mask->width);
    for (int32_t y = y0; y < y1; ++y) {
        uint8_t* p = Row(mask, y);
        for (int32_t x = x0; x < x1; ++x) p[x] &= 0xFE;
    }
}

// Extracts one 4-connected region per call and returns its pixel count, 0 when none is left, or a
// negative code. The caller repeats the call with the same row variable, which receives the row of
// the seed and not the one after it, since that row can hold further regions. Visited pixels stay
// marked in mask between calls.
extern "C" int32_t VL31CatchEachConnectedMask(MHandle pool, VL31_MASK* mask, VL31_MASK* region, int32_t* row,
                                              uint32_t* sum) {
    if (mask == nullptr || region == nullptr || row == nullptr || mask->data == nullptr ||
        region->data == nullptr)
        return VL31_ERR_NULL;
    if (!SameSize(mask, region)) return VL31_ERR_SIZE;
    const int32_t w = mask->width, h = mask->height;
    // Every pixel enters the stack at most once (it is marked when pushed), so a stack
    // of the grown area never runs out.
    PoolArray<Point> stack(pool, size_t(h + 8) * size_t(w + 8));
    if (!stack) return VL31_ERR_NOMEM;

    const __tag_rect r = mask->rect;
    // Seeds are searched inside the rectangle, while the growth further down may go up to 4 pixels
    // beyond it.
    const int32_t sx0 = std::max(r.left, 0), sx1 = std::min(r.right, w);
    const int32_t sy1 = std::min(r.bottom, h);
    int32_t fx = -1, fy = -1;
    for (int32_t y = std::max(*row, 0); y < sy1 && fx < 0; ++y) {
        const uint8_t* p = Row(mask, y);
        for (int32_t x = sx0; x < sx1; ++x) {
            // Nonzero and even means not visited yet; odd values are passed over.
            if (p[x] != 0 && (p[x] & 1) == 0) {
                fx = x;
                fy = y;
                break;
            }
        }
    }
    if (fx < 0) return 0;

    // Clearing waits until a seed is found, so a call that returns 0 leaves the region mask
    // untouched.
    VL31MaskSet(region, 0);
    const int32_t cx0 = std::max(r.left - 4, 0), cx1 = std::min(r.right + 4, w);
    const int32_t cy0 = std::max(r.top - 4, 0), cy1 = std::min(r.bottom + 4, h);
    int32_t bl = fx, bt = fy, br = fx, bb = fy;
    int32_t count = 0;
    uint32_t total = 0;
    size_t top = 0;
    // The region and the sum take the value before the mark is set: a pixel of 254 is stored and
    // summed as 254 and then becomes 255 in the mask.
    auto take = [&](int32_t x, int32_t y) {
        uint8_t& v = Row(mask, y)[x];
        Row(region, y)[x] = v;
        ++count;
        total += v;
        v |= 1;
        bl = std::min(bl, x);
        br = std::max(br, x);
        bt = std::min(bt, y);
        bb = std::max(bb, y);
        stack[top++] = {x, y};
    };
    auto free_at = [&](int32_t x, int32_t y) {
        // The limits are tested before the pixel is read, so neighbours outside the image are
        // never touched.
        if (x < cx0 || x >= cx1 || y < cy0 || y >= cy1) return false;
        const uint8_t v = Row(mask, y)[x];
        return v != 0 && (v & 1) == 0;
    };
    take(fx, fy);
    while (top > 0) {
        const Point p = stack[--top];
        if (free_at(p.x, p.y + 1)) take(p.x, p.y + 1);
        if (free_at(p.x - 1, p.y)) take(p.x - 1, p.y);
        if (free_at(p.x + 1, p.y)) take(p.x + 1, p.y);
        if (free_at(p.x, p.y - 1)) take(p.x, p.y - 1);
    }
    region->rect = {bl, bt, br + 1, bb + 1};
    // The box is cut back to the mask's rectangle, although the count, the sum and the region's
    // pixels include what was found in the margin.
    VL31RectIntersect(&region->rect, &region->rect, &mask->rect);
    if (sum != nullptr) *sum = total;
    *row = fy;
    return count;
}

// Finds the box of the pixels that differ from background in buffer coordinates and adds the
// corner of the mask's rectangle as an origin. With left 10 and differing columns 3 to 5 the
// result runs from 13 to 16. When every pixel equals background, it is an empty rectangle at that
// corner.
extern "C" void VL31MaskValidRect(__tag_rect* out, const VL31_MASK* mask, int32_t background) {
    if (out == nullptr) return;
    if (mask == nullptr || mask->data == nullptr) {
        *out = {0, 0, 0, 0};
        return;
    }
    int32_t x0 = INT32_MAX, x1 = -1, y0 = -1, y1 = -1;
    for (int32_t y = 0; y < mask->height; ++y) {
        const uint8_t* p = Row(mask, y);
        int32_t first = -1, last = -1;
        for (int32_t x = 0; x < mask->width; ++x) {
            if (p[x] != background) {
                if (first < 0) first = x;
                last = x;
            }
        }
        if (first < 0) continue;
        if (y0 < 0) y0 = y;
        y1 = y;
        x0 = std::min(x0, first);
        x1 = std::max(x1, last);
    }
    const int32_t l = mask->rect.left, t = mask->rect.top;
    if (y0 < 0) {
        *out = {l, t, l, t};
        return;
    }
    *out = {l + x0, t + y0, l + x1 + 1, t + y1 + 1};
}

// Rebuilds the rectangle from the nonzero pixels of the whole buffer, whatever it held before.
// Unlike VL31MaskValidRect it adds no origin: columns 3 to 5 give left 3 and right 6.
extern "C" void VL31MaskRange(VL31_MASK* mask) {
    if (mask == nullptr || mask->data == nullptr) return;
    int32_t x0 = INT32_MAX, x1 = -1, y0 = -1, y1 = -1;
    for (int32_t y = 0; y < mask->height; ++y) {
        const uint8_t* p = Row(mask, y);
        for (int32_t x = 0; x < mask->width; ++x) {
            if (p[x] == 0) continue;
            if (y0 < 0) y0 = y;
            y1 = y;
            x0 = std::min(x0, x);
            x1 = std::max(x1, x);
        }
    }
    if (y0 < 0) mask->rect = {0, 0, 0, 0};
    else mask->rect = {x0, y0, x1 + 1, y1 + 1};
}

// Gives the half-open span from the first to the last value at or above the threshold, gaps
// included: 0, 9, 0, 9 with threshold 5 gives 1 and 4. If nothing qualifies the span is n and 0,
// which also serves as the mark for not found during the scan.
extern "C" void VL31MaskLineRange(int32_t* range, const uint8_t* values, int32_t n, int32_t threshold) {
    if (range == nullptr) return;
    range[0] = n;
    range[1] = 0;
    if (values == nullptr) return;
    for (int32_t i = 0; i < n; ++i) {
        if (values[i] >= threshold) {
            if (range[0] == n) range[0] = i;
            range[1] = i + 1;
        }
    }
}

// Works inside the clipped rectangle and leaves that rectangle as it is. The count is the number
// of matches, so it includes pixels whose new value equals the old one.
extern "C" int32_t VL31MaskFill(VL31_MASK* mask, VL31MaskCompareFn compare, int32_t reference,
                                VL31MaskValueFn value_fn, int32_t new_value) {
    if (mask == nullptr || mask->data == nullptr) return 0;
    const __tag_rect r = ClippedRect(mask);
    int32_t count = 0;
    for (int32_t y = r.top; y < r.bottom; ++y) {
        uint8_t* p = Row(mask, y);
        for (int32_t x = r.left; x < r.right; ++x) {
            if (!Matches(compare, p[x], reference)) continue;
            p[x] = uint8_t(NewValue(value_fn, p[x], new_value));
            ++count;
        }
    }
    return count;
}

// Flood fill over the four neighbours, confined to the clipped rectangle. Returns the number of
// filled pixels, 0 for a seed outside the rectangle, or a negative code. Once the fill has run,
// the rectangle shrinks to the box of what was filled.
extern "C" int32_t VL31MaskFillBySeed(MHandle pool, VL31_MASK* mask, int32_t seed_x, int32_t seed_y,
                                      VL31MaskCompareFn compare, int32_t reference, VL31MaskValueFn value_fn,
                                      int32_t new_value) {
    if (mask == nullptr || mask->data == nullptr) return VL31_ERR_NULL;
    const __tag_rect r = ClippedRect(mask);
    if (Empty(r) || seed_x < r.left || seed_x >= r.right || seed_y < r.top || seed_y >= r.bottom) return 0;
    const int32_t rw = r.right - r.left, rh = r.bottom - r.top;
    PoolArray<Point> stack(pool, size_t(rw) * size_t(rh));
    // The map of taken pixels is needed because the written value may match compare again. It lets
    // a pixel be taken once, which also bounds the stack by the area of the rectangle.
    PoolArray<uint8_t> seen(pool, size_t(rw) * size_t(rh));
    if (!stack || !seen) return VL31_ERR_NOMEM;
    std::memset(seen.get(), 0, size_t(rw) * size_t(rh));
    auto takes = [&](int32_t x, int32_t y) {
        if (x < r.left || x >= r.right || y < r.top || y >= r.bottom) return false;
        uint8_t& s = seen[size_t(y - r.top) * rw + (x - r.left)];
        if (s) return false;
        const int32_t v = Row(mask, y)[x];
        // A pixel whose value would not change is refused just like one that does not match, so it
        // stops the growth at that place.
        if (!Matches(compare, v, reference) || NewValue(value_fn, v, new_value) == v) return false;
        s = 1;
        return true;
    };
    int32_t count = 0;
    int32_t bl = INT32_MAX, bt = INT32_MAX, br = -1, bb = -1;
    size_t top = 0;
    auto take = [&](int32_t x, int32_t y) {
        Row(mask, y)[x] = uint8_t(new_value);
        ++count;
        bl = std::min(bl, x);
        br = std::max(br, x);
        bt = std::min(bt, y);
        bb = std::max(bb, y);
        stack[top++] = {x, y};
    };
    if (takes(seed_x, seed_y)) take(seed_x, seed_y);
    while (top > 0) {
        const Point p = stack[--top];
        if (takes(p.x, p.y + 1)) take(p.x, p.y + 1);
        if (takes(p.x - 1, p.y)) take(p.x - 1, p.y);
        if (takes(p.x + 1, p.y)) take(p.x + 1, p.y);
        if (takes(p.x, p.y - 1)) take(p.x, p.y - 1);
    }
    // A seed that is refused ends here with a count of 0 and an empty rectangle, whereas the early
    // return for a seed outside leaves the rectangle alone.
    if (count == 0) mask->rect = {0, 0, 0, 0};
    else mask->rect = {bl, bt, std::min(br + 1, mask->width), std::min(bb + 1, mask->height)};
    return count;
}

namespace {

// The shared preparation of intersection and union: out receives b unless it is one of
// the operands; the other operand is returned.
int32_t PrepareSetOp(const VL31_MASK* a, const VL31_MASK* b, VL31_MASK* out, const VL31_MASK** other) {
    if (a == nullptr || b == nullptr || out == nullptr || a->data == nullptr || b->data == nullptr ||
        out->data == nullptr)
        return VL31_ERR_NULL;
    if (!SameSize(a, b) || !SameSize(a, out)) return VL31_ERR_SIZE;
    // When out is already an operand it must not be overwritten, so its own pixels serve as the
    // running result and the other operand is merged into them.
    if (SameMask(out, a)) {
        *other = b;
    } else if (SameMask(out, b)) {
        *other = a;
    } else {
        // The copy brings the rectangle of b along, so from here on out stands for b completely.
        const int32_t res = VL31MaskCpy(b, out);
        if (res != VL31_OK) return res;
        *other = a;
    }
    return VL31_OK;
}

}  // namespace

// Takes the smaller value per pixel within the common rectangle. Pixels of out beyond that
// rectangle keep their old values, so a reader has to go by the rectangle and not by the whole
// buffer.
extern "C" int32_t VL31MaskIntersect(const VL31_MASK* a, const VL31_MASK* b, VL31_MASK* out) {
    const VL31_MASK* o = nullptr;
    const int32_t res = PrepareSetOp(a, b, out, &o);
    if (res != VL31_OK) return res;
    if (Empty(out->rect)) return VL31_OK;
    // With an empty second operand the pixels are cleared, but the rectangle of out remains as it
    // was.
    if (Empty(o->rect)) {
        VL31MaskSet(out, 0);
        return VL31_OK;
    }
    VL31RectIntersect(&out->rect, &out->rect, &o->rect);
    const __tag_rect r = ClippedRect(out);
    for (int32_t y = r.top; y < r.bottom; ++y) {
        uint8_t* d = Row(out, y);
        const uint8_t* s = Row(o, y);
        for (int32_t x = r.left; x < r.right; ++x) d[x] = std::min(d[x], s[x]);
    }
    return VL31_OK;
}

// Takes the larger value per pixel. The loop covers just the rectangle of the other operand, since
// out already holds its own pixels everywhere else.
extern "C" int32_t VL31MaskUnion(const VL31_MASK* a, const VL31_MASK* b, VL31_MASK* out) {
    const VL31_MASK* o = nullptr;
    const int32_t res = PrepareSetOp(a, b, out, &o);
    if (res != VL31_OK) return res;
    // Empty operands are settled before the rectangles are joined, as an empty one at the origin
    // would enlarge the result. If out is the empty one, it takes over pixels and rectangle of the
    // other.
    if (Empty(o->rect)) return VL31_OK;
    if (Empty(out->rect)) return VL31MaskCpy(o, out);
    VL31RectUnion(&out->rect, &out->rect, &o->rect);
    const __tag_rect r = ClippedRect(o);
    for (int32_t y = r.top; y < r.bottom; ++y) {
        uint8_t* d = Row(out, y);
        const uint8_t* s = Row(o, y);
        for (int32_t x = r.left; x < r.right; ++x) d[x] = std::max(d[x], s[x]);
    }
    return VL31_OK;
}

// Subtracts b where it lies inside the rectangle of a, stopping at zero: 100 - 30 gives 70 and 30
// - 100 gives 0. Outside that rectangle a is copied unchanged. The rectangle of b plays no part,
// so its pixels count wherever they are nonzero.
extern "C" int32_t VL31MaskSub(const VL31_MASK* a, const VL31_MASK* b, VL31_MASK* out) {
    if (a == nullptr || b == nullptr || out == nullptr || a->data == nullptr || b->data == nullptr ||
        out->data == nullptr)
        return VL31_ERR_NULL;
    if (!SameSize(a, b) || !SameSize(a, out)) return VL31_ERR_SIZE;
    // Read before the loop and stored at the end, so the result carries the rectangle of a even if
    // the subtraction empties some of it.
    const __tag_rect ar = a->rect;
    const __tag_rect r = ClippedRect(a);
    // Element by element, reading a and b before writing: out may be either operand.
    for (int32_t y = 0; y < a->height; ++y) {
        const uint8_t* pa = Row(a, y);
        const uint8_t* pb = Row(b, y);
        uint8_t* po = Row(out, y);
        const bool row_in = y >= r.top && y < r.bottom;
        for (int32_t x = 0; x < a->width; ++x) {
            const uint8_t va = pa[x], vb = pb[x];
            uint8_t v = va;
            if (row_in && x >= r.left && x < r.right && vb != 0) v = vb < va ? uint8_t(va - vb) : 0;
            po[x] = v;
        }
    }
    out->rect = ar;
    return VL31_OK;
}

namespace {

// Shared body of erosion and dilation. The window is 2 * (n / 2) + 1 wide, so n = 2 and n = 3 both
// give 3 by 3 and n = 4 gives 5 by 5; n below 2 is a plain copy. A frame of n / 2 pixels, where
// the window would leave the mask, keeps its source values. The rectangle is taken over unchanged,
// so after a dilation VL31MaskRange is needed for one that fits.
template <bool kMin>
int32_t Morph(MHandle pool, const VL31_MASK* source, VL31_MASK* destination, int32_t n) {
    if (source == nullptr || destination == nullptr || source->data == nullptr || destination->data == nullptr)
        return VL31_ERR_NULL;
    if (!SameSize(source, destination)) return VL31_ERR_SIZE;
    const int32_t w = source->width, h = source->height;
    const int32_t k = n > 0 ? n / 2 : 0;
    const bool in_place = SameMask(source, destination);
    // Both dimensions need at least one pixel with a full window: width 5 with k = 2 leaves one
    // column, width 4 leaves none.
    const bool has_inner = k > 0 && w - 2 * k > 0 && h - 2 * k > 0;
    if (!in_place) {
        const int32_t res = VL31MaskCpy(source, destination);
        if (res != VL31_OK) return res;
    }
    if (!has_inner) return VL31_OK;
    // Separable square window: the row extreme over [x - k, x + k] for every row, then the
    // column extreme of those. When source and destination are one mask, the source is
    // read from a copy.
    const int32_t iw = w - 2 * k;
    // The buffer is narrower by the frame but keeps all h rows, because the column pass looks k
    // rows above and below the inner area.
    PoolArray<uint8_t> rows(pool, size_t(iw) * size_t(h));
    // A count of zero yields a null pointer when no copy is wanted, which is why the test below
    // demands the copy for work in place alone.
    PoolArray<uint8_t> copy(pool, in_place ? size_t(source->pitch) * size_t(h) : 0);
    if (!rows || (in_place && !copy)) return VL31_ERR_NOMEM;
    const uint8_t* src = source->data;
    const int32_t sp = source->pitch;
    if (in_place) {
        // The last row is copied without its padding, so nothing past the last pixel needs to be
        // readable.
        std::memcpy(copy.get(), source->data, size_t(sp) * size_t(h - 1) + size_t(w));
        src = copy.get();
    }
    auto pick = [](uint8_t a, uint8_t b) { return kMin ? std::min(a, b) : std::max(a, b); };
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* s = src + ptrdiff_t(y) * sp;
        uint8_t* d = rows.get() + size_t(y) * iw;
        for (int32_t x = k; x < w - k; ++x) {
            uint8_t v = s[x - k];
            for (int32_t i = x - k + 1; i <= x + k; ++i) v = pick(v, s[i]);
            d[x - k] = v;
        }
    }
    // Buffer row j belongs to mask row j, while buffer column x belongs to mask column x + k;
    // hence the offset in the destination pointer.
    for (int32_t y = k; y < h - k; ++y) {
        uint8_t* d = Row(destination, y) + k;
        for (int32_t x = 0; x < iw; ++x) {
            uint8_t v = rows[size_t(y - k) * iw + x];
            for (int32_t j = y - k + 1; j <= y + k; ++j) v = pick(v, rows[size_t(j) * iw + x]);
            d[x] = v;
        }
    }
    return VL31_OK;
}

}  // namespace

// With n = 3 a single zero pixel clears its eight neighbours as well, as far as they lie inside
// the frame.
extern "C" int32_t VL31MaskErode(MHandle pool, const VL31_MASK* source, VL31_MASK* destination, int32_t n) {
    return Morph<true>(pool, source, destination, n);
}

// With n = 3 a single bright pixel spreads to a 3 by 3 block.
extern "C" int32_t VL31MaskDilate(MHandle pool, const VL31_MASK* source, VL31_MASK* destination, int32_t n) {
    return Morph<false>(pool, source, destination, n);
}

// Labels 4-connected regions in one scan with merging entries. Labels are stored without padding,
// width per row, and label l refers to entry l - 1; 0 means no region. An entry takes two words,
// pixel count and parent, so entries needs room for 2 * entry_limit words. The return value counts
// every entry made, including those merged away, so it can exceed the number of regions.
extern "C" int32_t VL31MaskColor(const uint8_t* data, int32_t width, int32_t height, int32_t pitch,
                                 VL31MaskCompareFn compare, int32_t reference, int16_t* labels,
                                 uint16_t* entries, int32_t entry_limit) {
    if (data == nullptr || labels == nullptr || entries == nullptr || width < 1 || height < 1) return 0;
    // Set in the parent word of a region that touches the edge of the image. It sits above the 14
    // index bits and below the sign bit, which marks merged entries.
    constexpr uint16_t kBorder = 0x4000;
    // Entry indices live in the low 14 bits of a parent word and labels in an i16.
    const int32_t limit = std::min(entry_limit, 0x3FFF);
    std::memset(labels, 0, sizeof(int16_t) * size_t(width) * size_t(height));
    int32_t made = 0;
    auto parent = [&](int32_t i) -> uint16_t& { return entries[2 * i + 1]; };
    auto count = [&](int32_t i) -> uint16_t& { return entries[2 * i]; };
    // A merged entry stores the complement of its target, which is negative as an i16: target 5 is
    // kept as -6, and complementing again returns 5. The walk ends at the first entry that is not
    // negative.
    auto root = [&](int32_t i) {
        while (int16_t(parent(i)) < 0) i = ~int16_t(parent(i));
        return i;
    };
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* p = data + ptrdiff_t(y) * pitch;
        for (int32_t x = 0; x < width; ++x) {
            if (!Matches(compare, p[x], reference)) continue;
            const bool border = x == 0 || y == 0 || x == width - 1 || y == height - 1;
            // The left and upper neighbours suffice because the scan has already labelled them;
            // the right and lower ones connect when their own turn comes.
            const int32_t left = x > 0 ? labels[size_t(y) * width + x - 1] : 0;
            const int32_t up = y > 0 ? labels[size_t(y - 1) * width + x] : 0;
            int32_t a = left > 0 ? root(left - 1) : -1;
            int32_t b = up > 0 ? root(up - 1) : -1;
            int32_t r;
            if (a < 0 && b < 0) {
                // Once the entries are used up, a pixel that would need a new one keeps label 0
                // and is counted nowhere.
                if (made >= limit) continue;
                r = made++;
                count(r) = 0;
                parent(r) = uint16_t(r);
            } else if (a < 0 || b < 0 || a == b) {
                r = a >= 0 ? a : b;
            } else {
                // The lower index survives, so links point to smaller entries and cannot form a
                // circle. In a U shape the arms begin as entries 0 and 1, and the bottom row joins
                // 1 into 0.
                if (a > b) std::swap(a, b);
                // b merges into a: counts and the border mark go with it.
                count(a) = uint16_t(count(a) + count(b));
                parent(a) = uint16_t(parent(a) | (parent(b) & kBorder));
                parent(b) = uint16_t(~int16_t(a));
                r = a;
            }
            // Counts are 16-bit words and are kept modulo 65536.
            count(r) = uint16_t(count(r) + 1);
            if (border) parent(r) = uint16_t(parent(r) | kBorder);
            labels[size_t(y) * width + x] = int16_t(r + 1);
        }
    }
    // Gives merged entries the count and parent word of their root, so a label can be looked up
    // directly and the pixels need no second pass. An entry resolved earlier already carries the
    // root's words, so a later chain may stop at it with the same result.
    for (int32_t i = 0; i < made; ++i) {
        if (int16_t(parent(i)) >= 0) continue;
        const int32_t r = root(i);
        parent(i) = parent(r);
        count(i) = count(r);
    }
    return made;
}

namespace {

// Points outside the mask are dropped, so lines may be drawn without clipping. The callback
// receives the present value, and a pixel shared by two lines passes through it twice.
void DrawPixel(VL31_MASK* m, int32_t x, int32_t y, VL31MaskValueFn fn, int32_t new_value) {
    if (x < 0 || y < 0 || x >= m->width || y >= m->height) return;
    uint8_t& v = Row(m, y)[x];
    v = uint8_t(NewValue(fn, v, new_value));
}

// Takes one step per pixel along the longer axis, both ends included, with the division cutting
// toward zero. From (0, 0) to (4, 2) the rows are 0, 0, 1, 1, 2.
void DrawLine(VL31_MASK* m, int32_t x0, int32_t y0, int32_t x1, int32_t y1, VL31MaskValueFn fn, int32_t nv) {
    const int32_t dx = x1 - x0, dy = y1 - y0;
    const int32_t steps = std::max(std::abs(dx), std::abs(dy));
    // A single point has no steps and would divide by zero in the loop.
    if (steps == 0) {
        DrawPixel(m, x0, y0, fn, nv);
        return;
    }
    for (int32_t i = 0; i <= steps; ++i) DrawPixel(m, x0 + dx * i / steps, y0 + dy * i / steps, fn, nv);
}

}  // namespace

// Draws an outline around the matching pixels inside the rectangle without filling it. The four
// extreme rows and columns are drawn first, then chains of lines link them. Neither the rectangle
// nor the matches decide more than where to draw: no match leaves the mask unchanged and is not an
// error.
extern "C" int32_t VL31MaskConvex(VL31_MASK* mask, VL31MaskCompareFn compare, int32_t reference,
                                  VL31MaskValueFn value_fn, int32_t new_value) {
    if (mask == nullptr || mask->data == nullptr) return VL31_ERR_NULL;
    const __tag_rect r = ClippedRect(mask);
    if (Empty(r)) return VL31_OK;
    const int32_t rh = r.bottom - r.top, rw = r.right - r.left;
    // Per row the first and last matching column (-1: none), per column the same for rows;
    // taken before drawing so that drawn pixels do not count.
    std::vector<int32_t> first(rh, -1), last(rh, -1), cfirst(rw, -1), clast(rw, -1);
    for (int32_t y = r.top; y < r.bottom; ++y) {
        const uint8_t* p = Row(mask, y);
        for (int32_t x = r.left; x < r.right; ++x) {
            if (!Matches(compare, p[x], reference)) continue;
            if (first[y - r.top] < 0) first[y - r.top] = x;
            last[y - r.top] = x;
            if (cfirst[x - r.left] < 0) cfirst[x - r.left] = y;
            clast[x - r.left] = y;
        }
    }
    int32_t top = -1, bottom = -1, left = -1, right = -1;
    for (int32_t i = 0; i < rh; ++i)
        if (first[i] >= 0) {
            if (top < 0) top = i;
            bottom = i;
        }
    if (top < 0) return VL31_OK;
    for (int32_t i = 0; i < rw; ++i)
        if (cfirst[i] >= 0) {
            if (left < 0) left = i;
            right = i;
        }
    const int32_t ty = r.top + top, by = r.top + bottom, lx = r.left + left, rx = r.left + right;
    // Each extreme line runs from the first to the last match in that row or column, so it closes
    // the gaps between them.
    DrawLine(mask, first[top], ty, last[top], ty, value_fn, new_value);
    DrawLine(mask, first[bottom], by, last[bottom], by, value_fn, new_value);
    DrawLine(mask, lx, cfirst[left], lx, clast[left], value_fn, new_value);
    DrawLine(mask, rx, cfirst[right], rx, clast[right], value_fn, new_value);
    // Four chains of vertices from the top and bottom rows toward the extreme columns.
    auto chain = [&](int32_t y_from, int32_t y_to, bool left_side) {
        // The chain can run down from the top row or up from the bottom row. Its starting row is
        // known to hold a match, so the first vertex is valid.
        const int32_t step = y_to >= y_from ? 1 : -1;
        int32_t vx = left_side ? first[y_from - r.top] : last[y_from - r.top];
        int32_t vy = y_from;
        for (int32_t y = y_from + step; step > 0 ? y <= y_to : y >= y_to; y += step) {
            const int32_t i = y - r.top;
            if (first[i] < 0) continue;
            const int32_t cx = left_side ? first[i] : last[i];
            // A row becomes a vertex if it reaches at least as far out as the last one. On the
            // left side, starts at 10, 12 and 8 give one line from 10 to 8, bridging the dent at
            // 12.
            if (left_side ? cx <= vx : cx >= vx) {
                DrawLine(mask, vx, vy, cx, y, value_fn, new_value);
                vx = cx;
                vy = y;
            }
        }
    };
    chain(ty, cfirst[left], true);
    chain(by, clast[left], true);
    chain(ty, cfirst[right], false);
    chain(by, clast[right], false);
    return VL31_OK;
}

// Moves every source region that touches the middle of rect to the destination and clears it in
// the source. The middle is an ellipse with half axes of a quarter of the rectangle's sides: 80 by
// 120 gives 20 and 30. A region found there is followed over the whole mask, beyond ellipse and
// rectangle.
extern "C" int32_t VL31MoveFaceMask(MHandle pool, VL31_MASK* source, VL31_MASK* destination,
                                    const __tag_rect* rect) {
    if (source == nullptr || destination == nullptr || rect == nullptr || source->data == nullptr ||
        destination->data == nullptr)
        return VL31_ERR_NULL;
    if (!SameSize(source, destination)) return VL31_ERR_SIZE;
    const int32_t w = source->width, h = source->height;
    VL31MaskSet(destination, 0);
    const int32_t cx = (rect->left + rect->right) / 2, cy = (rect->top + rect->bottom) / 2;
    // Starts as an empty rectangle at the centre. The final box therefore includes the centre, and
    // a rectangle that is still empty at the end shows that nothing was moved.
    destination->rect = {cx, cy, cx, cy};
    const int64_t rx = (rect->right - rect->left) / 4, ry = (rect->bottom - rect->top) / 4;
    const int32_t x0 = std::max(rect->left, 0), x1 = std::min(rect->right, w);
    const int32_t y0 = std::max(rect->top, 0), y1 = std::min(rect->bottom, h);
    // Room for one entry per pixel is enough, because a pixel is cleared in the source as it is
    // pushed and cannot be pushed again.
    PoolArray<Point> stack(pool, size_t(w) * size_t(h));
    for (int32_t y = y0; y < y1; ++y) {
        for (int32_t x = x0; x < x1; ++x) {
            const int64_t dx = x - cx, dy = y - cy;
            // The ellipse equation multiplied out, which avoids division; the 64-bit operands hold
            // the products of four factors.
            if (dx * dx * ry * ry + dy * dy * rx * rx > rx * rx * ry * ry) continue;
            if (Row(source, y)[x] == 0 || Row(destination, y)[x] != 0) continue;
            if (!stack) continue;  // without a stack the region stays where it is
            size_t top = 0;
            __tag_rect box = {x, y, x + 1, y + 1};
            // The value has to reach the destination before the source is cleared, and the cleared
            // source then serves as the visited mark.
            auto move = [&](int32_t px, int32_t py) {
                Row(destination, py)[px] = Row(source, py)[px];
                Row(source, py)[px] = 0;
                box = {std::min(box.left, px), std::min(box.top, py), std::max(box.right, px + 1),
                       std::max(box.bottom, py + 1)};
                stack[top++] = {px, py};
            };
            auto nonzero = [&](int32_t px, int32_t py) {
                return px >= 0 && py >= 0 && px < w && py < h && Row(source, py)[px] != 0;
            };
            move(x, y);
            while (top > 0) {
                const Point p = stack[--top];
                if (nonzero(p.x, p.y + 1)) move(p.x, p.y + 1);
                if (nonzero(p.x - 1, p.y)) move(p.x - 1, p.y);
                if (nonzero(p.x + 1, p.y)) move(p.x + 1, p.y);
                if (nonzero(p.x, p.y - 1)) move(p.x, p.y - 1);
            }
            VL31RectUnion(&destination->rect, &destination->rect, &box);
        }
    }
    return Empty(destination->rect) ? VL31_ERR_NOTHING_MOVED : VL31_OK;
}

namespace {

// A weighted squared distance without the root: the top byte counts 1/32, the middle one 2 and the
// low one 4. A luma difference of 128 gives 512, while a difference of 12 in the low byte already
// gives 576.
inline int32_t ColourDistance(uint32_t c, uint32_t m) {
    const int32_t dy = int32_t((c >> 16) & 0xFF) - int32_t((m >> 16) & 0xFF);
    const int32_t du = int32_t((c >> 8) & 0xFF) - int32_t((m >> 8) & 0xFF);
    const int32_t dv = int32_t(c & 0xFF) - int32_t(m & 0xFF);
    return ((dy * dy) >> 5) + 2 * du * du + 4 * dv * dv;
}

}  // namespace

// Orders the seeds by distance from the mean colour and reduces them in place. The distances,
// positions and colours are parallel arrays and must be moved together. The steps rely on the
// ascending order that the sort sets up.
extern "C" int32_t VL31FilterSeeds(MHandle pool, uint32_t mean_colour, VL31_SEEDS* seeds, int32_t spacing) {
    if (seeds == nullptr) return VL31_ERR_NULL;
    const int32_t n = std::min<int32_t>(seeds->count, VL31_SEEDS_MAX);
    if (n <= 0) return VL31_OK;
    if (seeds->positions == nullptr || seeds->colours == nullptr) return VL31_ERR_NULL;
    PoolArray<int32_t> dist(pool, size_t(n));
    if (!dist) return VL31_ERR_NOMEM;
    for (int32_t i = 0; i < n; ++i) dist[i] = ColourDistance(seeds->colours[i], mean_colour);
    // Selection sort that keeps the earlier seed first on equal distances: the smallest
    // (first found) moves to the front and the others keep their order.
    for (int32_t i = 0; i < n; ++i) {
        int32_t best = i;
        for (int32_t j = i + 1; j < n; ++j)
            if (dist[j] < dist[best]) best = j;
        if (best == i) continue;
        const int32_t d = dist[best];
        const VL31_SEEDPOS p = seeds->positions[best];
        const uint32_t c = seeds->colours[best];
        for (int32_t j = best; j > i; --j) {
            dist[j] = dist[j - 1];
            seeds->positions[j] = seeds->positions[j - 1];
            seeds->colours[j] = seeds->colours[j - 1];
        }
        dist[i] = d;
        seeds->positions[i] = p;
        seeds->colours[i] = c;
    }
    // Drops the farthest tenth, rounding down: 10 seeds leave 9 and 5 leave 4. A single seed
    // leaves 0, and the set ends up empty.
    int32_t count = 9 * n / 10;
    if (spacing > 0) {
        int32_t kept = 0;
        for (int32_t i = 0; i < count; ++i) {
            // The next seed kept must lie at least spacing times the number kept so far from the
            // mean. With spacing 10 the distances 0, 3, 12, 15, 21 leave 0, 12 and 21. Since kept
            // never passes i, writing in place overwrites no unread seed.
            if (dist[i] < int64_t(spacing) * kept) continue;
            dist[kept] = dist[i];
            seeds->positions[kept] = seeds->positions[i];
            seeds->colours[kept] = seeds->colours[i];
            ++kept;
        }
        count = kept;
    }
    // Keep the seeds up to the last one within distance 512 (at least the closest), then
    // append the bright seeds that lie beyond it.
    int32_t last_near = -1;
    for (int32_t i = count - 1; i >= 0; --i)
        if (dist[i] <= 512) {
            last_near = i;
            break;
        }
    int32_t w = last_near + 1;
    for (int32_t k = last_near + 1; k < count; ++k) {
        // The top byte is the luma, so seeds above 240 survive in spite of their distance. They
        // close up behind the near ones, and w cannot overtake k.
        if (((seeds->colours[k] >> 16) & 0xFF) > 240) {
            seeds->positions[w] = seeds->positions[k];
            seeds->colours[w] = seeds->colours[k];
            ++w;
        }
    }
    // No seed was near or bright, so nothing has been written over and index 0 still holds the
    // closest one.
    if (w == 0 && count > 0) w = 1;
    seeds->count = w;
    return VL31_OK;
}

namespace {

// Luma and chroma of a pixel value in the image's layout.
uint32_t PixelAsYuv(uint32_t format, uint32_t v) {
    // Starting with the input lets codes that already hold luma and chroma pass through unchanged.
    uint32_t out = v;
    switch (format) {
        case VL31_FMT_RGB:
        case VL31_FMT_RGB565: VL31RGB2YUV(v, &out); break;
        // A pixel of this layout has blue in the top byte, so the outer bytes change places before
        // the conversion: 0x102030 becomes 0x302010.
        case VL31_FMT_BGR: VL31RGB2YUV(((v & 0xFF) << 16) | (v & 0xFF00) | ((v >> 16) & 0xFF), &out); break;
        default: break;
    }
    return out;
}

}  // namespace

// Samples a grid of about 16 by 16 points in rect, inside an ellipse fitted to the rectangle after
// margin_steps grid steps are cut from each side. Each point is averaged and kept if its colour
// falls in a fixed range. Both output arrays need room for VL31_SEEDS_MAX entries.
extern "C" int32_t VL31GenerateSeeds(const VL31_IMAGE* image, const __tag_rect* rect, VL31_SEEDS* seeds,
                                     int32_t margin_steps) {
    if (image == nullptr || rect == nullptr || seeds == nullptr || seeds->positions == nullptr ||
        seeds->colours == nullptr)
        return VL31_ERR_NULL;
    seeds->count = 0;
    // The grid step is a sixteenth of the side rounded up, so a width of 100 gives 7.
    const int32_t gx = (rect->right + 15 - rect->left) / 16, gy = (rect->bottom + 15 - rect->top) / 16;
    const int32_t ax0 = rect->left + margin_steps * gx, ax1 = rect->right - margin_steps * gx;
    const int32_t ay0 = rect->top + margin_steps * gy, ay1 = rect->bottom - margin_steps * gy;
    const int32_t y_end = std::min(ay1, image->height - 1);
    if (ay0 > y_end || gy < 1) return VL31_ERR_NO_SEED;
    // Without any column the result is VL31_OK with a count of 0, so the result code alone does
    // not tell a caller that there are seeds.
    if (ax0 >= ax1 || gx < 1) return VL31_OK;
    const int64_t xc = (ax0 + ax1) / 2, yc = (ay0 + ay1) / 2;
    // At least 1, because both values are squared and used as divisors.
    const int64_t rx = std::max<int64_t>(ax1 - xc, 1), ry = std::max<int64_t>(ay1 - yc, 1);
    const int64_t one = int64_t(1) << 30;
    // The ellipse weights are fixed-point numbers with 30 fraction bits. For rx = 40 the weight is
    // 671088, and a point 40 columns from the centre gives 1073740800, just under the limit of
    // 1073741824.
    const int64_t kx = one / (rx * rx), ky = one / (ry * ry);
    int32_t n = 0;
    for (int32_t y = ay0; y <= y_end && n < VL31_SEEDS_MAX; y += gy) {
        for (int32_t x = ax0; x < ax1 && n < VL31_SEEDS_MAX; x += gx) {
            const int64_t dx = x - xc, dy = y - yc;
            if (dx * dx * kx + dy * dy * ky > one) continue;
            // The average reads from 2 pixels before to 1 pixel after the point. Points too close
            // to the edge are skipped, as pixels outside the image read as 0 and would falsify the
            // mean.
            if (x < 2 || y < 2 || x >= image->width - 1 || y >= image->height - 1) continue;
            uint32_t s0 = 0, s1 = 0, s2 = 0;
            for (int32_t j = y - 2; j <= y + 1; ++j)
                for (int32_t i = x - 2; i <= x + 1; ++i) {
                    const uint32_t v = PixelAsYuv(image->format, VL31ImgGetPixel(image, i, j));
                    s0 += (v >> 16) & 0xFF;
                    s1 += (v >> 8) & 0xFF;
                    s2 += v & 0xFF;
                }
            // Adding 8 before dividing by the 16 samples rounds to the nearest value.
            const int32_t Y = int32_t((s0 + 8) >> 4), U = int32_t((s1 + 8) >> 4), V = int32_t((s2 + 8) >> 4);
            // Keeps U from 75 to 140 and V from 128 to 189, with Y at least 32 and U no greater
            // than V.
            if (U < 75 || U > 140 || V < 128 || V > 189 || Y < 32 || U > V) continue;
            seeds->positions[n] = {int16_t(x), int16_t(y)};
            seeds->colours[n] = uint32_t(Y) << 16 | uint32_t(U) << 8 | uint32_t(V);
            ++n;
        }
    }
    seeds->count = n;
    return n > 0 ? VL31_OK : VL31_ERR_NO_SEED;
}

// Selects the element at index n / 2 of the sorted order without sorting fully; for 4 values that
// is the third smallest. The caller's array is reordered on the way. Kind 16 reads bytes and kind
// 32 reads 16-bit values; other kinds and empty input give -1.
extern "C" int32_t VL31FindMidian(void* values, int32_t n, int32_t kind) {
    if (values == nullptr || n < 1) return -1;
    auto select = [n](auto* v) {
        int32_t lo = 0, hi = n - 1;
        const int32_t k = n / 2;
        while (lo < hi) {
            // The pivot is held by value because the swaps may move the element it came from.
            const auto pivot = v[(lo + hi) / 2];
            int32_t i = lo, j = hi;
            while (i <= j) {
                while (v[i] < pivot) ++i;
                while (v[j] > pivot) --j;
                if (i <= j) std::swap(v[i++], v[j--]);
            }
            // After the partition, values up to j are no greater than the pivot and values from i
            // on are no smaller. The search goes on in the part that holds k; between the two, k
            // already holds the pivot.
            if (k <= j) hi = j;
            else if (k >= i) lo = i;
            else break;
        }
        return int32_t(v[k]);
    };
    if (kind == 16) return select(static_cast<uint8_t*>(values));
    if (kind == 32) return select(static_cast<uint16_t*>(values));
    return -1;
}

// The strict comparison returns the first index when several share the maximum.
extern "C" int32_t VL31FindMaxIndex(const void* values, int32_t n, int32_t kind) {
    if (kind != 32) return -1;
    if (values == nullptr || n < 2) return 0;
    const auto* v = static_cast<const uint16_t*>(values);
    int32_t best = 0;
    for (int32_t i = 1; i < n; ++i)
        if (v[i] > v[best]) best = i;
    return best;
}

// Combines the median luma with the most frequent chroma, so a few outlying colours hardly shift
// the result. A missing array, a count outside 1 to 512 or a failed allocation gives 0.
extern "C" uint32_t VL31MidColor(MHandle pool, const uint32_t* colours, int32_t n) {
    if (colours == nullptr || n < 1 || n > 512) return 0;
    // The luma values need their own buffer because VL31FindMidian reorders what it is given.
    PoolArray<uint8_t> luma(pool, 512);
    if (!luma) return 0;
    uint16_t hu[64] = {}, hv[64] = {};
    for (int32_t i = 0; i < n; ++i) {
        luma[i] = uint8_t((colours[i] >> 16) & 0xFF);
        ++hu[((colours[i] >> 8) & 0xFF) >> 2];
        ++hv[(colours[i] & 0xFF) >> 2];
    }
    const uint32_t y = uint32_t(VL31FindMidian(luma.get(), n, 16));
    // Each of the 64 bins covers 4 values and is reported by its third value: 120 falls into bin
    // 30 and comes back as 122. The two chroma parts are chosen independently, so the pair need
    // not occur in the input.
    const uint32_t u = uint32_t(4 * VL31FindMaxIndex(hu, 64, 32) + 2);
    const uint32_t v = uint32_t(4 * VL31FindMaxIndex(hv, 64, 32) + 2);
    return y << 16 | u << 8 | v;
}

namespace {

inline uint32_t Clamp8(int32_t v) { return uint32_t(v < 0 ? 0 : (v > 255 ? 255 : v)); }

}  // namespace

// Works with factors scaled by 32768, and adding 16384 rounds the shift. The factors of each
// chroma row add up to zero, so a grey gives exactly 128 for both. Pure blue reaches 256 in the
// second row, which is why the results are clamped.
extern "C" void VL31RGB2YUV(uint32_t rgb, uint32_t* yuv) {
    if (yuv == nullptr) return;
    const int32_t r = (rgb >> 16) & 0xFF, g = (rgb >> 8) & 0xFF, b = rgb & 0xFF;
    const int32_t y = (9798 * r + 19235 * g + 3736 * b + 16384) >> 15;
    const int32_t u = ((-5529 * r - 10855 * g + 16384 * b + 16384) >> 15) + 128;
    const int32_t v = ((16384 * r - 13720 * g - 2664 * b + 16384) >> 15) + 128;
    *yuv = Clamp8(y) << 16 | Clamp8(u) << 8 | Clamp8(v);
}

// Removes the chroma offset of 128 first, so both parts are signed. Many YUV triples lie outside
// the RGB range: Y 200 with V 255 gives a red of 378, clamped to 255. Rounding and clamping mean
// that a round trip with VL31RGB2YUV need not return the same value.
extern "C" void VL31YUV2RGB(uint32_t yuv, uint32_t* rgb) {
    if (rgb == nullptr) return;
    const int32_t y = (yuv >> 16) & 0xFF, u = int32_t((yuv >> 8) & 0xFF) - 128, v = int32_t(yuv & 0xFF) - 128;
    const int32_t r = y + ((45941 * v + 16384) >> 15);
    const int32_t g = y + ((-11277 * u - 23401 * v + 16384) >> 15);
    const int32_t b = y + ((58065 * u + 16384) >> 15);
    *rgb = Clamp8(r) << 16 | Clamp8(g) << 8 | Clamp8(b);
}

// Mask toolkit against plain references written here: breadth-first labelling for the
// connected regions, brute-force windows for erosion and dilation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "skin_test_util.h"
#include "vl31_mask.h"

namespace {

// Owns one mask for the length of a scope: the constructor allocates, the destructor releases.
// Pass it by reference, because a copied object would hold the same data pointer and both
// destructors would release it. Creation is checked with EXPECT because the ASSERT macros return
// from the enclosing function, which a constructor does not allow.
struct Mask {
    VL31_MASK m{};
    explicit Mask(int w, int h) {
        EXPECT_EQ(VL31MaskCreate(0, &m, w, h), VL31_OK);
        VL31MaskSet(&m, 0);
        // A newly created mask has an empty rectangle, and the region calls search inside the
        // rectangle, so it is opened to the whole mask here. Tests that need a smaller one
        // overwrite it afterwards.
        m.rect = {0, 0, w, h};
    }
    ~Mask() { VL31MaskRelease(0, &m); }
    // Rows lie pitch bytes apart, which can exceed the width: a mask 10 wide has a pitch of 12.
    // There is no bounds check, so callers keep x and y inside the mask.
    uint8_t& at(int x, int y) { return m.data[size_t(y) * m.pitch + x]; }
    uint8_t at(int x, int y) const { return m.data[size_t(y) * m.pitch + x]; }
};

// ------------------------------------------------------------------ shapes

void FillRandom(Mask& k, std::mt19937& rng, double density) {
    std::bernoulli_distribution on(density);
    // The draw is made as int because the standard does not allow a distribution over an 8-bit
    // type. It can yield 1, which counts as set here but reads as background once bit 0 is
    // cleared, so the random masks cover that case too.
    std::uniform_int_distribution<int> v(1, 255);
    for (int y = 0; y < k.m.height; ++y)
        for (int x = 0; x < k.m.width; ++x) k.at(x, y) = on(rng) ? uint8_t(v(rng)) : 0;
}

// Teeth one pixel wide, two apart, joined by a spine at the bottom, plus loose teeth.
void FillComb(Mask& k) {
    for (int y = 0; y < k.m.height; ++y)
        for (int x = 0; x < k.m.width; ++x) {
            // With width 9 the teeth stand in columns 0, 2, 4, 6 and 8 and the spine covers
            // columns 0 to 3 of the last row. Teeth 0 and 2 therefore join, while 4, 6 and 8 stay
            // loose, giving four regions. The joined teeth look separate until the very last row,
            // which is hard on a row-by-row search.
            const bool tooth = x % 2 == 0 && y < k.m.height - 1;
            const bool spine = y == k.m.height - 1 && x < k.m.width / 2;
            // The value runs from 2 to 251, so it is still non-zero after bit 0 is cleared and no
            // tooth is broken by a pixel that reads as background.
            k.at(x, y) = (tooth || spine) ? uint8_t(2 + (x * 7 + y * 3) % 250) : 0;
        }
}

// A one-pixel-wide square spiral walking inwards: one long region.
void FillSpiral(Mask& k) {
    const int w = k.m.width, h = k.m.height;
    int l = 0, t = 0, r = w - 1, b = h - 1;
    // Each pass draws one square ring with a gap in its left side, then moves two pixels inwards
    // so that an empty lane separates neighbouring rings.
    while (l <= r && t <= b) {
        for (int x = l; x <= r; ++x) k.at(x, t) = 200;
        for (int y = t; y <= b; ++y) k.at(r, y) = 200;
        // On the innermost ring the bottom row could touch the top one. With t = 14 and b = 15 the
        // two would be adjacent and form a block, so the bottom is skipped.
        if (t + 2 <= b)
            for (int x = l; x <= r; ++x) k.at(x, b) = 200;
        // Starting at t + 2 leaves the pixel at (l, t + 1) empty. Without that gap the ring would
        // close on itself and the path would no longer be one winding line.
        if (l + 2 <= r)
            for (int y = t + 2; y <= b; ++y) k.at(l, y) = 200;
        l += 2;
        t += 2;
        r -= 2;
        b -= 2;
        // After the first pass l and t are 2, so this sets (1, 2), linking the end of the old left
        // side at (0, 2) to the new top row at (2, 2). Without it each ring would be a region of
        // its own.
        if (l <= r) k.at(l - 1, t) = 200;  // the bridge inwards
    }
}

// Breadth-first 4-connected components of the values that are non-zero with bit 0
// cleared, ordered by their first pixel in row order.
struct Component {
    // A set makes the comparison independent of the order in which either side visits the pixels.
    std::set<std::pair<int, int>> pixels;
    uint32_t sum = 0;
    int first_y = 0;
    // Half-open, like the mask rectangles: right and bottom are one past the last pixel.
    __tag_rect box{};
};

std::vector<Component> Reference(const Mask& k) {
    const int w = k.m.width, h = k.m.height;
    // -1 means not visited yet; otherwise the index of the component in the output. Row-order
    // scanning hands out these indexes in the order the tested search is expected to report its
    // regions.
    std::vector<int> label(size_t(w) * h, -1);
    std::vector<Component> out;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            if ((k.at(x, y) & 0xFE) == 0 || label[size_t(y) * w + x] >= 0) continue;
            Component c;
            c.first_y = y;
            c.box = {x, y, x + 1, y + 1};
            std::deque<std::pair<int, int>> q{{x, y}};
            // A pixel is labelled when it is queued, not when it is taken out. Otherwise two
            // neighbours could both queue it and its value would be added to the sum twice.
            label[size_t(y) * w + x] = int(out.size());
            while (!q.empty()) {
                auto [px, py] = q.front();
                q.pop_front();
                c.pixels.insert({px, py});
                c.sum += k.at(px, py) & 0xFE;
                c.box = {std::min(c.box.left, px), std::min(c.box.top, py), std::max(c.box.right, px + 1),
                         std::max(c.box.bottom, py + 1)};
                const int nx[4] = {px + 1, px - 1, px, px}, ny[4] = {py, py, py + 1, py - 1};
                for (int i = 0; i < 4; ++i) {
                    // The bounds test has to come before the reads below, since neither the mask
                    // accessor nor the label index checks its range.
                    if (nx[i] < 0 || ny[i] < 0 || nx[i] >= w || ny[i] >= h) continue;
                    if ((k.at(nx[i], ny[i]) & 0xFE) == 0 || label[size_t(ny[i]) * w + nx[i]] >= 0) continue;
                    label[size_t(ny[i]) * w + nx[i]] = int(out.size());
                    q.push_back({nx[i], ny[i]});
                }
            }
            out.push_back(std::move(c));
        }
    return out;
}

// Steps through the tested search until it reports 0 and compares each region with the reference
// component of the same index. The mask is changed on the way: its values end up with bit 0 set. A
// failed ASSERT returns from this helper alone, and the calling test goes on.
void ExpectRegionsMatchReference(Mask& k) {
    const std::vector<Component> want = Reference(k);
    Mask region(k.m.width, k.m.height);
    // Random values are often odd, and a set bit 0 means already taken. Without this call those
    // pixels would be passed over. The reference ignores bit 0, so it could be built before the
    // clearing.
    VL31ClearMaskFlag(&k.m);
    // Passed back unchanged into every call, so the search carries on from the row of the last
    // region found. After each success it holds the first row of that region.
    int32_t row = 0;
    size_t i = 0;
    for (;; ++i) {
        uint32_t sum = 0;
        const int32_t n = VL31CatchEachConnectedMask(0, &k.m, &region.m, &row, &sum);
        ASSERT_GE(n, 0);
        if (n == 0) break;
        // Stops a search that returns too many regions before the index below runs past the end of
        // the reference.
        ASSERT_LT(i, want.size());
        const Component& c = want[i];
        EXPECT_EQ(size_t(n), c.pixels.size()) << "region " << i;
        EXPECT_EQ(sum, c.sum);
        EXPECT_EQ(row, c.first_y);
        std::set<std::pair<int, int>> got;
        // The whole region mask is scanned, not just its rectangle, so pixels left over from the
        // previous region would show up as extra entries.
        for (int y = 0; y < k.m.height; ++y)
            for (int x = 0; x < k.m.width; ++x)
                if (region.at(x, y) != 0) {
                    got.insert({x, y});
                    // The region receives the value without its flag, while the source now carries
                    // it. A source pixel of 10 has become 11 and must appear in the region as 10.
                    EXPECT_EQ(region.at(x, y), k.at(x, y) & 0xFE);
                }
        EXPECT_EQ(got, c.pixels) << "region " << i;
        EXPECT_EQ(region.m.rect.left, c.box.left);
        EXPECT_EQ(region.m.rect.top, c.box.top);
        EXPECT_EQ(region.m.rect.right, c.box.right);
        EXPECT_EQ(region.m.rect.bottom, c.box.bottom);
    }
    // Catches a search that ends too early, which the loop above cannot notice.
    EXPECT_EQ(i, want.size());
    // Every taken value carries the flag.
    for (const auto& c : want)
        for (auto [x, y] : c.pixels) ASSERT_EQ(k.at(x, y) & 1, 1);
}

TEST(ConnectedRegions, RandomMasksMatchBreadthFirstLabelling) {
    std::mt19937 rng(7);
    const int sizes[][2] = {{1, 1}, {5, 3}, {17, 9}, {40, 40}, {64, 31}};
    // Random 4-connected pixels begin to form regions spanning a large grid at a density of about
    // 0.593. The value 0.62 lies just above that and gives big, winding regions, while 0.2 gives
    // many small ones and 0.9 nearly one block.
    for (double density : {0.2, 0.5, 0.62, 0.9}) {
        for (const auto& s : sizes) {
            Mask k(s[0], s[1]);
            FillRandom(k, rng, density);
            SCOPED_TRACE(testing::Message() << s[0] << "x" << s[1] << " density " << density);
            ExpectRegionsMatchReference(k);
        }
    }
}

TEST(ConnectedRegions, CombAndSpiralShapes) {
    for (int w : {9, 30, 101}) {
        Mask comb(w, 23);
        FillComb(comb);
        ExpectRegionsMatchReference(comb);
        Mask spiral(w, w);
        FillSpiral(spiral);
        ExpectRegionsMatchReference(spiral);
    }
    // A full mask: one region holding every pixel (the deepest stack).
    Mask full(300, 200);
    // 128 is even, so clearing the flags leaves it unchanged. The region has 60,000 pixels and a
    // sum of 7,680,000, far beyond 16 bits.
    VL31MaskSet(&full.m, 128);
    ExpectRegionsMatchReference(full);
}

TEST(ConnectedRegions, TwoRegionsFlagsAndTakenValues) {
    Mask k(8, 8);
    k.at(5, 1) = 10;
    k.at(6, 1) = 20;
    k.at(1, 5) = 30;
    k.at(1, 6) = 1;  // a value of 1 reads as taken and clears to 0
    Mask region(8, 8);
    int32_t row = 0;
    uint32_t sum = 0;
    // Without clearing, the value 1 is already marked taken.
    EXPECT_EQ(VL31CatchEachConnectedMask(0, &k.m, &region.m, &row, &sum), 2);
    EXPECT_EQ(sum, 30u);
    EXPECT_EQ(row, 1);
    // The sum is optional and may be null. The row still holds 1 from the first call, and the
    // search moves on to the next region at row 5.
    EXPECT_EQ(VL31CatchEachConnectedMask(0, &k.m, &region.m, &row, nullptr), 1);
    EXPECT_EQ(row, 5);
    EXPECT_EQ(VL31CatchEachConnectedMask(0, &k.m, &region.m, &row, &sum), 0);
    // Taking a pixel sets bit 0 and keeps the other bits, so 10 becomes 11 and 30 becomes 31.
    // Clearing brings back 10, but an odd original value would lose its lowest bit for good.
    EXPECT_EQ(k.at(5, 1), 11);
    EXPECT_EQ(k.at(1, 5), 31);
    VL31ClearMaskFlag(&k.m);
    EXPECT_EQ(k.at(1, 6), 0);
    EXPECT_EQ(k.at(5, 1), 10);
}

TEST(ConnectedRegions, CollectionReachesFourBeyondTheRectangle) {
    Mask k(20, 20);
    for (int x = 2; x < 18; ++x) k.at(x, 10) = 4;
    k.m.rect = {8, 8, 12, 12};
    Mask region(20, 20);
    int32_t row = 0;
    // Search starts inside the rectangle, collection runs to 4 beyond it (columns 4..15);
    // the region's rectangle is clipped to the mask's.
    EXPECT_EQ(VL31CatchEachConnectedMask(0, &k.m, &region.m, &row, nullptr), 12);
    EXPECT_EQ(region.m.rect.left, 8);
    EXPECT_EQ(region.m.rect.right, 12);
    // Column 4 is the left limit, 8 - 4. Column 3 is one step outside and keeps its 4, although it
    // is connected to the stripe, while column 4 was taken and reads 4 | 1 = 5.
    EXPECT_EQ(k.at(3, 10), 4);
    EXPECT_EQ(k.at(4, 10), 5);
    // ClearMaskFlag touches the same margin only.
    k.at(0, 0) = 7;
    VL31ClearMaskFlag(&k.m);
    EXPECT_EQ(k.at(0, 0), 7);
    EXPECT_EQ(k.at(4, 10), 4);
}

TEST(ConnectedRegions, OutOfMemoryIsNotNoRegionLeft) {
    Mask k(16, 16);
    k.at(3, 3) = 100;
    Mask region(16, 16);
    int32_t row = 0;
    {
        // The masks are built before this scope because their constructors allocate too. The scope
        // ends before the retry, which needs a working allocator.
        skintest::FailHookGuard guard;
        MMemTestFailAfter(0);
        EXPECT_EQ(VL31CatchEachConnectedMask(0, &k.m, &region.m, &row, nullptr), VL31_ERR_NOMEM);
    }
    // A failed call must not mark anything as taken. With the flag set this would read 101 and the
    // retry below would find no region.
    EXPECT_EQ(k.at(3, 3), 100);
    EXPECT_EQ(VL31CatchEachConnectedMask(0, &k.m, &region.m, &row, nullptr), 1);
    Mask small(4, 4);
    // The single region has been taken by now, so a plain search would answer 0. Getting error
    // codes shows that the arguments are judged before the end of the search is reported.
    EXPECT_EQ(VL31CatchEachConnectedMask(0, &k.m, &small.m, &row, nullptr), VL31_ERR_SIZE);
    EXPECT_EQ(VL31CatchEachConnectedMask(0, &k.m, nullptr, &row, nullptr), VL31_ERR_NULL);
}

// ------------------------------------------------------------------ morphology

TEST(Morphology, ErodeAndDilateMatchBruteForce) {
    std::mt19937 rng(3);
    // The smallest masks have no pixel whose window fits: with a width of 2 and k = 1, no x
    // satisfies both 1 <= x and x <= 0. The result must then be a copy of the source.
    const int sizes[][2] = {{1, 1}, {2, 7}, {5, 5}, {13, 9}, {33, 20}};
    for (const auto& s : sizes)
        for (int n : {0, 1, 2, 3, 4, 5, 7}) {
            // An even size acts like the next odd one: 2 and 3 both give k = 1 and a 3x3 window.
            // Sizes 0 and 1 give k = 0, a plain copy.
            const int w = s[0], h = s[1], k = n / 2;
            Mask src(w, h), dst(w, h);
            FillRandom(src, rng, 0.7);
            // A rectangle unrelated to the mask size. The expected values below cover the whole
            // mask regardless of it, and it must arrive unchanged in the destination.
            src.m.rect = {1, 2, 3, 4};
            for (bool erode : {true, false}) {
                SCOPED_TRACE(testing::Message() << w << "x" << h << " n " << n << (erode ? " erode" : " dilate"));
                // The fill makes pixels the operation forgets to write stand out, above all along
                // the border, where source values must be copied.
                VL31MaskSet(&dst.m, 99);
                ASSERT_EQ((erode ? VL31MaskErode : VL31MaskDilate)(0, &src.m, &dst.m, n), VL31_OK);
                // In place gives the same result.
                Mask same(w, h);
                ASSERT_EQ(VL31MaskCpy(&src.m, &same.m), VL31_OK);
                ASSERT_EQ((erode ? VL31MaskErode : VL31MaskDilate)(0, &same.m, &same.m, n), VL31_OK);
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x) {
                        int want = src.at(x, y);
                        // A pixel whose window would cross the edge keeps its source value. For
                        // width 5 and n = 3 the columns 1 to 3 are processed and columns 0 and 4
                        // are copied.
                        if (k > 0 && x >= k && x <= w - k - 1 && y >= k && y <= h - k - 1) {
                            // The starting value is the neutral one for the comparison: 255 for a
                            // minimum and 0 for a maximum.
                            want = erode ? 255 : 0;
                            for (int j = y - k; j <= y + k; ++j)
                                for (int i = x - k; i <= x + k; ++i)
                                    want = erode ? std::min<int>(want, src.at(i, j)) : std::max<int>(want, src.at(i, j));
                        }
                        ASSERT_EQ(dst.at(x, y), want) << x << "," << y;
                        ASSERT_EQ(same.at(x, y), want) << x << "," << y;
                    }
                EXPECT_EQ(dst.m.rect.left, 1);
                EXPECT_EQ(dst.m.rect.bottom, 4);
            }
        }
}

TEST(Morphology, ThreeByThreeOnFiveByFiveChangesOnlyTheInside) {
    Mask src(5, 5), dst(5, 5);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 5; ++x) src.at(x, y) = uint8_t(10 * (x + y) + 1);
    // Values grow to the right and downwards, so the minimum of a 3x3 window is its upper-left
    // pixel. At (2, 2) the source is 41 and the eroded value is 21, taken from (1, 1).
    ASSERT_EQ(VL31MaskErode(0, &src.m, &dst.m, 3), VL31_OK);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 5; ++x) {
            const bool inner = x >= 1 && x <= 3 && y >= 1 && y <= 3;
            EXPECT_EQ(dst.at(x, y), inner ? src.at(x - 1, y - 1) : src.at(x, y));
        }
    skintest::FailHookGuard guard;
    // Eroding in place needs working memory, so with allocations failing the call has to report
    // the error.
    MMemTestFailAfter(0);
    EXPECT_EQ(VL31MaskErode(0, &src.m, &src.m, 3), VL31_ERR_NOMEM);
}

// ------------------------------------------------------------------ the rest of the kit

TEST(MaskKit, CreateCopyAndRectangles) {
    VL31_MASK m{};
    ASSERT_EQ(VL31MaskCreate(0, &m, 10, 3), VL31_OK);
    EXPECT_EQ(m.pitch, 12);
    EXPECT_EQ(m.rect.right, 0);
    VL31_MASK other{};
    ASSERT_EQ(VL31MaskCreate(0, &other, 10, 4), VL31_OK);
    VL31MaskSet(&other, 5);
    VL31MaskSet(&m, 9);
    EXPECT_EQ(VL31MaskCpy(&m, &other), VL31_ERR_SIZE);
    VL31_MASK huge{};
    // Neither size may wrap around in 32-bit arithmetic: INT32_MAX leaves no room for rounding the
    // pitch up, and 70000 x 70000 is 4.9 billion bytes. A width of zero gets the null error
    // instead.
    EXPECT_EQ(VL31MaskCreate(0, &huge, INT32_MAX, 1), VL31_ERR_NOMEM);
    EXPECT_EQ(VL31MaskCreate(0, &huge, 70000, 70000), VL31_ERR_NOMEM);
    EXPECT_EQ(VL31MaskCreate(0, &huge, 0, 5), VL31_ERR_NULL);
    // The refused copy must leave its destination alone: still 5, not the 9 of the source.
    EXPECT_EQ(other.data[0], 5);
    VL31_IMAGE im;
    VL31Mask2Img(&m, &im);
    EXPECT_EQ(im.format, VL31_FMT_GRAY);
    EXPECT_EQ(im.pitch[0], 12);
    // The image view borrows the mask's buffer and does not own it, so the mask has to outlive it
    // and the view is not released separately.
    EXPECT_EQ(im.buffer, m.data);
    // The last pixel of the mask, reached through the pitch of 12. A grey value is returned in the
    // luma position, bits 16 to 23.
    EXPECT_EQ(VL31ImgGetPixel(&im, 9, 2), 9u << 16);
    VL31MaskRelease(0, &m);
    VL31MaskRelease(0, &other);
    EXPECT_EQ(m.data, nullptr);
    VL31MaskRelease(0, nullptr);

    __tag_rect a = {0, 5, 10, 20}, b = {3, 1, 30, 8}, r;
    VL31RectUnion(&r, &a, &b);
    EXPECT_EQ(r.left, 0);
    EXPECT_EQ(r.top, 1);
    EXPECT_EQ(r.right, 30);
    EXPECT_EQ(r.bottom, 20);
    VL31RectIntersect(&r, &a, &b);
    EXPECT_EQ(r.left, 3);
    EXPECT_EQ(r.top, 5);
    EXPECT_EQ(r.right, 10);
    EXPECT_EQ(r.bottom, 8);
    // The four numbers are limits for left, top, right and bottom. Trimming moves an edge inwards
    // only, so a bottom limit of 100 leaves 20 as it is.
    VL31RectTrim(&a, 2, 0, 8, 100);
    EXPECT_EQ(a.left, 2);
    EXPECT_EQ(a.right, 8);
    EXPECT_EQ(a.bottom, 20);
}

TEST(MaskKit, BoundingBoxesAndLineRange) {
    Mask k(8, 8);
    k.at(3, 5) = 1;
    k.m.rect = {10, 20, 30, 40};
    __tag_rect r;
    // The box is offset by the origin of the mask's rectangle: pixel (3, 5) with origin (10, 20)
    // gives left 13 and top 25, and the exclusive edges are 14 and 26.
    VL31MaskValidRect(&r, &k.m, 0);
    EXPECT_EQ(r.left, 13);
    EXPECT_EQ(r.top, 25);
    EXPECT_EQ(r.right, 14);
    EXPECT_EQ(r.bottom, 26);
    VL31MaskSet(&k.m, 0);
    VL31MaskValidRect(&r, &k.m, 0);
    EXPECT_EQ(r.right, r.left);
    EXPECT_EQ(r.bottom, r.top);
    k.at(6, 1) = 3;
    k.at(2, 4) = 3;
    // Writes the box into the mask's own rectangle in mask coordinates. The earlier origin of (10,
    // 20) is not added: pixels (6, 1) and (2, 4) give 2, 1, 7, 5.
    VL31MaskRange(&k.m);
    EXPECT_EQ(k.m.rect.left, 2);
    EXPECT_EQ(k.m.rect.top, 1);
    EXPECT_EQ(k.m.rect.right, 7);
    EXPECT_EQ(k.m.rect.bottom, 5);

    const uint8_t v[6] = {0, 0, 9, 2, 9, 0};
    int32_t range[2];
    // The range goes from the first value that reaches the threshold to one past the last. The 2
    // at index 3 lies below 5 but between two hits, so it stays inside.
    VL31MaskLineRange(range, v, 6, 5);
    EXPECT_EQ(range[0], 2);
    EXPECT_EQ(range[1], 5);
    // With no hit the start is the length and the end is 0. Start is then greater than end, so a
    // loop from one to the other does nothing.
    VL31MaskLineRange(range, v, 6, 50);
    EXPECT_EQ(range[0], 6);
    EXPECT_EQ(range[1], 0);
}

// Selection callback for the fills: a non-zero result accepts the pixel.
int32_t Above(int32_t value, int32_t reference) { return value > reference; }
// Value callback for the fills: computes the new pixel from the old one and ignores the reference.
int32_t Half(int32_t value, int32_t) { return value / 2; }
// The values the region extraction treats as untaken skin.
int32_t NonZeroEven(int32_t value, int32_t) { return (value & 0xFE) != 0; }

TEST(MaskKit, FillsAgainstReference) {
    std::mt19937 rng(11);
    for (int iter = 0; iter < 30; ++iter) {
        Mask k(23, 17);
        FillRandom(k, rng, 0.6);
        k.m.rect = {2, 1, 20, 15};
        Mask ref(23, 17);
        ASSERT_EQ(VL31MaskCpy(&k.m, &ref.m), VL31_OK);
        // Seed fill: values above 0 connected to the seed inside the rectangle become 255.
        int sx = 2 + iter % 18, sy = 1 + iter % 14;
        // The seed stays within columns 2 to 19 and rows 1 to 14, so it is always inside the
        // rectangle. The null argument means no value callback, and the fixed 255 is written.
        const int32_t n = VL31MaskFillBySeed(0, &k.m, sx, sy, Above, 0, nullptr, 255);
        std::set<std::pair<int, int>> want;
        // A pixel that already has the fill value counts as filled. A seed of 255 therefore fills
        // nothing, and 255 pixels further out act as walls even though they are above 0.
        if (ref.at(sx, sy) > 0 && ref.at(sx, sy) != 255) {
            std::deque<std::pair<int, int>> q{{sx, sy}};
            want.insert({sx, sy});
            while (!q.empty()) {
                auto [x, y] = q.front();
                q.pop_front();
                const int nx[4] = {x + 1, x - 1, x, x}, ny[4] = {y, y, y + 1, y - 1};
                for (int i = 0; i < 4; ++i) {
                    if (nx[i] < 2 || nx[i] >= 20 || ny[i] < 1 || ny[i] >= 15) continue;
                    const int v = ref.at(nx[i], ny[i]);
                    if (v == 0 || v == 255 || want.count({nx[i], ny[i]})) continue;
                    want.insert({nx[i], ny[i]});
                    q.push_back({nx[i], ny[i]});
                }
            }
        }
        EXPECT_EQ(size_t(n), want.size());
        for (int y = 0; y < 17; ++y)
            for (int x = 0; x < 23; ++x)
                ASSERT_EQ(k.at(x, y), want.count({x, y}) ? 255 : ref.at(x, y));
    }
    // Plain fill inside the rectangle with a value callback.
    Mask k(6, 2);
    VL31MaskSet(&k.m, 100);
    k.m.rect = {1, 0, 3, 2};
    // The value callback takes precedence over the fixed 0 given last: Half turns 100 into 50.
    // Columns 1 and 2 over two rows make 4 pixels, and column 3 is outside because the right edge
    // is exclusive.
    EXPECT_EQ(VL31MaskFill(&k.m, nullptr, 100, Half, 0), 4);
    EXPECT_EQ(k.at(1, 0), 50);
    EXPECT_EQ(k.at(0, 0), 100);
    EXPECT_EQ(k.at(3, 1), 100);
    // A seed outside the rectangle fills nothing.
    EXPECT_EQ(VL31MaskFillBySeed(0, &k.m, 5, 0, nullptr, 100, nullptr, 7), 0);
}

TEST(MaskKit, SetOperations) {
    std::mt19937 rng(5);
    Mask a(12, 9), b(12, 9), out(12, 9);
    FillRandom(a, rng, 0.8);
    FillRandom(b, rng, 0.8);
    a.m.rect = {1, 1, 8, 7};
    b.m.rect = {4, 0, 12, 5};
    ASSERT_EQ(VL31MaskIntersect(&a.m, &b.m, &out.m), VL31_OK);
    EXPECT_EQ(out.m.rect.left, 4);
    EXPECT_EQ(out.m.rect.bottom, 5);
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 12; ++x) {
            // The two rectangles overlap in columns 4 to 7 and rows 1 to 4. The minimum is taken
            // there, and everywhere else the output holds the bytes of the second operand.
            const bool in = x >= 4 && x < 8 && y >= 1 && y < 5;
            ASSERT_EQ(out.at(x, y), in ? std::min(a.at(x, y), b.at(x, y)) : b.at(x, y));
        }
    ASSERT_EQ(VL31MaskUnion(&a.m, &b.m, &out.m), VL31_OK);
    EXPECT_EQ(out.m.rect.left, 1);
    EXPECT_EQ(out.m.rect.right, 12);
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 12; ++x) {
            // Only the first operand's rectangle limits the maximum. Pixel (2, 6) is outside b's
            // rectangle, yet b's byte there still takes part.
            const bool in_a = x >= 1 && x < 8 && y >= 1 && y < 7;
            ASSERT_EQ(out.at(x, y), in_a ? std::max(a.at(x, y), b.at(x, y)) : b.at(x, y));
        }
    ASSERT_EQ(VL31MaskSub(&a.m, &b.m, &out.m), VL31_OK);
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 12; ++x) {
            const bool in_a = x >= 1 && x < 8 && y >= 1 && y < 7;
            int want = a.at(x, y);
            // Subtraction stops at 0 instead of wrapping: 5 minus 9 gives 0. Outside a's rectangle
            // the values of a pass through.
            if (in_a && b.at(x, y) != 0) want = b.at(x, y) < a.at(x, y) ? a.at(x, y) - b.at(x, y) : 0;
            ASSERT_EQ(out.at(x, y), want);
        }
    // Subtracting into the second operand reads it before writing.
    Mask bb(12, 9);
    ASSERT_EQ(VL31MaskCpy(&b.m, &bb.m), VL31_OK);
    ASSERT_EQ(VL31MaskSub(&a.m, &bb.m, &bb.m), VL31_OK);
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 12; ++x) ASSERT_EQ(bb.at(x, y), out.at(x, y));
    // An empty operand rectangle clears an intersection.
    b.m.rect = {0, 0, 0, 0};
    // The empty operand comes first, so by the ordinary rule the output would be a copy of a. An
    // empty intersection has to give all zeros instead.
    ASSERT_EQ(VL31MaskIntersect(&b.m, &a.m, &out.m), VL31_OK);
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 12; ++x) ASSERT_EQ(out.at(x, y), 0);
    Mask small(3, 3);
    EXPECT_EQ(VL31MaskUnion(&a.m, &small.m, &out.m), VL31_ERR_SIZE);
}

// Each table entry is two words: the pixel count, then a word linking to the root. The link is
// returned raw, with its flag bits, so callers mask it before using it as an index.
uint16_t Root(const uint16_t* e, int i) { return e[2 * i + 1]; }

TEST(MaskKit, RegionLabellingMatchesBreadthFirst) {
    std::mt19937 rng(21);
    for (int iter = 0; iter < 20; ++iter) {
        const int w = 5 + iter, h = 4 + iter % 7;
        Mask k(w, h);
        FillRandom(k, rng, 0.55);
        std::vector<int16_t> labels(size_t(w) * h);
        // The capacity of 4096 passed below counts entries, hence twice as many words. The largest
        // mask here is 24 wide and has at most 10 rows, so the table cannot fill up.
        std::vector<uint16_t> entries(2 * 4096);
        const int32_t made = VL31MaskColor(k.m.data, w, h, k.m.pitch, NonZeroEven, 0, labels.data(), entries.data(), 4096);
        const std::vector<Component> want = Reference(k);
        // Parts of one component may get separate labels before they are found to meet, so more
        // entries than components can be made.
        EXPECT_GE(made, int32_t(want.size()));
        for (const auto& c : want) {
            // All pixels of a component share one root with the component's size and the
            // border mark when it touches the border.
            const auto [x0, y0] = *c.pixels.begin();
            const int l0 = labels[size_t(y0) * w + x0];
            // Label 0 is background and real labels start at 1, which is why label l belongs to
            // entry l - 1.
            ASSERT_GT(l0, 0);
            const uint16_t parent = Root(entries.data(), l0 - 1);
            // The low 14 bits are the index of the root, and 0x4000 is the border mark tested
            // below.
            const int root = parent & 0x3FFF;
            EXPECT_EQ(entries[2 * root], c.pixels.size());
            bool border = false;
            for (auto [x, y] : c.pixels) {
                border |= x == 0 || y == 0 || x == w - 1 || y == h - 1;
                const int l = labels[size_t(y) * w + x];
                ASSERT_GT(l, 0);
                EXPECT_EQ(Root(entries.data(), l - 1) & 0x3FFF, root);
            }
            EXPECT_EQ((parent & 0x4000) != 0, border);
        }
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                if ((k.at(x, y) & 0xFE) == 0) {
                    ASSERT_EQ(labels[size_t(y) * w + x], 0);
                }
    }
}

TEST(MaskKit, ConvexOutlineEnclosesAnL) {
    Mask k(10, 10);
    for (int y = 2; y < 8; ++y) k.at(2, y) = 9;
    for (int x = 2; x < 8; ++x) k.at(x, 7) = 9;
    k.m.rect = {0, 0, 10, 10};
    EXPECT_EQ(VL31MaskConvex(&k.m, nullptr, 9, nullptr, 200), VL31_OK);
    // The hull side from the top of the L to its right end is drawn; the L's inside corner
    // region stays open.
    EXPECT_EQ(k.at(2, 2), 200);
    // The L was drawn with 9 and the call is given 200 to write, so a corner reading 200 has been
    // rewritten by the outline.
    EXPECT_EQ(k.at(7, 7), 200);
    EXPECT_EQ(k.at(2, 7), 200);
    EXPECT_EQ(k.at(5, 5), 0);
    EXPECT_EQ(k.at(9, 0), 0);
}

TEST(MaskKit, MoveFaceMaskTakesRegionsNearTheCentre) {
    Mask src(20, 20), dst(20, 20);
    for (int y = 8; y < 12; ++y)
        for (int x = 8; x < 13; ++x) src.at(x, y) = 50;
    src.at(0, 0) = 70;  // far from the centre
    const __tag_rect face = {0, 0, 20, 20};
    EXPECT_EQ(VL31MoveFaceMask(0, &src.m, &dst.m, &face), VL31_OK);
    EXPECT_EQ(dst.at(8, 8), 50);
    EXPECT_EQ(src.at(8, 8), 0);
    // The region that was left behind keeps its exact value. A remaining flag would make it 71.
    EXPECT_EQ(src.at(0, 0), 70);
    EXPECT_EQ(dst.at(0, 0), 0);
    EXPECT_EQ(dst.m.rect.left, 8);
    EXPECT_EQ(dst.m.rect.right, 13);
    // Only the far pixel is left in the source now, and finding regions without moving any is
    // reported as an error.
    EXPECT_EQ(VL31MoveFaceMask(0, &src.m, &dst.m, &face), VL31_ERR_NOTHING_MOVED);
}

TEST(MaskKit, MedianModeAndMaxIndex) {
    const uint16_t v[4] = {3, 7, 7, 1};
    // Both 7s are the maximum, and the first of them wins.
    EXPECT_EQ(VL31FindMaxIndex(v, 4, 32), 1);
    EXPECT_EQ(VL31FindMaxIndex(v, 1, 32), 0);
    // The last argument selects the element type and is not its width in bits: 32 goes with 16-bit
    // words, and in the median calls below 16 goes with bytes. A code that does not apply gives
    // -1.
    EXPECT_EQ(VL31FindMaxIndex(v, 4, 16), -1);
    std::mt19937 rng(2);
    for (int n : {1, 2, 3, 10, 101, 512}) {
        auto bytes = skintest::RandomBytes(rng, size_t(n));
        auto sorted = bytes;
        std::sort(sorted.begin(), sorted.end());
        // For an even count this is the upper of the two middle values: with n = 2 it is the
        // larger one.
        EXPECT_EQ(VL31FindMidian(bytes.data(), n, 16), sorted[size_t(n / 2)]);
        std::vector<uint16_t> words(bytes.begin(), bytes.end());
        // The largest product is 255 * 200 = 51000, which fits in 16 bits but exceeds a byte, so a
        // median that handled words as bytes would fail.
        for (auto& w : words) w = uint16_t(w * 200);
        auto sw = words;
        std::sort(sw.begin(), sw.end());
        EXPECT_EQ(VL31FindMidian(words.data(), n, 32), sw[size_t(n / 2)]);
    }
    EXPECT_EQ(VL31FindMidian(nullptr, 3, 16), -1);
    uint8_t one = 5;
    EXPECT_EQ(VL31FindMidian(&one, 1, 8), -1);

    // Median luma, modal chroma bins (centre 4b + 2).
    const uint32_t colours[5] = {0x106080, 0x306181, 0x206282, 0xF01010, 0x406383};
    // The lumas sort to 10, 20, 30, 40, F0 in hex, with 30 in the middle. Four of the five middle
    // bytes lie in 60 to 63, bin 24, whose centre is 4 * 24 + 2 = 0x62. The low bytes give 0x82 in
    // the same way, and the outlier has no influence.
    EXPECT_EQ(VL31MidColor(0, colours, 5), (0x30u << 16) | (0x62u << 8) | 0x82u);
    EXPECT_EQ(VL31MidColor(0, colours, 0), 0u);
}

TEST(MaskKit, SeedsFromAnImageAndTheirSelection) {
    // A skin-coloured packed 4:4:4 image with a grey band on the left.
    VL31_IMAGE im{};
    ASSERT_EQ(VL31ImgCreate(0, &im, VL31_FMT_YUV444, 64, 64), VL31_OK);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) VL31ImgSetPixel(&im, x, y, x < 22 ? 0x80A064u : (150u << 16 | 110u << 8 | 150u));
    std::vector<VL31_SEEDPOS> pos(VL31_SEEDS_MAX);
    std::vector<uint32_t> col(VL31_SEEDS_MAX);
    // The vectors own the storage and the structure just points into them, so they must not be
    // resized while it is in use.
    VL31_SEEDS seeds{pos.data(), col.data(), 0};
    const __tag_rect r = {0, 0, 64, 64};
    ASSERT_EQ(VL31GenerateSeeds(&im, &r, &seeds, 0), VL31_OK);
    // Without at least one seed the loop below would check nothing and still pass.
    ASSERT_GT(seeds.count, 0);
    for (int i = 0; i < seeds.count; ++i) {
        EXPECT_GE(pos[i].x, 24);  // blocks touching the bluish band fail the chroma test
        EXPECT_EQ(col[i], 150u << 16 | 110u << 8 | 150u);
    }
    // No skin colour anywhere: no seed.
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) VL31ImgSetPixel(&im, x, y, 0x80A064u);
    EXPECT_EQ(VL31GenerateSeeds(&im, &r, &seeds, 0), VL31_ERR_NO_SEED);
    VL31ImgRelease(0, &im);

    // Selection: sorted by distance (stable), 90 % kept, then up to the last seed within
    // 512 plus the bright seeds beyond it.
    const uint32_t mean = 100u << 16 | 100u << 8 | 140u;
    const uint32_t in[10] = {
        mean,                          // 0
        100u << 16 | 100u << 8 | 150u, // distance 400
        100u << 16 | 100u << 8 | 160u, // 1600
        mean,                          // 0, later than seed 0
        250u << 16 | 100u << 8 | 170u, // bright, far: (150^2 >> 5) + 3600
        100u << 16 | 110u << 8 | 140u, // 200
        100u << 16 | 120u << 8 | 140u, // 800
        245u << 16 | 100u << 8 | 180u, // bright, farther
        100u << 16 | 100u << 8 | 190u, // 10000
        100u << 16 | 100u << 8 | 200u, // 14400, dropped by the 90 % cut
    };
    for (int i = 0; i < 10; ++i) {
        // Positions and colours are parallel arrays that have to be reordered together. The
        // original index is stored as x so that the result reveals where each seed went.
        col[i] = in[i];
        pos[i] = {int16_t(i), 0};
    }
    seeds.count = 10;
    // The distances fit (dY^2 >> 5) + 2 * dU^2 + 4 * dV^2. A last byte of 150 against 140 gives 4
    // * 100 = 400, and a middle byte of 110 against 100 gives 200. Seeds 6, 2 and 8 survive the 90
    // % cut but are beyond 512 and not bright, so they go.
    ASSERT_EQ(VL31FilterSeeds(0, mean, &seeds, 0), VL31_OK);
    // Sorted: 0, 3 (0), 5 (200), 1 (400), 6 (800), 2 (1600), 4, 7, 8; near ones up to index 3,
    // then the bright seeds 4 and 7.
    const int want[] = {0, 3, 5, 1, 4, 7};
    ASSERT_EQ(seeds.count, 6);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(pos[i].x, want[i]) << i;
    // One far seed stays: at least the closest seed is kept.
    col[0] = 0;
    seeds.count = 2;
    // Both colours are far beyond 512 from the mean and have a luma of 0, so neither the distance
    // rule nor the brightness rule would keep one.
    col[1] = 0x0000FF;
    ASSERT_EQ(VL31FilterSeeds(0, mean, &seeds, 0), VL31_OK);
    EXPECT_EQ(seeds.count, 1);
}

TEST(Colour, ConvertersRoundTrip) {
    uint32_t yuv = 0, rgb = 0;
    VL31RGB2YUV(0xFFFFFF, &yuv);
    EXPECT_EQ(yuv, 0xFF8080u);
    VL31RGB2YUV(0x000000, &yuv);
    EXPECT_EQ(yuv, 0x008080u);
    VL31RGB2YUV(0xEFD7AB, &yuv);  // the default complexion colour r 239, g 215, b 171
    // Double-precision full-range BT.601 as the reference.
    const double r = 239, g = 215, b = 171;
    // Rounding to the nearest integer may be off by 0.5, and the extra 0.01 leaves room for
    // fixed-point coefficients. Here the luma is 217.16, so 217 passes and 218 does not.
    EXPECT_NEAR(double((yuv >> 16) & 0xFF), 0.299 * r + 0.587 * g + 0.114 * b, 0.51);
    EXPECT_NEAR(double((yuv >> 8) & 0xFF), -0.168736 * r - 0.331264 * g + 0.5 * b + 128, 0.51);
    EXPECT_NEAR(double(yuv & 0xFF), 0.5 * r - 0.418688 * g - 0.081312 * b + 128, 0.51);
    std::mt19937 rng(4);
    for (int i = 0; i < 2000; ++i) {
        const uint32_t c = rng() & 0xFFFFFF;
        VL31RGB2YUV(c, &yuv);
        VL31YUV2RGB(yuv, &rgb);
        // Rounding chroma by half a step is magnified on the way back, by up to 1.772 for blue,
        // and luma and the final result are rounded too. That adds up to just under 2, so 3 leaves
        // a small margin.
        for (int s = 0; s < 24; s += 8) EXPECT_NEAR(int((rgb >> s) & 0xFF), int((c >> s) & 0xFF), 3);
    }
}

}  // namespace

// The GIF encoder component, read back with giflib: head, looping extension, graphic
// control, colour tables, index rasters, LZW with clear codes, colours of quantised
// photographs, and refusal of bad input.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "gif_encoder_component.h"
#include "gif_test_util.h"
#include "mmem.h"
#include "mstream.h"

using namespace giftest;

namespace {

// One component writing into a growable memory stream.
struct Session {
    MHandle stream = nullptr;
    // Becomes null again once Finish has destroyed the component, which keeps the destructor from
    // destroying it a second time.
    void* state = nullptr;
    // A constructor cannot return a result, so it is kept here. Tests that use the session for
    // encoding assert that it is 0 first, since the helpers pass state on without a check.
    int32_t create_rc = -1;
    Session(int w, int h) {
        stream = MStreamOpenFromMemoryBlock(nullptr, 0);
        create_rc = Ops().create(stream, w, h, MD_PAF_RGB24_B8G8R8, &state);
    }
    ~Session() {
        // Destroying the component can still write the trailer, so it has to happen before the
        // stream is closed.
        if (state) Ops().destroy(state);
        MStreamClose(stream);
    }
    // Sends a 4-byte property. The value goes by address, and the component's result code comes
    // back unchanged, so the same helper serves accepted and refused values.
    int32_t Set(uint32_t id, int32_t v) { return Ops().set_prop(state, id, &v, 4); }
    // Builds the 32-byte frame record by hand: left, top, width and height as 16-bit little-endian
    // fields at bytes 0, 2, 4 and 6. A width of 301 (0x12D) becomes 0x2D, 0x01. Numbers above
    // 65,535 would lose their upper bits here, before the component sees them.
    int32_t Info(int left, int top, int w, int h, uint32_t masked = 0, uint8_t reserved = 0) {
        uint8_t info[32] = {};
        info[0] = uint8_t(left), info[1] = uint8_t(left >> 8);
        info[2] = uint8_t(top), info[3] = uint8_t(top >> 8);
        info[4] = uint8_t(w), info[5] = uint8_t(w >> 8);
        info[6] = uint8_t(h), info[7] = uint8_t(h >> 8);
        info[8] = 8;
        info[16] = 1;
        // The flag takes four bytes, copied in the machine's own byte order. With it set, the
        // index in byte 28 becomes the frame's transparent colour;
        // AnimationSettingsReachEveryFrame depends on this.
        std::memcpy(info + 24, &masked, 4);
        info[28] = reserved;
        return Ops().set_prop(state, GIFENC_PROP_FRAME_INFO, info, 32);
    }
    // Sends a whole frame in one call. Packed 24-bit pixels need just the first plane, and the
    // cast is there because the interface takes non-const pointers;
    // QuantisedPhotosKeepTheirColours checks that the pixels stay as they were.
    int32_t Lines(const Frame& f) {
        uint8_t* planes[3] = {const_cast<uint8_t*>(f.px.data()), nullptr, nullptr};
        int32_t pitches[3] = {f.pitch, 0, 0};
        // A local copy, because the call takes the row count by pointer and can write to it: a
        // refused call sets it to 0.
        int32_t rows = f.h;
        return Ops().scanlines(state, planes, pitches, &rows);
    }
    // Destroys the component (trailer) and returns every byte written.
    std::vector<uint8_t> Finish(int32_t* rc = nullptr) {
        // Call this once, after a successful create, because state is used without a null check.
        // The result is handed out through rc when the caller asks for it.
        int32_t r = Ops().destroy(state);
        state = nullptr;
        if (rc) *rc = r;
        uint32_t size = 0;
        auto* p = static_cast<uint8_t*>(MStreamGetMemory(stream, &size));
        // The bytes are copied out because the memory belongs to the stream, which the destructor
        // closes.
        return std::vector<uint8_t>(p, p + size);
    }
};

struct IndexedFrame {
    int w, h;
    std::vector<uint8_t> palette;   // 256 x (B, G, R, 0)
    std::vector<uint8_t> rows;      // pitch = width rounded up to 4
    // Rounds up to a multiple of 4: width 33 gives 36, width 5 gives 8, and width 40 stays 40.
    int pitch() const { return (w + 3) & ~3; }
};

// Fills all 256 palette entries with random colours but draws pixel indices from 0 to colours - 1,
// so colours must be at least 1 (it is a divisor) and at most 256. The fixed seed gives the same
// frame on each run.
IndexedFrame MakeIndexed(int w, int h, int colours, uint32_t seed) {
    IndexedFrame f{w, h, std::vector<uint8_t>(1024), {}};
    std::mt19937 rng(seed);
    for (int i = 0; i < 256; ++i)
        for (int c = 0; c < 3; ++c) f.palette[4 * i + c] = uint8_t(rng());
    f.rows.assign(size_t(f.pitch()) * h, 0xCC);   // padding bytes must not leak in
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) f.rows[size_t(y) * f.pitch() + x] = uint8_t(rng() % colours);
    return f;
}

// Sends one frame at the screen's top left corner and stops at the first refusal. The order
// matters: the geometry tells how to read the rows, and rows without a palette are refused. The
// size argument counts palette entries and rows here, not bytes.
int32_t PutIndexed(Session& s, const IndexedFrame& f) {
    int32_t rc = s.Info(0, 0, f.w, f.h);
    if (rc == 0) rc = Ops().set_prop(s.state, GIFENC_PROP_PALETTE, f.palette.data(), 256);
    if (rc == 0) rc = Ops().set_prop(s.state, GIFENC_PROP_INDEX_ROWS, f.rows.data(), uint32_t(f.h));
    return rc;
}

}  // namespace

// Index rasters and colour tables come back exactly; the colour table is the smallest
// power of two holding every index used.
TEST(GifComponent, IndexRowsAndColourTablesRoundTrip) {
    // The expected table size is the next power of two that holds the indices, with 2 as the
    // minimum: 1 colour gives 2, 3 give 4, 5 give 8 and 17 give 32.
    struct Case {
        const char* name;
        int w, h, colours;
        int table;   // expected local colour table size
    } cases[] = {
        {"1x1", 1, 1, 1, 2},           {"one colour", 40, 30, 1, 2},
        {"odd 3x5", 3, 5, 3, 4},       {"odd 7x1", 7, 1, 5, 8},
        {"odd 1x9", 1, 9, 2, 2},       {"odd 33x17", 33, 17, 17, 32},
        {"noise 256", 301, 203, 256, 256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Seeding from the dimensions gives the cases different noise while keeping a failure
        // repeatable.
        IndexedFrame f = MakeIndexed(c.w, c.h, c.colours, uint32_t(c.w * 131 + c.h));
        // Make sure the largest index actually occurs.
        f.rows[0] = uint8_t(c.colours - 1);
        Session s(c.w, c.h);
        ASSERT_EQ(s.create_rc, 0);
        ASSERT_EQ(PutIndexed(s, f), 0);
        int32_t rc;
        std::vector<uint8_t> bytes = s.Finish(&rc);
        ASSERT_EQ(rc, 0);
        ASSERT_GE(bytes.size(), 33u);
        EXPECT_EQ(0, std::memcmp(bytes.data(), "GIF89a", 6));
        EXPECT_EQ(bytes.back(), 0x3B);

        auto d = DecodeGif(bytes);
        ASSERT_NE(d->gif, nullptr) << "giflib error " << d->error;
        GifFileType* g = d->gif;
        EXPECT_EQ(g->SWidth, c.w);
        EXPECT_EQ(g->SHeight, c.h);
        // The file has no global colour table, so each image has to bring its own local one.
        EXPECT_EQ(g->SColorMap, nullptr);
        ASSERT_EQ(g->ImageCount, 1);
        const SavedImage& im = g->SavedImages[0];
        EXPECT_EQ(im.ImageDesc.Left, 0);
        EXPECT_EQ(im.ImageDesc.Top, 0);
        EXPECT_EQ(im.ImageDesc.Width, c.w);
        EXPECT_EQ(im.ImageDesc.Height, c.h);
        EXPECT_FALSE(im.ImageDesc.Interlace);
        ASSERT_NE(im.ImageDesc.ColorMap, nullptr);
        ASSERT_EQ(im.ImageDesc.ColorMap->ColorCount, c.table);
        for (int i = 0; i < c.table; ++i) {
            const GifColorType& col = im.ImageDesc.ColorMap->Colors[i];
            // The palette sent in is ordered blue, green, red, with a fourth byte that has no
            // counterpart in giflib's colour type, hence the step of 4 and the separate comparison
            // of each channel.
            ASSERT_EQ(col.Blue, f.palette[4 * i]) << i;
            ASSERT_EQ(col.Green, f.palette[4 * i + 1]) << i;
            ASSERT_EQ(col.Red, f.palette[4 * i + 2]) << i;
        }
        // giflib's raster has no row padding, while the source rows are padded to a multiple of 4.
        // Rows are therefore compared one at a time over the width alone: for width 33 the source
        // advances by 36 bytes and the raster by 33.
        for (int y = 0; y < c.h; ++y)
            ASSERT_EQ(0, std::memcmp(im.RasterBits + size_t(y) * c.w,
                                     f.rows.data() + size_t(y) * f.pitch(), size_t(c.w)))
                << "row " << y;
        // This session set no loop count, delay or disposal, so the checks from here on pin the
        // component's defaults: loop forever, 10 hundredths of a second, and restore to
        // background.
        EXPECT_EQ(LoopCount(g), 0);
        GraphicsControlBlock gcb;
        ASSERT_EQ(DGifSavedExtensionToGCB(g, 0, &gcb), GIF_OK);
        EXPECT_EQ(gcb.DelayTime, 10);
        EXPECT_EQ(gcb.DisposalMode, DISPOSE_BACKGROUND);
        EXPECT_EQ(gcb.TransparentColor, NO_TRANSPARENT_COLOR);
        int clears = CountClearCodes(bytes, 0);
        EXPECT_GE(clears, 1);
        // 61,103 pixels of 256-colour noise fill the 4,096-code table many times over.
        if (c.colours == 256) {
            // With 8-bit pixels the first free code is 258, which leaves about 3,838 entries to
            // fill. Noise seldom repeats, so nearly each pixel adds one, and 61,103 pixels fill
            // the table roughly 15 times. Requiring 5 leaves ample slack.
            EXPECT_GE(clears, 5);
        }
    }
}

// Several frames: the 32-byte head once, each frame with its own delay, disposal and
// position; settings arrive as properties; a masked palette's reserved index becomes the
// transparent index.
TEST(GifComponent, AnimationSettingsReachEveryFrame) {
    Session s(20, 10);
    ASSERT_EQ(s.create_rc, 0);
    // The loop count belongs to the head, which appears once at the start of the file, so it is
    // set before the first frame.
    ASSERT_EQ(s.Set(GIFENC_PROP_LOOP_COUNT, 3), 0);
    ASSERT_EQ(s.Set(GIFENC_PROP_DISPOSAL, 1), 0);
    IndexedFrame a = MakeIndexed(20, 10, 16, 1), b = MakeIndexed(5, 4, 4, 2);
    // The delay is changed before each of the three frames: 12 is kept, 70,000 becomes 65,535 and
    // -5 becomes 0, matching the delays array below.
    ASSERT_EQ(s.Set(GIFENC_PROP_DELAY, 12), 0);
    ASSERT_EQ(PutIndexed(s, a), 0);
    ASSERT_EQ(s.Set(GIFENC_PROP_DELAY, 70000), 0);   // clamped to the file's 16 bits
    // Calls Info directly because PutIndexed cannot pass the mask arguments. The frame ends
    // exactly on the screen's edges (15 + 5 = 20 and 6 + 4 = 10), which must still be accepted.
    ASSERT_EQ(s.Info(15, 6, 5, 4, 1, 0), 0);
    ASSERT_EQ(Ops().set_prop(s.state, GIFENC_PROP_PALETTE, b.palette.data(), 256), 0);
    ASSERT_EQ(Ops().set_prop(s.state, GIFENC_PROP_INDEX_ROWS, b.rows.data(), 4), 0);
    ASSERT_EQ(s.Set(GIFENC_PROP_DELAY, -5), 0);
    // Sending the unmasked frame again shows that the transparent index of the frame before it
    // does not carry over.
    ASSERT_EQ(PutIndexed(s, a), 0);
    std::vector<uint8_t> bytes = s.Finish();
    auto d = DecodeGif(bytes);
    ASSERT_NE(d->gif, nullptr);
    ASSERT_EQ(d->gif->ImageCount, 3);
    EXPECT_EQ(LoopCount(d->gif), 3);
    const int delays[3] = {12, 65535, 0};
    for (int i = 0; i < 3; ++i) {
        GraphicsControlBlock gcb;
        ASSERT_EQ(DGifSavedExtensionToGCB(d->gif, i, &gcb), GIF_OK);
        EXPECT_EQ(gcb.DelayTime, delays[i]) << i;
        // Disposal was set once, before the first frame, and has to hold for the later ones too.
        EXPECT_EQ(gcb.DisposalMode, DISPOSE_DO_NOT) << i;
        EXPECT_EQ(gcb.TransparentColor, i == 1 ? 0 : NO_TRANSPARENT_COLOR) << i;
    }
    EXPECT_EQ(d->gif->SavedImages[1].ImageDesc.Left, 15);
    EXPECT_EQ(d->gif->SavedImages[1].ImageDesc.Top, 6);
    EXPECT_EQ(d->gif->SavedImages[2].ImageDesc.Width, 20);
}

// Destroy without frames still ends the file: head and trailer (a well-formed file
// without images, which giflib reads but refuses for having none).
TEST(GifComponent, NoFrameGivesHeadAndTrailer) {
    Session s(8, 8);
    ASSERT_EQ(s.create_rc, 0);
    std::vector<uint8_t> bytes = s.Finish();
    // The screen descriptor gives 8 x 8 in little-endian form, and the clear top bit of 0x70 means
    // no global colour table. The looping extension follows with a loop count of 0. That makes 13
    // + 19 = 32 bytes of head, plus the 0x3B trailer.
    const uint8_t expect[33] = {'G', 'I', 'F', '8', '9', 'a', 8, 0, 8, 0, 0x70, 0, 0,
                                0x21, 0xFF, 11, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E',
                                '2', '.', '0', 3, 1, 0, 0, 0, 0x3B};
    ASSERT_EQ(bytes.size(), sizeof expect);
    EXPECT_EQ(0, std::memcmp(bytes.data(), expect, sizeof expect));
}

// Every property checks its size and value; a refused value changes nothing.
TEST(GifComponent, RefusesBadPropertiesAndCreation) {
    void* st = nullptr;
    MHandle stream = MStreamOpenFromMemoryBlock(nullptr, 0);
    EXPECT_EQ(Ops().create(nullptr, 4, 4, MD_PAF_RGB24_B8G8R8, &st), 2);
    EXPECT_EQ(st, nullptr);
    EXPECT_EQ(Ops().create(stream, 0, 4, MD_PAF_RGB24_B8G8R8, &st), 2);
    // The file stores screen sizes in 16 bits, so 65,535 is the largest it can describe.
    EXPECT_EQ(Ops().create(stream, 4, 65536, MD_PAF_RGB24_B8G8R8, &st), 2);
    // An unsupported pixel format gives 3, unlike the bad arguments above, which give 2.
    EXPECT_EQ(Ops().create(stream, 4, 4, MD_PAF_NV21, &st), 3);
    EXPECT_EQ(st, nullptr);
    MStreamClose(stream);

    Session s(10, 10);
    // Result 2 stands for a known property with a wrong size or value, 3 for an unsupported pixel
    // format or an unknown id. Some rows pair an acceptable value with a wrong size, such as loop
    // count 0 with 2 bytes, so that the size check alone has to refuse them.
    struct Prop {
        uint32_t id;
        int32_t value;
        uint32_t size;
        int32_t rc;
    } props[] = {
        {GIFENC_PROP_LOOP_COUNT, -2, 4, 2},   {GIFENC_PROP_LOOP_COUNT, 65536, 4, 2},
        {GIFENC_PROP_LOOP_COUNT, 0, 2, 2},    {GIFENC_PROP_DISPOSAL, 4, 4, 2},
        {GIFENC_PROP_USE_PALETTE, 2, 4, 2},   {GIFENC_PROP_ALGORITHM, 3, 4, 2},
        {GIFENC_PROP_ALGORITHM, -1, 4, 2},    {GIFENC_PROP_DELAY, 1, 8, 2},
        {MIENC_PROP_PIXEL_FORMAT, int32_t(MD_PAF_NV21), 4, 3},
        {MIENC_PROP_PIXEL_FORMAT, int32_t(MD_PAF_RGB24_B8G8R8), 4, 0},
        {0x9999, 0, 4, 3},
    };
    for (const Prop& p : props)
        EXPECT_EQ(Ops().set_prop(s.state, p.id, &p.value, p.size), p.rc) << std::hex << p.id;
    EXPECT_EQ(Ops().set_prop(s.state, GIFENC_PROP_DELAY, nullptr, 4), 2);
    EXPECT_EQ(s.Info(5, 0, 6, 10), 2);     // sticks out on the right
    EXPECT_EQ(s.Info(0, 0, 0, 10), 2);
    uint8_t info[16] = {};
    EXPECT_EQ(Ops().set_prop(s.state, GIFENC_PROP_FRAME_INFO, info, 16), 2);
    // Index rows for a 10-pixel width are padded to 12 bytes.
    uint8_t rows[12 * 10] = {};
    EXPECT_EQ(Ops().set_prop(s.state, GIFENC_PROP_INDEX_ROWS, rows, 10), 2);   // no palette
    uint8_t palette[1024] = {};
    // The size counts entries, so 1024, the table's length in bytes, is refused where 256 is
    // accepted.
    EXPECT_EQ(Ops().set_prop(s.state, GIFENC_PROP_PALETTE, palette, 1024), 2);

    // Scanlines that do not cover the frame are refused before any pixel is read.
    Frame f{10, 10, 30, std::vector<uint8_t>(300, 7)};
    uint8_t* planes[3] = {f.px.data(), nullptr, nullptr};
    // One byte short of the 10 * 3 that a row needs. The calls below each spoil one argument and
    // put the others back to good values.
    int32_t pitches[3] = {29, 0, 0};
    int32_t n = 10;
    EXPECT_EQ(Ops().scanlines(s.state, planes, pitches, &n), 2);
    // A refusal reports zero rows taken, which is why n is set again before each later call that
    // passes it.
    EXPECT_EQ(n, 0);
    pitches[0] = 30;
    // Both 9 and 11 rows are refused: the count has to equal the frame height, not just stay
    // within it.
    n = 9;
    EXPECT_EQ(Ops().scanlines(s.state, planes, pitches, &n), 2);
    n = 11;
    EXPECT_EQ(Ops().scanlines(s.state, planes, pitches, &n), 2);
    planes[0] = nullptr;
    n = 10;
    EXPECT_EQ(Ops().scanlines(s.state, planes, pitches, &n), 2);
    EXPECT_EQ(Ops().scanlines(s.state, planes, pitches, nullptr), 2);
    // No image reached the stream: head and trailer only.
    EXPECT_EQ(s.Finish().size(), 33u);
}

// A stream that refuses bytes gives 0x1007 and stops all writing.
TEST(GifComponent, ShortWriteIsReported) {
    // A fixed block instead of a growable stream. The 32-byte head would leave 8 bytes, far too
    // few for a 30 x 30 frame of noise.
    uint8_t block[40];
    MHandle stream = MStreamOpenFromMemoryBlock(block, sizeof block);
    ASSERT_NE(stream, nullptr);
    void* st = nullptr;
    ASSERT_EQ(Ops().create(stream, 30, 30, MD_PAF_RGB24_B8G8R8, &st), 0);
    IndexedFrame f = MakeIndexed(30, 30, 200, 3);
    // Width 30 and height 30 at bytes 4 and 6, with the rest zero. Session is not used because it
    // opens its own growable stream.
    uint8_t info[32] = {0, 0, 0, 0, 30, 0, 30, 0};
    ASSERT_EQ(Ops().set_prop(st, GIFENC_PROP_FRAME_INFO, info, 32), 0);
    ASSERT_EQ(Ops().set_prop(st, GIFENC_PROP_PALETTE, f.palette.data(), 256), 0);
    EXPECT_EQ(Ops().set_prop(st, GIFENC_PROP_INDEX_ROWS, f.rows.data(), 30), MERR_STREAM_WRITE);
    // The second attempt must give the same error: the failure stays with the component and is
    // also what destroy reports.
    EXPECT_EQ(Ops().set_prop(st, GIFENC_PROP_INDEX_ROWS, f.rows.data(), 30), MERR_STREAM_WRITE);
    EXPECT_EQ(Ops().destroy(st), MERR_STREAM_WRITE);
    MStreamClose(stream);
}

// Out of memory at any step is a clean 4 (the sanitizer run checks nothing leaks).
TEST(GifComponent, OutOfMemoryIsAResult) {
    Frame photo{64, 48, 64 * 3, std::vector<uint8_t>(64 * 48 * 3)};
    // Since a row is 192 bytes, i / 192 is the row number, and the pattern varies both along and
    // down the frame.
    for (size_t i = 0; i < photo.px.size(); ++i) photo.px[i] = uint8_t(i * 7 + (i / 192) * 3);
    int failures = 0;
    for (int after = 0; after < 40; ++after) {
        for (int palette_flag = 0; palette_flag < 2; ++palette_flag) {
            MHandle stream = MStreamOpenFromMemoryBlock(nullptr, 0);
            ASSERT_NE(stream, nullptr);
            // Armed after the stream is open, so that the failures fall on the component's work
            // and the writes it makes rather than on the setup.
            MMemTestFailAfter(after);
            void* st = nullptr;
            int32_t rc = Ops().create(stream, 64, 48, MD_PAF_RGB24_B8G8R8, &st);
            if (rc == 0) {
                int32_t v = palette_flag;
                Ops().set_prop(st, GIFENC_PROP_USE_PALETTE, &v, 4);
                uint8_t* planes[3] = {photo.px.data(), nullptr, nullptr};
                int32_t pitches[3] = {photo.pitch, 0, 0};
                int32_t rows = 48;
                rc = Ops().scanlines(st, planes, pitches, &rows);
                // Runs even when scanlines failed, because the state still has to be released. Its
                // result is ignored; the one under test is already in rc.
                Ops().destroy(st);
            }
            // Switches the forced failures off again before the checks and before the next round
            // opens its stream.
            MMemTestFailAfter(-1);
            EXPECT_TRUE(rc == 0 || rc == 4 || rc == MERR_STREAM_WRITE) << rc;
            if (rc != 0) ++failures;
            MStreamClose(stream);
        }
    }
    // Guards the test itself: if no allocation had failed, the checks above would pass without
    // having tested anything.
    EXPECT_GT(failures, 0);
}

// Quantised photographs: per-frame palettes by each algorithm and the fixed uniform
// palette, against the frame that went in. The caller's pixels stay untouched.
TEST(GifComponent, QuantisedPhotosKeepTheirColours) {
    const char* photos[] = {"astronaut.jpg", "chelsea.jpg", "coffee.jpg", "rocket.jpg"};
    const char* names[] = {"median cut", "NeuQuant", "Wu"};
    for (int palette_flag = 1; palette_flag >= 0; --palette_flag) {
        for (int alg = 0; alg < 3; ++alg) {
            // The uniform palette is fixed, so one pass covers it. With the three algorithms that
            // makes four passes over the photographs.
            if (palette_flag == 0 && alg > 0) break;   // the algorithm does not matter then
            // Starts above any real result, so the first photograph replaces it.
            double worst = 1e9, sum = 0;
            for (const char* name : photos) {
                Frame src = LoadPhoto(name, 640);
                ASSERT_GT(src.w, 0) << name;
                std::vector<uint8_t> before = src.px;
                Session s(src.w, src.h);
                ASSERT_EQ(s.create_rc, 0);
                ASSERT_EQ(s.Set(GIFENC_PROP_USE_PALETTE, palette_flag), 0);
                ASSERT_EQ(s.Set(GIFENC_PROP_ALGORITHM, alg), 0);
                // No frame record is sent before the scanlines: without one, the frame covers the
                // whole screen, which was created at the photograph's size.
                ASSERT_EQ(s.Lines(src), 0);
                EXPECT_EQ(src.px, before) << "the caller's frame changed";
                std::vector<uint8_t> bytes = s.Finish();
                auto d = DecodeGif(bytes);
                ASSERT_NE(d->gif, nullptr);
                ASSERT_EQ(d->gif->ImageCount, 1);
                double psnr = FramePsnr(RenderImage(d->gif, 0), src);
                worst = std::min(worst, psnr);
                sum += psnr;
                std::printf("  %-10s %-14s %4dx%-4d PSNR %.2f dB, %zu bytes\n",
                            palette_flag ? names[alg] : "uniform", name, src.w, src.h, psnr,
                            bytes.size());
            }
            // The divisor 4 is the number of entries in photos and has to change together with
            // that list.
            std::printf("%s: mean %.2f dB, worst %.2f dB\n",
                        palette_flag ? names[alg] : "uniform 6x7x6", sum / 4, worst);
            if (palette_flag) {
                // The limit applies to the worst photograph, not the mean, so one poor result
                // cannot hide behind three good ones.
                EXPECT_GE(worst, 30.0) << names[alg];
            } else {
                EXPECT_GE(worst, 23.0);   // a dithered fixed grid: about 24 dB
            }
        }
    }
}

// Small and odd frames through every palette: the file stays readable, the frame's
// size is kept, and a one-colour frame comes back as that colour.
TEST(GifComponent, SmallAndOddFramesThroughEveryPalette) {
    const struct {
        int w, h;
    } sizes[] = {{1, 1}, {7, 3}, {5, 1}, {1, 5}, {33, 17}, {2, 255}};
    const struct {
        int flag, alg;
        const char* name;
    } palettes[] = {{1, 0, "median cut"}, {1, 1, "NeuQuant"}, {1, 2, "Wu"}, {0, 0, "uniform"}};
    for (const auto& pal : palettes) {
        for (const auto& sz : sizes) {
            for (int one_colour = 0; one_colour < 2; ++one_colour) {
                SCOPED_TRACE(std::string(pal.name) + " " + std::to_string(sz.w) + "x" +
                             std::to_string(sz.h) + (one_colour ? " one colour" : " pattern"));
                // One spare byte per row makes the pitch differ from the row length: width 7 gives
                // 22 rather than 21. Code that took rows as tightly packed would drift by a byte
                // per row.
                Frame f{sz.w, sz.h, sz.w * 3 + 1, {}};
                f.px.assign(size_t(f.pitch) * sz.h, 0xFF);   // padding must not count
                for (int y = 0; y < sz.h; ++y)
                    for (int x = 0; x < sz.w; ++x) {
                        uint8_t* p = &f.px[size_t(y) * f.pitch + 3 * x];
                        if (one_colour) {
                            p[0] = 40, p[1] = 160, p[2] = 200;
                        } else {
                            // The products wrap at 256, so blue falls back to 3 at x = 7 (259),
                            // which puts sharp jumps between neighbouring pixels.
                            p[0] = uint8_t(x * 37), p[1] = uint8_t(y * 23), p[2] = uint8_t(x * y);
                        }
                    }
                Session s(sz.w, sz.h);
                ASSERT_EQ(s.create_rc, 0);
                ASSERT_EQ(s.Set(GIFENC_PROP_USE_PALETTE, pal.flag), 0);
                ASSERT_EQ(s.Set(GIFENC_PROP_ALGORITHM, pal.alg), 0);
                ASSERT_EQ(s.Lines(f), 0);
                std::vector<uint8_t> bytes = s.Finish();
                auto d = DecodeGif(bytes);
                ASSERT_NE(d->gif, nullptr);
                ASSERT_EQ(d->gif->ImageCount, 1);
                Frame out = RenderImage(d->gif, 0);
                ASSERT_EQ(out.w, sz.w);
                ASSERT_EQ(out.h, sz.h);
                if (one_colour) {
                    // The uniform grid's nearest levels lie at most half a step away, and
                    // dithering may pick the neighbouring level.
                    int tol = pal.flag ? 8 : 52;
                    // Six levels spread evenly over 0 to 255 lie 51 apart, and seven lie 42.5
                    // apart, so a tolerance of 52 admits the level on either side. Pixels outside
                    // it are counted rather than asserted singly, which gives one message per
                    // frame instead of one per pixel.
                    int off = 0;
                    // Indexing by 3 * i relies on RenderImage returning rows without padding,
                    // unlike the padded input frame.
                    for (int i = 0; i < sz.w * sz.h; ++i)
                        if (std::abs(out.px[3 * i] - 40) > tol ||
                            std::abs(out.px[3 * i + 1] - 160) > tol ||
                            std::abs(out.px[3 * i + 2] - 200) > tol)
                            ++off;
                    EXPECT_EQ(off, 0) << "first pixel " << int(out.px[0]) << ","
                                      << int(out.px[1]) << "," << int(out.px[2]);
                }
            }
        }
    }
}

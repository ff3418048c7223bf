/*
 * Turns 24-bit frames into GIF blocks and sends them to the stream. SetProp keeps settings that
 * hold until replaced; Scanlines copies the frame, maps it to palette indices in one of two ways
 * and passes the result to WriteFrame. Index rows supplied by the caller skip the mapping and go
 * straight to WriteFrame. WriteFrame assembles a whole frame in out_, with the file head before
 * the first one, and Flush sends it. Once a write falls short, broken_ blocks all later output,
 * the trailer included; otherwise destroying the component ends the file.
 */
#include "gif_encoder_component.h"

#include <string.h>

#include <new>

#include "gif_bytes.h"
#include "gif_writer.h"
#include "mmem.h"
#include "mstream.h"
#include "quant/pmquant.h"

namespace vlgif {
namespace {

constexpr uint32_t kFormatBgr24 = MD_PAF_RGB24_B8G8R8;

// Rounds up to a multiple of 4: 5 becomes 8, and 8 stays 8.
inline int32_t Align4(int32_t v) { return (v + 3) & ~3; }

// A heap block of the base layer, freed with its owner.
struct Block {
    uint8_t* p = nullptr;
    uint32_t size = 0;
    ~Block() { MMemFree(0, p); }
    // Only grows, and does not keep the old contents: the old block is freed before the new one is
    // requested. If the allocation fails, p is null and size 0, so a later call can try again.
    bool Ensure(uint64_t n) {
        if (n <= size) return true;
        if (n > 0x7FFFFFFFull) return false;
        MMemFree(0, p);
        p = static_cast<uint8_t*>(MMemAlloc(0, uint32_t(n)));
        size = p ? uint32_t(n) : 0;
        return p != nullptr;
    }
};

// Owns one quantiser state. Reset leaves q null, so the mapping code knows to create another.
struct QuantState {
    PMQuantState* q = nullptr;
    ~QuantState() { Reset(); }
    void Reset() {
        if (q) PMQuant_DestroyPalette(q);
        q = nullptr;
    }
};

class GifComponent {
public:
    GifComponent(MHandle stream, int32_t w, int32_t h) : stream_(stream), width_(w), height_(h) {
        frame_w_ = w;
        frame_h_ = h;
    }

    int32_t SetProp(uint32_t id, const void* value, uint32_t size);
    int32_t Scanlines(uint8_t* const planes[3], const int32_t pitches[3], int32_t* rows);
    int32_t Finish();

private:
    int32_t WriteFrame(const uint8_t* palette, const uint8_t* indices, int32_t pitch);
    int32_t Flush();
    int32_t MapPerFramePalette(int32_t pitch, int32_t index_pitch);
    int32_t MapUniformPalette(int32_t pitch, int32_t index_pitch);

    MHandle stream_;
    int32_t width_, height_;          // logical screen
    int32_t loop_count_ = -1;
    int32_t disposal_ = 2;
    int32_t delay_ = 10;
    int32_t use_palette_ = 1;
    int32_t algorithm_ = 0;
    int32_t frame_left_ = 0, frame_top_ = 0, frame_w_, frame_h_;
    // Palette index written as transparent, or -1 for none.
    int32_t transparent_ = -1;
    bool have_palette_ = false;
    // Set only after a flush succeeded, so a first frame that failed earlier leaves the head to be
    // written with the next one.
    bool head_written_ = false;
    bool broken_ = false;             // a write fell short: the file is lost
    // Kept apart from palette_, which each mapped frame overwrites, so the caller's palette
    // survives frames passed through Scanlines.
    uint8_t caller_palette_[PMQUANT_PALETTE_BYTES] = {};
    uint8_t palette_[PMQUANT_PALETTE_BYTES] = {};
    uint8_t uniform_palette_[PMQUANT_PALETTE_BYTES] = {};
    QuantState frame_quant_;          // per-frame palettes, of type algorithm_
    QuantState uniform_quant_;        // quick table of the uniform palette
    Block pixels_;                    // the frame's 24-bit copy (the remapping writes it)
    Block indices_;
    ByteBuffer out_;
};

// Copying the bytes puts no alignment demand on the caller's pointer. On failure *v is left alone.
int32_t ReadI32(const void* value, uint32_t size, int32_t* v) {
    if (!value || size != 4) return 2;
    memcpy(v, value, 4);
    return 0;
}

uint32_t ReadU16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
uint32_t ReadU32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

int32_t GifComponent::SetProp(uint32_t id, const void* value, uint32_t size) {
    int32_t v = 0;
    switch (id) {
    case MIENC_PROP_PIXEL_FORMAT:
        if (ReadI32(value, size, &v) != 0) return 2;
        return uint32_t(v) == kFormatBgr24 ? 0 : 3;
    case GIFENC_PROP_LOOP_COUNT:
        if (ReadI32(value, size, &v) != 0 || v < -1 || v > 0xFFFF) return 2;
        loop_count_ = v;
        return 0;
    case GIFENC_PROP_DISPOSAL:
        if (ReadI32(value, size, &v) != 0 || v < 0 || v > 3) return 2;
        disposal_ = v;
        return 0;
    case GIFENC_PROP_DELAY:
        if (ReadI32(value, size, &v) != 0) return 2;
        // Out-of-range delays are clamped, whereas the loop count, disposal, palette flag and
        // algorithm are refused when out of range.
        delay_ = v < 0 ? 0 : (v > 0xFFFF ? 0xFFFF : v);
        return 0;
    case GIFENC_PROP_USE_PALETTE:
        if (ReadI32(value, size, &v) != 0 || v < 0 || v > 1) return 2;
        use_palette_ = v;
        return 0;
    case GIFENC_PROP_ALGORITHM:
        if (ReadI32(value, size, &v) != 0 || v < PMQUANT_TYPE_MEDIANCUT || v > PMQUANT_TYPE_WU)
            return 2;
        // Only the number changes here; MapPerFramePalette notices the difference at the next
        // frame and replaces its quantiser.
        algorithm_ = v;
        return 0;
    case GIFENC_PROP_FRAME_INFO: {
        if (!value || size != 32) return 2;
        const uint8_t* p = static_cast<const uint8_t*>(value);
        int32_t left = int32_t(ReadU16(p)), top = int32_t(ReadU16(p + 2));
        int32_t w = int32_t(ReadU16(p + 4)), h = int32_t(ReadU16(p + 6));
        // The fields are 16-bit, so the sums cannot overflow. On a screen 100 wide, left 60 with
        // width 41 reaches 101 and is refused, before any member has changed.
        if (w < 1 || h < 1 || left + w > width_ || top + h > height_) return 2;
        frame_left_ = left;
        frame_top_ = top;
        frame_w_ = w;
        frame_h_ = h;
        // Each frame info sets this anew, so a record with a zero flag also clears the transparent
        // index of an earlier frame.
        transparent_ = ReadU32(p + 24) != 0 ? int32_t(p[28]) : -1;
        return 0;
    }
    case GIFENC_PROP_PALETTE:
        // Here size counts palette entries, not bytes; the copy below takes the whole table.
        if (!value || size != 256) return 2;
        memcpy(caller_palette_, value, PMQUANT_PALETTE_BYTES);
        have_palette_ = true;
        return 0;
    case GIFENC_PROP_INDEX_ROWS:
        // Here size counts rows, so the frame info must be set first. The row pitch is implied: a
        // frame 5 wide needs rows of 8 bytes.
        if (!value || int64_t(size) != frame_h_ || !have_palette_) return 2;
        return WriteFrame(caller_palette_, static_cast<const uint8_t*>(value), Align4(frame_w_));
    default:
        return 3;
    }
}

// Flag 1: the frame's own palette by the chosen algorithm, then the quantiser's
// error-diffusion remapping.
int32_t GifComponent::MapPerFramePalette(int32_t pitch, int32_t index_pitch) {
    // The quantiser is reused from frame to frame and rebuilt only when the algorithm has changed.
    if (frame_quant_.q && frame_quant_.q->type != algorithm_) frame_quant_.Reset();
    if (!frame_quant_.q) {
        frame_quant_.q = PMQuant_CreatePalette(algorithm_);
        if (!frame_quant_.q) return 4;
    }
    // Entries that the quantiser leaves unset are then zero instead of colours from the frame
    // before.
    memset(palette_, 0, sizeof palette_);
    int32_t rc;
    if (algorithm_ == PMQUANT_TYPE_WU && frame_w_ < 2) {
        // The Wu histogram samples every second column and so sees nothing of a frame one
        // pixel wide: build the palette on a copy with every pixel doubled sideways (the
        // same colours in the same proportions), then map the frame itself.
        Block wide;
        // Two pixels of 3 bytes make 6, padded to 8.
        const int32_t wide_pitch = 8;
        if (!wide.Ensure(uint64_t(wide_pitch) * uint64_t(frame_h_))) return 4;
        for (int32_t y = 0; y < frame_h_; ++y) {
            const uint8_t* src = pixels_.p + size_t(y) * size_t(pitch);
            uint8_t* dst = wide.p + size_t(y) * wide_pitch;
            memcpy(dst, src, 3);
            memcpy(dst + 3, src, 3);
            dst[6] = dst[7] = 0;
        }
        rc = PMQuant_GetPalette(frame_quant_.q, wide.p, wide_pitch, 2, frame_h_, 256, palette_);
    } else {
        rc = PMQuant_GetPalette(frame_quant_.q, pixels_.p, pitch, frame_w_, frame_h_, 256,
                                palette_);
    }
    if (rc != 0) return rc;
    // Writes the indices and also changes pixels_, which is why Scanlines refills that copy for
    // each frame.
    return PMQuant_Remapfloyd(frame_quant_.q, pixels_.p, pitch, indices_.p, index_pitch,
                              frame_w_, frame_h_, palette_);
}

// Flag 0: the fixed 6 x 7 x 6 palette. Its 5-6-5 quick table holds, for each cell, the
// palette entry nearest to the cell's centre; with a separable grid that is the nearest
// level on each axis. The quantiser's remapping of type 0 then diffuses the error.
int32_t GifComponent::MapUniformPalette(int32_t pitch, int32_t index_pitch) {
    // Palette and table are built at the first use and kept, since they depend on no frame.
    if (!uniform_quant_.q) {
        uniform_quant_.q = PMQuant_CreatePalette(PMQUANT_TYPE_MEDIANCUT);
        if (!uniform_quant_.q) return 4;
        // Both lambdas round to nearest. With 7 levels, level 1 is (255 + 3) / 6 = 43; with 6
        // levels, the value 132 gives (660 + 127) / 255 = 3, whose level is 153.
        auto level = [](int i, int n) { return (255 * i + (n - 1) / 2) / (n - 1); };
        auto nearest = [](int v, int n) { return (v * (n - 1) + 127) / 255; };
        memset(uniform_palette_, 0, sizeof uniform_palette_);
        for (int r = 0; r < GIFENC_UNIFORM_R; ++r)
            for (int g = 0; g < GIFENC_UNIFORM_G; ++g)
                for (int b = 0; b < GIFENC_UNIFORM_B; ++b) {
                    // Red varies slowest and blue fastest: r 1, g 2, b 3 is entry (7 + 2) * 6 + 3
                    // = 57, at byte 228. The last entry is 251.
                    uint8_t* e = uniform_palette_ +
                                 4 * ((r * GIFENC_UNIFORM_G + g) * GIFENC_UNIFORM_B + b);
                    e[0] = uint8_t(level(b, GIFENC_UNIFORM_B));
                    e[1] = uint8_t(level(g, GIFENC_UNIFORM_G));
                    e[2] = uint8_t(level(r, GIFENC_UNIFORM_R));
                }
        // The table is filled directly in the quantiser's state, taking the place of the
        // PMQuant_GetPalette call used for per-frame palettes.
        uint8_t* table = uniform_quant_.q->lookup;
        for (int b5 = 0; b5 < 32; ++b5)
            for (int g6 = 0; g6 < 64; ++g6)
                for (int r5 = 0; r5 < 32; ++r5) {
                    // Adding half a cell gives its centre: red cell 16 covers 128 to 135 and is
                    // judged at 132, so it gets level 3.
                    int r = nearest(r5 * 8 + 4, GIFENC_UNIFORM_R);
                    int g = nearest(g6 * 4 + 2, GIFENC_UNIFORM_G);
                    int b = nearest(b5 * 8 + 4, GIFENC_UNIFORM_B);
                    // Blue takes the top five bits and red the lowest: b5 1, g6 2, r5 3 is cell
                    // 2048 + 64 + 3 = 2115. The entry number must follow the same formula as the
                    // palette loop above.
                    table[b5 << 11 | g6 << 5 | r5] =
                        uint8_t((r * GIFENC_UNIFORM_G + g) * GIFENC_UNIFORM_B + b);
                }
    }
    // Scanlines writes the frame with palette_ whichever mapping ran, and a per-frame palette may
    // have replaced its contents since.
    memcpy(palette_, uniform_palette_, sizeof palette_);
    return PMQuant_Remapfloyd(uniform_quant_.q, pixels_.p, pitch, indices_.p, index_pitch,
                              frame_w_, frame_h_, palette_);
}

int32_t GifComponent::Scanlines(uint8_t* const planes[3], const int32_t pitches[3],
                                int32_t* rows) {
    if (!rows) return 2;
    // The count is read before *rows is zeroed, so a call that fails reports no rows taken.
    int32_t given = *rows;
    *rows = 0;
    if (!planes || !pitches || !planes[0]) return 2;
    if (broken_) return MERR_STREAM_WRITE;
    const int64_t row_bytes = int64_t(frame_w_) * 3;
    if (given != frame_h_ || pitches[0] < row_bytes) return 2;

    // A frame 5 wide has 15 bytes a row, held at pitch 16, and index rows of 8.
    const int32_t pitch = Align4(int32_t(row_bytes));
    const int32_t index_pitch = Align4(frame_w_);
    if (!pixels_.Ensure(uint64_t(pitch) * uint64_t(frame_h_) + 4) ||
        !indices_.Ensure(uint64_t(index_pitch) * uint64_t(frame_h_)))
        return 4;
    // The quantiser works on a copy: its remapping diffuses error into the pixels, and
    // the caller's rows must stay as they were.
    for (int32_t y = 0; y < frame_h_; ++y) {
        uint8_t* dst = pixels_.p + size_t(y) * size_t(pitch);
        memcpy(dst, planes[0] + size_t(y) * size_t(pitches[0]), size_t(row_bytes));
        // Clears the padding so that no stale bytes of an earlier frame follow the row.
        memset(dst + row_bytes, 0, size_t(pitch - row_bytes));
    }
    int32_t rc = use_palette_ ? MapPerFramePalette(pitch, index_pitch)
                              : MapUniformPalette(pitch, index_pitch);
    if (rc != 0) return rc;
    rc = WriteFrame(palette_, indices_.p, index_pitch);
    if (rc == 0) *rows = given;
    return rc;
}

// Common end of Scanlines and the index-rows property. Nothing reaches the stream until the whole
// frame is assembled, so a frame that PutFrame refuses leaves the file as it was.
int32_t GifComponent::WriteFrame(const uint8_t* palette, const uint8_t* indices,
                                 int32_t pitch) {
    if (broken_) return MERR_STREAM_WRITE;
    // Drops what a failed frame left behind and resets the buffer's failure flag.
    out_.Clear();
    // The loop count is used here for the last time; setting it after the head has gone out has no
    // effect.
    if (!head_written_)
        PutHead(out_, uint32_t(width_), uint32_t(height_),
                loop_count_ < 0 ? 0u : uint32_t(loop_count_));
    FrameSpec desc{uint32_t(frame_left_), uint32_t(frame_top_), uint32_t(frame_w_),
                   uint32_t(frame_h_),    uint32_t(delay_),     uint32_t(disposal_),
                   transparent_};
    int32_t rc = PutFrame(out_, desc, palette, indices, pitch);
    if (rc != 0) return rc;
    rc = Flush();
    if (rc == 0) head_written_ = true;
    return rc;
}

int32_t GifComponent::Flush() {
    // Running out of memory is caught before the first byte is written, so broken_ stays false and
    // later frames may still be written.
    if (out_.failed()) return 4;
    uint32_t done = 0;
    // The stream may take fewer bytes than offered, so the rest is offered again. Only a result of
    // zero or less marks the file as lost.
    while (done < out_.size()) {
        int32_t chunk = int32_t(out_.size() - done);
        int32_t n = MStreamWrite(stream_, out_.data() + done, chunk);
        if (n <= 0) {
            broken_ = true;
            return MERR_STREAM_WRITE;
        }
        done += uint32_t(n);
    }
    out_.Clear();
    return 0;
}

int32_t GifComponent::Finish() {
    if (broken_) return MERR_STREAM_WRITE;
    out_.Clear();
    if (!head_written_)
        PutHead(out_, uint32_t(width_), uint32_t(height_),
                loop_count_ < 0 ? 0u : uint32_t(loop_count_));
    PutTrailer(out_);
    return Flush();
}

// --- component operations ---

int32_t OpCreate(MHandle stream, int32_t width, int32_t height, uint32_t format, void** state) {
    if (!state) return 2;
    *state = nullptr;
    // A GIF stores the screen size in 16-bit fields, hence the upper limit.
    if (!stream || width < 1 || height < 1 || width > 0xFFFF || height > 0xFFFF) return 2;
    if (format != kFormatBgr24) return 3;
    void* mem = MMemAlloc(0, sizeof(GifComponent));
    // The object is built in memory from the base layer, so OpDestroy must call the destructor
    // itself and then free the block.
    if (!mem) return 4;
    *state = new (mem) GifComponent(stream, width, height);
    return 0;
}

int32_t OpSetProp(void* state, uint32_t id, const void* value, uint32_t size) {
    if (!state) return 2;
    return static_cast<GifComponent*>(state)->SetProp(id, value, size);
}

int32_t OpScanlines(void* state, uint8_t* const planes[3], const int32_t pitches[3],
                    int32_t* rows) {
    if (!state) return 2;
    return static_cast<GifComponent*>(state)->Scanlines(planes, pitches, rows);
}

int32_t OpDestroy(void* state) {
    if (!state) return 2;
    auto* c = static_cast<GifComponent*>(state);
    // Finish needs the members and the stream, so it runs before the destructor. Its result is
    // returned, but the memory is released even when it fails.
    int32_t rc = c->Finish();
    c->~GifComponent();
    MMemFree(0, c);
    return rc;
}

const MEncoderOps kGifOps = {OpCreate, OpSetProp, OpScanlines, OpDestroy};

}  // namespace
}  // namespace vlgif

// Hands out the same constant table at each call; all state belongs to the objects that OpCreate
// makes.
extern "C" const void* MEncoder_GIFCreate(void) { return &vlgif::kGifOps; }

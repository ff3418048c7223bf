/*
 * Turns a sequence of bitmaps into property and scanline calls on one image encoder. The loop
 * count and the delay are only stored by their setters and reach the encoder inside AddFrame,
 * while the palette flag and the algorithm are sent at once. AddFrame sends the stream-level
 * values ahead of the first frame, then for each frame its info, its delay and its pixels, in that
 * order. It measures what was written by the stream position before and after, and counts a frame
 * only when every step succeeded.
 */
#include "agif_encoder.h"

#include <string.h>

#include "mmem.h"
#include "mstream.h"

// The component refuses frame info of another size and picks its fields out by byte offset, so the
// layout must not shift.
static_assert(sizeof(AGIFFrameInfo) == 32, "frame info is a 32-byte record");
#if defined(__i386__)
static_assert(sizeof(AGIFFrameRecord) == 4 * 4 + 32 + 1024 + 4 + 4, "32-bit frame record");
#endif

namespace {

AGIFEncoder* Record(MHandle encoder) { return static_cast<AGIFEncoder*>(encoder); }

int32_t SendI32(AGIFEncoder* e, uint32_t id, int32_t value) {
    return MIEnc_SetProp(e->imageEncoder, id, &value, 4);
}

}  // namespace

extern "C" {

int32_t MdUtilsAGIFEncode_Create(MComponentMgr registry, MHandle stream, int32_t width,
                                 int32_t height, MHandle* encoder) {
    // Cleared before any check, so the caller finds null after every failure.
    if (encoder) *encoder = nullptr;
    if (!registry || !stream || !encoder) return 2;
    auto* e = static_cast<AGIFEncoder*>(MMemAlloc(0, sizeof(AGIFEncoder)));
    if (!e) return 4;
    // The zeroed record lets Destroy run on a half-built driver: a null imageEncoder is skipped
    // there.
    memset(e, 0, sizeof(AGIFEncoder));
    e->registry = registry;
    e->streamValue = 2;
    e->loopCount = -1;
    e->delay = 10;
    e->firstFrame = 1;
    e->replayCursor = 2;

    int32_t rc = MIEnc_Create(registry, stream, MD_CODEC_GIF, width, height,
                              MD_PAF_RGB24_B8G8R8, &e->imageEncoder);
    if (rc == 0) {
        int32_t format = int32_t(MD_PAF_RGB24_B8G8R8);
        rc = MIEnc_SetProp(e->imageEncoder, MIENC_PROP_PIXEL_FORMAT, &format, 4);
    }
    if (rc != 0) {
        MdUtilsAGIFEncode_Destroy(e);
        return rc;
    }
    e->outputStream = stream;
    *encoder = e;
    return 0;
}

int32_t MdUtilsAGIFEncode_SetDurationTime(MHandle encoder, int32_t milliseconds) {
    AGIFEncoder* e = Record(encoder);
    if (!e) return 2;
    // 45 ms becomes 4, a negative time 0, and 1000000 ms is held at 65535. AddFrame sends the
    // delay with each frame, so a change applies to the frames added after it.
    int32_t hundredths = milliseconds / 10;
    // The file holds the delay as a 16-bit count.
    e->delay = hundredths < 0 ? 0 : (hundredths > 0xFFFF ? 0xFFFF : hundredths);
    return 0;
}

// The range is not checked here: the component takes -1 to 65535, so 70000 is refused only when
// the first frame is added.
int32_t MdUtilsAGIFEncode_SetLoopNum(MHandle encoder, int32_t count) {
    AGIFEncoder* e = Record(encoder);
    if (!e) return 2;
    e->loopCount = count;
    return 0;
}

int32_t MdUtilsAGIFEncode_UsePalette(MHandle encoder, int32_t flag) {
    AGIFEncoder* e = Record(encoder);
    if (!e) return 2;
    return SendI32(e, AGIF_PROP_USE_PALETTE, flag);
}

int32_t MdUtilsAGIFEncode_SetAlgorithmType(MHandle encoder, int32_t type) {
    AGIFEncoder* e = Record(encoder);
    if (!e) return 2;
    e->algorithmType = type;
    return SendI32(e, AGIF_PROP_ALGORITHM, type);
}

int32_t MdUtilsAGIFEncode_AddFrame(MHandle encoder, const MdBitmap* bitmap, int32_t left,
                                   int32_t top) {
    AGIFEncoder* e = Record(encoder);
    if (!e || !bitmap || e->frameCount >= AGIF_MAX_FRAMES) return 2;
    // Only a complete 24-bit frame goes on: the component reads width x height pixels
    // of 3 bytes through plane 0 and its pitch.
    if (bitmap->dwPixelArrayFormat != MD_PAF_RGB24_B8G8R8 || !bitmap->pPlane[0] ||
        bitmap->lWidth < 1 || bitmap->lHeight < 1 || bitmap->lWidth > 0xFFFF ||
        bitmap->lHeight > 0xFFFF || int64_t(bitmap->lPitch[0]) < int64_t(bitmap->lWidth) * 3)
        return 2;

    // The slot belongs to the table only once frameCount moves on; after a failure the next call
    // fills the same slot again.
    AGIFFrameRecord& entry = e->frames[e->frameCount];
    entry.streamOffset = uint32_t(MStreamTell(e->outputStream));

    // The flag drops only after both values were accepted, so a refused loop count can be
    // corrected and is sent again with the next call.
    if (e->firstFrame) {
        int32_t rc = SendI32(e, AGIF_PROP_LOOP_COUNT, e->loopCount);
        if (rc == 0) rc = SendI32(e, AGIF_PROP_STREAM_VALUE, e->streamValue);
        if (rc != 0) return rc;
        e->firstFrame = 0;
    }

    AGIFFrameInfo info;
    memset(&info, 0, sizeof info);
    // A left of -1 becomes 65535, which the component refuses because no frame fits on the screen
    // from there.
    info.left = uint16_t(uint32_t(left) & 0xFFFF);
    info.top = uint16_t(uint32_t(top) & 0xFFFF);
    info.width = uint16_t(bitmap->lWidth);
    info.height = uint16_t(bitmap->lHeight);
    info.bits = 8;
    info.one16 = 1;
    // This must precede the scanlines, because the component checks the row count and pitch
    // against the frame size set here.
    int32_t rc = MIEnc_SetProp(e->imageEncoder, AGIF_PROP_FRAME_INFO, &info, sizeof info);
    if (rc == 0) rc = SendI32(e, AGIF_PROP_DELAY, e->delay);
    if (rc == 0) {
        int32_t rows = bitmap->lHeight;
        uint8_t* planes[3] = {bitmap->pPlane[0], bitmap->pPlane[1], bitmap->pPlane[2]};
        int32_t pitches[3] = {bitmap->lPitch[0], bitmap->lPitch[1], bitmap->lPitch[2]};
        rc = MIEnc_Scanlines(e->imageEncoder, planes, pitches, &rows);
    }
    if (rc != 0) return rc;
    // The first frame's size includes the file head, which the component writes together with that
    // frame.
    entry.size = uint32_t(MStreamTell(e->outputStream)) - entry.streamOffset;
    e->frameCount += 1;
    return 0;
}

int32_t MdUtilsAGIFEncode_Destroy(MHandle encoder) {
    AGIFEncoder* e = Record(encoder);
    if (!e) return 0;
    // The component still writes to the output stream here, so the caller must keep that stream
    // open until Destroy returns.
    if (e->imageEncoder) MIEnc_Destroy(e->imageEncoder);
    MMemFree(0, e);
    return 0;
}

}  // extern "C"

// Face confirmation: a new face is checked once more with the lookup-table Haar cascade
// of its view on a 50 x 50 crop at up to five window sizes; two hits that are the same
// face confirm it and re-centre its rectangle, otherwise the face is removed.
#include "fd_detector.h"

// Looks for two agreeing hits around the face's old centre. It uses the group sequence of the
// current rotation as scratch space and empties it at the end, so whatever that held before is
// lost.
void fcdt_ConfirmFace(MHandle pool, PFD_DETECTOR* d, PFD_FACESLOTS* slots, int32_t index) {
    const int32_t rot = d->rotation;
    // View codes are 16 * rotation plus a small offset: at rotation 2, view 31 picks cascade 0 and
    // view 33 picks cascade 1.
    const int32_t offset = slots->views[index] - 16 * rot;
    int32_t which;
    switch (offset) {
        case -1: which = 0; break;
        case 1: which = 1; break;
        case 2: which = 2; break;
        case 3: which = 3; break;
        case 4: which = 4; break;
        default: return;  // a view of another rotation stays unchecked
    }
    AfLUTHaarClassifierCascade* c = d->lut[which];
    __tag_rect& r = slots->rects[index];
    // Brings the face to about 29 pixels, the window of the first scale tried. A face 58 pixels
    // wide gives s = 2 and sQ = 2048; smaller faces than 29 are not enlarged.
    float s = static_cast<float>(r.right + 1 - r.left) / 29.0f;
    int32_t sQ;
    if (s < 1.0f) {
        s = 1.0f;
        sQ = 1024;
    } else {
        sQ = static_cast<int32_t>(1024.0 * static_cast<double>(s));
    }
    const int32_t cx = (r.left + r.right + 1) >> 1, cy = (r.top + r.bottom + 1) >> 1;
    AfImage* crop = d->cropTile;
    ZoomFDYUV420Y_bilinear_rect(crop->data, crop->widthStep, d->grey->data, d->grey->widthStep, d->workWidth,
                                d->workHeight, crop->width, crop->height, s, cx, cy);
    fcdt_afIntegral_smallrect(crop, d->integralTile, d->patchSquares);

    d->linkCounter = 1;
    AfSeq* hits = d->groups[rot - 1];
    // Starts at the expected size and then tries its neighbours. Each scale must match its index
    // in kIndex as fcdt_CascadeScale orders them for five scales.
    static const double kScales[5] = {1.44, 1.728, 1.2, 2.0736, 1.0};
    static const int32_t kIndex[5] = {2, 1, 3, 0, 4};
    bool confirmed = false, failed = false;
    for (int32_t t = 0; t < 5 && !confirmed && !failed; ++t) {
        const double k = kScales[t];
        const int32_t j = kIndex[t];
        if (j >= c->scaleCount) continue;
        const int32_t ws = static_cast<int32_t>(20.0 * k + 0.5);
        // Keeps the window's centre within about a quarter window of the crop's centre, 25. For ws
        // = 29 positions run from 5 up to, but not including, 18; for ws = 41 the limits are
        // clipped to 0 and 9.
        int32_t start = 26 - (ws >> 2) - (ws >> 1);
        if (start < 0) start = 0;
        int32_t end = 25 + (ws >> 2) - (ws >> 1);
        if (end > 50 - ws) end = 50 - ws;
        // Steps are in 1/1024 pixel: the two largest windows move by 1.5 pixels, the others by 1.
        const int32_t step = j <= 1 ? 1536 : 1024;
        afSetImagesForHaarClassifierCascade(c, k);
        for (int32_t py = start * 1024; py < end * 1024 && !confirmed && !failed; py += step) {
            const int32_t y = (py + 512) >> 10;
            for (int32_t px = start * 1024; px < end * 1024; px += step) {
                const int32_t x = (px + 512) >> 10;
                int32_t score = 0;
                if (afRunLUTHaarClassifierCascade(c, x, y, rot, j, &score) <= 0) continue;
                // Maps the crop position back about the face centre: with sQ = 2048, x = 11 lands
                // at cx - 28, and a window of 29 becomes 58.
                int32_t X = (((x - 25) * sQ + 512) >> 10) + cx;
                int32_t Y = (((y - 25) * sQ + 512) >> 10) + cy;
                int32_t size = (sQ * ws + 512) >> 10;
                if (X < 0) X = 0;
                if (Y < 0) Y = 0;
                if (X + size >= d->workWidth) size = d->workWidth - 1 - X;
                if (Y + size >= d->workHeight && size > d->workHeight - 1 - Y) size = d->workHeight - 1 - Y;
                const PFD_DETECTION hit{score, slots->views[index], X, Y, size, 0, 1};
                if (fcdt_afSeqPush(hits, &hit) == nullptr) {
                    // A failed push ends the search, and the face is then removed like an
                    // unconfirmed one.
                    failed = true;
                    break;
                }
                PFD_DETECTION pair;
                // Grouping runs after each hit, so the search stops at the first pair that agrees.
                if (FDGroupSeqElement(pool, hits, d, &pair) == 1) {
                    const int32_t half = pair.width >> 1;
                    const int32_t mx = pair.x + half, my = pair.y + half;
                    r = {mx - half, my - half, mx + half, my + half};
                    if (r.left < 0) r.left = 0;
                    if (r.top < 0) r.top = 0;
                    confirmed = true;
                    break;
                }
            }
        }
    }
    if (!confirmed) {
        // State 0 gives the slot up; r refers to the slot's own rectangle, so clearing it clears
        // the stored one.
        slots->states[index] = 0;
        r = {0, 0, 0, 0};
    }
    fcdt_afClearSeq(hits);
}

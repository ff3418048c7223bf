// Multi-view, multi-scale scan: the pyramid of level images, five sparse cascades per
// rotation, carry levels, grouping, association and confirmation of new faces.
#include <cstring>

#include "fd_detector.h"

namespace {

// 5/6: each step makes the level 1.2 times larger, the ratio by which fcdt_ScanViewWithCarry moves
// its windows.
constexpr double kShrink = 0.8333333333333334;

PFD_DETECTION* at(const AfSeq* s, int32_t i) { return static_cast<PFD_DETECTION*>(fcdt_afGetSeqElem(s, i)); }

// These two priorities try several rotations per level until one is settled; the others scan a
// single rotation.
bool twoOrEight(const PFD_DETECTOR* d) { return d->orientPriority == 2 || d->orientPriority == 8; }

// rotation runs from 1 to 4, so the codes of two rotations do not mix: rotation 2 with view 3 is
// 35. finalStage sorts detections by these ranges.
int32_t viewCode(int32_t rotation, int32_t view) {
    static const int32_t kOffset[FD_VIEWS] = {0, 1, 2, 3, 4};
    return 16 * rotation + kOffset[view];
}

// Limits how many stages a run may use, at most those in the table. Callers save count first and
// restore it, or later runs would stop early.
void setStages(AfSparseClassifierCascade* c, int32_t n) { c->count = n < c->tableStages ? n : c->tableStages; }

// Exclusion boxes: the faces in the slots, in level coordinates.
void makeExclusion(PFD_DETECTOR* d, const PFD_FACESLOTS* slots) {
    fcdt_afClearSeq(d->exclusion);
    const float qf = 1024.0f / d->currentFactor;
    const int32_t q = static_cast<int32_t>(qf);
    for (int32_t i = 0; i < slots->count; ++i) {
        // State 0 means an empty slot, whose rectangle must not block any window.
        if (slots->states[i] == 0) continue;
        const __tag_rect& r = slots->rects[i];
        // right and bottom are inclusive, hence the + 1. At factor 2, left 100 and right 179
        // become x = 50 and width 40.
        const PFD_DETECTION b{0, 0, (r.left * q) >> 10, (r.top * q) >> 10, ((r.right + 1 - r.left) * q) >> 10,
                              ((r.bottom + 1 - r.top) * q) >> 10, 0};
        fcdt_afSeqPush(d->exclusion, &b);
    }
}

bool excluded(const PFD_DETECTOR* d, int32_t p) {
    // A position packs the row above 9 bits of column. Adding 10 gives the centre of the 20 pixel
    // window, and a window is excluded when this centre lies strictly inside a box.
    const int32_t cx = (p & 511) + 10, cy = (p >> 9) + 10;
    for (int32_t i = 0; i < d->exclusion->total; ++i) {
        const PFD_DETECTION* b = at(d->exclusion, i);
        if (cx > b->x && cx < b->x + b->width && cy > b->y && cy < b->y + b->height) return true;
    }
    return false;
}

// A window position inside the current level (so that every read stays in the level).
bool fitsLevel(const PFD_DETECTOR* d, int32_t p) {
    // takePositions keeps to the level by itself, but probed neighbours and windows carried over
    // from a smaller level have not been checked against its size.
    const int32_t row = p >> 9, col = p & 511;
    return p >= 0 && row <= d->levelHeight - AF_WINDOW && col <= d->levelWidth - AF_WINDOW;
}

// Maps a window back to the working image. False means the push failed; a window dropped as too
// small still returns true, so the caller goes on to probe its neighbour.
bool appendDetection(PFD_DETECTOR* d, AfSeq* seq, int32_t p, int32_t score, int32_t view) {
    const int32_t row = p >> 9, col = p & 511, Q = d->levelFactorQ10;
    int32_t x, y, size;
    if (!d->padded) {
        // Q is the level factor in 1/1024: with Q = 2048, column 30 becomes x = 60 and the size is
        // 40.
        x = (col * Q + 512) >> 10;
        y = (row * Q + 512) >> 10;
        size = (20 * Q + 512) >> 10;
    } else {
        // Takes off the border of 6, then clips to the working image. Clipping can shorten the
        // sides unequally, so the shorter one becomes the size.
        int32_t x0 = ((col - 6) * Q + 512) >> 10, y0 = ((row - 6) * Q + 512) >> 10;
        const int32_t s0 = (20 * Q + 512) >> 10;
        int32_t x1 = x0 + s0, y1 = y0 + s0;
        if (x0 < 0) x0 = 0;
        if (y0 < 0) y0 = 0;
        if (x1 >= d->workWidth) x1 = d->workWidth - 1;
        if (y1 >= d->workHeight) y1 = d->workHeight - 1;
        size = x1 - x0 < y1 - y0 ? x1 - x0 : y1 - y0;
        if (size < 20) return true;
        x = x0;
        y = y0;
    }
    const PFD_DETECTION det{score, view, x, y, size, size, 1};
    return fcdt_afSeqPush(seq, &det) != nullptr;
}

// Turns a passing window into a detection and probes one neighbour.
void fcdt_PushDetection(PFD_DETECTOR* d, const AfSparseWindow* entry, const AfSparseWindow* next,
                        AfSparseClassifierCascade* c, AfSeq* seq, int32_t score, int32_t view, int32_t rotation) {
    const int32_t p = entry->position;
    if (!appendDetection(d, seq, p, score, view)) return;
    // Runs the whole cascade on a neighbour, reusing the inverse deviation of the original window
    // instead of computing another.
    auto probe = [&](int32_t q) {
        if (!fitsLevel(d, q)) return false;
        AfSparseWindow w{q, entry->invDev};
        int32_t s = 0;
        if (runSparseClassifier_32shift(c, &w, rotation, &s, 0) <= 0) return false;
        appendDetection(d, seq, q, s, view);
        return true;
    };
    // If the right neighbour is the next survivor it gets its own turn, so the window below is
    // probed instead. Otherwise the right one is tried first and the lower one if that fails,
    // which adds one extra detection at most.
    if (next != nullptr && next->position == p + 1) {
        probe(p + 512);
    } else if (!probe(p + 1)) {
        probe(p + 512);
    }
}

// Position list of the current level into `out` (at most `room` entries).
int32_t takePositions(PFD_DETECTOR* d, AfSparseWindow* out, int32_t room) {
    const int32_t Q = d->levelFactorQ10;
    // Large factors step by one level pixel, smaller ones by 1.5, which rounds to columns 0, 2, 3,
    // 5, 6. This keeps the list shorter on the larger levels.
    const int32_t s = Q > 1843 ? 1024 : 1536;  // Q > 1843.2
    const int32_t yMax = d->levelHeight - 20, xMax = d->levelWidth - 20;
    if (yMax < 0 || xMax < 0) return 0;
    const AfImage* M = d->skinMask;
    int32_t n = 0;
    for (int32_t y = 0; y <= yMax * 1024; y += s) {
        const int32_t row = (y + 512) >> 10;
        // In a padded level the window centre must lie before the lower border, so that it falls
        // on image content.
        if (d->padded && row + 10 >= d->levelHeight - 6) break;
        // Finds the mask row under the window centre. The shift is 11 instead of 10 because the
        // mask has half the working resolution: Q = 2048 and row 6 give mask row 16. In a padded
        // level the border of 6 leaves row + 4.
        int32_t mrow = d->padded ? ((row + 4) * Q) >> 11 : ((row + 10) * Q) >> 11;
        if (mrow < 0) mrow = 0;
        if (mrow > M->height - 1) mrow = M->height - 1;
        const uint8_t* mline = M->data + static_cast<ptrdiff_t>(mrow) * M->widthStep;
        for (int32_t x = 0; x <= xMax * 1024; x += s) {
            const int32_t col = (x + 512) >> 10;
            if (d->padded && col + 10 >= d->levelWidth - 6) break;
            // Two parts are cut separately, so the column can be one lower than a single product
            // would give.
            int32_t mcol = d->padded ? (((col - 6) * Q) >> 11) + ((10 * Q) >> 11) : ((col * Q) >> 11) + ((10 * Q) >> 11);
            if (mcol < 0) mcol = 0;
            if (mcol > M->width - 1) mcol = M->width - 1;
            // The size test must come first: for an empty mask mcol is -1 and may not be read.
            if (M->width <= 0 || M->height <= 0 || mline[mcol] != 1) continue;
            // A full list ends the scan, leaving the lower part of the level out.
            if (n >= room) return n;
            // The inverse deviation stays 0 until invDeviations fills it.
            out[n++] = {(row << 9) | col, 0};
        }
    }
    return n;
}

void invDeviations(PFD_DETECTOR* d, AfSparseWindow* w, int32_t n) {
    // Computed once with cascade 0 and stored in the list, from where the cascades of all views
    // use it. The scale index is limited by both tables.
    fcdt_ComputeSparseInvVar_32shift(d->sparse[0], d->lut[0]->scaleCount - 1 < d->sparse[0]->scaleCount
                                                       ? d->lut[0]->scaleCount - 1
                                                       : d->sparse[0]->scaleCount - 1,
                                     w, n);
}

void recordLevel(PFD_DETECTOR* d, int32_t positions) {
    FD_LEVEL_STATS* st = d->stats;
    if (st == nullptr || st->levels <= 0) return;
    // The main loop has already counted the current level, so its entry is levels - 1. Adding sums
    // the rotations that scan it.
    st->positions[st->levels - 1] += positions;
}

// S4: all positions of the level for the current rotation.
void fullLevel(MHandle pool, PFD_DETECTOR* d, const PFD_FACESLOTS* slots) {
    const int32_t rot = d->rotation;
    AfSparseWindow* list = d->positions;
    const int32_t cap = d->positionCapacity;
    // The list gets half the buffer, which leaves the rest for the survivors stored behind it.
    const int32_t n = takePositions(d, list, cap / 2);
    d->windowCounts[rot - 1] = n;
    recordLevel(d, n);
    if (n > 0) {
        invDeviations(d, list, n);
        for (int32_t v = 0; v < FD_VIEWS; ++v) {
            AfSparseClassifierCascade* c = d->sparse[v];
            AfSeq* seq = d->viewDetections[v];
            makeExclusion(d, slots);
            const int32_t stages = c->count;
            // First pass with two stages over all positions; the second pass resumes at stage 2
            // for the survivors, so early stages are not run twice.
            setStages(c, 2);
            AfSparseWindow* surv = list + n;
            int32_t ns = 0, last = -1, lastRes = 0;
            for (int32_t i = 0; i < n; ++i) {
                const int32_t p = list[i].position;
                if (excluded(d, p)) continue;
                // After a result of 0 or -1 the position directly to the right is skipped. last
                // does not move then, so in a run of adjacent positions every second one is still
                // tested.
                if (p - last <= 1 && (lastRes == 0 || lastRes == -1)) continue;
                int32_t score = 0;
                const int32_t res = runSparseClassifier_32shift(c, &list[i], rot, &score, 0);
                last = p;
                lastRes = res;
                if (res > 0 && n + ns < cap) surv[ns++] = list[i];
            }
            // Must be restored before the second pass, which needs the stages after the first two.
            c->count = stages;
            for (int32_t i = 0; i < ns; ++i) {
                int32_t score = 0;
                if (runSparseClassifier_32shift(c, &surv[i], rot, &score, 2) <= 0) continue;
                fcdt_PushDetection(d, &surv[i], i + 1 < ns ? &surv[i + 1] : nullptr, c, seq, score,
                                   v == 0 ? 16 * rot : viewCode(rot, v), rot);
            }
            fcdt_GroupViewDetections(pool, seq, d->groups[rot - 1], d);
        }
    }
    // A flip to phase 1 while no windows are carried makes the main loop skip a level if another
    // full level would follow. Priorities 3 to 7 flip after each full level, those with several
    // rotations on their last rotation or on any rotation whose group is not empty.
    const int32_t pr = d->orientPriority;
    if ((pr >= 3 && pr <= 7) || (pr == 2 && rot == 3) || (pr == 8 && rot == 4) || d->groups[rot - 1]->total != 0)
        d->carryPhase ^= 1;
}

// Start of the carried block of (rotation, view) behind the list of n positions.
int32_t carriedStart(const PFD_DETECTOR* d, int32_t n, int32_t rot, int32_t view) {
    // Blocks follow the list by rotation, then view, and each start depends on the counts before
    // it. With n = 100 and 7 and 3 windows carried for the first two views of rotation 1, the
    // third block starts at 110.
    int32_t s = n;
    for (int32_t r = 0; r < 4; ++r)
        for (int32_t v = 0; v < FD_VIEWS; ++v) {
            if (r == rot - 1 && v == view) return s;
            s += d->carryCounts[r][v];
        }
    return s;
}

// Phase 0 scans the full list and leaves the promising windows, moved to the next level, in the
// block of this rotation and view. Phase 1 scans just that block. n remains the size of the list
// built in phase 0, because the block lies behind it.
void fcdt_ScanViewWithCarry(MHandle pool, const PFD_FACESLOTS* slots, AfSparseClassifierCascade* c,
                            AfSparseWindow* list, int32_t rot, int32_t n, AfSeq* seq, PFD_DETECTOR* d,
                            int32_t carryStep, int32_t view) {
    (void)pool;
    (void)carryStep;
    if (n == 0) return;
    const int32_t start = carriedStart(d, n, rot, view);
    AfSparseWindow* block = list + start;
    const int32_t room = d->positionCapacity - start;
    makeExclusion(d, slots);
    const int32_t code = view == 0 ? 16 * rot : viewCode(rot, view);
    if (d->carryPhase == 0) {
        const int32_t stages = c->count;
        setStages(c, 3);
        int32_t ns = 0, last = -1, lastRes = 0;
        for (int32_t i = 0; i < n; ++i) {
            const int32_t p = list[i].position;
            if (excluded(d, p)) continue;
            // As in fullLevel, but a result of -2 also skips the right neighbour, since three
            // stages run here.
            if (p - last <= 1 && (lastRes == 0 || lastRes == -1 || lastRes == -2)) continue;
            int32_t score = 0;
            const int32_t res = runSparseClassifier_32shift(c, &list[i], rot, &score, 0);
            last = p;
            lastRes = res;
            if (res > 0 && ns < room) block[ns++] = list[i];
        }
        c->count = stages;
        int32_t carried = 0;
        for (int32_t i = 0; i < ns; ++i) {
            int32_t score = 0;
            // Survivors are read from the block that receives the carried windows. carried never
            // exceeds i, so entries i and i + 1 are still unchanged when they are read.
            const AfSparseWindow w = block[i];
            const int32_t res = runSparseClassifier_32shift(c, &w, rot, &score, 3);
            if (res > 0)
                fcdt_PushDetection(d, &w, i + 1 < ns ? &block[i + 1] : nullptr, c, seq, score, code, rot);
            // Besides passing windows, those with a result below -10 get another chance one level
            // on.
            if (res >= 1 || res < -10) {
                const int32_t row = w.position >> 9, col = w.position & 511;
                // 78643 / 65536 is 1.2. Scaling about the window centre gives 1.2 * (row + 10) -
                // 10, which is 1.2 * row + 2: row 50 moves to 62 and its centre from 60 to 72.
                const int32_t nr = ((row * 78643 + 32768) >> 16) + 2;
                const int32_t nc = ((col * 78643 + 32768) >> 16) + 2;
                // A column of 512 or more would run into the row bits.
                if (nc < 512) block[carried++] = {(nr << 9) | nc, w.invDev};
            }
        }
        d->carryCounts[rot - 1][view] = carried;
    } else {
        const int32_t m = d->carryCounts[rot - 1][view];
        for (int32_t i = 0; i < m && i < room; ++i) {
            const AfSparseWindow& w = block[i];
            // Faces found since phase 0 exclude their area here too.
            if (!fitsLevel(d, w.position) || excluded(d, w.position)) continue;
            int32_t score = 0;
            // Starts at stage 3 with the inverse deviation from the smaller level.
            if (runSparseClassifier_32shift(c, &w, rot, &score, 3) > 0)
                fcdt_PushDetection(d, &w, i + 1 < m ? &block[i + 1] : nullptr, c, seq, score, code, rot);
        }
    }
}

// S5: a carry level for the current rotation.
void fcdt_ScanCarryLevel(MHandle pool, PFD_DETECTOR* d, const PFD_FACESLOTS* slots, PFD_FACERES* output) {
    (void)output;
    const int32_t rot = d->rotation;
    // While several rotations are being tried, rotation 1 builds the list and the others reuse it
    // with its deviations. Rebuilding in a later round would wipe the carry counts of the earlier
    // ones. Once a rotation is settled it is the only round and builds for itself.
    const bool build = d->carryPhase == 0 && (!(twoOrEight(d) && d->stopFlag == 0) || rot == 1);
    AfSparseWindow* list = d->positions;
    if (build) {
        std::memset(d->carryCounts, 0, sizeof(d->carryCounts));
        // Set before the size check, so that on a level too small for a window the later rotations
        // find no positions and return.
        d->windowCounts[0] = 0;
        if (d->levelHeight - 20 < 0 || d->levelWidth - 20 < 0) return;
        const int32_t n = takePositions(d, list, d->positionCapacity / 2);
        d->windowCounts[0] = n;
        invDeviations(d, list, n);
        recordLevel(d, n);
    }
    for (int32_t v = 0; v < FD_VIEWS; ++v) {
        fcdt_ScanViewWithCarry(pool, slots, d->sparse[v], list, rot, d->windowCounts[0], d->viewDetections[v], d, 2,
                               v);
        fcdt_GroupViewDetections(pool, d->viewDetections[v], d->groups[rot - 1], d);
    }
}

// S8: confirm or remove every new face.
void recheck(MHandle pool, PFD_DETECTOR* d, PFD_FACESLOTS* slots) {
    for (int32_t i = 0; i < slots->count; ++i) {
        if (slots->states[i] == 0 || slots->checked[i] != 0) continue;
        fcdt_ConfirmFace(pool, d, slots, i);
        // Set whatever the outcome, so a face is examined once and not again on later levels.
        slots->checked[i] = 1;
    }
}

void CollectRemainRect(MHandle pool, PFD_DETECTOR* d) {
    (void)pool;
    // Starts at 1 because view 0 shares its sequence with frontalDetections and would otherwise be
    // appended to itself.
    for (int32_t v = 1; v < FD_VIEWS; ++v) {
        AfSeq* s = d->viewDetections[v];
        for (int32_t i = 0; i < s->total; ++i)
            if (fcdt_afSeqPush(d->frontalDetections, at(s, i)) == nullptr) return;
    }
}

void padLevel(PFD_DETECTOR* d, int32_t wl, int32_t hl) {
    AfImage* B = d->levels[0];
    const int32_t st = B->widthStep;
    uint8_t* p = B->data;
    auto px = [&](int32_t x, int32_t y) -> uint8_t& { return p[static_cast<ptrdiff_t>(y) * st + x]; };
    // Rows above and below over the image's columns.
    for (int32_t y = 0; y < 6; ++y) {
        std::memcpy(&px(6, y), &px(6, 6), static_cast<size_t>(wl));
        std::memcpy(&px(6, hl + 6 + y), &px(6, hl + 5), static_cast<size_t>(wl));
    }
    // Columns left and right over the image's rows.
    for (int32_t y = 6; y < hl + 6; ++y) {
        const uint8_t l = px(6, y), r = px(wl + 5, y);
        for (int32_t x = 0; x < 6; ++x) {
            px(x, y) = l;
            px(wl + 6 + x, y) = r;
        }
    }
    // Corners.
    for (int32_t y = 0; y < 6; ++y) {
        for (int32_t x = 0; x < 6; ++x) {
            // Averages the border row and border column next to the corner, so both must be filled
            // already. An upper value of 100 and a left one of 120 give 110.
            px(x, y) = static_cast<uint8_t>((px(6, y) + px(0, y + 6)) >> 1);
            px(wl + 6 + x, y) = static_cast<uint8_t>((px(wl + 5, y) + px(wl + 11, y + 6)) >> 1);
            const int32_t yb = hl + 6 + y;
            px(x, yb) = static_cast<uint8_t>((px(6, yb) + px(0, yb - 6)) >> 1);
            px(wl + 6 + x, yb) = static_cast<uint8_t>((px(wl + 5, yb) + px(wl + 11, yb - 6)) >> 1);
        }
    }
}

int32_t finalStage(MHandle pool, PFD_ENGINE* e, PFD_DETECTOR* d, FaceFoundCallback cb, int32_t user) {
    PFD_FACESLOTS* slots = e->slots;
    CollectRemainRect(pool, d);
    AfSeq* F = d->frontalDetections;
    // No rotation was settled during the scan, so the collected detections are split by rotation
    // and tried in turn.
    if (twoOrEight(d) && d->stopFlag == 0) {
        for (int32_t j = 0; j < 3; ++j) fcdt_afClearSeq(d->parts[j]);
        for (int32_t i = 0; i < F->total; ++i) {
            const PFD_DETECTION* x = at(F, i);
            // Codes up to 30 go to part 0, 31 to 46 to part 1 and the rest to part 2. The limits
            // lie one below 16 * rotation because that code also belongs to the rotation.
            const int32_t j = x->view <= 30 ? 0 : (x->view <= 46 ? 1 : 2);
            if (fcdt_afSeqPush(d->parts[j], x) == nullptr) return 0;
        }
        fcdt_afClearSeq(F);
        for (int32_t j = 0; j < 3; ++j) {
            d->rotation = j + 1;
            AfSeq* part = d->parts[j];
            fcdt_GroupViewDetections(pool, part, d->groups[j], d);
            fcdt_AssociateFaces(slots, d, d->groups[j], d->scratch, pool, e->output, cb, user);
            // The first rotation with a group wins. Its detections wait in scratch and rejoin F
            // after the recheck, while the parts after it are dropped.
            if (d->groups[j]->total != 0) {
                d->stopFlag = 2;
                fcdt_afClearSeq(d->scratch);
                for (int32_t i = 0; i < part->total; ++i)
                    if (fcdt_afSeqPush(d->scratch, at(part, i)) == nullptr) return 0;
                break;
            }
            // A part without a group goes back into F, and the next rotation is tried.
            for (int32_t i = 0; i < part->total; ++i)
                if (fcdt_afSeqPush(F, at(part, i)) == nullptr) return 0;
        }
    } else {
        const int32_t rot = d->rotation;
        // The exclusion sequence serves as a buffer here, since the scans that use its boxes are
        // over.
        AfSeq* copy = d->exclusion;
        fcdt_afClearSeq(copy);
        for (int32_t i = 0; i < F->total; ++i) {
            const PFD_DETECTION* x = at(F, i);
            // Keeps the settled rotation, for rotation 2 the codes 31 to 47, and drops what other
            // rotations collected earlier.
            if (x->view >= 16 * rot - 1 && x->view <= 16 * rot + 15) fcdt_afSeqPush(copy, x);
        }
        fcdt_GroupViewDetections(pool, copy, d->groups[rot - 1], d);
        fcdt_afClearSeq(F);
        for (int32_t i = 0; i < copy->total; ++i) fcdt_afSeqPush(F, at(copy, i));
        fcdt_AssociateFaces(slots, d, d->groups[rot - 1], d->scratch, pool, e->output, cb, user);
    }
    fcdt_afClearSeq(d->groups[d->rotation - 1]);
    recheck(pool, d, slots);
    if (d->stopFlag == 2)
        for (int32_t i = 0; i < d->scratch->total; ++i) fcdt_afSeqPush(F, at(d->scratch, i));
    fcdt_SelectFinalFaces(pool, F, d->scratch, slots, d);
    return 0;
}

}  // namespace

void fcdt_SetLevelStats(PFD_DETECTOR* d, FD_LEVEL_STATS* stats) {
    if (d != nullptr) d->stats = stats;
}

// Ends the pyramid sooner once a wide face is known. The limit is only raised, and slots count
// whatever their state.
void UpdateMaxFaceFactor(PFD_DETECTOR* d, const PFD_FACESLOTS* slots) {
    for (int32_t i = 0; i < slots->count; ++i) {
        const int32_t w = slots->rects[i].right + 1 - slots->rects[i].left;
        if (w > d->widestFace) {
            d->widestFace = w;
            // A 20 pixel window covers width w at factor 0.05 * w, and 0.4 of that is the limit.
            // For w = 100 it is 2.0, where a window spans 40 pixels.
            const double m = static_cast<double>(static_cast<float>(0.4 * 0.05 * w));
            if (m > d->minFactor) d->minFactor = m;
        }
    }
}

int32_t fcdt_afHaarDetectObjects(MHandle pool, PFD_ENGINE* e, AfMemStorage* storage, FaceFoundCallback cb,
                                 int32_t user) {
    PFD_DETECTOR* d = e->detector;
    PFD_FACESLOTS* slots = e->slots;
    const int32_t pr = d->orientPriority;
    const int32_t rounds = pr == 8 ? 4 : (pr == 2 ? 3 : 1);
    // Priorities 3 to 6 fix rotation 1 to 4. For the rest outside 2 and 8, the rotation already in
    // the detector is used.
    if (pr >= 3 && pr <= 6) d->rotation = pr - 2;

    // Sequences of the call.
    AfSeq** made[] = {&d->frontalDetections, &d->exclusion, &d->scratch, &d->groups[0], &d->groups[1],
                      &d->groups[2], &d->groups[3], &d->viewDetections[1], &d->viewDetections[2],
                      &d->viewDetections[3], &d->viewDetections[4], &d->parts[0], &d->parts[1], &d->parts[2]};
    bool ok = true;
    for (AfSeq** s : made) {
        *s = ok ? fcdt_afCreateSeq(storage, sizeof(PFD_DETECTION)) : nullptr;
        ok = ok && *s != nullptr;
    }
    // An alias, so it is not in the list above and finish clears it separately.
    d->viewDetections[0] = d->frontalDetections;
    auto finish = [&](int32_t code) {
        for (AfSeq** s : made) *s = nullptr;
        d->viewDetections[0] = nullptr;
        fcdt_afReleaseMemStorage(&d->storage);
        return code;
    };
    if (!ok) return finish(PFD_ERR_NO_MEMORY);

    for (int32_t i = 0; i < d->maxFaces; ++i) slots->states[i] = 0;
    d->carryPhase = 0;
    std::memset(d->carryCounts, 0, sizeof(d->carryCounts));
    std::memset(d->windowCounts, 0, sizeof(d->windowCounts));
    d->linkCounter = 1;
    // Just below 1, so a level at factor 1 still passes the test at the end of the loop.
    d->minFactor = 0.9999999999999998;
    d->widestFace = 0;
    for (int32_t v = 0; v < FD_VIEWS; ++v) afSetImagesForSparseClassifierCascade(d->sparse[v], 1.0);

    const double f0 = d->factor;
    // Factors above this limit are scanned in full, those at or below it as carry levels. A
    // nonzero endFactor in the detector moves the limit one step further down.
    const double endFactor = d->endFactor != 0.0 ? f0 / 1.2 / 1.2 / 1.2 : f0 / 1.2 / 1.2;
    d->endFactor = endFactor;
    double f = f0;
    int64_t stateSum = 0;
    if (d->stats != nullptr) d->stats->levels = 0;

    while (true) {
        UpdateMaxFaceFactor(d, slots);
        d->factor = f;
        d->currentFactor = static_cast<float>(f);
        int32_t wl = static_cast<int32_t>(d->workWidth / f);
        int32_t hl = static_cast<int32_t>(d->workHeight / f);
        d->levelFactorQ10 = static_cast<int32_t>(1024.0 * f);
        // Small levels get a border so that windows can reach past the image edge: a width of 22
        // becomes 34.
        d->padded = (wl <= 24 || hl <= 24) ? 1 : 0;
        const int32_t pw = d->padded ? wl + 12 : wl, ph = d->padded ? hl + 12 : hl;
        // The level buffers hold at most levelCapW (<= 512) columns and levelCapH rows;
        // the levels only grow from here, so a level that does not fit ends the pyramid.
        if (pw > d->levelCapW || ph > d->levelCapH || wl < 1 || hl < 1) break;
        d->levelWidth = pw;
        d->levelHeight = ph;
        AfImage* B0 = d->levels[0];
        // Reads the level size, the padding flag and the current factor, so these must be set
        // first. The border must follow before the sums are built, as they cover the padded size.
        ZoomFDAndToGray_YUV422(d, slots, 0);
        if (d->padded) padLevel(d, wl, hl);
        for (int32_t L = 0; L < 4; ++L) {
            d->levels[L]->width = pw;
            d->levels[L]->height = d->levelCapH;
        }
        if (d->stats != nullptr && d->stats->levels < 32) {
            FD_LEVEL_STATS* st = d->stats;
            st->width[st->levels] = pw;
            st->height[st->levels] = ph;
            st->positions[st->levels] = 0;
            st->rotations[st->levels] = 0;
            st->levels++;
        }
        // Squared sums only where inverse deviations are computed: every full level and
        // the carry levels of phase 0 (phase 1 reuses the deviations of its carried positions).
        const bool squares = d->carryPhase == 0 || f > endFactor;
        ipfIntegralImage_8u16u_32s_C1R_Sparse_32shift(
            B0->data, B0->widthStep, reinterpret_cast<uint16_t*>(d->integralRows16->data), d->integralRows16->widthStep,
            squares ? reinterpret_cast<uint32_t*>(d->integralRows32->data) : nullptr, d->integralRows32->widthStep, pw,
            ph);
        // Levels 1 to 3 are derived from the row sums just written.
        for (int32_t L = 1; L < 4; ++L)
            fcdt_ComputeimgpyramidbasedonIntegral(d->levels[L], reinterpret_cast<uint16_t*>(d->integralRows16->data),
                                                  pw, ph, L, 0, 0);

        for (int32_t r = 0; r < rounds; ++r) {
            bool last = false;
            if (twoOrEight(d)) {
                // Once stopFlag is set, the rotation found earlier is kept and this round is the
                // last.
                if (d->stopFlag == 0) d->rotation = r + 1;
                else last = true;
            } else if (pr >= 3 && pr <= 5) {
                d->rotation = pr - 2;
                last = true;
            }
            if (d->stats != nullptr && d->stats->levels > 0) d->stats->rotations[d->stats->levels - 1] |= 1 << (d->rotation - 1);
            if (f > endFactor) fullLevel(pool, d, slots);
            else fcdt_ScanCarryLevel(pool, d, slots, e->output);
            AfSeq* group = d->groups[d->rotation - 1];
            fcdt_AssociateFaces(slots, d, group, d->scratch, pool, e->output, cb, user);
            fcdt_afClearSeq(group);
            // Comes before the states are summed, so the sum reflects the slots after
            // confirmation.
            recheck(pool, d, slots);
            for (int32_t i = 0; i < slots->count; ++i) stateSum += slots->states[i];
            // The first face settles the rotation: the remaining ones are skipped on this level,
            // and later levels scan this one alone.
            if (twoOrEight(d) && stateSum != 0 && slots->count != 0 && d->stopFlag == 0) {
                d->stopFlag = 1;
                break;
            }
            if (last) break;
        }

        f *= kShrink;
        // In the carry range, building and reusing levels alternate, so carried windows are used
        // exactly one step of 1.2 later.
        if (!(f > endFactor)) d->carryPhase ^= 1;
        int32_t carried = 0;
        for (int32_t r = 0; r < 4; ++r)
            for (int32_t v = 0; v < FD_VIEWS; ++v)
                if (d->stopFlag == 0 || r == d->rotation - 1) carried += d->carryCounts[r][v];
        // Phase 1 without carried windows would have nothing to scan, so that level is skipped and
        // the following one builds a new list. After full levels this can happen too, since they
        // carry nothing.
        if (carried == 0 && d->carryPhase == 1) {
            d->carryPhase = 0;
            f *= kShrink;
        }
        if (!(f > d->minFactor)) break;
    }
    finalStage(pool, e, d, cb, user);
    return finish(PFD_OK);
}

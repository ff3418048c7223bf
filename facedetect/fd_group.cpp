// Candidate grouping: the same-face test, grouping of one view's detections, association
// with the face slots, merging by overlap, containment filter, final selection and the
// online pairing of the re-checking path.
#include <cstdlib>
#include <cstring>

#include "fd_detector.h"
#include "mmem.h"

namespace {

// Gives access to the stored element itself, so writes through it change the sequence. Copy an
// element before clearing the sequence it belongs to.
PFD_DETECTION* at(const AfSeq* s, int32_t i) { return static_cast<PFD_DETECTION*>(fcdt_afGetSeqElem(s, i)); }

// Allocates at least one element even for n = 0, so a null return means failure and not an empty
// input. The caller frees the array.
int32_t* zeroedInts(MHandle pool, int32_t n) {
    auto* p = static_cast<int32_t*>(MMemAlloc(pool, static_cast<uint32_t>(n > 0 ? n : 1) * 4u));
    if (p != nullptr) std::memset(p, 0, static_cast<size_t>(n > 0 ? n : 1) * 4u);
    return p;
}

int64_t area(const PFD_DETECTION& d) { return static_cast<int64_t>(d.width) * d.height; }

// Covering rectangle of a slot already checked, by the rotation being scanned.
__tag_rect checkedCover(const __tag_rect& r, int32_t rotation) {
    __tag_rect c = r;
    const int32_t d = (r.right + 1 - r.left) / 20;
    if (rotation == 2) c.right += d;
    else if (rotation == 3) c.left += d;
    else if (rotation == 1) c.bottom += d;
    return c;
}

// Marks each candidate whose centre lies inside the rectangle, borders included. Existing marks
// are kept, so the calls for several slots add up in one array.
void markCovered(const AfSeq* s, int32_t* mark, const __tag_rect& c) {
    for (int32_t j = 0; j < s->total; ++j) {
        if (mark[j] != 0) continue;
        const PFD_DETECTION* e = at(s, j);
        const int32_t cx = e->x + e->width / 2, cy = e->y + e->height / 2;
        if (cx >= c.left && cx <= c.right && cy >= c.top && cy <= c.bottom) mark[j] = 1;
    }
}

// Does no bounds check; callers must make sure that count is below maxFaces. Size turns into
// inclusive corners here: x = 10 with a width of 20 gives a right edge of 29.
void addSlot(PFD_FACESLOTS* slots, const PFD_DETECTION& e, int32_t checked) {
    const int32_t i = slots->count++;
    slots->states[i] = 1;
    slots->rects[i] = {e.x, e.y, e.x + e.width - 1, e.y + e.height - 1};
    slots->views[i] = e.view;
    slots->rawScores[i] = e.score;
    slots->mergeCounts[i] = e.count;
    slots->checked[i] = checked;
}

// Index of the eligible candidate (elig == 2) to pick next, or -1.
int32_t pick(const AfSeq* s, const int32_t* elig, int32_t priority, int32_t X, int32_t Y) {
    int32_t best = -1;
    int64_t bestKey = 0;
    for (int32_t j = 0; j < s->total; ++j) {
        if (elig[j] != 2) continue;
        const PFD_DETECTION* e = at(s, j);
        int64_t key;
        // The distance to the centre is negated so that the largest key wins in all modes. In a
        // 640 x 480 area a centre at (300, 250) gets -(20 + 10) = -30. Equal keys keep the lower
        // index because the comparison is strict.
        if (priority == 1) {
            const int32_t cx = e->x + (e->width >> 1), cy = e->y + (e->width >> 1);
            key = -(static_cast<int64_t>(std::abs(cx - (X >> 1))) + std::abs(cy - (Y >> 1)));
        } else if (priority == 2) {
            key = e->width;
        } else {
            key = e->score;
        }
        if (best < 0 || key > bestKey) {
            best = j;
            bestKey = key;
        }
    }
    return best;
}

}  // namespace

// Two detections match if their centres differ by at most a quarter of the larger width on each
// axis and the larger width is below 1.5 times the smaller. Widths 40 and 30 allow an offset of 10
// and pass 40 < 45; 40 and 26 fail against 39. Height is ignored, which leaves FDGroupSeqElement
// free to use that field for links.
int32_t fcdt_IsSameFace(const void* pa, const void* pb) {
    const auto* a = static_cast<const PFD_DETECTION*>(pa);
    const auto* b = static_cast<const PFD_DETECTION*>(pb);
    const int32_t cxa = a->x + (a->width >> 1), cya = a->y + (a->width >> 1);
    const int32_t cxb = b->x + (b->width >> 1), cyb = b->y + (b->width >> 1);
    const int32_t L = a->width > b->width ? a->width : b->width;
    const int32_t S = a->width > b->width ? b->width : a->width;
    const int32_t d = L >> 2;
    return std::abs(cxa - cxb) <= d && std::abs(cya - cyb) <= d && L < ((3 * S) >> 1);
}

// Averages every class of two or more matching detections into group and leaves the rest in view.
// The view is cleared only after all allocations have succeeded, so a failure leaves its contents
// as they were. It uses d->scratch for its own purposes, so neither argument may be that sequence.
void fcdt_GroupViewDetections(MHandle pool, AfSeq* view, AfSeq* group, PFD_DETECTOR* d) {
    if (view == nullptr || view->total == 0) return;
    // Range of view numbers belonging to the current rotation: 15 to 20 for rotation 1, 31 to 36
    // for rotation 2.
    const int32_t rot = d->rotation, lo = 16 * rot - 1, hi = 16 * rot + 4;
    const int32_t n = view->total;
    int32_t* labels = zeroedInts(pool, n);
    if (labels == nullptr) return;
    const int32_t classes = fcdt_afPartitionSeq(pool, view, labels, fcdt_IsSameFace);
    auto* acc = classes > 0 ? static_cast<PFD_DETECTION*>(MMemAlloc(pool, static_cast<uint32_t>(classes) * sizeof(PFD_DETECTION)))
                            : nullptr;
    int32_t* single = classes > 0 ? zeroedInts(pool, classes) : nullptr;
    if (classes <= 0 || acc == nullptr || single == nullptr) {
        MMemFree(pool, labels);
        MMemFree(pool, acc);
        MMemFree(pool, single);
        return;
    }
    std::memset(acc, 0, static_cast<size_t>(classes) * sizeof(PFD_DETECTION));
    AfSeq* aside = d->scratch;
    fcdt_afClearSeq(aside);
    for (int32_t i = 0; i < n; ++i) {
        const PFD_DETECTION* e = at(view, i);
        // Detections of other rotations took part in the partition but add nothing to the sums.
        // They go back to the view at the end, and a class made up only of them has a count of 0
        // and produces nothing.
        if (e->view < lo || e->view > hi) {
            fcdt_afSeqPush(aside, e);
            continue;
        }
        PFD_DETECTION& a = acc[labels[i]];
        a.count++;
        // Holds the last member seen, so it is meaningful only for classes whose count ends up as
        // 1.
        single[labels[i]] = i;
        // Once a frontal member is seen, the class stays frontal, and 16 * rot is stored as 16 *
        // rot - 1. Without one, the last member decides the view.
        if (a.view != 16 * rot - 1) a.view = e->view == 16 * rot ? 16 * rot - 1 : e->view;
        a.x += e->x;
        a.y += e->y;
        a.width += e->width;
        if (e->score > a.score) a.score = e->score;
    }
    // Singles go back to the view sequence; keep copies before it is cleared.
    int32_t singles = 0;
    for (int32_t c = 0; c < classes; ++c)
        if (acc[c].count == 1) singles++;
    auto* keep = singles > 0 ? static_cast<PFD_DETECTION*>(MMemAlloc(pool, static_cast<uint32_t>(singles) * sizeof(PFD_DETECTION)))
                             : nullptr;
    if (singles > 0 && keep == nullptr) {
        MMemFree(pool, labels);
        MMemFree(pool, acc);
        MMemFree(pool, single);
        return;
    }
    int32_t ks = 0;
    for (int32_t c = 0; c < classes; ++c)
        if (acc[c].count == 1) keep[ks++] = *at(view, single[c]);
    fcdt_afClearSeq(view);
    ks = 0;
    for (int32_t c = 0; c < classes; ++c) {
        const PFD_DETECTION& a = acc[c];
        const int32_t k = a.count;
        if (k >= 2) {
            // Integer mean rounded to nearest: three widths adding up to 101 give (3 + 202) / 6 =
            // 34. The height is set to the mean width, and the score is the best of the class
            // rather than a mean.
            const int32_t w = (k + 2 * a.width) / (2 * k);
            const PFD_DETECTION g{a.score, a.view, (k + 2 * a.x) / (2 * k), (k + 2 * a.y) / (2 * k), w, w, k};
            fcdt_afSeqPush(group, &g);
        } else if (k == 1) {
            fcdt_afSeqPush(view, &keep[ks++]);
        }
    }
    for (int32_t i = 0; i < aside->total; ++i) fcdt_afSeqPush(view, at(aside, i));
    fcdt_afClearSeq(aside);
    MMemFree(pool, keep);
    MMemFree(pool, labels);
    MMemFree(pool, acc);
    MMemFree(pool, single);
}

// Labels connected classes of overlapping detections and appends one member of each to dst,
// unchanged. It does not clear dst, so callers do that first, and dst must not be src. Returns -1
// with dst untouched if the labels cannot be allocated.
int32_t fcdt_MergeByOverlap(MHandle pool, const AfSeq* src, AfSeq* dst, int32_t factor, int32_t rotation) {
    const int32_t n = src->total;
    if (n == 0) return 0;
    int32_t* label = zeroedInts(pool, n);
    if (label == nullptr) return -1;
    int32_t L = 0;
    for (int32_t a = 0; a < n; ++a) {
        if (label[a] != 0) continue;
        label[a] = ++L;
        bool changed = true;
        // Overlap spreads along chains: if A overlaps B and B overlaps C, all three share a label
        // even when A and C are apart. Another pass is needed after each change, because an
        // element labelled behind the running index b has not yet been used to reach its own
        // neighbours.
        while (changed) {
            changed = false;
            for (int32_t b = 0; b < n; ++b) {
                if (label[b] != L) continue;
                const PFD_DETECTION* pb = at(src, b);
                for (int32_t u = 0; u < n; ++u) {
                    if (label[u] != 0) continue;
                    const PFD_DETECTION* pu = at(src, u);
                    const int64_t ab = area(*pb), au = area(*pu);
                    const int64_t big = ab > au ? ab : au, small = ab > au ? au : ab;
                    // The integer division lets area ratios below 5 through: 499 to 100 gives 4
                    // and is compared, 500 to 100 is not. Empty areas are skipped, which also
                    // avoids a division by zero.
                    if (small <= 0 || big / small > 4) continue;
                    const int32_t ix0 = pb->x > pu->x ? pb->x : pu->x;
                    const int32_t iy0 = pb->y > pu->y ? pb->y : pu->y;
                    const int32_t ix1 = pb->x + pb->width < pu->x + pu->width ? pb->x + pb->width : pu->x + pu->width;
                    const int32_t iy1 = pb->y + pb->height < pu->y + pu->height ? pb->y + pb->height : pu->y + pu->height;
                    const int64_t inter = (ix1 > ix0 && iy1 > iy0) ? static_cast<int64_t>(ix1 - ix0) * (iy1 - iy0) : 0;
                    // The overlap must exceed 3 / factor of either area, so 60% for a factor of 5
                    // and 75% for 4. A 20 x 20 square inside a 40 x 40 one passes through the
                    // smaller area: 5 * 400 > 3 * 400.
                    if (factor * inter > 3 * ab || factor * inter > 3 * au) {
                        label[u] = L;
                        changed = true;
                    }
                }
            }
        }
    }
    for (int32_t l = 1; l <= L; ++l) {
        int32_t best = -1;
        for (int32_t j = 0; j < n; ++j) {
            if (label[j] != l) continue;
            if (best < 0) {
                best = j;
                continue;
            }
            const PFD_DETECTION* b = at(src, best);
            const PFD_DETECTION* c = at(src, j);
            // The higher merge count wins, then the higher score. In rotation 1 a candidate
            // narrower than 25 replaces the current best on an equal count whatever its score. The
            // winner keeps its own count; the counts of the class are not added up.
            if (c->count > b->count) best = j;
            else if (c->count == b->count) {
                if (c->width < 25 && rotation == 1) best = j;
                else if (c->score > b->score) best = j;
            }
        }
        if (best >= 0) fcdt_afSeqPush(dst, at(src, best));
    }
    MMemFree(pool, label);
    return 0;
}

// Drops a detection that lies strictly inside another one with more than four times its area. A 20
// x 20 one is dropped inside 50 x 50, since 1600 < 2500, but kept inside 40 x 40. The overlap
// merge skips pairs of very different size, so nested detections can still reach this point.
void fcdt_ContainmentFilter(const AfSeq* src, AfSeq* dst) {
    for (int32_t i = 0; i < src->total; ++i) {
        const PFD_DETECTION* a = at(src, i);
        bool drop = false;
        for (int32_t j = 0; j < src->total && !drop; ++j) {
            if (j == i) continue;
            const PFD_DETECTION* b = at(src, j);
            drop = 4 * area(*a) < area(*b) && a->x > b->x && a->y > b->y && a->x + a->width < b->x + b->width &&
                   a->y + a->height < b->y + b->height;
        }
        if (!drop) fcdt_afSeqPush(dst, a);
    }
}

// First matches the grouped candidates to the existing slots, then turns the remaining ones into
// new slots while there is room. What is left over ends up in group again for the caller. Returns
// the number of slots updated or added, and the callback runs once if that is above 0.
int32_t fcdt_AssociateFaces(PFD_FACESLOTS* slots, PFD_DETECTOR* d, AfSeq* group, AfSeq* scratch, MHandle pool,
                            PFD_FACERES* output, FaceFoundCallback callback, int32_t user) {
    (void)output;
    if (group == nullptr || group->total == 0) return 0;
    fcdt_afClearSeq(scratch);
    const int32_t rot = d->rotation;
    int32_t* mark = zeroedInts(pool, group->total);
    if (mark == nullptr) return 0;
    int32_t associations = 0;
    for (int32_t i = 0; i < slots->count; ++i) {
        const __tag_rect r = slots->rects[i];
        const int32_t w = r.right + 1 - r.left;
        __tag_rect cover;
        // A checked slot keeps its rectangle and only removes the candidates it covers.
        if (slots->checked[i] != 0) {
            cover = checkedCover(r, rot);
        } else {
            int32_t best = -1, bestRating = 0;
            for (int32_t j = 0; j < group->total; ++j) {
                if (mark[j] != 0) continue;
                const PFD_DETECTION* e = at(group, j);
                const int32_t cx = e->x + (e->width >> 1), cy = e->y + (e->width >> 1);
                if (cx < r.left || cx > r.right || cy < r.top || cy > r.bottom) continue;
                // The mark is set before the rating, so a candidate belongs to the first slot
                // containing its centre. It does not become a new face later, even if that slot
                // prefers another one.
                mark[j] = 1;
                // g is the relative difference in area, and the score is reduced by g * g / 5. An
                // equal size keeps the full score; a candidate twice as wide has g = 3 and a
                // negative rating, which can never beat the starting value of 0.
                const float g = static_cast<float>(e->width) * static_cast<float>(e->width) /
                                    (static_cast<float>(w) * static_cast<float>(w)) -
                                1.0f;
                const int32_t rating = static_cast<int32_t>((1.0f - (g * g) / 5.0f) * static_cast<float>(e->score));
                if (rating > bestRating) {
                    best = j;
                    bestRating = rating;
                }
            }
            if (best < 0) continue;
            PFD_DETECTION* B = at(group, best);
            const int64_t w2 = static_cast<int64_t>(w) * w, b2 = static_cast<int64_t>(B->width) * B->width;
            // If the areas differ by more than a factor of two, the slot keeps its size and only
            // moves to the candidate's centre. A slot of width 60 and a candidate at x = 100 with
            // width 40 give 3600 > 3200, so x becomes 100 + 20 - 30 = 90. The result is then
            // pushed back inside the working image.
            if (w2 > 2 * b2 || b2 > 2 * w2) {
                B->x = B->x + (B->width >> 1) - (w >> 1);
                B->y = B->y + (B->width >> 1) - (w >> 1);
                B->width = B->height = w;
                if (B->x < 0) B->x = 0;
                if (B->y < 0) B->y = 0;
                if (B->x + B->width - 1 > d->workWidth - 1) B->x = d->workWidth - B->width;
                if (B->y + B->height - 1 > d->workHeight - 1) B->y = d->workHeight - B->height;
            }
            // Only the state and the rectangle are refreshed; view, score, merge count and checked
            // flag stay as they were.
            slots->states[i] = 1;
            slots->rects[i] = {B->x, B->y, B->x + B->width - 1, B->y + B->height - 1};
            associations++;
            cover = slots->rects[i];
            // A slot that was just matched covers a wider area than a checked one: for a width of
            // 60 the margin is 20 instead of 3.
            const int32_t w3 = B->width / 3;
            if (rot == 2) cover.right += w3;
            else if (rot == 3) {
                cover.left -= w3;
                cover.right += w3;
            } else if (rot == 1) cover.bottom += w3;
        }
        markCovered(group, mark, cover);
    }
    for (int32_t j = 0; j < group->total; ++j)
        if (mark[j] == 0) fcdt_afSeqPush(scratch, at(group, j));
    fcdt_afClearSeq(group);
    MMemFree(pool, mark);

    if (slots->count >= d->maxFaces) {
        for (int32_t j = 0; j < scratch->total; ++j) fcdt_afSeqPush(group, at(scratch, j));
    } else if (scratch->total > 0) {
        // The two sequences alternate: the merge goes from scratch to group, the filter from group
        // back to scratch. Group is then emptied to take the candidates that get no slot.
        fcdt_MergeByOverlap(pool, scratch, group, 5, rot);
        fcdt_afClearSeq(scratch);
        fcdt_ContainmentFilter(group, scratch);
        fcdt_afClearSeq(group);
        int32_t* elig = zeroedInts(pool, scratch->total);
        if (elig != nullptr) {
            // 2 means the candidate may become a slot now, 1 that it is only carried on, and 0
            // that it has been used. Rotation 1 accepts every candidate, the others need at least
            // two merged detections.
            for (int32_t j = 0; j < scratch->total; ++j) elig[j] = (rot == 1 || at(scratch, j)->count >= 2) ? 2 : 1;
            while (slots->count < d->maxFaces) {
                const int32_t j = pick(scratch, elig, d->outPriority, d->workWidth, d->workHeight);
                if (j < 0) break;
                const PFD_DETECTION* e = at(scratch, j);
                // More than two merged detections mark the slot as checked at once, so later calls
                // no longer move it.
                addSlot(slots, *e, e->count > 2 ? 1 : 0);
                elig[j] = 0;
                associations++;
            }
            for (int32_t j = 0; j < scratch->total; ++j)
                if (elig[j] != 0) fcdt_afSeqPush(group, at(scratch, j));
            MMemFree(pool, elig);
        }
    }
    if (associations > 0 && callback != nullptr) fcdt_RunFaceCallback(d, slots, callback, user);
    return associations;
}

// Closes a scan: candidates in F covered by occupied slots are removed, the slots are compacted,
// and free places are filled from the merged rest. F and S are both used as work space. The return
// value is 0 on every path, so it does not reveal an allocation failure.
int32_t fcdt_SelectFinalFaces(MHandle pool, AfSeq* F, AfSeq* S, PFD_FACESLOTS* slots, PFD_DETECTOR* d) {
    int32_t* mark = zeroedInts(pool, F->total);
    if (mark == nullptr) return 0;
    for (int32_t i = 0; i < slots->count; ++i)
        if (slots->states[i] != 0) markCovered(F, mark, checkedCover(slots->rects[i], d->rotation));
    // Compact the slots: every free place takes the last occupied slot behind it.
    int32_t end = slots->count < d->maxFaces ? slots->count : d->maxFaces;
    // For states 1, 0, 1, 0 the second place takes slot 2, end drops to 2 and the count becomes 2.
    // Everything from end onwards is free at each step, so no slot is moved twice. The order of
    // the faces can change.
    for (int32_t i = 0; i < end; ++i) {
        if (slots->states[i] != 0) continue;
        int32_t j = end - 1;
        while (j > i && slots->states[j] == 0) --j;
        if (j <= i) {
            end = i;
            break;
        }
        slots->states[i] = slots->states[j];
        slots->rects[i] = slots->rects[j];
        slots->views[i] = slots->views[j];
        slots->rawScores[i] = slots->rawScores[j];
        slots->mergeCounts[i] = slots->mergeCounts[j];
        slots->checked[i] = slots->checked[j];
        slots->states[j] = 0;
        end = j;
    }
    slots->count = end;
    if (slots->count >= d->maxFaces) {
        MMemFree(pool, mark);
        return 0;
    }
    fcdt_afClearSeq(S);
    for (int32_t j = 0; j < F->total; ++j)
        if (mark[j] == 0) fcdt_afSeqPush(S, at(F, j));
    MMemFree(pool, mark);
    fcdt_afClearSeq(F);
    if (S->total > 0) fcdt_MergeByOverlap(pool, S, F, 4, d->rotation);
    fcdt_afClearSeq(S);
    fcdt_ContainmentFilter(F, S);
    int32_t* elig = zeroedInts(pool, S->total);
    if (elig == nullptr) return 0;
    // Only a score above 100 qualifies here; 100 itself does not. Unlike in fcdt_AssociateFaces,
    // the merge count plays no part.
    for (int32_t j = 0; j < S->total; ++j) elig[j] = at(S, j)->score > 100 ? 2 : 1;
    const int32_t X = d->levelWidth, Y = d->levelHeight;
    while (slots->count < d->maxFaces) {
        const int32_t j = pick(S, elig, d->outPriority, X, Y);
        if (j < 0) break;
        addSlot(slots, *at(S, j), 0);
        elig[j] = 0;
    }
    MMemFree(pool, elig);
    return 0;
}

// Pairs the newest element with an earlier detection of the same face. The height field serves as
// a link: 0 is no number yet, -1 is already paired, and other values are numbers from linkCounter.
// Returns 1 only when a new pair is formed, so the real heights must not be needed in this
// sequence.
int32_t FDGroupSeqElement(MHandle pool, AfSeq* seq, PFD_DETECTOR* d, PFD_DETECTION* pair) {
    (void)pool;
    const int32_t n = seq->total;
    if (n == 0) return 0;
    PFD_DETECTION* N = at(seq, n - 1);
    if (n < 2) {
        N->height = d->linkCounter++;
        return 0;
    }
    PFD_DETECTION* E = nullptr;
    // Searches from newest to oldest and stops at the first match, taking over its link. If that
    // one is already paired, the new element becomes -1 too, so a third detection of the same face
    // does not form a second pair.
    for (int32_t i = n - 2; i >= 0; --i) {
        PFD_DETECTION* c = at(seq, i);
        if (fcdt_IsSameFace(c, N)) {
            E = c;
            N->height = c->height;
            break;
        }
    }
    if (N->height == 0) {
        N->height = d->linkCounter++;
        return 0;
    }
    if (N->height == -1 || E == nullptr) return 0;
    N->height = -1;
    E->height = -1;
    if (pair != nullptr) {
        // Mean of two values with halves rounded up: widths 31 and 34 give (65 * 2 + 2) >> 2 = 33.
        // The pair takes the higher score and the view of the older detection. Both elements are
        // marked as paired even if the caller passes no place for the result.
        const int32_t w = ((E->width + N->width) * 2 + 2) >> 2;
        *pair = {E->score > N->score ? E->score : N->score, E->view, ((E->x + N->x) * 2 + 2) >> 2,
                 ((E->y + N->y) * 2 + 2) >> 2, w, w, 2};
    }
    return 1;
}

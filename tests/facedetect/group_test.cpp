// Candidate grouping: the same-face test, grouping one view, merging, containment,
// association with the slots, the final selection and the online pairing.
#include <gtest/gtest.h>

#include "fd_test_util.h"

using namespace fdtest;

namespace {

struct Fixture {
    MHandle e = nullptr;
    PFD_DETECTOR* d = nullptr;
    PFD_FACESLOTS* s = nullptr;
    AfMemStorage* storage = nullptr;
    AfSeq* view = nullptr;
    AfSeq* group = nullptr;
    explicit Fixture(int maxFaces = 10) {
        EXPECT_EQ(0, PFD_InitialFaceEngine(0, &e, 8, 10, maxFaces));
        fcdt_DetectorOf(e, &d);
        s = static_cast<PFD_ENGINE*>(e)->slots;
        storage = fcdt_afCreateMemStorage(0, 0);
        d->scratch = fcdt_afCreateSeq(storage, sizeof(PFD_DETECTION));
        view = fcdt_afCreateSeq(storage, sizeof(PFD_DETECTION));
        group = fcdt_afCreateSeq(storage, sizeof(PFD_DETECTION));
        d->rotation = 1;
        d->workWidth = 200;
        d->workHeight = 200;
        d->levelWidth = 200;
        d->levelHeight = 200;
    }
    ~Fixture() {
        d->scratch = nullptr;
        fcdt_afReleaseMemStorage(&storage);
        PFD_UninitialFaceEngine(0, e);
    }
    static PFD_DETECTION Det(int x, int y, int w, int view = 15, int score = 50, int count = 1) {
        return {score, view, x, y, w, w, count};
    }
    PFD_DETECTION* at(AfSeq* q, int i) { return static_cast<PFD_DETECTION*>(fcdt_afGetSeqElem(q, i)); }
};

}  // namespace

TEST(Grouping, SameFace) {
    struct Case {
        PFD_DETECTION a, b;
        int same;
    };
    const Case cases[] = {
        {Fixture::Det(0, 0, 20), Fixture::Det(5, 5, 20), 1},
        {Fixture::Det(0, 0, 20), Fixture::Det(6, 0, 20), 0},
        {Fixture::Det(0, 0, 20), Fixture::Det(0, 0, 30), 0},  // 30 < (3 * 20) >> 1 fails
        {Fixture::Det(0, 0, 20), Fixture::Det(-4, -4, 29), 1},
        {Fixture::Det(0, 0, 1), Fixture::Det(0, 0, 1), 0},  // 1 < (3 * 1) >> 1 fails
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.same, fcdt_IsSameFace(&c.a, &c.b));
        EXPECT_EQ(c.same, fcdt_IsSameFace(&c.b, &c.a));
    }
}

TEST(Grouping, GroupOneView) {
    Fixture f;
    // A class of three at x = 10, 11, 13 (y 40, width 20), views 17, 16, 17 -> frontal 15;
    // a single detection far away stays; a detection of another rotation is set aside.
    for (const auto& det : {Fixture::Det(10, 40, 20, 17, 30), Fixture::Det(11, 40, 20, 16, 80),
                            Fixture::Det(13, 41, 21, 17, 60), Fixture::Det(150, 150, 20, 17, 10),
                            Fixture::Det(12, 40, 20, 33, 99)})
        fcdt_afSeqPush(f.view, &det);
    fcdt_GroupViewDetections(0, f.view, f.group, f.d);
    ASSERT_EQ(1, f.group->total);
    const PFD_DETECTION* g = f.at(f.group, 0);
    EXPECT_EQ(11, g->x);  // (3 + 2 * 34) / 6
    EXPECT_EQ(40, g->y);  // (3 + 2 * 121) / 6
    EXPECT_EQ(20, g->width);
    EXPECT_EQ(15, g->view);
    EXPECT_EQ(80, g->score);
    EXPECT_EQ(3, g->count);
    ASSERT_EQ(2, f.view->total);
    EXPECT_EQ(150, f.at(f.view, 0)->x);
    EXPECT_EQ(33, f.at(f.view, 1)->view);
    // Views 17 then 18: the class carries its last member's view.
    fcdt_afClearSeq(f.view);
    fcdt_afClearSeq(f.group);
    for (const auto& det : {Fixture::Det(10, 40, 20, 17), Fixture::Det(11, 40, 20, 18)}) fcdt_afSeqPush(f.view, &det);
    fcdt_GroupViewDetections(0, f.view, f.group, f.d);
    ASSERT_EQ(1, f.group->total);
    EXPECT_EQ(18, f.at(f.group, 0)->view);
    // The frontal member last also makes the class frontal.
    fcdt_afClearSeq(f.view);
    fcdt_afClearSeq(f.group);
    for (const auto& det : {Fixture::Det(10, 40, 20, 17), Fixture::Det(11, 40, 20, 16)}) fcdt_afSeqPush(f.view, &det);
    fcdt_GroupViewDetections(0, f.view, f.group, f.d);
    EXPECT_EQ(15, f.at(f.group, 0)->view);
}

TEST(Grouping, MergeAndContainment) {
    Fixture f;
    for (const auto& det : {Fixture::Det(10, 10, 40, 15, 50, 2), Fixture::Det(14, 12, 40, 15, 60, 2),
                            Fixture::Det(100, 100, 30, 15, 70, 5), Fixture::Det(12, 10, 30, 15, 90, 3)})
        fcdt_afSeqPush(f.view, &det);
    fcdt_MergeByOverlap(0, f.view, f.group, 5, 1);
    ASSERT_EQ(2, f.group->total);
    EXPECT_EQ(3, f.at(f.group, 0)->count);  // the largest merge count wins
    EXPECT_EQ(100, f.at(f.group, 1)->x);
    // Equal counts at rotation 1: a later candidate narrower than 25 wins; otherwise only a higher score.
    fcdt_afClearSeq(f.view);
    fcdt_afClearSeq(f.group);
    for (const auto& det : {Fixture::Det(10, 10, 24, 15, 90, 2), Fixture::Det(11, 10, 24, 15, 10, 2)})
        fcdt_afSeqPush(f.view, &det);
    fcdt_MergeByOverlap(0, f.view, f.group, 5, 1);
    EXPECT_EQ(11, f.at(f.group, 0)->x);
    fcdt_afClearSeq(f.group);
    fcdt_MergeByOverlap(0, f.view, f.group, 5, 2);
    EXPECT_EQ(10, f.at(f.group, 0)->x);
    // Containment: a box strictly inside one more than four times its area is dropped.
    fcdt_afClearSeq(f.view);
    fcdt_afClearSeq(f.group);
    for (const auto& det : {Fixture::Det(0, 0, 100), Fixture::Det(10, 10, 20), Fixture::Det(0, 0, 20),
                            Fixture::Det(30, 30, 60)})
        fcdt_afSeqPush(f.view, &det);
    fcdt_ContainmentFilter(f.view, f.group);
    ASSERT_EQ(3, f.group->total);
    EXPECT_EQ(0, f.at(f.group, 1)->x);  // on the edge: not strictly inside
    EXPECT_EQ(30, f.at(f.group, 2)->x);  // 4 * 3600 > 10000
}

TEST(Grouping, Association) {
    Fixture f(10);
    // A slot of width 60 meets a best detection of width 30: it keeps width 60 about the
    // detection's centre.
    f.s->count = 1;
    f.s->states[0] = 2;
    f.s->checked[0] = 0;
    f.s->rects[0] = {40, 40, 99, 99};
    f.s->views[0] = 15;
    auto d30 = Fixture::Det(60, 60, 30, 15, 80, 2);
    fcdt_afSeqPush(f.group, &d30);
    fcdt_AssociateFaces(f.s, f.d, f.group, f.d->scratch, 0, nullptr, nullptr, 0);
    EXPECT_EQ(1, f.s->states[0]);
    EXPECT_EQ(45, f.s->rects[0].left);  // 75 - 30
    EXPECT_EQ(104, f.s->rects[0].right);
    EXPECT_EQ(1, f.s->count);
    // New faces: at rotation 1 a candidate with merge count 1 is eligible; at rotation 2
    // only merge counts of 2 or more; 3 or more enter already checked.
    for (int rot : {1, 2}) {
        f.s->count = 0;
        f.d->rotation = rot;
        fcdt_afClearSeq(f.group);
        for (const auto& det : {Fixture::Det(10, 10, 30, 16 * rot - 1, 50, 1), Fixture::Det(100, 10, 30, 16 * rot - 1, 60, 2),
                                Fixture::Det(10, 100, 30, 16 * rot - 1, 70, 3)})
            fcdt_afSeqPush(f.group, &det);
        fcdt_AssociateFaces(f.s, f.d, f.group, f.d->scratch, 0, nullptr, nullptr, 0);
        ASSERT_EQ(rot == 1 ? 3 : 2, f.s->count) << rot;
        // Output priority 0: highest score first.
        EXPECT_EQ(10, f.s->rects[0].left);
        EXPECT_EQ(100, f.s->rects[0].top);
        EXPECT_EQ(1, f.s->checked[0]);
        EXPECT_EQ(0, f.s->checked[1]);
        EXPECT_EQ(70, f.s->rawScores[0]);
        EXPECT_EQ(3, f.s->mergeCounts[0]);
    }
    // Output priority 2: largest first; 1: nearest the centre first.
    f.d->rotation = 1;
    for (int prio : {1, 2}) {
        f.s->count = 0;
        f.d->outPriority = prio;
        fcdt_afClearSeq(f.group);
        for (const auto& det : {Fixture::Det(0, 0, 40, 15, 90, 2), Fixture::Det(90, 90, 20, 15, 10, 2)})
            fcdt_afSeqPush(f.group, &det);
        fcdt_AssociateFaces(f.s, f.d, f.group, f.d->scratch, 0, nullptr, nullptr, 0);
        ASSERT_EQ(2, f.s->count);
        EXPECT_EQ(prio == 2 ? 0 : 90, f.s->rects[0].left) << prio;
    }
    f.d->outPriority = 0;
    // A full slot table: candidates stay in the group.
    f.d->maxFaces = 2;
    fcdt_afClearSeq(f.group);
    auto far = Fixture::Det(150, 150, 20);
    fcdt_afSeqPush(f.group, &far);
    fcdt_AssociateFaces(f.s, f.d, f.group, f.d->scratch, 0, nullptr, nullptr, 0);
    EXPECT_EQ(2, f.s->count);
    EXPECT_EQ(1, f.group->total);
    f.d->maxFaces = 10;
}

TEST(Grouping, FinalSelection) {
    Fixture f;
    // Removed slots are compacted away; left-overs need a score above 100.
    f.s->count = 3;
    for (int i = 0; i < 3; ++i) {
        f.s->states[i] = i == 1 ? 0 : 2;
        f.s->rects[i] = {10 * i, 0, 10 * i + 9, 9};
    }
    for (const auto& det : {Fixture::Det(50, 50, 30, 15, 100, 2), Fixture::Det(120, 120, 30, 15, 101, 2)})
        fcdt_afSeqPush(f.view, &det);
    fcdt_SelectFinalFaces(0, f.view, f.group, f.s, f.d);
    ASSERT_EQ(3, f.s->count);
    EXPECT_EQ(0, f.s->rects[0].left);
    EXPECT_EQ(20, f.s->rects[1].left);
    EXPECT_EQ(120, f.s->rects[2].left);
    EXPECT_EQ(101, f.s->rawScores[2]);
}

TEST(Grouping, OnlinePairing) {
    Fixture f;
    f.d->linkCounter = 1;
    PFD_DETECTION pair{};
    auto push = [&](PFD_DETECTION d) {
        d.height = 0;
        fcdt_afSeqPush(f.group, &d);
        return FDGroupSeqElement(0, f.group, f.d, &pair);
    };
    EXPECT_EQ(0, push(Fixture::Det(10, 10, 20, 15, 40)));
    EXPECT_EQ(0, push(Fixture::Det(100, 100, 20, 15, 40)));  // stands alone: link 2
    EXPECT_EQ(2, f.at(f.group, 1)->height);
    EXPECT_EQ(1, push(Fixture::Det(13, 12, 22, 15, 70)));
    EXPECT_EQ(70, pair.score);
    EXPECT_EQ((( 10 + 13) * 2 + 2) >> 2, pair.x);
    EXPECT_EQ(((10 + 12) * 2 + 2) >> 2, pair.y);
    EXPECT_EQ(((20 + 22) * 2 + 2) >> 2, pair.width);
    EXPECT_EQ(2, pair.count);
    EXPECT_EQ(-1, f.at(f.group, 0)->height);
    // A third detection of the same face meets one of the pair: no new pair.
    EXPECT_EQ(0, push(Fixture::Det(11, 11, 20, 15, 40)));
}

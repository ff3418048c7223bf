// Stored cascade tables: sizes and layout of generated tables, loading to the last byte,
// mirrored twins, per-scale geometry and the four rotations of a window.
#include <gtest/gtest.h>

#include "fd_eval_fixture.h"
#include "fd_random_tables.h"
#include "fd_tables.h"

using namespace fdtest;

namespace {

struct TableSpec {
    const char* name;
    bool haar;
    std::vector<int> weak;
    std::vector<int> kinds;  // totals per kind
    size_t bytes;
    size_t mirrorBytes;  // 0: no mirrored twin
};

std::vector<TableSpec> Specs() {
    return {
        {"sparse frontal", false, {3, 10, 15, 20, 30, 40, 52, 65, 75, 85, 90, 100}, {153, 177, 110, 145}, 66812, 0},
        {"sparse yaw60", false, {3, 10, 15, 20, 30, 37, 46, 57, 71, 67, 81, 96, 103}, {330, 0, 0, 306}, 72688, 6544},
        {"sparse Roll30", false, {3, 10, 15, 20, 30, 40, 47, 59, 70, 81, 90, 99}, {258, 0, 0, 306}, 64888, 6232},
        {"haar frontal", true, {3, 10, 15, 20, 30, 42, 55, 65, 75, 85, 90, 100, 100, 100},
         {44, 40, 153, 218, 87, 188, 25, 14, 5, 10, 6}, 89572, 0},
        {"haar yaw60", true, {3, 10, 15, 20, 30, 38, 52, 56, 75, 85, 90, 100, 100, 100},
         {47, 100, 100, 100, 55, 100, 100, 50, 50, 42, 30}, 87652, 23140},
        {"haar Roll30", true, {3, 10, 15, 20, 30, 45, 55, 65, 75, 85, 90, 100, 100},
         {36, 100, 100, 100, 75, 100, 60, 40, 40, 22, 20}, 78608, 22736},
    };
}

int Sum(const std::vector<int>& v) {
    int s = 0;
    for (int x : v) s += x;
    return s;
}

}  // namespace

// Tables with the stage, weak-classifier and kind counts of the trained cascades have
// exactly their byte sizes, load, and are consumed to their last byte; mirrors load with
// their twins and borrow exactly the twin's shared tables.
TEST(CascadeTables, GeneratedTablesOfTheTrainedShapesLoadToTheLastByte) {
    Rng rng(7);
    for (const TableSpec& s : Specs()) {
        SCOPED_TRACE(s.name);
        ASSERT_EQ(Sum(s.weak), Sum(s.kinds));
        const auto plan = KindPlan(s.weak, s.kinds);
        if (!s.haar) {
            const auto desc = RandomSparseCascade(rng, plan);
            const auto own = cw::WriteSparse(desc);
            EXPECT_EQ(s.bytes, own.size());
            AfSparseClassifierCascade* c = fcdt_LoadLUTHidSparseCascade(0, nullptr, own.data(), 5);
            ASSERT_NE(nullptr, c);
            EXPECT_EQ(own.size(), c->tableBytes);
            EXPECT_EQ(static_cast<int>(s.weak.size()), c->count);
            int total = 0;
            for (int k = 0; k < c->count; ++k) {
                EXPECT_EQ(s.weak[k], c->stages[k].count);
                total += c->stages[k].count;
            }
            EXPECT_EQ(Sum(s.weak), total);
            // The last lookup table of the last stage ends at the table's last byte.
            const AfSparseStage& last = c->stages[c->count - 1];
            EXPECT_EQ(own.data() + own.size(),
                      reinterpret_cast<const uint8_t*>(last.luts) + static_cast<size_t>(last.count) * 96);
            if (s.mirrorBytes != 0) {
                const auto mir = cw::WriteSparse(desc, true);
                EXPECT_EQ(s.mirrorBytes, mir.size());
                AfSparseClassifierCascade* m = fcdt_LoadLUTHidSparseCascade(0, c, mir.data(), 5);
                ASSERT_NE(nullptr, m);
                EXPECT_EQ(mir.size(), m->tableBytes);
                for (int k = 0; k < c->count; ++k) {
                    EXPECT_EQ(c->stages[k].pairs, m->stages[k].pairs);
                    EXPECT_EQ(c->stages[k].luts, m->stages[k].luts);
                    EXPECT_EQ(c->stages[k].threshold, m->stages[k].threshold);
                }
                // Without its twin a mirrored table is refused (it holds no lookup tables).
                EXPECT_EQ(nullptr, fcdt_LoadLUTHidSparseCascade(0, nullptr, mir.data(), 5));
                fcdt_ReleaseSparseCascade(0, &m);
            }
            fcdt_ReleaseSparseCascade(0, &c);
            EXPECT_EQ(nullptr, c);
        } else {
            const auto desc = RandomHaarCascade(rng, plan);
            const auto own = cw::WriteHaar(desc);
            EXPECT_EQ(s.bytes, own.size());
            AfLUTHaarClassifierCascade* c = fcdt_LoadLUTHidCascade(0, nullptr, own.data(), 5);
            ASSERT_NE(nullptr, c);
            EXPECT_EQ(own.size(), c->tableBytes);
            int total = 0;
            for (int k = 0; k < c->count; ++k) total += c->stages[k].count;
            EXPECT_EQ(Sum(s.weak), total);
            const AfLUTHaarStage& last = c->stages[c->count - 1];
            EXPECT_EQ(own.data() + own.size(),
                      reinterpret_cast<const uint8_t*>(last.lutB) +
                          static_cast<size_t>(last.count - last.kinds[0] - last.kinds[4]) * 96);
            // Runtime pairs: bias = 8192 - c, scale = d.
            const auto norm = cw::Normalised(desc);
            EXPECT_EQ(8192 - norm.stages[0].features[0].c, c->stages[0].pairs[0]);
            EXPECT_EQ(norm.stages[0].features[0].d, c->stages[0].pairs[1]);
            if (s.mirrorBytes != 0) {
                const auto mir = cw::WriteHaar(cw::MirrorHaar(desc), true);
                EXPECT_EQ(s.mirrorBytes, mir.size());
                AfLUTHaarClassifierCascade* m = fcdt_LoadLUTHidCascade(0, c, mir.data(), 5);
                ASSERT_NE(nullptr, m);
                EXPECT_EQ(mir.size(), m->tableBytes);
                for (int k = 0; k < c->count; ++k) EXPECT_EQ(c->stages[k].lutB, m->stages[k].lutB);
                fcdt_ReleaseLUTCascade(0, &m);
            }
            fcdt_ReleaseLUTCascade(0, &c);
        }
    }
}

TEST(CascadeTables, SizeWordAndCountsMustMatchTheContents) {
    Rng rng(3);
    const auto plan = KindPlan({3, 10}, {5, 3, 3, 2});
    auto sparse = cw::WriteSparse(RandomSparseCascade(rng, plan));
    auto haar = cw::WriteHaar(RandomHaarCascade(rng, KindPlan({3, 10}, {1, 1, 1, 1, 2, 1, 1, 1, 1, 1, 2})));
    auto setWord = [](std::vector<uint8_t>& t, size_t at, int32_t v) { std::memcpy(t.data() + at, &v, 4); };
    for (int which = 0; which < 2; ++which) {
        std::vector<uint8_t> base = which == 0 ? sparse : haar;
        auto load = [which](const std::vector<uint8_t>& t) {
            if (which == 0) {
                auto* c = fcdt_LoadLUTHidSparseCascade(0, nullptr, t.data(), 5);
                bool ok = c != nullptr;
                fcdt_ReleaseSparseCascade(0, &c);
                return ok;
            }
            auto* c = fcdt_LoadLUTHidCascade(0, nullptr, t.data(), 5);
            bool ok = c != nullptr;
            fcdt_ReleaseLUTCascade(0, &c);
            return ok;
        };
        EXPECT_TRUE(load(base));
        const int32_t size = static_cast<int32_t>(base.size());
        std::vector<uint8_t> t = base;
        setWord(t, 0, size - 1);  // contents run past the size word
        EXPECT_FALSE(load(t));
        t = base;
        t.resize(base.size() + 4, 0);
        setWord(t, 0, size + 4);  // bytes left over
        EXPECT_FALSE(load(t));
        t = base;
        setWord(t, 4, 0);  // no stages
        EXPECT_FALSE(load(t));
        t = base;
        setWord(t, 8, 24);  // window width
        EXPECT_FALSE(load(t));
        t = base;
        setWord(t, 16, 4);  // weak count of stage 0 disagrees with its kind counts
        EXPECT_FALSE(load(t));
        EXPECT_EQ(nullptr, fcdt_LoadLUTHidSparseCascade(0, nullptr, nullptr, 5));
        EXPECT_EQ(nullptr, fcdt_LoadLUTHidCascade(0, nullptr, nullptr, 5));
    }
    // A granule that leaves the window is refused.
    cw::SparseCascade bad;
    bad.stages.resize(1);
    cw::SparseFeature g = RandomSparse(rng, 0);
    g.granules[1] = cw::Granule(17, 0, 2);  // 17 + 4 > 20
    bad.stages[0].features.push_back(g);
    const auto badTable = cw::WriteSparse(bad);
    EXPECT_EQ(nullptr, fcdt_LoadLUTHidSparseCascade(0, nullptr, badTable.data(), 5));
}

TEST(CascadeTables, AreaEntriesAndScales) {
    Rng rng(1);
    const auto s = cw::WriteSparse(RandomSparseCascade(rng, KindPlan({3}, {3, 0, 0, 0})));
    const auto h = cw::WriteHaar(RandomHaarCascade(rng, KindPlan({3}, {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})));
    AfSparseClassifierCascade* sc = fcdt_LoadLUTHidSparseCascade(0, nullptr, s.data(), 5);
    AfLUTHaarClassifierCascade* hc = fcdt_LoadLUTHidCascade(0, nullptr, h.data(), 5);
    ASSERT_NE(nullptr, sc);
    ASSERT_NE(nullptr, hc);
    const int32_t areas[5] = {1369, 961, 676, 484, 324};
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(areas[k], sc->areas[k]);
        EXPECT_EQ(areas[k], hc->areas[k]);
    }
    const int32_t S[5] = {2123, 1769, 1474, 1228, 1024}, Wp[5] = {41, 35, 29, 24, 20};
    for (int k = 0; k < 5; ++k) {
        const double sk = fcdt_CascadeScale(5, k);
        EXPECT_EQ(S[k], static_cast<int32_t>(1024.0 * sk));
        EXPECT_EQ(Wp[k], static_cast<int32_t>(20.0 * sk + 0.5));
    }
    fcdt_ReleaseSparseCascade(0, &sc);
    fcdt_ReleaseLUTCascade(0, &hc);
}

// At the largest scale a kind-2 feature with a.w = 9 has thirds of 6 pixels (r(9) = 19).
TEST(CascadeTables, KindTwoThirdsAtTheLargestScale) {
    cw::HaarCascade c;
    cw::HaarStage st;
    cw::HaarFeature f;
    f.kind = 2;
    f.r[0] = {6, 1, 9, 10};
    f.r[1] = {9, 1, 3, 10};
    f.d = 1000;
    st.features.push_back(f);
    c.stages.push_back(st);
    const auto t = cw::WriteHaar(c);
    AfLUTHaarClassifierCascade* hc = fcdt_LoadLUTHidCascade(0, nullptr, t.data(), 5);
    ASSERT_NE(nullptr, hc);
    PatchImages img;
    img.bind(hc);
    const int16_t* l0 = hc->stages[0].lists[0 * 5 + 0];  // rotation 1, scale index 0
    EXPECT_EQ(18, l0[1]);                                  // whole: three thirds of 6
    EXPECT_EQ(6, l0[4]);                                   // middle third
    // r(9 + 6 - ...) placement: whole at (r(b.x) - t, r(b.y)) = (19 - 6, 2).
    EXPECT_EQ(2 * 51 + 13, l0[0]);
    EXPECT_EQ(2 * 51 + 19, l0[3]);
    // At scale 1 the stored rectangles come back exactly.
    const int16_t* l4 = hc->stages[0].lists[0 * 5 + 4];
    EXPECT_EQ(1 * 51 + 6, l4[0]);
    EXPECT_EQ(9, l4[1]);
    EXPECT_EQ(10 * 51, l4[2]);
    EXPECT_EQ(1 * 51 + 9, l4[3]);
    EXPECT_EQ(3, l4[4]);
    fcdt_ReleaseLUTCascade(0, &hc);
}

namespace {

void FillRandom(Rng& r, uint8_t* p, int w, int h, int step) {
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) p[y * step + x] = static_cast<uint8_t>(r.in(0, 255));
}

}  // namespace

// Every Haar feature, evaluated at scale 1 through the bound offset lists, lands in the
// bin of its brute-force value; mirrored tables give the twin's stage sums on the mirrored
// window; rotation r of a window gives the stage sums of rotation 1 on the quarter-turned
// window, at every scale.
TEST(CascadeTables, HaarFeaturesMirrorsAndRotations) {
    Rng rng(11);
    std::vector<int> kinds(11, 6);
    const auto plan = KindPlan({20, 20, 26}, kinds);
    const cw::HaarCascade desc = cw::Normalised(RandomHaarCascade(rng, plan));
    const auto own = cw::WriteHaar(desc);
    const auto mir = cw::WriteHaar(cw::MirrorHaar(desc), true);
    AfLUTHaarClassifierCascade* c = fcdt_LoadLUTHidCascade(0, nullptr, own.data(), 5);
    AfLUTHaarClassifierCascade* m = fcdt_LoadLUTHidCascade(0, c, mir.data(), 5);
    ASSERT_NE(nullptr, c);
    ASSERT_NE(nullptr, m);
    PatchImages a, b, t;
    a.bind(c);
    b.bind(m);
    for (int trial = 0; trial < 20; ++trial) {
        FillRandom(rng, a.patch.h.data, 50, 50, 52);
        for (int y = 0; y < 50; ++y)
            for (int x = 0; x < 50; ++x) b.at(x, y) = a.at(49 - x, y);
        a.build();
        b.build();
        const int x0 = rng.in(0, 30), y0 = rng.in(0, 30);
        const int32_t f = rng.in(2000, 60000);
        for (int k = 0; k < c->count; ++k) {
            const int16_t* l = c->stages[k].lists[4];
            const int32_t own1 = afComputeStageSum(&c->stages[k], l, f, a.origin(x0, y0));
            const int32_t mir1 = afComputeStageSum(&m->stages[k], m->stages[k].lists[4], f, b.origin(30 - x0, y0));
            EXPECT_EQ(own1, mir1) << "stage " << k;
            // Brute force: the sum of the bins' entries from the stored rectangles.
            uint32_t expect = 0;
            for (const auto& feat : desc.stages[k].features) {
                const int64_t v = HaarValue(feat, &a.at(x0, y0), 52);
                expect += static_cast<uint32_t>(
                    feat.lut[fcdt_afBin(static_cast<int32_t>(v), f, 8192 - feat.c, feat.d)]);
            }
            EXPECT_EQ(static_cast<int32_t>(expect), own1) << "stage " << k;
        }
        // Rotations, every scale.
        for (int j = 0; j < 5; ++j) {
            const int Wp = static_cast<int>(20.0 * fcdt_CascadeScale(5, j) + 0.5);
            const int wx = rng.in(0, 50 - Wp - 1), wy = rng.in(0, 50 - Wp - 1);
            for (int r = 2; r <= 4; ++r) {
                int tx, ty;
                for (int y = 0; y < 50; ++y)
                    for (int x = 0; x < 50; ++x) {
                        uint8_t v;
                        if (r == 2) v = a.at(y, 49 - x);
                        else if (r == 3) v = a.at(49 - y, x);
                        else v = a.at(49 - x, 49 - y);
                        t.at(x, y) = v;
                    }
                if (r == 2) { tx = 50 - wy - Wp; ty = wx; }
                else if (r == 3) { tx = wy; ty = 50 - wx - Wp; }
                else { tx = 50 - wx - Wp; ty = 50 - wy - Wp; }
                t.build();
                t.bind(c);
                for (int k = 0; k < c->count; ++k) {
                    const int32_t turned = afComputeStageSum(&c->stages[k], c->stages[k].lists[0 * 5 + j], f, t.origin(tx, ty));
                    const int32_t rotated =
                        afComputeStageSum(&c->stages[k], c->stages[k].lists[(r - 1) * 5 + j], f, a.origin(wx, wy));
                    EXPECT_EQ(turned, rotated) << "rotation " << r << " scale " << j << " stage " << k;
                }
                a.bind(c);
            }
        }
    }
    fcdt_ReleaseLUTCascade(0, &m);
    fcdt_ReleaseLUTCascade(0, &c);
}

// The same for the sparse family (granules on the box-mean levels).
TEST(CascadeTables, SparseMirrorsAndRotations) {
    Rng rng(5);
    const auto plan = KindPlan({10, 15, 20}, {12, 11, 11, 11});
    const cw::SparseCascade desc = cw::Normalised(RandomSparseCascade(rng, plan));
    const auto own = cw::WriteSparse(desc);
    const auto mir = cw::WriteSparse(desc, true);
    AfSparseClassifierCascade* c = fcdt_LoadLUTHidSparseCascade(0, nullptr, own.data(), 5);
    AfSparseClassifierCascade* m = fcdt_LoadLUTHidSparseCascade(0, c, mir.data(), 5);
    ASSERT_NE(nullptr, c);
    ASSERT_NE(nullptr, m);
    const int N = 64;
    SparseImages a(N), b(N), t(N);
    a.bind(c);
    b.bind(m);
    t.bind(c);
    for (int trial = 0; trial < 20; ++trial) {
        FillRandom(rng, a.level0(), N, N, a.step);
        for (int y = 0; y < N; ++y)
            for (int x = 0; x < N; ++x) b.level0()[y * b.step + x] = a.level0()[y * a.step + (N - 1 - x)];
        a.build(N, N);
        b.build(N, N);
        const int x0 = rng.in(0, N - 20), y0 = rng.in(0, N - 20);
        const int32_t f = rng.in(2000, 600000);
        const uint8_t* oa = a.level0() + y0 * a.step + x0;
        const uint8_t* ob = b.level0() + y0 * b.step + (N - 20 - x0);
        for (int k = 0; k < c->count; ++k) {
            EXPECT_EQ(fcdt_SparseStageSum(&c->stages[k], oa, 1, f), fcdt_SparseStageSum(&m->stages[k], ob, 1, f));
            // Brute force from the stored granules.
            uint32_t expect = 0;
            for (const auto& feat : desc.stages[k].features) {
                int32_t v = 0;
                const int g = feat.kind + 1;
                for (int i = 0; i < 2 * g; ++i) {
                    const int gx = feat.granules[i] & 31, gy = (feat.granules[i] >> 5) & 31, L = feat.granules[i] >> 10;
                    int s = 0;
                    for (int yy = 0; yy < (1 << L); ++yy)
                        for (int xx = 0; xx < (1 << L); ++xx) s += oa[(gy + yy) * a.step + gx + xx];
                    v += (i < g ? 1 : -1) * (s >> (2 * L));
                }
                expect += static_cast<uint32_t>(feat.lut[fcdt_afBin(v, f, feat.bias, feat.scale)]);
            }
            EXPECT_EQ(static_cast<int32_t>(expect), fcdt_SparseStageSum(&c->stages[k], oa, 1, f));
        }
        for (int r = 2; r <= 4; ++r) {
            for (int y = 0; y < N; ++y)
                for (int x = 0; x < N; ++x) {
                    int sx, sy;
                    if (r == 2) { sx = y; sy = N - 1 - x; }
                    else if (r == 3) { sx = N - 1 - y; sy = x; }
                    else { sx = N - 1 - x; sy = N - 1 - y; }
                    t.level0()[y * t.step + x] = a.level0()[sy * a.step + sx];
                }
            t.build(N, N);
            int tx, ty;
            if (r == 2) { tx = N - y0 - 20; ty = x0; }
            else if (r == 3) { tx = y0; ty = N - x0 - 20; }
            else { tx = N - x0 - 20; ty = N - y0 - 20; }
            const uint8_t* ot = t.level0() + ty * t.step + tx;
            for (int k = 0; k < c->count; ++k)
                EXPECT_EQ(fcdt_SparseStageSum(&c->stages[k], ot, 1, f), fcdt_SparseStageSum(&c->stages[k], oa, r, f))
                    << "rotation " << r << " stage " << k;
        }
    }
    fcdt_ReleaseSparseCascade(0, &m);
    fcdt_ReleaseSparseCascade(0, &c);
}

// The built-in tables parse to their last byte, with the stage counts of the trained
// cascades; the mirrored ones borrow from their twins.
TEST(CascadeTables, BuiltInTablesLoad) {
    AfLUTHaarClassifierCascade* lut[5] = {};
    AfSparseClassifierCascade* sp[5] = {};
    const uint8_t* lt[5] = {afFaceModelTable_smallface, afFaceModelTableyaw60_smallface, afFaceModelTableyawn60_smallface,
                            afFaceModelTableRoll30_smallface, afFaceModelTableRolln30_smallface};
    const uint8_t* st[5] = {afSmallFaceSparseModelTable, afSmallFaceSparseModelTableyaw60,
                            afSmallFaceSparseModelTableyawn60, afSmallFaceSparseModelTableRoll30,
                            afSmallFaceSparseModelTableRolln30};
    const int twin[5] = {-1, -1, 1, -1, 3};
    const int lutStages[5] = {14, 14, 14, 13, 13}, sparseStages[5] = {12, 13, 13, 12, 12};
    for (int v = 0; v < 5; ++v) {
        lut[v] = fcdt_LoadLUTHidCascade(0, twin[v] < 0 ? nullptr : lut[twin[v]], lt[v], 5);
        sp[v] = fcdt_LoadLUTHidSparseCascade(0, twin[v] < 0 ? nullptr : sp[twin[v]], st[v], 5);
        ASSERT_NE(nullptr, lut[v]);
        ASSERT_NE(nullptr, sp[v]);
        EXPECT_EQ(lutStages[v], lut[v]->count);
        EXPECT_EQ(sparseStages[v], sp[v]->count);
        int32_t lsize, ssize;
        std::memcpy(&lsize, lt[v], 4);
        std::memcpy(&ssize, st[v], 4);
        EXPECT_EQ(static_cast<uint32_t>(lsize), lut[v]->tableBytes);
        EXPECT_EQ(static_cast<uint32_t>(ssize), sp[v]->tableBytes);
        if (twin[v] >= 0) {
            EXPECT_EQ(lut[twin[v]]->stages[0].lutB, lut[v]->stages[0].lutB);
            EXPECT_EQ(sp[twin[v]]->stages[0].luts, sp[v]->stages[0].luts);
        }
    }
    for (int v = 4; v >= 0; --v) {
        fcdt_ReleaseLUTCascade(0, &lut[v]);
        fcdt_ReleaseSparseCascade(0, &sp[v]);
    }
}

// Writer of the face detector's stored cascade tables (sparse granule cascades and
// lookup-table Haar cascades) from a description of stages and features. Shared by the
// tests, the table generator and the training tools. Header-only, host code.
//
// Both formats are little-endian words; the header's size word holds the table's byte
// count, and the detector's loaders refuse a table whose contents do not end exactly
// there. Features may be given in any order: the writer stores them grouped by kind (see
// Normalised), and their pairs and lookup tables follow that stored order.
// Mirrored twins (yawn60 from yaw60, Rolln30 from Roll30): WriteSparse(twin, true) for
// the sparse family, WriteHaar(MirrorHaar(twin), true) for the Haar family; at load time
// they borrow the twin's lookup tables (sparse) or block B (Haar).
#ifndef VL_CASCADE_WRITER_H
#define VL_CASCADE_WRITER_H

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace cascade_writer {

using Lut = std::array<int16_t, 48>;

// Granule code: column x (bits 0-4), row y (bits 5-9), level L (bits 10-15).
inline uint16_t Granule(int x, int y, int L) {
    return static_cast<uint16_t>((x & 31) | ((y & 31) << 5) | (L << 10));
}

struct SparseFeature {
    int kind = 0;                    // 0..3: 2(kind + 1) granules, first half added
    std::vector<uint16_t> granules;  // 2(kind + 1) codes
    int32_t bias = 0;
    int32_t scale = 0;
    Lut lut{};
};

struct SparseStage {
    int32_t threshold = 0;
    std::vector<SparseFeature> features;  // any order; written grouped by kind
};

struct SparseCascade {
    std::vector<SparseStage> stages;
};

struct HaarRect {
    uint8_t x = 0, y = 0, w = 0, h = 0;
};

struct HaarFeature {
    int kind = 0;  // 0..10
    HaarRect r[3];  // a, b (and c for kind 4)
    int32_t c = 0;  // stored feature offset (runtime bias = 8192 - c)
    int32_t d = 0;  // bin scale
    Lut lut{};
};

struct HaarStage {
    int32_t threshold = 0;
    std::vector<HaarFeature> features;
};

struct HaarCascade {
    std::vector<HaarStage> stages;
};

namespace detail {
inline void put32(std::vector<uint8_t>& out, int32_t v) {
    uint32_t u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(u >> (8 * i)));
}
inline void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
inline void putLut(std::vector<uint8_t>& out, const Lut& l) {
    for (int16_t e : l) put16(out, static_cast<uint16_t>(e));
}
inline void patchSize(std::vector<uint8_t>& out) {
    uint32_t n = static_cast<uint32_t>(out.size());
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(n >> (8 * i));
}
template <typename F>
std::vector<F> byKind(const std::vector<F>& fs, int kinds) {
    std::vector<F> sorted;
    for (int k = 0; k < kinds; ++k)
        for (const F& f : fs)
            if (f.kind == k) sorted.push_back(f);
    return sorted;
}
}  // namespace detail

// Features of every stage in the order the table stores them (grouped by kind).
inline SparseCascade Normalised(const SparseCascade& c) {
    SparseCascade n = c;
    for (auto& s : n.stages) s.features = detail::byKind(s.features, 4);
    return n;
}
inline HaarCascade Normalised(const HaarCascade& c) {
    HaarCascade n = c;
    for (auto& s : n.stages) s.features = detail::byKind(s.features, 11);
    return n;
}

// An own sparse table (mirrored = false) or the mirrored table of `c`'s left-right mirror
// (mirrored = true: header, stage headers and mirrored granules only; pairs and lookup
// tables are borrowed from the twin at load time). The size word holds the byte count.
inline std::vector<uint8_t> WriteSparse(const SparseCascade& in, bool mirrored = false) {
    const SparseCascade c = Normalised(in);
    std::vector<uint8_t> out;
    detail::put32(out, 0);
    detail::put32(out, static_cast<int32_t>(c.stages.size()));
    detail::put32(out, 20);
    detail::put32(out, 20);
    for (const auto& s : c.stages) {
        int m[4] = {0, 0, 0, 0};
        for (const auto& f : s.features) m[f.kind]++;
        detail::put32(out, static_cast<int32_t>(s.features.size()));
        detail::put32(out, s.threshold);
        for (int k = 0; k < 4; ++k) detail::put32(out, m[k]);
        for (const auto& f : s.features)
            for (uint16_t g : f.granules) {
                if (mirrored) {
                    int x = g & 31, y = (g >> 5) & 31, L = g >> 10;
                    g = Granule(20 - x - (1 << L), y, L);
                }
                detail::put16(out, g);
            }
        if (!mirrored) {
            for (const auto& f : s.features) {
                detail::put32(out, f.bias);
                detail::put32(out, f.scale);
            }
            for (const auto& f : s.features) detail::putLut(out, f.lut);
        }
    }
    detail::patchSize(out);
    return out;
}

// Kinds whose value changes sign under a left-right mirror.
inline bool HaarKindFlips(int kind) { return kind == 0 || kind == 4; }

// Left-right mirror of a Haar description (window width 20). Features of kinds 0 and 4
// get c' = 1 - c and d' = -d, which gives exactly the twin's bins for the negated value.
inline HaarCascade MirrorHaar(const HaarCascade& in) {
    HaarCascade c = in;
    for (auto& s : c.stages)
        for (auto& f : s.features) {
            const int nr = f.kind == 4 ? 3 : 2;
            for (int i = 0; i < nr; ++i) f.r[i].x = static_cast<uint8_t>(20 - f.r[i].x - f.r[i].w);
            if (f.kind == 0 && f.r[0].h == f.r[1].h) {
                // b is the left half: after the mirror it is the old right half.
                f.r[1].x = f.r[0].x;
                f.r[1].w = static_cast<uint8_t>(f.r[0].w - f.r[1].w);
            }
            if (f.kind == 4) {
                // b is the top-left and c the bottom-right quarter: after the mirror the
                // cells swap widths and the meeting corner is the mirrored corner.
                HaarRect a = f.r[0], b = f.r[1], cc = f.r[2];
                f.r[1] = HaarRect{a.x, b.y, cc.w, b.h};
                f.r[2] = HaarRect{static_cast<uint8_t>(a.x + cc.w), cc.y, b.w, cc.h};
            }
            if (HaarKindFlips(f.kind)) {
                f.c = static_cast<int32_t>(1u - static_cast<uint32_t>(f.c));
                f.d = static_cast<int32_t>(0u - static_cast<uint32_t>(f.d));
            }
        }
    return c;
}

// An own Haar table, or (mirrored = true) a table without block B whose features are
// written as given: pass MirrorHaar(twin) to get the mirror of `twin`.
inline std::vector<uint8_t> WriteHaar(const HaarCascade& in, bool mirrored = false) {
    const HaarCascade c = Normalised(in);
    std::vector<uint8_t> out;
    detail::put32(out, 0);
    detail::put32(out, static_cast<int32_t>(c.stages.size()));
    detail::put32(out, 20);
    detail::put32(out, 20);
    for (const auto& s : c.stages) {
        int m[11] = {};
        for (const auto& f : s.features) m[f.kind]++;
        detail::put32(out, static_cast<int32_t>(s.features.size()));
        for (int k = 0; k < 11; ++k) detail::put32(out, m[k]);
        detail::put32(out, s.threshold);
        for (const auto& f : s.features) {
            const int nr = f.kind == 4 ? 3 : 2;
            for (int i = 0; i < nr; ++i) {
                out.push_back(f.r[i].x);
                out.push_back(f.r[i].y);
                out.push_back(f.r[i].w);
                out.push_back(f.r[i].h);
            }
            detail::put32(out, f.c);
            detail::put32(out, f.d);
        }
        for (const auto& f : s.features)
            if (f.kind == 0) detail::putLut(out, f.lut);
        for (const auto& f : s.features)
            if (f.kind == 4) detail::putLut(out, f.lut);
        if (!mirrored)
            for (const auto& f : s.features)
                if (!HaarKindFlips(f.kind)) detail::putLut(out, f.lut);
    }
    detail::patchSize(out);
    return out;
}

// A table that parses and runs but refuses every window at its first stage: each stage
// has `weak[k]` weak classifiers of the given kind with all-zero lookup tables and a
// threshold of 1 (stage sum 0 - 1 < 1).
inline SparseCascade RefusingSparse(const std::vector<int>& weak) {
    SparseCascade c;
    for (int n : weak) {
        SparseStage s;
        s.threshold = 1;
        for (int i = 0; i < n; ++i) {
            SparseFeature f;
            f.kind = 0;
            f.granules = {Granule(4, 4, 2), Granule(12, 4, 2)};
            f.bias = 1 << 13;
            f.scale = 1 << 10;
            s.features.push_back(f);
        }
        c.stages.push_back(s);
    }
    return c;
}

inline HaarCascade RefusingHaar(const std::vector<int>& weak) {
    HaarCascade c;
    for (int n : weak) {
        HaarStage s;
        s.threshold = 1;
        for (int i = 0; i < n; ++i) {
            HaarFeature f;
            f.kind = 1;
            f.r[0] = {2, 2, 16, 8};
            f.r[1] = {2, 2, 16, 4};
            f.c = 0;
            f.d = 1 << 10;
            s.features.push_back(f);
        }
        c.stages.push_back(s);
    }
    return c;
}

}  // namespace cascade_writer

#endif

// Writers of the stored cascade formats.
#include "cascade_writer.h"

#include "feature_cascade.h"

namespace facefeature {

namespace {

void PutU8(std::vector<uint8_t>& o, uint32_t v) { o.push_back((uint8_t)v); }
// Bytes go out lowest first whatever the host order, so 0x01020304 is stored as 04 03 02 01, the
// order RdI32 reads back in the eye locator.
void PutI32(std::vector<uint8_t>& o, int32_t v) {
    for (int k = 0; k < 4; ++k) o.push_back((uint8_t)((uint32_t)v >> (8 * k)));
}
void PutI64(std::vector<uint8_t>& o, int64_t v) {
    for (int k = 0; k < 8; ++k) o.push_back((uint8_t)((uint64_t)v >> (8 * k)));
}

}  // namespace

std::vector<uint8_t> WriteLutHaarTable(int32_t windowWidth, int32_t windowHeight,
                                       const std::vector<LutHaarStage>& stages) {
    std::vector<uint8_t> o;
    PutI32(o, 0);  // size word, patched below
    PutI32(o, (int32_t)stages.size());
    PutI32(o, windowWidth);
    PutI32(o, windowHeight);
    for (const LutHaarStage& st : stages) {
        int32_t counts[11] = {};
        // A kind outside 0 to 10 is not counted here and matches no pass of the loop below, so
        // counts and records stay in step.
        for (const LutHaarClassifier& c : st.classifiers)
            if (c.kind >= 0 && c.kind <= 10) ++counts[c.kind];
        int32_t n = 0;
        for (int32_t k : counts) n += k;
        PutI32(o, n);
        for (int32_t k : counts) PutI32(o, k);
        PutI32(o, st.threshold);
        // A record does not store its kind. The loader works it out from the record's position and
        // the eleven counts, so records must be written in ascending kind order.
        for (int32_t kind = 0; kind <= 10; ++kind)
            for (const LutHaarClassifier& c : st.classifiers) {
                if (c.kind != kind) continue;
                for (uint8_t v : c.a) PutU8(o, v);
                for (uint8_t v : c.b) PutU8(o, v);
                // The third rectangle makes a kind 4 record 12 + 192 + 8 = 212 bytes long; the
                // other kinds take 208.
                if (kind == 4)
                    for (uint8_t v : c.c) PutU8(o, v);
                for (int32_t v : c.lut) PutI32(o, v);
                PutI32(o, c.offset);
                PutI32(o, c.binScale);
            }
    }
    // The length is known once the stages are written, and it includes the four bytes of the size
    // word itself.
    const int32_t size = (int32_t)o.size();
    for (int k = 0; k < 4; ++k) o[k] = (uint8_t)((uint32_t)size >> (8 * k));
    return o;
}

static std::vector<uint8_t> StumpBytes(uint32_t memSize, int32_t w, int32_t h,
                                       const std::vector<StumpStage>& stages) {
    std::vector<uint8_t> o;
    PutI32(o, (int32_t)memSize);
    PutU8(o, (uint32_t)stages.size());
    PutU8(o, (uint32_t)w);
    PutU8(o, (uint32_t)h);
    for (const StumpStage& st : stages) {
        PutI32(o, (int32_t)st.stumps.size());
        PutI64(o, st.threshold);
        for (const Stump& s : st.stumps) {
            PutI64(o, s.alpha0);
            PutI64(o, s.alpha1);
            PutU8(o, 0);     // left
            PutU8(o, 0xFF);  // right = -1
            PutI32(o, s.threshold);
            PutU8(o, 0);     // not tilted
            PutU8(o, (uint32_t)s.rects.size());
            for (const StumpRect& r : s.rects) {
                // A negative weight is stored as its two's complement byte, so -1 becomes 0xFF.
                PutU8(o, (uint8_t)r.weight);
                PutU8(o, r.x);
                PutU8(o, r.y);
                PutU8(o, r.w);
                PutU8(o, r.h);
            }
        }
    }
    return o;
}

uint32_t StumpTableMemorySize(const std::vector<StumpStage>& stages) {
    const std::vector<uint8_t> t = StumpBytes(0, 18, 13, stages);
    return pmjb_HidCascadeImageBytes(t.data(), (uint32_t)t.size());
}

std::vector<uint8_t> WriteStumpTable(int32_t windowWidth, int32_t windowHeight,
                                     const std::vector<StumpStage>& stages) {
    // The memory size is measured from finished table bytes, so the table is built with a zero
    // size word first and its first four bytes are patched afterwards.
    std::vector<uint8_t> t = StumpBytes(0, windowWidth, windowHeight, stages);
    const uint32_t mem = pmjb_HidCascadeImageBytes(t.data(), (uint32_t)t.size());
    for (int k = 0; k < 4; ++k) t[k] = (uint8_t)(mem >> (8 * k));
    return t;
}

}  // namespace facefeature

// emit_feature_tables: writes the trained eye, nose and mouth tables (raw stored bytes, as
// train_features leaves them) as the library's generated C++ sources, after loading each
// through the library's own loader and checking its stage and weak-classifier counts.
//
//   emit_feature_tables EYE.bin NOSE.bin MOUTH.bin OUT_DIR
// writes OUT_DIR/eye_cascade_table.cpp and OUT_DIR/feature_cascade_tables.cpp.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "eye_locator.h"
#include "feature_cascade.h"

namespace {

std::vector<uint8_t> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void Bytes(FILE* f, const char* name, const char* sizeName, const std::vector<uint8_t>& b) {
    std::fprintf(f, "extern const uint8_t %s[] = {\n", name);
    for (size_t i = 0; i < b.size(); ++i) {
        if (i % 16 == 0) std::fprintf(f, "    ");
        std::fprintf(f, "0x%02x,", b[i]);
        std::fprintf(f, (i % 16 == 15 || i + 1 == b.size()) ? "\n" : " ");
    }
    std::fprintf(f, "};\nextern const uint32_t %s = sizeof(%s);\n", sizeName, name);
}

bool CheckEye(const std::vector<uint8_t>& t) {
    JESTINE_ecl_LUTHaarCascade* c = JESTINE_ecl_LoadLUTHidCascade(nullptr, t.data(), (uint32_t)t.size(), 3, 1);
    if (!c) return false;
    const int expect[8] = {5, 10, 20, 30, 40, 50, 60, 70};
    bool ok = c->stageCount == 8 && t.size() == 59740;
    for (int s = 0; ok && s < 8; ++s) ok = c->stages[s].count == expect[s];
    JESTINE_ecl_ReleaseLUTHidCascade(nullptr, &c);
    return ok;
}

bool CheckStumps(const std::vector<uint8_t>& t, int stages, int stumps, int three, size_t bytes) {
    if (t.size() != bytes || pmjb_HidCascadeImageBytes(t.data(), (uint32_t)t.size()) == 0) return false;
    pmjb_HidHaarClassifierCascade* c = pmjb_LoadHidCascade(nullptr, t.data(), (uint32_t)t.size());
    if (!c) return false;
    int n = 0, n3 = 0;
    for (int s = 0; s < c->stageCount; ++s)
        for (int i = 0; i < c->stages[s].count; ++i) {
            ++n;
            n3 += c->stages[s].classifiers[i].feature->r[2].w != 0;
        }
    const bool ok = c->stageCount == stages && n == stumps && n3 == three && c->windowWidth == 18 && c->windowHeight == 13;
    pmjb_afReleaseHidHaarClassifierCascade(&c, nullptr);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s EYE.bin NOSE.bin MOUTH.bin OUT_DIR\n", argv[0]);
        return 2;
    }
    const std::vector<uint8_t> eye = ReadAll(argv[1]), nose = ReadAll(argv[2]), mouth = ReadAll(argv[3]);
    if (!CheckEye(eye)) {
        std::fprintf(stderr, "eye table: does not load with 8 stages of 5..70 classifiers in 59,740 bytes\n");
        return 1;
    }
    if (!CheckStumps(nose, 8, 249, 50, 8819)) {
        std::fprintf(stderr, "nose table: does not load with 8 stages, 249 stumps (50 of three rectangles), 8,819 bytes\n");
        return 1;
    }
    if (!CheckStumps(mouth, 7, 304, 34, 10597)) {
        std::fprintf(stderr, "mouth table: does not load with 7 stages, 304 stumps (34 of three rectangles), 10,597 bytes\n");
        return 1;
    }
    const std::string dir = argv[4];
    FILE* f = std::fopen((dir + "/eye_cascade_table.cpp").c_str(), "w");
    if (!f) return 1;
    std::fprintf(f,
                 "// Built-in open-eye table of the eye locator: 8 stages of 5, 10, 20, 30, 40, 50, 60 and 70\n"
                 "// lookup-table Haar classifiers, trained by tools/train_features (regenerate.sh).\n"
                 "// Generated file: do not edit.\n"
                 "#include \"eye_locator.h\"\n\n");
    Bytes(f, "cascade_open_eye_jestine", "cascade_open_eye_jestine_size", eye);
    std::fclose(f);
    f = std::fopen((dir + "/feature_cascade_tables.cpp").c_str(), "w");
    if (!f) return 1;
    std::fprintf(f,
                 "// Built-in nose and mouth tables of the stump cascades (18 x 13 windows): the nose in 8\n"
                 "// stages of 249 stumps, the mouth in 7 stages of 304, trained by tools/train_features\n"
                 "// (regenerate.sh). Generated file: do not edit.\n"
                 "#include \"feature_cascade.h\"\n\n");
    Bytes(f, "afNoseModel", "afNoseModelSize", nose);
    std::fprintf(f, "\n");
    Bytes(f, "afMouthModel", "afMouthModelSize", mouth);
    std::fclose(f);
    std::printf("wrote %s/eye_cascade_table.cpp (%zu bytes) and %s/feature_cascade_tables.cpp (%zu + %zu bytes)\n",
                dir.c_str(), eye.size(), dir.c_str(), nose.size(), mouth.size());
    return 0;
}

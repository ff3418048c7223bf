// measure_features: where the key-point error of the face-feature finder comes from.
// Runs the first stage through the library's own code on the validation people's faces
// (teacher boxes as face rectangles) and prints the mean error of each key point against
// the teacher's landmarks in inter-ocular units, split by whether the eye cascade found
// both eyes, plus the error of the eye seeds themselves. Candidate tables (raw stored
// bytes) may replace the built-in ones; --oracle-eyes seeds the eyes from the teacher to
// show what the later steps reach with perfect eye centres.
//
//   measure_features --labels FILE --lfw DIR [--eye F] [--nose F] [--mouth F]
//                    [--split 1] [--limit N] [--oracle-eyes]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ff_pipeline.h"

namespace {

// A file that cannot be opened gives an empty vector, which main treats like an option not given:
// the built-in table stays in use.
std::vector<uint8_t> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Running mean; with nothing added it is 0, so an empty group still prints.
struct Acc {
    double sum = 0;
    long n = 0;
    void add(double v) { sum += v, ++n; }
    double mean() const { return n ? sum / n : 0.0; }
};

}  // namespace

// Takes at most one face per photo, runs the first stage on it and adds its errors to the sums,
// then prints them. Errors are divided by the inter-ocular distance, which makes faces of
// different sizes comparable.
int main(int argc, char** argv) {
    std::string labels, lfw, eyeF, noseF, mouthF;
    int split = 1, limit = 1 << 30;
    bool oracle = false;
    double seedDx = 0, seedDy = 0;  // oracle seeds moved by this (inter-ocular units)
    for (int i = 1; i < argc; ++i) {
        const std::string k = argv[i];
        // Consumes the following argument by advancing i. At the end of the line it yields an
        // empty string, which atoi turns into 0, so a trailing --limit measures no faces.
        auto next = [&]() { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (k == "--labels") labels = next();
        else if (k == "--lfw") lfw = next();
        else if (k == "--eye") eyeF = next();
        else if (k == "--nose") noseF = next();
        else if (k == "--mouth") mouthF = next();
        else if (k == "--split") split = std::atoi(next().c_str());
        else if (k == "--limit") limit = std::atoi(next().c_str());
        else if (k == "--oracle-eyes") oracle = true;
        else if (k == "--oracle-shift") {
            // Two separate statements fix the order, x before y. The shift shows only together
            // with --oracle-eyes, since the seeds are not passed on otherwise.
            seedDx = std::atof(next().c_str());
            seedDy = std::atof(next().c_str());
        }
    }
    if (labels.empty() || lfw.empty()) {
        std::fprintf(stderr, "usage: measure_features --labels FILE --lfw DIR [--eye F] [--nose F] [--mouth F] "
                             "[--split N] [--limit N] [--oracle-eyes]\n");
        return 2;
    }
    // The tables below point into these vectors, so they must stay alive and unchanged until the
    // last face has run.
    std::vector<uint8_t> eyeT = eyeF.empty() ? std::vector<uint8_t>() : ReadAll(eyeF);
    std::vector<uint8_t> noseT = noseF.empty() ? std::vector<uint8_t>() : ReadAll(noseF);
    std::vector<uint8_t> mouthT = mouthF.empty() ? std::vector<uint8_t>() : ReadAll(mouthF);
    ffp::Tables t;
    if (!eyeT.empty()) t.eye = {eyeT.data(), (uint32_t)eyeT.size()};
    if (!noseT.empty()) t.nose = {noseT.data(), (uint32_t)noseT.size()};
    if (!mouthT.empty()) t.mouth = {mouthT.data(), (uint32_t)mouthT.size()};

    // These three arrays are matched by position: entry k names one landmark, its work point and
    // its label. Entries 2 and 3 must stay the mouth corners, as later loops rely on it.
    const int ref4[4] = {36, 45, 48, 54};
    const int idx4[4] = {PMJB_PT_LEFT_EYE_OUTER, PMJB_PT_RIGHT_EYE_OUTER, PMJB_PT_MOUTH_LEFT, PMJB_PT_MOUTH_RIGHT};
    const char* names[4] = {"left eye outer", "right eye outer", "mouth left", "mouth right"};
    // The first index is 1 when the cascade found both eyes and 0 for the fallback.
    Acc pt[2][4], seed[2], nose[2], all, hitFaces;
    long faces = 0, failed = 0;
    std::vector<double> seedErr, mouthErr;
    // Mouth corners left at their walk's start column (the corner walk found no line, or
    // the tilt check against the eye line reset it), and their errors.
    long atStart[2] = {0, 0};
    Acc startErr[2], walkedErr[2];
    long atEdge[2] = {0, 0};
    double c18off[2] = {0, 0};
    double bias[2][2] = {{0, 0}, {0, 0}}, off4[4][2] = {};
    for (const train::LabelledImage& im : train::LoadLabels(labels)) {
        // Counts faces that were run, refused ones included; skipped photos do not use up the
        // limit.
        if (faces >= limit) break;
        const train::Face* f = nullptr;
        // With several faces of the split in one photo, the last one is kept.
        for (const auto& c : im.faces)
            if (c.split == split) f = &c;
        if (!f) continue;
        const float lx = (f->pts[36][0] + f->pts[39][0]) / 2, ly = (f->pts[36][1] + f->pts[39][1]) / 2;
        const float rx = (f->pts[42][0] + f->pts[45][0]) / 2, ry = (f->pts[42][1] + f->pts[45][1]) / 2;
        const double iod = std::hypot(rx - lx, ry - ly);
        // This distance divides the errors, so tiny values would blow them up.
        if (iod < 5) continue;
        train::Photo photo;
        if (!train::LoadPhoto(lfw + "/" + im.path, photo, true)) continue;
        const __tag_rect face = ffp::FaceRect(*f, photo.w, photo.h);
        // Means of six landmarks, unlike the corner midpoints used for the distance above.
        double ec[2][2] = {{0, 0}, {0, 0}};
        for (int e = 0; e < 2; ++e)
            for (int i = 0; i < 6; ++i) {
                ec[e][0] += f->pts[36 + 6 * e + i][0] / 6.0;
                ec[e][1] += f->pts[36 + 6 * e + i][1] / 6.0;
            }
        // Seeds are crop pixels, hence the subtraction of the face's corner. A positive seedDx
        // moves the eyes towards each other: at a distance of 60, 0.05 shifts the left one 3
        // pixels right and the right one 3 pixels left.
        __tag_point seeds[2];
        for (int e = 0; e < 2; ++e)
            seeds[e] = {(int32_t)std::lround(ec[e][0] + (e ? -seedDx : seedDx) * iod - face.left),
                        (int32_t)std::lround(ec[e][1] + seedDy * iod - face.top)};
        ++faces;
        const ffp::StageResult r = ffp::RunFirstStage(photo, face, t, oracle ? seeds : nullptr);
        if (r.rc != 0) {
            ++failed;
            continue;
        }
        const int h = r.eyeCascade ? 1 : 0;
        // Adding 0 or 1 makes the mean the share of cascade hits: 3 of 4 faces give 0.75.
        hitFaces.add(h);
        for (int k = 0; k < 4; ++k) {
            const __tag_point p = r.pts.pt[idx4[k]];
            // A point off by 3 and 4 pixels at a distance of 60 scores 5 / 60 = 0.083.
            const double e = std::hypot(p.x - f->pts[ref4[k]][0], p.y - f->pts[ref4[k]][1]) / iod;
            pt[h][k].add(e);
            // Signed sums, so scatter cancels out and a steady shift to one side remains.
            off4[k][0] += (p.x - f->pts[ref4[k]][0]) / iod;
            off4[k][1] += (p.y - f->pts[ref4[k]][1]) / iod;
            all.add(e);
        }
        for (int e = 0; e < 2; ++e) {
            const double v = std::hypot(r.eyeSeed[e].x - ec[e][0], r.eyeSeed[e].y - ec[e][1]) / iod;
            seed[h].add(v);
            bias[e][0] += (r.eyeSeed[e].x - ec[e][0]) / iod;
            bias[e][1] += (r.eyeSeed[e].y - ec[e][1]) / iod;
            seedErr.push_back(v);
        }
        for (int k = 2; k < 4; ++k)
            mouthErr.push_back(std::hypot(r.pts.pt[idx4[k]].x - f->pts[ref4[k]][0], r.pts.pt[idx4[k]].y - f->pts[ref4[k]][1]) / iod);
        {
            // Works out again, from the returned points, where the mouth-corner walk began. The
            // constants have to agree with the library's own mouth step, and one photo pixel has
            // to equal one crop pixel, or the start and edge counts mean nothing.
            const int L = face.left, T = face.top, Wc = face.right - face.left;
            const int Hc = (int)((face.bottom - face.top) * 12 / 10) < photo.h - 1 - T ? (face.bottom - face.top) * 12 / 10
                                                                                        : photo.h - 1 - T;
            const __tag_point e0{r.eyeSeed[0].x - L, r.eyeSeed[0].y - T}, e7{r.eyeSeed[1].x - L, r.eyeSeed[1].y - T};
            const int ex = e7.x - e0.x, ey = e7.y - e0.y, mx = (e0.x + e7.x) / 2, my = (e0.y + e7.y) / 2;
            const int D = (int)std::sqrt((double)ex * ex + (double)ey * ey);
            const __tag_point n{r.pts.pt[PMJB_PT_NOSE].x - L, r.pts.pt[PMJB_PT_NOSE].y - T};
            // A nose exactly at the eyes' midpoint, lowered by 0.8 of their x distance, is taken
            // as placed from the eyes. Eyes at (40, 50) and (100, 50) give (70, 98), and E is then
            // 54, from 0.9 of the eye distance.
            const bool noseFromEyes = n.x == mx && n.y == std::min(Hc - 1, my + (ex * 8) / 10);
            const int E = noseFromEyes ? (9 * D) / 10
                                       : (int)(1.2 * (std::hypot(n.x - e0.x, n.y - e0.y) + std::hypot(n.x - e7.x, n.y - e7.y)) / 2);
            const __tag_point c{r.pts.pt[PMJB_PT_MOUTH_CENTRE].x - L, r.pts.pt[PMJB_PT_MOUTH_CENTRE].y - T};
            // The corner area reaches 0.6 E to the sides, 0.3 E up and 0.4 E down. With E = 54 and
            // c = (70, 120), unclipped, it spans columns 38 to 102 and rows 104 to 141.
            const int ql = std::max(0, c.x - (6 * E) / 10), qt = std::max(0, c.y - (3 * E) / 10);
            const int qr = std::min(Wc - 1, c.x + (6 * E) / 10), qb = std::min(Hc - 1, c.y + (4 * E) / 10);
            // The area is measured in units that make it 20 rows high: 38 rows give k4 = 1.9, and
            // 65 columns give w2 = 34.
            const double k4 = (qb + 1 - qt) / 20.0;
            const int w2 = std::max(1, (int)((qr + 1 - ql) / k4));
            // Start columns lie 0.15 of the eye distance inside the eyes. With the numbers above
            // they are 6 and 28, which map back to crop columns 49 and 91.
            int sx0 = (int)(((int)(e0.x + 0.15 * ex + 0.5 - ey + 0.5) - ql) / k4);
            int sx1 = (int)(((int)(e7.x - 0.15 * ex + 0.5 - ey + 0.5) - ql) / k4);
            // Keeps the left start in the first third and the right one in the last: 0 to 11 and
            // 22 to 33 for w2 = 34.
            sx0 = std::min(std::max(sx0, 0), w2 / 3);
            sx1 = std::min(std::max(sx1, (2 * w2) / 3), w2 - 1);
            const int startX[2] = {(int)(sx0 * k4 + ql), (int)(sx1 * k4 + ql)};
            c18off[0] += (c.x + L - (f->pts[48][0] + f->pts[54][0] + f->pts[51][0] + f->pts[57][0]) / 4.0) / iod;
            c18off[1] += (c.y + T - (f->pts[48][1] + f->pts[54][1] + f->pts[51][1] + f->pts[57][1]) / 4.0) / iod;
            for (int k = 0; k < 2; ++k) {
                const __tag_point p = r.pts.pt[idx4[2 + k]];
                // Within one scaled column of the area's side counts as at the edge.
                if (k == 0 ? p.x - L <= ql + k4 : p.x - L >= qr - k4) ++atEdge[k];
                const double e = std::hypot(p.x - f->pts[ref4[2 + k]][0], p.y - f->pts[ref4[2 + k]][1]) / iod;
                // Integer columns, so equality is exact; a corner that ended on its start column
                // for another reason counts here too.
                if (p.x - L == startX[k]) {
                    ++atStart[k];
                    startErr[k].add(e);
                } else {
                    walkedErr[k].add(e);
                }
            }
        }
        const __tag_point n15 = r.pts.pt[PMJB_PT_NOSE];
        nose[h].add(std::hypot(n15.x - f->pts[30][0], n15.y - f->pts[30][1]) / iod);
    }
    std::printf("faces %ld (refused %ld), both eyes from the cascade: %.1f%%%s\n", faces, failed, 100 * hitFaces.mean(),
                oracle ? " (eye seeds from the teacher)" : "");
    for (int k = 0; k < 4; ++k) {
        // Pools sums and counts instead of averaging two means: 0.05 over 90 faces and 0.10 over
        // 10 give 0.055.
        Acc a;
        a.sum = pt[0][k].sum + pt[1][k].sum;
        a.n = pt[0][k].n + pt[1][k].n;
        std::printf("%-16s %.4f   (cascade eyes %.4f over %ld, fallback %.4f over %ld)\n", names[k], a.mean(),
                    pt[1][k].mean(), pt[1][k].n, pt[0][k].mean(), pt[0][k].n);
    }
    std::printf("%-16s %.4f   (cascade %.4f, fallback %.4f)\n", "eye seeds", (seed[0].sum + seed[1].sum) / std::max(1l, seed[0].n + seed[1].n),
                seed[1].mean(), seed[0].mean());
    std::printf("%-16s %.4f\n", "nose (15 vs 30)", (nose[0].sum + nose[1].sum) / std::max(1l, nose[0].n + nose[1].n));
    // Takes a copy, so sorting leaves the caller's order alone. The index is cut down without
    // interpolation: 10 values at 0.9 give index 8, the ninth smallest.
    auto pct = [](std::vector<double> v, double q) {
        if (v.empty()) return 0.0;
        std::sort(v.begin(), v.end());
        return v[(size_t)(q * (v.size() - 1))];
    };
    std::printf("eye seed error median %.4f, 90%% %.4f; mouth corner error median %.4f, 90%% %.4f\n", pct(seedErr, 0.5),
                pct(seedErr, 0.9), pct(mouthErr, 0.5), pct(mouthErr, 0.9));
    // Two seed errors are stored per measured face, so half the size is the face count.
    if (!seedErr.empty())
        std::printf("eye seed mean offset: left (%+.4f, %+.4f), right (%+.4f, %+.4f)\n", bias[0][0] / (seedErr.size() / 2),
                    bias[0][1] / (seedErr.size() / 2), bias[1][0] / (seedErr.size() / 2), bias[1][1] / (seedErr.size() / 2));
    // Four errors per measured face go into all, so n / 4 is the face count, raised to 1 when no
    // face was measured.
    for (int k = 0; k < 4; ++k)
        std::printf("%-16s mean offset (%+.4f, %+.4f)\n", names[k], off4[k][0] / std::max(1l, all.n / 4), off4[k][1] / std::max(1l, all.n / 4));
    for (int k = 0; k < 2; ++k)
        std::printf("%-16s at its start column in %ld faces (error %.4f), walked in %ld (error %.4f)\n", names[2 + k],
                    atStart[k], startErr[k].mean(), walkedErr[k].n, walkedErr[k].mean());
    std::printf("mouth centre (18) mean offset (%+.4f, %+.4f); corners at the corner area's edge: left %ld, right %ld\n",
                c18off[0] / std::max(1l, all.n / 4), c18off[1] / std::max(1l, all.n / 4), atEdge[0], atEdge[1]);
    std::printf("mode 1 mean error %.4f inter-ocular\n", all.mean());
    return 0;
}

// Measures the face detector on labelled photographs in one run beside OpenCV's
// haarcascade_frontalface_alt and dlib's HOG detector: recall, false positives per image
// and time per image, on the validation people upright, turned by 90, 180 and 270
// degrees and tilted by +-30 degrees, and on face-free photographs; then the key points
// of modes 1 and 8 against the teacher's landmarks in units of the inter-ocular distance.
//   eval_faces --labels labels.txt --lfw <dir> [--tables <dir>] [--limit N] [--diagnose 1]
//              [--peers 0] [--diagnose-turns 1|2|3]
// With --diagnose 1 it only tells, per upright validation face our detector misses (at
// scale 10 and 30), where the face is lost (see Diagnose), on the photographs turned by
// --diagnose-turns quarter turns clockwise when given; --peers 0 leaves out OpenCV and dlib.
// With VL_EVAL_VERBOSE set in the environment, every photograph's faces from our detector
// (box, orientation code, merge count; with the labelled face and its yaw) go to stderr.
//
// One matching rule for every detector: a detection matches a labelled face when the
// centres are within 30% of the face size on both axes and the sizes (square roots of the
// areas) are within a factor 1.6; each face takes at most one detection. Detections that
// match a bystander face (labelled but not part of the measurement) are not counted.
#include <dlib/image_processing/frontal_face_detector.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "fd_detector.h"
#include "fd_tables.h"
#include "pfd.h"
#include "pmjb.h"
#include "train_common.h"
#include "../../tests/facedetect/fd_eval_fixture.h"

namespace {

// An axis-aligned rectangle in pixels with its top-left corner at (x, y). s() is the side of the
// square of equal area, so a 64 by 100 box has size 80, and boxes of different shapes can be
// compared by one number.
struct Box {
    float x, y, w, h;
    float cx() const { return x + w / 2; }
    float cy() const { return y + h / 2; }
    float s() const { return std::sqrt(w * h); }
};

// The tolerances scale with g, so the labelled face must be the second argument. For a 100 by 100
// label the centre may be off by up to 30 pixels on each axis and the size may run from 62.5 to
// 160. A label of zero area matches nothing, because the ratio is then infinite or not a number.
bool Matches(const Box& d, const Box& g) {
    float s = g.s();
    if (std::fabs(d.cx() - g.cx()) > 0.3f * s || std::fabs(d.cy() - g.cy()) > 0.3f * s) return false;
    float r = d.s() / s;
    return r <= 1.6f && r >= 1 / 1.6f;
}

// One photograph with its boxes in that photograph's own pixels, so whatever changes the picture
// must move both lists along with it. The label is a borrowed pointer into the list main loads,
// which has to outlive every case and every copy made of it.
struct Case {
    train::Photo photo;
    std::vector<Box> faces, ignore;
    const train::Face* label = nullptr;  // the subject (upright cases)
};

// Running sums for one detector under one condition. Score adds to the counts, while main adds the
// seconds around the detector call alone.
struct Tally {
    long faces = 0, hits = 0, fps = 0, images = 0;
    double seconds = 0;
};

using Detector = std::function<std::vector<Box>(const train::Photo&)>;

// Matching is greedy in the order the detector reports: each detection takes the first free face
// it matches. With one labelled face, two detections on it and one on the wall, this adds one
// face, one hit and one false positive.
void Score(const Case& c, const std::vector<Box>& dets, Tally& t) {
    std::vector<bool> used(c.faces.size(), false);
    t.faces += static_cast<long>(c.faces.size());
    t.images++;
    for (const Box& d : dets) {
        bool matched = false;
        // The loop ends at the first match, so a detection that fits two neighbouring faces uses
        // up just one of them.
        for (size_t i = 0; i < c.faces.size() && !matched; ++i)
            if (!used[i] && Matches(d, c.faces[i])) used[i] = matched = true;
        if (matched) continue;
        bool ignored = false;
        for (const Box& g : c.ignore) ignored |= Matches(d, g);
        for (const Box& g : c.faces) ignored |= Matches(d, g);  // a second hit of a found face
        if (!ignored) t.fps++;
    }
    for (bool u : used) t.hits += u;
}

// NV21 copy of a photograph (even size), the layout both callers of the detector pass.
struct Nv21 {
    // The sizes are declared before the planes because members are initialised in declaration
    // order and the planes are sized from w and h.
    int w, h;
    std::vector<uint8_t> y, vu;
    // Clearing the lowest bit drops the last column or row of an odd photograph, so 251 by 187
    // becomes 250 by 186 and each chroma sample has a full block of four pixels. The source is
    // still indexed with p.w, its real row length.
    explicit Nv21(const train::Photo& p) : w(p.w & ~1), h(p.h & ~1), y(static_cast<size_t>(w) * h), vu(static_cast<size_t>(w) * h / 2) {
        for (int j = 0; j < h; ++j)
            for (int i = 0; i < w; ++i) y[static_cast<size_t>(j) * w + i] = p.grey[static_cast<size_t>(j) * p.w + i];
        for (int j = 0; j < h; j += 2)
            for (int i = 0; i < w; i += 2) {
                // Sums the three colours over a 2 by 2 block, as one pair of chroma samples serves
                // four pixels.
                int B = 0, G = 0, R = 0;
                for (int dy = 0; dy < 2; ++dy)
                    for (int dx = 0; dx < 2; ++dx) {
                        const uint8_t* q = &p.bgr[3 * (static_cast<size_t>(j + dy) * p.w + i + dx)];
                        B += q[0]; G += q[1]; R += q[2];
                    }
                B /= 4; G /= 4; R /= 4;
                // The weights add up to 1024, so the shift by 10 brings the sum back to 0..255 and
                // a grey pixel keeps its value.
                int Y = (306 * R + 601 * G + 117 * B) >> 10;
                // 131072 is 128 * 1024, the neutral chroma level before the shift. A block of B =
                // G = R = 100 gives Y = 100 and U = V = 128; pure blue gives Y = 29, U = 255 and V
                // = 107. The clamp keeps rounding and strong colours inside a byte.
                int U = std::clamp(((B - Y) * 578 + 131072) >> 10, 0, 255), V = std::clamp(((R - Y) * 730 + 131072) >> 10, 0, 255);
                // NV21 stores V before U; the other order would swap red and blue tints.
                vu[static_cast<size_t>(j / 2) * w + i] = static_cast<uint8_t>(V);
                vu[static_cast<size_t>(j / 2) * w + i + 1] = static_cast<uint8_t>(U);
            }
    }
    // The descriptor borrows the two planes, so this object must stay alive and unchanged for as
    // long as the detector reads through it. Both pitches equal w, as a chroma row holds w / 2
    // pairs of bytes.
    __tag_PSVL_OFFSCREEN view() {
        __tag_PSVL_OFFSCREEN o{};
        o.u32PixelArrayFormat = 0x802;
        o.i32Width = w;
        o.i32Height = h;
        o.ppu8Plane[0] = y.data();
        o.ppu8Plane[1] = vu.data();
        o.pi32Pitch[0] = w;
        o.pi32Pitch[1] = w;
        return o;
    }
};

// Owns one engine of our detector plus the result arrays that every run writes into again. The
// scores, orientations and merge counts of a run therefore last only until the next one, and a
// caller that wants them must read them first.
struct Ours {
    MHandle engine = nullptr;
    std::vector<__tag_rect> rects = std::vector<__tag_rect>(10);
    std::vector<int32_t> scores = std::vector<int32_t>(10), orient = std::vector<int32_t>(10),
                         raw = std::vector<int32_t>(10), merges = std::vector<int32_t>(10);
    std::vector<int32_t> lastOrient;
    // A failed start leaves the engine null, and run then reports no faces instead of calling the
    // detector.
    Ours(int scale, const FD_CASCADE_TABLES& t) {
        if (fcdt_InitialFaceEngineWithTables(0, &engine, 8, scale, 10, &t) != 0) engine = nullptr;
    }
    ~Ours() { PFD_UninitialFaceEngine(0, engine); }
    // Converts the photograph to NV21, runs the detector and returns its rectangles as boxes. A
    // detector error gives an empty list, which Score counts as missed faces. lastOrient is
    // emptied first, so it has as many entries as the returned list on each path.
    std::vector<Box> run(const train::Photo& p) {
        Nv21 img(p);
        __tag_PSVL_OFFSCREEN v = img.view();
        PFD_FACERES res{rects.data(), scores.data(), 0, orient.data(), raw.data(), merges.data()};
        std::vector<Box> out;
        lastOrient.clear();
        if (!engine || PFD_StillImageFaceDetection(0, engine, &v, &res, nullptr, 0, 0, 0) != 0) return out;
        for (int i = 0; i < res.count; ++i) {
            const __tag_rect& r = rects[i];
            // The right and bottom edges belong to the rectangle, hence the + 1: left 10 and right
            // 29 make a width of 20.
            out.push_back({static_cast<float>(r.left), static_cast<float>(r.top), static_cast<float>(r.right - r.left + 1),
                           static_cast<float>(r.bottom - r.top + 1)});
            lastOrient.push_back(orient[i]);
        }
        return out;
    }
};

// A file that cannot be opened gives an empty vector, which main takes as the sign to keep the
// built-in table.
std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Rotates the photograph about its centre within its old frame; a positive angle turns it
// counter-clockwise. Corners that come from outside the picture are filled with its edge pixels,
// so no hard black border appears. The boxes move by their centres but keep their size and stay
// upright, since a detection is an upright box too.
Case Tilted(const Case& c, float deg) {
    Case o;
    o.label = c.label;
    // cv::Mat has no constructor for const data. The cast is harmless here because src is only
    // read.
    cv::Mat src(c.photo.h, c.photo.w, CV_8UC3, const_cast<uint8_t*>(c.photo.bgr.data()));
    cv::Point2f centre(c.photo.w / 2.f, c.photo.h / 2.f);
    cv::Mat m = cv::getRotationMatrix2D(centre, deg, 1.0), dst;
    cv::warpAffine(src, dst, m, src.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    o.photo.w = dst.cols;
    o.photo.h = dst.rows;
    // Copying in one run relies on dst having no padding between rows, which holds for a matrix
    // that OpenCV has just allocated itself.
    o.photo.bgr.assign(dst.data, dst.data + dst.total() * 3);
    o.photo.grey.resize(dst.total());
    for (size_t i = 0; i < dst.total(); ++i) {
        const uint8_t* q = &o.photo.bgr[3 * i];
        o.photo.grey[i] = static_cast<uint8_t>((306 * q[2] + 601 * q[1] + 117 * q[0]) >> 10);
    }
    // The matrix maps source points to destination points, and warpAffine inverts it on its own
    // for sampling, so the same m can be applied directly to the box centres.
    auto move = [&](const Box& b) {
        float x = b.cx(), y = b.cy();
        float nx = static_cast<float>(m.at<double>(0, 0) * x + m.at<double>(0, 1) * y + m.at<double>(0, 2));
        float ny = static_cast<float>(m.at<double>(1, 0) * x + m.at<double>(1, 1) * y + m.at<double>(1, 2));
        return Box{nx - b.w / 2, ny - b.h / 2, b.w, b.h};
    };
    for (const Box& b : c.faces) o.faces.push_back(move(b));
    for (const Box& b : c.ignore) o.ignore.push_back(move(b));
    return o;
}

// The photograph without its first dx columns and dy rows: the same faces meet the scan's
// window grid and level sampling at another phase.
Case Cropped(const Case& c, int dx, int dy) {
    Case o;
    o.label = c.label;
    // dx and dy must be smaller than the photograph's sides, or the sizes below would not be
    // positive.
    const int W = c.photo.w - dx, H = c.photo.h - dy;
    o.photo.w = W;
    o.photo.h = H;
    o.photo.grey.resize(static_cast<size_t>(W) * H);
    // The skin map is optional: it is cropped when the photograph has one and stays empty
    // otherwise.
    o.photo.skin.resize(c.photo.skin.empty() ? 0 : static_cast<size_t>(W) * H);
    o.photo.bgr.resize(static_cast<size_t>(W) * H * 3);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            // s indexes the old picture with its old row length and d the new one. With dx = 3 and
            // dy = 2 the new pixel (0, 0) comes from the old (3, 2), and a box at (70, 80) moves
            // to (67, 78).
            const size_t s = static_cast<size_t>(y + dy) * c.photo.w + x + dx, d = static_cast<size_t>(y) * W + x;
            o.photo.grey[d] = c.photo.grey[s];
            if (!o.photo.skin.empty()) o.photo.skin[d] = c.photo.skin[s];
            for (int k = 0; k < 3; ++k) o.photo.bgr[3 * d + k] = c.photo.bgr[3 * s + k];
        }
    for (const Box& b : c.faces) o.faces.push_back({b.x - dx, b.y - dy, b.w, b.h});
    for (const Box& b : c.ignore) o.ignore.push_back({b.x - dx, b.y - dy, b.w, b.h});
    return o;
}

// Turns the photograph by quarter turns and sends the boxes through the same turn, so that Score
// can compare them in the new picture. Unlike Tilted it resamples no pixels by interpolation of
// box centres: width and height trade places exactly on odd turns.
Case Turned(const Case& c, int turns) {
    Case o;
    o.label = c.label;
    o.photo = train::QuarterTurn(c.photo, turns);
    auto move = [&](const Box& b) {
        // Corners of the box through the turn (1 = 90 degrees clockwise).
        float x0 = b.x, y0 = b.y, x1 = b.x + b.w, y1 = b.y + b.h;
        // These are the sides before the turn; o.photo already has them swapped for odd turns.
        const float W = static_cast<float>(c.photo.w), H = static_cast<float>(c.photo.h);
        switch (turns & 3) {
            // In a photograph 300 wide and 200 high, the box (50, 20) of 40 by 60 ends at y1 = 80
            // and becomes (120, 50) of 60 by 40: the old bottom edge is now the left one.
            case 1: return Box{H - y1, x0, b.h, b.w};
            case 2: return Box{W - x1, H - y1, b.w, b.h};
            case 3: return Box{y0, W - x1, b.h, b.w};
            default: return b;
        }
    };
    for (const Box& b : c.faces) o.faces.push_back(move(b));
    for (const Box& b : c.ignore) o.ignore.push_back(move(b));
    return o;
}

// Each ratio is guarded against a zero count, so the face-free condition prints a recall of 0 out
// of 0 and its useful figure is the false positives per image.
void Print(const char* cond, const char* name, const Tally& t) {
    std::printf("%-14s %-22s recall %6.2f%% (%ld/%ld)  fp/image %.3f  time/image %.2f ms\n", cond, name,
                t.faces ? 100.0 * t.hits / t.faces : 0.0, t.hits, t.faces, t.images ? double(t.fps) / t.images : 0.0,
                t.images ? 1000.0 * t.seconds / t.images : 0.0);
}


// ---------------------------------------------------------------- loss diagnosis
// Face slots seen by the face-found callback (after association, before the new slots
// are confirmed), in image coordinates.
struct SlotSeen {
    Box box;
    int merges;
};
// The callback finds its engine and leaves its findings in these globals, since its own arguments
// are not used. Diagnose sets the engine before the detector runs and empties the list before each
// photograph; otherwise slots of an earlier picture would explain a later miss.
std::vector<SlotSeen> gSlotsSeen;
MHandle gDiagEngine = nullptr;

// Reads the slots straight out of the engine's own structures while detection is still under way,
// so it depends on their layout in the detector's headers.
int32_t RecordSlots(PFD_FACERES*, int32_t) {
    auto* e = static_cast<PFD_ENGINE*>(gDiagEngine);
    const PFD_DETECTOR* d = e->detector;
    const PFD_FACESLOTS* s = e->slots;
    for (int32_t i = 0; i < s->count; ++i) {
        // Slots whose state is 0 are passed over and never reach the diagnosis.
        if (s->states[i] == 0) continue;
        const __tag_rect& r = s->rects[i];
        const float q = d->ratio;
        // Slot rectangles are in the detector's scaled image, and ratio brings them back to the
        // photograph. With a ratio of 2, left 10 and right 29 become x = 20 and a width of 40.
        gSlotsSeen.push_back({{r.left * q, r.top * q, (r.right + 1 - r.left) * q, (r.bottom + 1 - r.top) * q},
                              s->mergeCounts[i]});
    }
    return 0;
}

// The position half of Matches without its size test, so that Diagnose can tell a wrong size from
// a wrong place.
bool CentreNear(const Box& d, const Box& g) {
    const float s = g.s();
    return std::fabs(d.cx() - g.cx()) <= 0.3f * s && std::fabs(d.cy() - g.cy()) <= 0.3f * s;
}
// True when the centre of g lies strictly inside d. It is not symmetric, so callers that want
// either direction ask twice.
bool Covers(const Box& d, const Box& g) {
    return g.cx() > d.x && g.cx() < d.x + d.w && g.cy() > d.y && g.cy() < d.y + d.h;
}

// Where each missed face is lost:
//   no slot        no face slot near the face at any level (the sparse cascade or the
//                  grouping gave nothing there);
//   covered        a slot much larger than the face (over 1.6 times) covers its centre
//                  and no slot of the face's size is near;
//   confirmation   a slot near the face with a matching size existed before the
//                  confirmation, none is reported;
//   size off       a reported face is centred on it but its size is off (ratio shown);
//   centre off     a reported face of a matching size covers it off centre.
// Size selectivity of the frontal tables: the share of the validation faces whose window,
// centred on the face and some times its size, passes the whole sparse cascade and the
// whole Haar cascade (evaluated through the library on the window alone).
void SizeProfile(const std::vector<Case>& upright, const FD_CASCADE_TABLES& tables) {
    // Index 0 is the frontal table of each family, so the turned faces below are also measured
    // against the frontal cascades alone.
    AfSparseClassifierCascade* sc = fcdt_LoadLUTHidSparseCascade(0, nullptr, tables.sparse[0], 5);
    AfLUTHaarClassifierCascade* hc = fcdt_LoadLUTHidCascade(0, nullptr, tables.lut[0], 5);
    if (!sc || !hc) return;
    fdtest::SparseImages sim(40);
    sim.bind(sc);
    fdtest::PatchImages pim;
    pim.bind(hc);
    afSetImagesForHaarClassifierCascade(hc, 1.0);
    const float ratios[] = {0.7f, 0.8f, 0.9f, 1.0f, 1.1f, 1.25f, 1.45f, 1.7f, 2.0f, 2.4f};
    // Sampling the window at an angle shows how far the frontal tables also accept faces lying on
    // their side or upside down.
    for (float angle : {0.f, 90.f, 180.f}) {
    std::printf("size profile, face turned by %.0f degrees (window / face: sparse pass, haar pass)\n ", angle);
    for (float r : ratios) {
        long sp = 0, hp = 0, n = 0;
        for (const Case& c : upright)
            for (const Box& g : c.faces) {
                uint8_t px[400];
                // Brings a window of r times the face size down to 20 by 20 samples. For a face of
                // 100 pixels and r = 1.45 that is a 145 pixel window around the same centre.
                train::SampleWindow(c.photo.grey, c.photo.w, c.photo.h, g.cx(), g.cy(), r * g.s(), angle, false, px);
                // The patch goes to column 5, row 3 of the test image. The window code and the
                // pointer given to the stage sums below name the same place, so all three must
                // change together.
                for (int y = 0; y < 20; ++y) std::memcpy(sim.level0() + (y + 3) * sim.step + 5, px + y * 20, 20);
                sim.build(40, 40);
                AfSparseWindow win{(3 << 9) | 5, 0};
                // Has to come before the stages, which take the window's invDev as an input.
                fcdt_ComputeSparseInvVar_32shift(sc, 4, &win, 1);
                bool ok = true;
                // Stops at the first refusing stage, as a cascade does. The sum must exceed the
                // threshold by at least 1, so a sum equal to the threshold is refused.
                for (int s = 0; s < sc->count && ok; ++s)
                    ok = fcdt_SparseStageSum(&sc->stages[s], sim.level0() + 3 * sim.step + 5, 1, win.invDev) -
                             sc->stages[s].threshold >= 1;
                sp += ok;
                // The Haar images get the same samples at column 7, row 9, the position passed to
                // the cascade below. This runs whether or not the sparse cascade passed, so the
                // two percentages are independent of each other.
                for (int y = 0; y < 20; ++y)
                    for (int x = 0; x < 20; ++x) pim.at(x + 7, y + 9) = px[y * 20 + x];
                pim.build();
                int32_t score = 0;
                hp += afRunLUTHaarClassifierCascade(hc, 7, 9, 1, 4, &score) > 0;
                ++n;
            }
        std::printf(" %.2f: %.1f%% %.1f%% |", r, 100.0 * sp / n, 100.0 * hp / n);
    }
    std::printf("\n");
    }
    fcdt_ReleaseSparseCascade(0, &sc);
    fcdt_ReleaseLUTCascade(0, &hc);
}

// Runs our detector on each photograph at both scales with RecordSlots hooked in, then gives each
// missed face exactly one reason by comparing it with the reported faces and the recorded slots.
// Found and lost faces together add up to all labelled ones.
void Diagnose(const std::vector<Case>& upright, const FD_CASCADE_TABLES& tables) {
    SizeProfile(upright, tables);
    for (int scale : {10, 30}) {
        Ours ours(scale, tables);
        gDiagEngine = ours.engine;
        long faces = 0, found = 0, fpOver = 0, fpElse = 0;
        std::map<std::string, long> lost;
        std::vector<float> sizeRatios, slotRatios, hitRatios;
        for (const Case& c : upright) {
            gSlotsSeen.clear();
            Nv21 img(c.photo);
            __tag_PSVL_OFFSCREEN v = img.view();
            PFD_FACERES res{ours.rects.data(), ours.scores.data(), 0, ours.orient.data(), ours.raw.data(),
                            ours.merges.data()};
            // After an error the result count cannot be relied on, so the photograph is treated as
            // having no detections.
            if (PFD_StillImageFaceDetection(0, ours.engine, &v, &res, RecordSlots, 0, 0, 0) != 0) res.count = 0;
            std::vector<Box> dets;
            for (int i = 0; i < res.count; ++i) {
                const __tag_rect& r = ours.rects[i];
                dets.push_back({(float)r.left, (float)r.top, (float)(r.right - r.left + 1), (float)(r.bottom - r.top + 1)});
            }
            // False faces: over a labelled face (wrong size or place) or elsewhere.
            for (const Box& d : dets) {
                // A detection that matches any labelled face, bystanders included, is not a false
                // one. The rest count as over a face when either centre lies inside the other box,
                // which catches both far too large and far too small boxes.
                bool good = false, over = false;
                for (const Box& g : c.faces) good |= Matches(d, g);
                for (const Box& g : c.ignore) good |= Matches(d, g);
                if (good) continue;
                for (const Box& g : c.faces) over |= Covers(d, g) || Covers(g, d);
                for (const Box& g : c.ignore) over |= Covers(d, g) || Covers(g, d);
                (over ? fpOver : fpElse)++;
            }
            for (const Box& g : c.faces) {
                ++faces;
                bool hit = false;
                // Only the first matching detection gives a size ratio. Unlike in Score, a
                // detection is not used up and may serve two faces.
                for (const Box& d : dets)
                    if (!hit && Matches(d, g)) {
                        hit = true;
                        hitRatios.push_back(d.s() / g.s());
                    }
                if (hit) {
                    ++found;
                    continue;
                }
                // The reasons are tried from the end of the detector's work backwards: what was
                // reported comes first, then the slots. A face thus gets the reason of the
                // furthest point it reached.
                const char* why = "no slot";
                bool slotMatch = false, slotNear = false, slotLarge = false;
                float nearRatio = 0;
                for (const SlotSeen& s : gSlotsSeen) {
                    if (Matches(s.box, g)) slotMatch = true;
                    if (CentreNear(s.box, g)) {
                        slotNear = true;
                        nearRatio = s.box.s() / g.s();
                    }
                    if (Covers(s.box, g) && s.box.s() > 1.6f * g.s()) slotLarge = true;
                }
                bool detNear = false, detCovers = false;
                float detRatio = 0;
                for (const Box& d : dets) {
                    if (CentreNear(d, g)) {
                        detNear = true;
                        detRatio = d.s() / g.s();
                    }
                    if (Covers(d, g) && d.s() / g.s() <= 1.6f && d.s() / g.s() >= 1 / 1.6f) detCovers = true;
                }
                if (detNear) {
                    // No size test is needed here: a near detection of a fitting size would have
                    // matched and the face would not have come this far.
                    why = "size off";
                    sizeRatios.push_back(detRatio);
                } else if (detCovers) {
                    why = "centre off";
                } else if (slotMatch) {
                    why = "confirmation";
                } else if (slotLarge) {
                    why = "covered";
                } else if (slotNear) {
                    // The slots over 1.6 times the face that cover its centre were taken above, so
                    // what is left here is mainly slots too small for the face.
                    why = "slot size off";
                    slotRatios.push_back(nearRatio);
                }
                lost[why]++;
                if (getenv("VL_EVAL_VERBOSE")) {
                    std::fprintf(stderr, "%s: face %.0f %.0f %.0f, slots", why, g.cx(), g.cy(), g.s());
                    for (const SlotSeen& q : gSlotsSeen)
                        std::fprintf(stderr, " [%.0f %.0f %.0f m%d]", q.box.cx(), q.box.cy(), q.box.s(), q.merges);
                    std::fprintf(stderr, ", reported");
                    for (const Box& d : dets) std::fprintf(stderr, " [%.0f %.0f %.0f]", d.cx(), d.cy(), d.s());
                    std::fprintf(stderr, "\n");
                }
            }
        }
        std::printf("diagnosis scale %d: %ld faces, %ld found (%.2f%%)\n", scale, faces, found,
                    faces ? 100.0 * found / faces : 0.0);
        std::printf("  false faces per image: %.3f over a labelled face, %.3f elsewhere\n",
                    double(fpOver) / upright.size(), double(fpElse) / upright.size());
        for (const auto& [why, n] : lost) std::printf("  lost: %-14s %4ld (%.2f%%)\n", why.c_str(), n, 100.0 * n / faces);
        // Takes the vector by value because it sorts it. For 0.8, 1.0, 1.2 and 1.5 the median
        // printed is 1.2, the upper of the middle two, and 2 of 4 are over 1, as an exact 1.0 is
        // not counted.
        auto hist = [](const char* name, std::vector<float> r) {
            if (r.empty()) return;
            std::sort(r.begin(), r.end());
            std::printf("  %s size ratios (found / face): min %.2f  median %.2f  max %.2f; over 1: %ld of %zu\n", name,
                        r.front(), r[r.size() / 2], r.back(), static_cast<long>(r.end() - std::upper_bound(r.begin(), r.end(), 1.0f)),
                        r.size());
        };
        hist("matched", hitRatios);
        hist("reported", sizeRatios);
        hist("slot", slotRatios);
    }
    // The engine was destroyed at the end of its loop turn, so the pointer must not be left
    // behind.
    gDiagEngine = nullptr;
}
}  // namespace

// Reads the options, picks the tables and loads the validation cases. It then either diagnoses and
// stops, or runs each detector over every condition and ends with the key points.
int main(int argc, char** argv) {
    std::string labelsFile, lfw, tablesDir;
    int limit = 100000;
    bool diagnose = false, peers = true, shifts = false;
    int diagnoseTurns = 0;
    // Options come in pairs of name and value. A last name without a value is not looked at, and
    // unknown names are skipped together with their value.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--labels") labelsFile = v;
        else if (k == "--lfw") lfw = v;
        else if (k == "--tables") tablesDir = v;
        else if (k == "--limit") limit = std::stoi(v);
        else if (k == "--diagnose") diagnose = v != "0";
        else if (k == "--diagnose-turns") diagnoseTurns = std::stoi(v) & 3;
        else if (k == "--peers") peers = v != "0";
        else if (k == "--shifts") shifts = v != "0";
    }
    if (labelsFile.empty() || lfw.empty()) {
        std::fprintf(stderr, "usage: eval_faces --labels FILE --lfw DIR [--tables DIR] [--limit N] [--peers 0|1] [--shifts 0|1] [--diagnose 0|1] [--diagnose-turns N]\n");
        return 2;
    }
    // Tables: the built-in ones, or trained ones from a directory (pairs of twins together).
    const char* names[10] = {"afFaceModelTable_smallface", "afFaceModelTableyaw60_smallface",
                             "afFaceModelTableyawn60_smallface", "afFaceModelTableRoll30_smallface",
                             "afFaceModelTableRolln30_smallface", "afSmallFaceSparseModelTable",
                             "afSmallFaceSparseModelTableyaw60", "afSmallFaceSparseModelTableyawn60",
                             "afSmallFaceSparseModelTableRoll30", "afSmallFaceSparseModelTableRolln30"};
    // Must keep the order of names, since one index picks the file, the built-in table and the
    // place in FD_CASCADE_TABLES: 0 to 4 fill its first group and 5 to 9 its second.
    const uint8_t* builtIn[10] = {afFaceModelTable_smallface, afFaceModelTableyaw60_smallface,
                                  afFaceModelTableyawn60_smallface, afFaceModelTableRoll30_smallface,
                                  afFaceModelTableRolln30_smallface, afSmallFaceSparseModelTable,
                                  afSmallFaceSparseModelTableyaw60, afSmallFaceSparseModelTableyawn60,
                                  afSmallFaceSparseModelTableRoll30, afSmallFaceSparseModelTableRolln30};
    // The chosen table pointers may lead into these vectors, so they must stay untouched while any
    // engine is in use.
    std::vector<std::vector<uint8_t>> loaded(10);
    const uint8_t* use[10];
    for (int i = 0; i < 10; ++i) {
        if (!tablesDir.empty()) loaded[i] = ReadFile(tablesDir + "/" + names[i] + ".bin");
        use[i] = builtIn[i];
    }
    for (int base : {0, 5})
        for (int v : {0, 1, 3}) {
            // Offset 0 stands alone, while 1 goes with 2 and 3 with 4; base 5 and v = 3 give
            // tables 8 and 9. A pair is replaced only when both files were read, because a
            // mirrored table borrows data from its twin and would not fit one from another
            // training.
            int a = base + v, b = v == 0 ? a : a + 1;
            if (!loaded[a].empty() && !loaded[b].empty()) {
                use[a] = loaded[a].data();
                use[b] = loaded[b].data();
            }
        }
    FD_CASCADE_TABLES tables{{use[0], use[1], use[2], use[3], use[4]}, {use[5], use[6], use[7], use[8], use[9]}};

    auto labels = train::LoadLabels(labelsFile);
    std::vector<Case> upright;
    // The reference matters: subject points into labels, and a copy of the entry would be gone
    // after its loop turn.
    for (const auto& im : labels) {
        // The limit counts photographs that were loaded, so entries without a subject or with an
        // unreadable picture do not use it up.
        if (static_cast<int>(upright.size()) >= limit) break;
        const train::Face* subject = nullptr;
        for (const auto& f : im.faces)
            if (f.split == 1) subject = &f;
        if (!subject) continue;
        Case c;
        if (!train::LoadPhoto(lfw + "/" + im.path, c.photo, true)) continue;
        c.label = subject;
        // Faces of split 1 are measured, and all others in the picture become bystanders whose
        // detections are neither hits nor false positives.
        for (const auto& f : im.faces) (f.split == 1 ? c.faces : c.ignore).push_back({f.x, f.y, f.w, f.h});
        upright.push_back(std::move(c));
    }
    if (diagnose) {
        if (diagnoseTurns)
            for (Case& c : upright) c = Turned(c, diagnoseTurns);
        Diagnose(upright, tables);
        return 0;
    }
    std::vector<Case> faceFree;
    for (const auto& f : train::WallpaperFiles(true)) {
        Case c;
        if (!train::LoadPhoto(f, c.photo, true)) continue;
        // Measured at most 1024 pixels on the long side, the same image for every detector.
        int ls = std::max(c.photo.w, c.photo.h);
        // Integer arithmetic keeps the proportions up to rounding down: 4000 by 3000 becomes 1024
        // by 768. Smaller photographs are left as they are.
        if (ls > 1024) {
            cv::Mat src(c.photo.h, c.photo.w, CV_8UC3, c.photo.bgr.data()), dst;
            cv::resize(src, dst, cv::Size(c.photo.w * 1024 / ls, c.photo.h * 1024 / ls), 0, 0, cv::INTER_AREA);
            Case d;
            d.photo.w = dst.cols;
            d.photo.h = dst.rows;
            d.photo.bgr.assign(dst.data, dst.data + dst.total() * 3);
            d.photo.grey.resize(dst.total());
            for (size_t i = 0; i < dst.total(); ++i) {
                const uint8_t* q = &d.photo.bgr[3 * i];
                d.photo.grey[i] = static_cast<uint8_t>((306 * q[2] + 601 * q[1] + 117 * q[0]) >> 10);
            }
            // Comes last because src still refers to the pixels held by c.
            c = std::move(d);
        }
        faceFree.push_back(std::move(c));
    }
    std::printf("validation photographs %zu (people of the fixed validation split), face-free photographs %zu\n",
                upright.size(), faceFree.size());

    Ours ours10(10, tables), ours30(30, tables);
    cv::CascadeClassifier haar("/usr/share/opencv4/haarcascades/haarcascade_frontalface_alt.xml");
    dlib::frontal_face_detector hog = dlib::get_frontal_face_detector();
    // Our two scales must stay in the first two places: dropping the peers, the verbose output and
    // the phase figures all go by index. The functions hold references to the detectors above,
    // which therefore have to outlive this list.
    std::vector<std::pair<std::string, Detector>> detectors = {
        {"ours scale 10", [&](const train::Photo& p) { return ours10.run(p); }},
        {"ours scale 30", [&](const train::Photo& p) { return ours30.run(p); }},
        {"opencv haar alt", [&](const train::Photo& p) {
             cv::Mat g(p.h, p.w, CV_8UC1, const_cast<uint8_t*>(p.grey.data()));
             std::vector<cv::Rect> r;
             // Uses a pyramid step of 1.1, asks for 3 neighbouring hits per face and starts at
             // windows of 20 by 20 pixels.
             haar.detectMultiScale(g, r, 1.1, 3, 0, cv::Size(20, 20));
             std::vector<Box> out;
             for (const auto& q : r) out.push_back({(float)q.x, (float)q.y, (float)q.width, (float)q.height});
             return out;
         }},
        {"dlib hog", [&](const train::Photo& p) {
             dlib::array2d<unsigned char> img(p.h, p.w);
             for (int y = 0; y < p.h; ++y)
                 for (int x = 0; x < p.w; ++x) img[y][x] = p.grey[static_cast<size_t>(y) * p.w + x];
             std::vector<Box> out;
             // dlib's rectangles include their last row and column, and width() and height()
             // already allow for that.
             for (const auto& r : hog(img)) out.push_back({(float)r.left(), (float)r.top(), (float)r.width(), (float)r.height()});
             return out;
         }},
    };

    if (!peers) detectors.resize(2);
    // One way of presenting a set of cases. A turn of -1 keeps the condition out of the phase
    // statistics, as for the tilted and face-free ones.
    struct Condition {
        std::string name;
        std::function<Case(const Case&)> make;
        const std::vector<Case>* set;
        int turn = -1;  // the quarter turns of an upright or turned condition
    };
    std::vector<Condition> conds = {
        {"upright", [](const Case& c) { return c; }, &upright, 0},
        {"turned 90", [](const Case& c) { return Turned(c, 1); }, &upright, 1},
        {"turned 180", [](const Case& c) { return Turned(c, 2); }, &upright, 2},
        {"turned 270", [](const Case& c) { return Turned(c, 3); }, &upright, 3},
        {"tilted +30", [](const Case& c) { return Tilted(c, 30); }, &upright},
        {"tilted -30", [](const Case& c) { return Tilted(c, -30); }, &upright},
        {"face-free", [](const Case& c) { return c; }, &faceFree},
    };
    if (shifts) {
        // LFW centres every face at about the same place of a 250 by 250 photograph, so one
        // run meets all faces at one phase of the window grid; a few pixels cropped off the
        // top left show how much of a figure is that phase.
        static const int crops[4][2] = {{1, 0}, {0, 1}, {1, 1}, {3, 2}};
        // Cropping comes before turning, so dx and dy are in the axes of the upright photograph.
        // This adds 16 conditions, which with the uncropped ones give five phases per turn.
        for (int turn = 0; turn < 4; ++turn)
            for (const auto& cr : crops) {
                const int dx = cr[0], dy = cr[1];
                // A crop of 3 and 2 at one turn is named "turned 90 crop 32". The function copies
                // dx, dy and turn, as the loop variables are gone when it is called.
                conds.push_back({(turn ? "turned " + std::to_string(90 * turn) : std::string("upright")) + " crop " +
                                     std::to_string(dx) + std::to_string(dy),
                                 [=](const Case& c) { return Turned(Cropped(c, dx, dy), turn); }, &upright, turn});
            }
    }
    // Recall in percent, indexed by quarter turns and then by our scale: 0 for scale 10 and 1 for
    // scale 30.
    std::vector<double> phaseRecall[4][2];
    for (const auto& cond : conds) {
        std::vector<Tally> t(detectors.size());
        for (const Case& base : *cond.set) {
            // The picture is prepared once, outside the timed part, so each detector gets the same
            // pixels and pays only for its own call, including its format conversion.
            Case c = cond.make(base);
            for (size_t d = 0; d < detectors.size(); ++d) {
                auto t0 = std::chrono::steady_clock::now();
                std::vector<Box> dets = detectors[d].second(c.photo);
                t[d].seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                Score(c, dets, t[d]);
                // Has to run before the next photograph, because the merge counts are read from
                // the detector object and not from the returned boxes.
                if (getenv("VL_EVAL_VERBOSE") && d < 2) {
                    const Ours& o = d == 0 ? ours10 : ours30;
                    if (c.faces.empty())
                        std::fprintf(stderr, "%s %s %dx%d:", cond.name.c_str(), detectors[d].first.c_str(), c.photo.w, c.photo.h);
                    else
                        std::fprintf(stderr, "%s %s %s yaw %.0f gt %.0f %.0f %.0f %.0f:", cond.name.c_str(), detectors[d].first.c_str(),
                                     c.label ? c.label->path.c_str() : "-", c.label ? c.label->yaw : 0.f,
                                     c.faces[0].x, c.faces[0].y, c.faces[0].w, c.faces[0].h);
                    for (size_t k = 0; k < dets.size(); ++k)
                        std::fprintf(stderr, " [%.0f %.0f %.0f %.0f o%d m%d]", dets[k].x, dets[k].y, dets[k].w, dets[k].h,
                                     k < o.lastOrient.size() ? o.lastOrient[k] : -1, k < o.lastOrient.size() ? o.merges[k] : -1);
                    std::fprintf(stderr, "\n");
                }
            }
        }
        for (size_t d = 0; d < detectors.size(); ++d) Print(cond.name.c_str(), detectors[d].first.c_str(), t[d]);
        // Conditions without a quarter turn are left out here, which also keeps -1 from being used
        // as an index.
        for (size_t d = 0; d < 2 && cond.turn >= 0; ++d)
            if (t[d].faces) phaseRecall[cond.turn][d].push_back(100.0 * t[d].hits / t[d].faces);
    }
    for (int turn = 0; shifts && turn < 4; ++turn)
        for (size_t d = 0; d < 2; ++d) {
            const std::vector<double>& r = phaseRecall[turn][d];
            if (r.empty()) continue;
            std::printf("phases %-7s %-22s recall mean %6.2f%%  min %6.2f%%  max %6.2f%% over %zu phases\n",
                        turn ? std::to_string(90 * turn).c_str() : "upright", detectors[d].first.c_str(),
                        std::accumulate(r.begin(), r.end(), 0.0) / r.size(), *std::min_element(r.begin(), r.end()),
                        *std::max_element(r.begin(), r.end()), r.size());
        }

    // Key points: mode 1 (outer eye corners, mouth corners) and mode 8 (sixteen points)
    // on the teacher's face boxes of the upright validation faces, against the teacher's
    // landmarks (36, 45, 48, 54 for the four; nearest landmark sets for the others).
    struct PtTally {
        double sum = 0;
        long n = 0;
    };
    PtTally key4, all16;
    long faces = 0, failed = 0;
    for (const Case& c : upright) {
        const train::Face& f = *c.label;
        // The eye centres are the midpoints between the two corners of each eye, and their
        // distance is the unit of error. With centres 40 pixels apart, a point 2 pixels off counts
        // as 0.05.
        const float lx = (f.pts[36][0] + f.pts[39][0]) / 2, ly = (f.pts[36][1] + f.pts[39][1]) / 2;
        const float rx = (f.pts[42][0] + f.pts[45][0]) / 2, ry = (f.pts[42][1] + f.pts[45][1]) / 2;
        const double iod = std::hypot(rx - lx, ry - ly);
        // Faces this small are left out altogether, as dividing by a tiny distance would let them
        // dominate the mean.
        if (iod < 5) continue;
        PMJB_IMAGE img{c.photo.w, c.photo.h, PMJB_FMT_BGR24, c.photo.w * 3, const_cast<uint8_t*>(c.photo.bgr.data())};
        __tag_point pts[16];
        // The rectangle includes its last column and row, hence the - 1.
        PMJB_FEATUREPARAM prm{static_cast<int32_t>(f.x), static_cast<int32_t>(f.y), static_cast<int32_t>(f.x + f.w - 1),
                              static_cast<int32_t>(f.y + f.h - 1), PMJB_OR_UP, pts, PMJB_MODE_KEY4};
        ++faces;
        if (PMJB_FeatureDetect(0, &img, &prm, nullptr, 0) != 0) {
            ++failed;
            continue;
        }
        const int ref4[4] = {36, 45, 48, 54};
        // The four points are compared by position in the array, so ref4 must follow the order in
        // which mode 1 returns them.
        for (int i = 0; i < 4; ++i) {
            key4.sum += std::hypot(pts[i].x - f.pts[ref4[i]][0], pts[i].y - f.pts[ref4[i]][1]) / iod;
            key4.n++;
        }
        // The second call reuses the same parameters and overwrites pts, so the mode 1 errors have
        // to be summed before it.
        prm.mode = PMJB_MODE_ALL;
        if (PMJB_FeatureDetect(0, &img, &prm, nullptr, 0) != 0) continue;
        // Teacher points of the sixteen (brow ends, eye corners, mouth, cheeks, chin, nose).
        const int ref16[16] = {36, 17, 21, 39, 42, 22, 26, 45, 48, 51, 54, 57, 2, 14, 8, 30};
        for (int i = 0; i < 16; ++i) {
            all16.sum += std::hypot(pts[i].x - f.pts[ref16[i]][0], pts[i].y - f.pts[ref16[i]][1]) / iod;
            all16.n++;
        }
    }
    // The means are per point, not per face, and the refused count covers mode 1 alone.
    std::printf("key points over %ld validation faces (%ld refused): mode 1 mean error %.4f, mode 8 mean error %.4f (inter-ocular units)\n",
                faces, failed, key4.n ? key4.sum / key4.n : 0.0, all16.n ? all16.sum / all16.n : 0.0);
    return 0;
}

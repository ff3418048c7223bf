// Measures the face detector on labelled photographs in one run beside OpenCV's
// haarcascade_frontalface_alt and dlib's HOG detector: recall, false positives per image
// and time per image, on the validation people upright, turned by 90, 180 and 270
// degrees and tilted by +-30 degrees, and on face-free photographs; then the key points
// of modes 1 and 8 against the teacher's landmarks in units of the inter-ocular distance.
//   eval_faces --labels labels.txt --lfw <dir> [--tables <dir>] [--limit N]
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
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "fd_detector.h"
#include "fd_tables.h"
#include "pfd.h"
#include "pmjb.h"
#include "train_common.h"

namespace {

struct Box {
    float x, y, w, h;
    float cx() const { return x + w / 2; }
    float cy() const { return y + h / 2; }
    float s() const { return std::sqrt(w * h); }
};

bool Matches(const Box& d, const Box& g) {
    float s = g.s();
    if (std::fabs(d.cx() - g.cx()) > 0.3f * s || std::fabs(d.cy() - g.cy()) > 0.3f * s) return false;
    float r = d.s() / s;
    return r <= 1.6f && r >= 1 / 1.6f;
}

struct Case {
    train::Photo photo;
    std::vector<Box> faces, ignore;
    const train::Face* label = nullptr;  // the subject (upright cases)
};

struct Tally {
    long faces = 0, hits = 0, fps = 0, images = 0;
    double seconds = 0;
};

using Detector = std::function<std::vector<Box>(const train::Photo&)>;

void Score(const Case& c, const std::vector<Box>& dets, Tally& t) {
    std::vector<bool> used(c.faces.size(), false);
    t.faces += static_cast<long>(c.faces.size());
    t.images++;
    for (const Box& d : dets) {
        bool matched = false;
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
    int w, h;
    std::vector<uint8_t> y, vu;
    explicit Nv21(const train::Photo& p) : w(p.w & ~1), h(p.h & ~1), y(static_cast<size_t>(w) * h), vu(static_cast<size_t>(w) * h / 2) {
        for (int j = 0; j < h; ++j)
            for (int i = 0; i < w; ++i) y[static_cast<size_t>(j) * w + i] = p.grey[static_cast<size_t>(j) * p.w + i];
        for (int j = 0; j < h; j += 2)
            for (int i = 0; i < w; i += 2) {
                int B = 0, G = 0, R = 0;
                for (int dy = 0; dy < 2; ++dy)
                    for (int dx = 0; dx < 2; ++dx) {
                        const uint8_t* q = &p.bgr[3 * (static_cast<size_t>(j + dy) * p.w + i + dx)];
                        B += q[0]; G += q[1]; R += q[2];
                    }
                B /= 4; G /= 4; R /= 4;
                int Y = (306 * R + 601 * G + 117 * B) >> 10;
                int U = std::clamp(((B - Y) * 578 + 131072) >> 10, 0, 255), V = std::clamp(((R - Y) * 730 + 131072) >> 10, 0, 255);
                vu[static_cast<size_t>(j / 2) * w + i] = static_cast<uint8_t>(V);
                vu[static_cast<size_t>(j / 2) * w + i + 1] = static_cast<uint8_t>(U);
            }
    }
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

struct Ours {
    MHandle engine = nullptr;
    std::vector<__tag_rect> rects = std::vector<__tag_rect>(10);
    std::vector<int32_t> scores = std::vector<int32_t>(10), orient = std::vector<int32_t>(10),
                         raw = std::vector<int32_t>(10), merges = std::vector<int32_t>(10);
    std::vector<int32_t> lastOrient;
    Ours(int scale, const FD_CASCADE_TABLES& t) {
        if (fcdt_InitialFaceEngineWithTables(0, &engine, 8, scale, 10, &t) != 0) engine = nullptr;
    }
    ~Ours() { PFD_UninitialFaceEngine(0, engine); }
    std::vector<Box> run(const train::Photo& p) {
        Nv21 img(p);
        __tag_PSVL_OFFSCREEN v = img.view();
        PFD_FACERES res{rects.data(), scores.data(), 0, orient.data(), raw.data(), merges.data()};
        std::vector<Box> out;
        lastOrient.clear();
        if (!engine || PFD_StillImageFaceDetection(0, engine, &v, &res, nullptr, 0, 0, 0) != 0) return out;
        for (int i = 0; i < res.count; ++i) {
            const __tag_rect& r = rects[i];
            out.push_back({static_cast<float>(r.left), static_cast<float>(r.top), static_cast<float>(r.right - r.left + 1),
                           static_cast<float>(r.bottom - r.top + 1)});
            lastOrient.push_back(orient[i]);
        }
        return out;
    }
};

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Case Tilted(const Case& c, float deg) {
    Case o;
    o.label = c.label;
    cv::Mat src(c.photo.h, c.photo.w, CV_8UC3, const_cast<uint8_t*>(c.photo.bgr.data()));
    cv::Point2f centre(c.photo.w / 2.f, c.photo.h / 2.f);
    cv::Mat m = cv::getRotationMatrix2D(centre, deg, 1.0), dst;
    cv::warpAffine(src, dst, m, src.size(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    o.photo.w = dst.cols;
    o.photo.h = dst.rows;
    o.photo.bgr.assign(dst.data, dst.data + dst.total() * 3);
    o.photo.grey.resize(dst.total());
    for (size_t i = 0; i < dst.total(); ++i) {
        const uint8_t* q = &o.photo.bgr[3 * i];
        o.photo.grey[i] = static_cast<uint8_t>((306 * q[2] + 601 * q[1] + 117 * q[0]) >> 10);
    }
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

Case Turned(const Case& c, int turns) {
    Case o;
    o.label = c.label;
    o.photo = train::QuarterTurn(c.photo, turns);
    auto move = [&](const Box& b) {
        // Corners of the box through the turn (1 = 90 degrees clockwise).
        float x0 = b.x, y0 = b.y, x1 = b.x + b.w, y1 = b.y + b.h;
        const float W = static_cast<float>(c.photo.w), H = static_cast<float>(c.photo.h);
        switch (turns & 3) {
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

void Print(const char* cond, const char* name, const Tally& t) {
    std::printf("%-14s %-22s recall %6.2f%% (%ld/%ld)  fp/image %.3f  time/image %.2f ms\n", cond, name,
                t.faces ? 100.0 * t.hits / t.faces : 0.0, t.hits, t.faces, t.images ? double(t.fps) / t.images : 0.0,
                t.images ? 1000.0 * t.seconds / t.images : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
    std::string labelsFile, lfw, tablesDir;
    int limit = 100000;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--labels") labelsFile = v;
        else if (k == "--lfw") lfw = v;
        else if (k == "--tables") tablesDir = v;
        else if (k == "--limit") limit = std::stoi(v);
    }
    if (labelsFile.empty() || lfw.empty()) {
        std::fprintf(stderr, "usage: eval_faces --labels FILE --lfw DIR [--tables DIR] [--limit N]\n");
        return 2;
    }
    // Tables: the built-in ones, or trained ones from a directory (pairs of twins together).
    const char* names[10] = {"afFaceModelTable_smallface", "afFaceModelTableyaw60_smallface",
                             "afFaceModelTableyawn60_smallface", "afFaceModelTableRoll30_smallface",
                             "afFaceModelTableRolln30_smallface", "afSmallFaceSparseModelTable",
                             "afSmallFaceSparseModelTableyaw60", "afSmallFaceSparseModelTableyawn60",
                             "afSmallFaceSparseModelTableRoll30", "afSmallFaceSparseModelTableRolln30"};
    const uint8_t* builtIn[10] = {afFaceModelTable_smallface, afFaceModelTableyaw60_smallface,
                                  afFaceModelTableyawn60_smallface, afFaceModelTableRoll30_smallface,
                                  afFaceModelTableRolln30_smallface, afSmallFaceSparseModelTable,
                                  afSmallFaceSparseModelTableyaw60, afSmallFaceSparseModelTableyawn60,
                                  afSmallFaceSparseModelTableRoll30, afSmallFaceSparseModelTableRolln30};
    std::vector<std::vector<uint8_t>> loaded(10);
    const uint8_t* use[10];
    for (int i = 0; i < 10; ++i) {
        if (!tablesDir.empty()) loaded[i] = ReadFile(tablesDir + "/" + names[i] + ".bin");
        use[i] = builtIn[i];
    }
    for (int base : {0, 5})
        for (int v : {0, 1, 3}) {
            int a = base + v, b = v == 0 ? a : a + 1;
            if (!loaded[a].empty() && !loaded[b].empty()) {
                use[a] = loaded[a].data();
                use[b] = loaded[b].data();
            }
        }
    FD_CASCADE_TABLES tables{{use[0], use[1], use[2], use[3], use[4]}, {use[5], use[6], use[7], use[8], use[9]}};

    auto labels = train::LoadLabels(labelsFile);
    std::vector<Case> upright;
    for (const auto& im : labels) {
        if (static_cast<int>(upright.size()) >= limit) break;
        const train::Face* subject = nullptr;
        for (const auto& f : im.faces)
            if (f.split == 1) subject = &f;
        if (!subject) continue;
        Case c;
        if (!train::LoadPhoto(lfw + "/" + im.path, c.photo, true)) continue;
        c.label = subject;
        for (const auto& f : im.faces) (f.split == 1 ? c.faces : c.ignore).push_back({f.x, f.y, f.w, f.h});
        upright.push_back(std::move(c));
    }
    std::vector<Case> faceFree;
    for (const auto& f : train::WallpaperFiles(true)) {
        Case c;
        if (!train::LoadPhoto(f, c.photo, true)) continue;
        // Measured at most 1024 pixels on the long side, the same image for every detector.
        int ls = std::max(c.photo.w, c.photo.h);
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
            c = std::move(d);
        }
        faceFree.push_back(std::move(c));
    }
    std::printf("validation photographs %zu (people of the fixed validation split), face-free photographs %zu\n",
                upright.size(), faceFree.size());

    Ours ours10(10, tables), ours30(30, tables);
    cv::CascadeClassifier haar("/usr/share/opencv4/haarcascades/haarcascade_frontalface_alt.xml");
    dlib::frontal_face_detector hog = dlib::get_frontal_face_detector();
    std::vector<std::pair<std::string, Detector>> detectors = {
        {"ours scale 10", [&](const train::Photo& p) { return ours10.run(p); }},
        {"ours scale 30", [&](const train::Photo& p) { return ours30.run(p); }},
        {"opencv haar alt", [&](const train::Photo& p) {
             cv::Mat g(p.h, p.w, CV_8UC1, const_cast<uint8_t*>(p.grey.data()));
             std::vector<cv::Rect> r;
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
             for (const auto& r : hog(img)) out.push_back({(float)r.left(), (float)r.top(), (float)r.width(), (float)r.height()});
             return out;
         }},
    };

    struct Condition {
        const char* name;
        std::function<Case(const Case&)> make;
        const std::vector<Case>* set;
    };
    std::vector<Condition> conds = {
        {"upright", [](const Case& c) { return c; }, &upright},
        {"turned 90", [](const Case& c) { return Turned(c, 1); }, &upright},
        {"turned 180", [](const Case& c) { return Turned(c, 2); }, &upright},
        {"turned 270", [](const Case& c) { return Turned(c, 3); }, &upright},
        {"tilted +30", [](const Case& c) { return Tilted(c, 30); }, &upright},
        {"tilted -30", [](const Case& c) { return Tilted(c, -30); }, &upright},
        {"face-free", [](const Case& c) { return c; }, &faceFree},
    };
    for (const auto& cond : conds) {
        std::vector<Tally> t(detectors.size());
        for (const Case& base : *cond.set) {
            Case c = cond.make(base);
            for (size_t d = 0; d < detectors.size(); ++d) {
                auto t0 = std::chrono::steady_clock::now();
                std::vector<Box> dets = detectors[d].second(c.photo);
                t[d].seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                Score(c, dets, t[d]);
                if (getenv("VL_EVAL_VERBOSE") && d == 0 && !c.faces.empty()) {
                    std::fprintf(stderr, "%s gt %.0f %.0f %.0f %.0f:", cond.name, c.faces[0].x, c.faces[0].y, c.faces[0].w, c.faces[0].h);
                    for (size_t k = 0; k < dets.size(); ++k)
                        std::fprintf(stderr, " [%.0f %.0f %.0f %.0f o%d]", dets[k].x, dets[k].y, dets[k].w, dets[k].h,
                                     k < ours10.lastOrient.size() ? ours10.lastOrient[k] : -1);
                    std::fprintf(stderr, "\n");
                }
            }
        }
        for (size_t d = 0; d < detectors.size(); ++d) Print(cond.name, detectors[d].first.c_str(), t[d]);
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
        const float lx = (f.pts[36][0] + f.pts[39][0]) / 2, ly = (f.pts[36][1] + f.pts[39][1]) / 2;
        const float rx = (f.pts[42][0] + f.pts[45][0]) / 2, ry = (f.pts[42][1] + f.pts[45][1]) / 2;
        const double iod = std::hypot(rx - lx, ry - ly);
        if (iod < 5) continue;
        PMJB_IMAGE img{c.photo.w, c.photo.h, PMJB_FMT_BGR24, c.photo.w * 3, const_cast<uint8_t*>(c.photo.bgr.data())};
        __tag_point pts[16];
        PMJB_FEATUREPARAM prm{static_cast<int32_t>(f.x), static_cast<int32_t>(f.y), static_cast<int32_t>(f.x + f.w - 1),
                              static_cast<int32_t>(f.y + f.h - 1), PMJB_OR_UP, pts, PMJB_MODE_KEY4};
        ++faces;
        if (PMJB_FeatureDetect(0, &img, &prm, nullptr, 0) != 0) {
            ++failed;
            continue;
        }
        const int ref4[4] = {36, 45, 48, 54};
        for (int i = 0; i < 4; ++i) {
            key4.sum += std::hypot(pts[i].x - f.pts[ref4[i]][0], pts[i].y - f.pts[ref4[i]][1]) / iod;
            key4.n++;
        }
        prm.mode = PMJB_MODE_ALL;
        if (PMJB_FeatureDetect(0, &img, &prm, nullptr, 0) != 0) continue;
        // Teacher points of the sixteen (brow ends, eye corners, mouth, cheeks, chin, nose).
        const int ref16[16] = {36, 17, 21, 39, 42, 22, 26, 45, 48, 51, 54, 57, 2, 14, 8, 30};
        for (int i = 0; i < 16; ++i) {
            all16.sum += std::hypot(pts[i].x - f.pts[ref16[i]][0], pts[i].y - f.pts[ref16[i]][1]) / iod;
            all16.n++;
        }
    }
    std::printf("key points over %ld validation faces (%ld refused): mode 1 mean error %.4f, mode 8 mean error %.4f (inter-ocular units)\n",
                faces, failed, key4.n ? key4.sum / key4.n : 0.0, all16.n ? all16.sum / all16.n : 0.0);
    return 0;
}

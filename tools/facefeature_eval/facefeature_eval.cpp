// facefeature_eval: mean distance of PMJB_FeatureDetect's four key points (mode 1) to
// dlib's 68-point landmarks, in units of the inter-ocular distance, over LFW photos.
//
//   facefeature_eval <lfw folder> [max faces = 600]
//
// For each photo (folders and files in sorted order) dlib's frontal face detector gives
// the face nearest the centre; its rectangle is the request's face rectangle, and the
// shape predictor's points 36, 45, 48 and 54 (outer eye corners, mouth corners) are the
// reference. The inter-ocular distance is the distance of the two eye centres (means of
// points 36..41 and 42..47). Prints one line per key point and the overall mean.
#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <dirent.h>
#include <string>
#include <vector>

#include "pmjb.h"

namespace {

// Returns the bare names in a folder, either its subdirectories or everything else, sorted because
// readdir gives no fixed order and the face limit in main must cut at the same photo on each run.
// A folder that can't be opened gives an empty list, just like an empty one.
std::vector<std::string> List(const std::string& dir, bool dirs) {
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        const bool isDir = e->d_type == DT_DIR;
        // The length test applies to files only: a name needs more than four characters, so a bare
        // ".jpg" is dropped while "a.jpg" stays.
        if (isDir == dirs && (dirs || n.size() > 4)) out.push_back(n);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// Reads the whole file into memory and decodes it to packed BGR. On false the outputs may be unset
// or partly filled, so callers must not use them.
bool Decode(const std::string& path, int* w, int* h, std::vector<uint8_t>* bgr) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    std::vector<uint8_t> jpg;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) jpg.insert(jpg.end(), buf, buf + n);
    std::fclose(f);
    tjhandle t = tjInitDecompress();
    int ss, cs;
    // The header comes first because the pixel buffer is sized from its width and height.
    bool ok = tjDecompressHeader3(t, jpg.data(), (unsigned long)jpg.size(), w, h, &ss, &cs) == 0;
    if (ok) {
        bgr->resize((size_t)*w * *h * 3);
        // Pitch 0 means rows without padding, which the w * 3 stride and the pixel indexing in
        // main depend on.
        ok = tjDecompress2(t, jpg.data(), (unsigned long)jpg.size(), bgr->data(), *w, 0, *h, TJPF_BGR, 0) == 0;
    }
    tjDestroy(t);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <lfw folder> [max faces]\n", argv[0]);
        return 2;
    }
    const std::string root = argv[1];
    const int maxFaces = argc > 2 ? std::atoi(argv[2]) : 600;
    dlib::frontal_face_detector detector = dlib::get_frontal_face_detector();
    dlib::shape_predictor predictor;
    dlib::deserialize(VL_DLIB_SHAPE_MODEL) >> predictor;
    const int ref[4] = {36, 45, 48, 54};
    const char* names[4] = {"left eye outer", "right eye outer", "mouth left", "mouth right"};
    double sum[4] = {0, 0, 0, 0};
    int faces = 0, noFace = 0, failed = 0;
    for (const std::string& person : List(root, true)) {
        for (const std::string& file : List(root + "/" + person, false)) {
            // Leaves only this person's photos; the same test after the inner loop ends the outer
            // one. Photos without a measured face don't use up the limit.
            if (faces >= maxFaces) break;
            int w, h;
            std::vector<uint8_t> bgr;
            if (!Decode(root + "/" + person + "/" + file, &w, &h, &bgr)) continue;
            dlib::array2d<dlib::rgb_pixel> img(h, w);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const uint8_t* p = &bgr[((size_t)y * w + x) * 3];
                    // The buffer is BGR and rgb_pixel takes red first, hence the reversed indices.
                    img[y][x] = dlib::rgb_pixel(p[2], p[1], p[0]);
                }
            const std::vector<dlib::rectangle> dets = detector(img);
            if (dets.empty()) {
                ++noFace;
                continue;
            }
            dlib::rectangle best = dets[0];
            // Larger than any squared distance in a photo, so the first rectangle always replaces
            // it; on a tie the earlier detection stays.
            double bestD = 1e30;
            for (const auto& r : dets) {
                const double dx = (r.left() + r.right()) / 2.0 - w / 2.0, dy = (r.top() + r.bottom()) / 2.0 - h / 2.0;
                if (dx * dx + dy * dy < bestD) {
                    bestD = dx * dx + dy * dy;
                    best = r;
                }
            }
            const dlib::full_object_detection shape = predictor(img, best);
            __tag_point pts[4];
            PMJB_IMAGE im{w, h, 0x201, w * 3, bgr.data()};
            // dlib may return a rectangle reaching past the photo, so it is clamped to inclusive
            // pixel bounds: in a photo 250 wide, left -5 becomes 0 and right 262 becomes 249.
            PMJB_FEATUREPARAM prm{(int32_t)std::max<long>(0, best.left()), (int32_t)std::max<long>(0, best.top()),
                                  (int32_t)std::min<long>(w - 1, best.right()),
                                  (int32_t)std::min<long>(h - 1, best.bottom()), 1, pts, 1};
            // A nonzero result counts as refused, and pts is read only after a zero.
            if (PMJB_FeatureDetect(nullptr, &im, &prm, nullptr, 0) != 0) {
                ++failed;
                continue;
            }
            double lx = 0, ly = 0, rx = 0, ry = 0;
            for (int i = 36; i < 42; ++i) {
                lx += shape.part(i).x() / 6.0;
                ly += shape.part(i).y() / 6.0;
            }
            for (int i = 42; i < 48; ++i) {
                rx += shape.part(i).x() / 6.0;
                ry += shape.part(i).y() / 6.0;
            }
            const double iod = std::hypot(rx - lx, ry - ly);
            // Avoids dividing by a distance near zero; such a face enters none of the three
            // printed counts.
            if (iod < 1) continue;
            // Relies on pts, ref and names sharing one order. A miss of 3 pixels across and 4 down
            // with eyes 50 apart adds 5 / 50 = 0.1.
            for (int k = 0; k < 4; ++k)
                sum[k] += std::hypot(pts[k].x - shape.part(ref[k]).x(), pts[k].y - shape.part(ref[k]).y()) / iod;
            // Counted only once all four sums have grown, so it is the right divisor for each of
            // them.
            ++faces;
        }
        if (faces >= maxFaces) break;
    }
    std::printf("faces measured: %d (no dlib face: %d, refused: %d)\n", faces, noFace, failed);
    double all = 0;
    for (int k = 0; k < 4; ++k) {
        std::printf("%-16s mean distance %.4f inter-ocular\n", names[k], faces ? sum[k] / faces : 0.0);
        all += faces ? sum[k] / faces : 0.0;
    }
    std::printf("%-16s mean distance %.4f inter-ocular\n", "all four", all / 4);
    // Exit status 1 means nothing was measured, as with an unreadable folder or a limit that atoi
    // turns into 0.
    return faces > 0 ? 0 : 1;
}

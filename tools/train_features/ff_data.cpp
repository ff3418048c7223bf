/*
 * Turns labelled faces into the geometry the trainers cut their samples from. FacesOfSplit picks
 * the faces, LoadFace loads one photo and derives eyes, nose and mouth from its 68 landmarks, and
 * Jitter varies a box. For a mirrored view, the pixels, landmarks and face box are flipped before
 * anything is measured, so a FaceView stays in one coordinate system.
 */
#include "ff_data.h"

#include <algorithm>
#include <cmath>

namespace ffd {

// The results point into labels, so that vector must outlive them and stay unchanged.
std::vector<FaceRef> FacesOfSplit(const std::vector<train::LabelledImage>& labels, int split) {
    std::vector<FaceRef> out;
    for (const auto& im : labels)
        for (const auto& f : im.faces)
            if (f.split == split) out.push_back(FaceRef{im.path, &f});
    return out;
}

bool LoadFace(const std::string& lfw, const FaceRef& ref, bool mirror, FaceView* out) {
    if (!train::LoadPhoto(lfw + "/" + ref.path, out->photo, true)) return false;
    const train::Face& f = *ref.face;
    const int W = out->photo.w;
    float p[68][2];
    for (int i = 0; i < 68; ++i) {
        // Pixel column x lands on W - 1 - x: with W = 100, column 10 goes to 89.
        p[i][0] = mirror ? (float)(W - 1) - f.pts[i][0] : f.pts[i][0];
        p[i][1] = f.pts[i][1];
    }
    train::Face g = f;
    if (mirror) {
        std::vector<uint8_t>& b = out->photo.bgr;
        for (int y = 0; y < out->photo.h; ++y)
            for (int x = 0; x < W / 2; ++x)
                for (int c = 0; c < 3; ++c)
                    std::swap(b[((size_t)y * W + x) * 3 + c], b[((size_t)y * W + (W - 1 - x)) * 3 + c]);
        // The box flips by its far edge: x = 10, w = 20 in 100 columns covers 10 to 29 and becomes
        // 70 to 89, so x is 70.
        g.x = (float)W - (f.x + f.w);
    }
    out->box = ffp::FaceRect(g, out->photo.w, out->photo.h);
    for (int e = 0; e < 2; ++e) {
        out->eye[e] = Pt{0, 0};
        for (int i = 0; i < 6; ++i) {
            out->eye[e].x += p[36 + 6 * e + i][0] / 6.0;
            out->eye[e].y += p[36 + 6 * e + i][1] / 6.0;
        }
    }
    // Mirroring puts landmarks 36 to 41 on the right, hence the swap.
    if (out->eye[0].x > out->eye[1].x) std::swap(out->eye[0], out->eye[1]);
    out->nose = Pt{p[30][0], p[30][1]};
    out->noseWidth = std::fabs(p[35][0] - p[31][0]);
    out->mouth = Pt{(p[48][0] + p[54][0] + p[51][0] + p[57][0]) / 4.0, (p[48][1] + p[54][1] + p[51][1] + p[57][1]) / 4.0};
    out->mouthWidth = std::hypot(p[54][0] - p[48][0], p[54][1] - p[48][1]);
    const double lx = (p[36][0] + p[39][0]) / 2, ly = (p[36][1] + p[39][1]) / 2;
    const double rx = (p[42][0] + p[45][0]) / 2, ry = (p[42][1] + p[45][1]) / 2;
    out->iod = std::hypot(rx - lx, ry - ly);
    return out->iod >= 5;
}

__tag_rect Jitter(const __tag_rect& box, int w, int h, double shift, double grow, std::mt19937& rng) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    const double bw = box.right - box.left + 1, bh = box.bottom - box.top + 1;
    const double g = 1.0 + grow * u(rng);
    const double cx = (box.left + box.right) / 2.0 + shift * bw * u(rng);
    const double cy = (box.top + box.bottom) / 2.0 + shift * bh * u(rng);
    const double nw = std::max(24.0, bw * g), nh = std::max(24.0, bh * g);
    __tag_rect r{(int32_t)std::lround(cx - nw / 2), (int32_t)std::lround(cy - nh / 2), 0, 0};
    r.right = r.left + (int32_t)nw - 1;
    r.bottom = r.top + (int32_t)nh - 1;
    r.left = std::max(0, r.left);
    r.top = std::max(0, r.top);
    r.right = std::min(w - 1, r.right);
    r.bottom = std::min(h - 1, r.bottom);
    // Clipping at the photo's edge can leave too little; the box is then returned unjittered.
    if (r.right - r.left < 20 || r.bottom - r.top < 20) return box;
    return r;
}

}  // namespace ffd

/*
 * Reads face labels and decoded photographs into memory, and cuts or rescales grey planes from
 * them. A photograph becomes parallel row-major planes sharing one index, y * w + x, which the
 * sampling and turning code relies on. Window sampling and resizing both go through one clamped
 * bilinear lookup, so they agree on pixel centres and borders. The wallpaper listing is
 * independent of this: it walks directories, merges size variants and then splits the result.
 */
#include "train_common.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <dirent.h>
#include <sys/stat.h>

namespace train {

// Groups rows by path, in order of first appearance; the person of an image comes from its first
// row. A file that cannot be opened gives an empty list.
std::vector<LabelledImage> LoadLabels(const std::string& file) {
    std::ifstream in(file);
    std::vector<LabelledImage> out;
    // Holds positions rather than pointers, because push_back may move the elements of out.
    std::map<std::string, size_t> index;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ss(line);
        Face f;
        ss >> f.path >> f.person >> f.split;
        auto it = index.find(f.path);
        if (it == index.end()) {
            it = index.emplace(f.path, out.size()).first;
            out.push_back(LabelledImage{f.path, f.person, false, {}});
        }
        LabelledImage& im = out[it->second];
        // Such a row needs only its first three fields, so it is handled before the box and
        // landmarks are read.
        if (f.split == 3) {
            im.faceless = true;
            continue;
        }
        ss >> f.x >> f.y >> f.w >> f.h >> f.yaw;
        for (auto& p : f.pts) ss >> p[0] >> p[1];
        // A row with missing or malformed numbers loses its face, but its image entry stays,
        // possibly with no faces.
        if (!ss) continue;
        im.faces.push_back(f);
    }
    return out;
}

// Both bounds lie right at neutral chroma: u = v = 128 gives 48512 and 259072, so pure grey just
// passes, while u = 129 or u = 127 with v = 128 fails. Any change in rounding upstream shifts that
// edge.
bool SkinTest(int u, int v) { return 1816 * u - 1437 * v < 48513 && 587 * u + 1437 * v >= 259072; }

// Returns false with out untouched when the file cannot be decoded.
bool LoadPhoto(const std::string& file, Photo& out, bool keepBgr) {
    cv::Mat m = cv::imread(file, cv::IMREAD_COLOR);
    if (m.empty()) return false;
    out.w = m.cols;
    out.h = m.rows;
    out.grey.resize(static_cast<size_t>(m.cols) * m.rows);
    out.skin.resize(out.grey.size());
    for (int y = 0; y < m.rows; ++y) {
        const uint8_t* p = m.ptr<uint8_t>(y);
        for (int x = 0; x < m.cols; ++x) {
            int B = p[3 * x], G = p[3 * x + 1], R = p[3 * x + 2];
            // The weights add up to 1024, so a grey pixel keeps its exact value and yields U = V =
            // 128.
            int Y = (306 * R + 601 * G + 117 * B) >> 10;
            int U = ((B - Y) * 578 + 131072) >> 10, V = ((R - Y) * 730 + 131072) >> 10;
            out.grey[static_cast<size_t>(y) * m.cols + x] = static_cast<uint8_t>(Y);
            out.skin[static_cast<size_t>(y) * m.cols + x] = SkinTest(U, V) ? 1 : 0;
        }
    }
    if (keepBgr) out.bgr.assign(m.data, m.data + static_cast<size_t>(m.cols) * m.rows * 3);
    return true;
}

// Coordinates are pixel indices, with whole numbers at pixel centres. Needs a plane of at least 1
// x 1.
static inline float pix(const std::vector<uint8_t>& g, int w, int h, float x, float y) {
    if (x < 0) x = 0;
    if (y < 0) y = 0;
    if (x > w - 1) x = static_cast<float>(w - 1);
    if (y > h - 1) y = static_cast<float>(h - 1);
    // Truncation equals floor here only because negative coordinates were clamped first.
    int ix = static_cast<int>(x), iy = static_cast<int>(y);
    // At the last column or row the neighbour is the pixel itself, which avoids reading past the
    // plane.
    int ix1 = std::min(ix + 1, w - 1), iy1 = std::min(iy + 1, h - 1);
    float fx = x - ix, fy = y - iy;
    const uint8_t* r0 = &g[static_cast<size_t>(iy) * w];
    const uint8_t* r1 = &g[static_cast<size_t>(iy1) * w];
    float a = r0[ix] + (r0[ix1] - r0[ix]) * fx;
    float b = r1[ix] + (r1[ix1] - r1[ix]) * fx;
    return a + (b - a) * fy;
}

void SampleWindow(const std::vector<uint8_t>& grey, int w, int h, float cx, float cy, float side, float angleDeg,
                  bool mirror, uint8_t out[400]) {
    const float a = angleDeg * static_cast<float>(M_PI) / 180.f;
    const float c = std::cos(a), s = std::sin(a), st = side / 20.f;
    for (int j = 0; j < 20; ++j)
        for (int i = 0; i < 20; ++i) {
            // Offsets run between cell centres: side 40 gives a step of 2 and u from -19 to 19.
            float u = (i + 0.5f - 10.f) * st, v = (j + 0.5f - 10.f) * st;
            // Flipping before the rotation mirrors the window about its own axis, not the image's.
            if (mirror) u = -u;
            // Counter-clockwise in the image (y down): x' = c u + s v, y' = -s u + c v.
            float x = cx + c * u + s * v - 0.5f, y = cy - s * u + c * v - 0.5f;
            float p = pix(grey, w, h, x, y);
            out[j * 20 + i] = static_cast<uint8_t>(std::min(255.f, std::max(0.f, p + 0.5f)));
        }
}

// Halving a width of 4 samples at 0.5 and 2.5, averaging neighbouring pairs; stronger reductions
// skip source pixels.
std::vector<uint8_t> Resize(const std::vector<uint8_t>& src, int sw, int sh, int dw, int dh) {
    std::vector<uint8_t> out(static_cast<size_t>(dw) * dh);
    const float fx = static_cast<float>(sw) / dw, fy = static_cast<float>(sh) / dh;
    for (int y = 0; y < dh; ++y)
        for (int x = 0; x < dw; ++x)
            out[static_cast<size_t>(y) * dw + x] =
                static_cast<uint8_t>(pix(src, sw, sh, (x + 0.5f) * fx - 0.5f, (y + 0.5f) * fy - 0.5f) + 0.5f);
    return out;
}

Photo QuarterTurn(const Photo& p, int turns) {
    // Wraps any count into 0 to 3, so 5 acts as 1 and -1 as 3.
    turns &= 3;
    if (turns == 0) return p;
    Photo o;
    const bool swap = turns & 1;
    o.w = swap ? p.h : p.w;
    o.h = swap ? p.w : p.h;
    o.grey.resize(p.grey.size());
    o.skin.resize(p.skin.size());
    if (!p.bgr.empty()) o.bgr.resize(p.bgr.size());
    for (int y = 0; y < p.h; ++y)
        for (int x = 0; x < p.w; ++x) {
            int nx, ny;
            if (turns == 1) { nx = p.h - 1 - y; ny = x; }          // 90 clockwise
            else if (turns == 2) { nx = p.w - 1 - x; ny = p.h - 1 - y; }
            else { nx = y; ny = p.w - 1 - x; }                      // 270 clockwise
            // The target index uses the new width. For a 3 x 2 photo turned once, o.w is 2 and
            // pixel (0, 0) lands at (1, 0), the top right.
            size_t si = static_cast<size_t>(y) * p.w + x, di = static_cast<size_t>(ny) * o.w + nx;
            o.grey[di] = p.grey[si];
            o.skin[di] = p.skin[si];
            if (!p.bgr.empty())
                for (int k = 0; k < 3; ++k) o.bgr[3 * di + k] = p.bgr[3 * si + k];
        }
    return o;
}

static void walk(const std::string& dir, std::vector<std::string>& out) {
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        // Also drops "." and "..", which would otherwise recurse without end.
        if (n[0] == '.') continue;
        std::string p = dir + "/" + n;
        struct stat st {};
        if (stat(p.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            walk(p, out);
            continue;
        }
        // The comparison is case-sensitive. Without a dot, npos + 1 wraps to 0 and the whole name
        // is compared.
        std::string ext = n.substr(n.find_last_of('.') + 1);
        if (ext == "jpg" || ext == "jpeg" || ext == "png" || ext == "webp") out.push_back(p);
    }
    closedir(d);
}

std::vector<std::string> WallpaperFiles(bool heldOut) {
    std::vector<std::string> all, out;
    walk("/usr/share/wallpapers", all);
    walk("/usr/share/backgrounds", all);
    std::sort(all.begin(), all.end());
    // Several packages ship the same picture at many sizes: keep the largest of each
    // picture directory (KDE's contents/images*) once.
    std::map<std::string, std::pair<long, std::string>> best;
    for (const auto& f : all) {
        std::string key = f;
        size_t pos = f.find("/contents/");
        if (pos != std::string::npos) key = f.substr(0, pos) + (f.find("images_dark") != std::string::npos ? "#dark" : "");
        // Others name the sizes in the file name (Elephants.jpg, Elephants_3840x2160.jpg).
        const size_t dot = key.find_last_of('.'), us = key.find_last_of('_');
        // The underscore must belong to the file name, not a directory. Elephants_3840x2160.jpg
        // gets the key of Elephants.jpg; the extension stays in the key, so a png of the same name
        // remains separate.
        if (pos == std::string::npos && dot != std::string::npos && us != std::string::npos && us < dot &&
            key.find('/', us) == std::string::npos) {
            const std::string size = key.substr(us + 1, dot - us - 1);
            const size_t x = size.find('x');
            if (x != std::string::npos && x > 0 && x + 1 < size.size() &&
                size.find_first_not_of("0123456789x") == std::string::npos)
                key = key.substr(0, us) + key.substr(dot);
        }
        struct stat st {};
        stat(f.c_str(), &st);
        auto it = best.find(key);
        // Largest means bytes on disk; on a tie the first path in sorted order stays.
        if (it == best.end() || st.st_size > it->second.first) best[key] = {static_cast<long>(st.st_size), f};
    }
    size_t i = 0;
    for (const auto& kv : best) {
        // Counts pictures after merging, in key order, so positions 3, 7, 11 are held out and the
        // variants merged under one key cannot fall on both sides. Adding or removing a picture
        // can shift later ones across the split.
        if ((i % 4 == 3) == heldOut) out.push_back(kv.second.second);
        ++i;
    }
    return out;
}

}  // namespace train

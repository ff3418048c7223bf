// Labels the LFW photographs with dlib's frontal face detector and 68-point shape
// predictor: one line per detected face,
//   <relative path> <person index> <split> <x> <y> <w> <h> <yaw degrees> <68 x,y pairs>
// split: 0 training people, 1 validation people (every fifth person in name order).
// The box is dlib's detection; faces whose box centre is within 40 pixels of the image
// centre are the labelled subject, others get split 2 (bystanders: only used to keep
// negative windows away from them).
//   label_lfw <lfw dir> <shape_predictor_68_face_landmarks.dat> > labels.txt
#include <dlib/image_io.h>
#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <dirent.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

static std::vector<std::string> listDir(const std::string& dir, bool dirs) {
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n[0] == '.') continue;
        bool isDir = e->d_type == DT_DIR;
        if (isDir == dirs) out.push_back(n);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// Yaw from the nose tip between the jaw ends: 0 frontal, positive when the nose is right
// of the jaw centre in the image.
static double yawOf(const dlib::full_object_detection& s) {
    double x0 = s.part(0).x(), x16 = s.part(16).x(), xn = s.part(30).x();
    if (x16 - x0 < 1) return 0;
    double r = (xn - x0) / (x16 - x0) * 2 - 1;
    r = std::max(-1.0, std::min(1.0, r));
    return std::asin(r) * 180 / M_PI;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: label_lfw <lfw dir> <shape predictor> [threads]\n");
        return 2;
    }
    const std::string root = argv[1];
    const int threads = argc > 3 ? std::atoi(argv[3]) : 8;
    struct Job { std::string rel; int person; };
    std::vector<Job> jobs;
    std::vector<std::string> people = listDir(root, true);
    for (size_t p = 0; p < people.size(); ++p)
        for (const auto& f : listDir(root + "/" + people[p], false)) jobs.push_back({people[p] + "/" + f, (int)p});
    std::vector<std::string> lines(jobs.size());
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            dlib::frontal_face_detector det = dlib::get_frontal_face_detector();
            dlib::shape_predictor sp;
            dlib::deserialize(argv[2]) >> sp;
            for (size_t i; (i = next++) < jobs.size();) {
                dlib::array2d<unsigned char> img;
                try {
                    dlib::load_image(img, root + "/" + jobs[i].rel);
                } catch (...) {
                    continue;
                }
                std::vector<dlib::rectangle> faces = det(img);
                std::string out;
                for (const auto& r : faces) {
                    dlib::full_object_detection s = sp(img, r);
                    double cx = (r.left() + r.right()) / 2.0 - img.nc() / 2.0;
                    double cy = (r.top() + r.bottom()) / 2.0 - img.nr() / 2.0;
                    int split = std::hypot(cx, cy) < 40 ? (jobs[i].person % 5 == 4 ? 1 : 0) : 2;
                    char buf[64];
                    std::snprintf(buf, sizeof buf, " %d %d %ld %ld %ld %ld %.1f", jobs[i].person, split, r.left(),
                                  r.top(), r.width(), r.height(), yawOf(s));
                    out += jobs[i].rel + buf;
                    for (unsigned k = 0; k < s.num_parts(); ++k) {
                        std::snprintf(buf, sizeof buf, " %ld %ld", s.part(k).x(), s.part(k).y());
                        out += buf;
                    }
                    out += "\n";
                }
                if (faces.empty()) out = jobs[i].rel + " " + std::to_string(jobs[i].person) + " 3\n";
                lines[i] = out;
            }
        });
    for (auto& t : pool) t.join();
    for (const auto& l : lines) std::fputs(l.c_str(), stdout);
    return 0;
}

// teacher_points: the teacher's face box and key landmarks on one photograph (dlib's HOG
// face detector and 68-point shape predictor), for writing hand-checked expectations into
// tests. Prints each face's box (inclusive) and the points the four key points of mode 1
// are measured against (36, 45, 48, 54), the eye centres and the inter-ocular distance.
//
//   teacher_points PHOTO.jpg
#include <dlib/image_io.h>
#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>

#include <cmath>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PHOTO.jpg\n", argv[0]);
        return 2;
    }
    dlib::array2d<dlib::rgb_pixel> img;
    dlib::load_image(img, argv[1]);
    dlib::frontal_face_detector detector = dlib::get_frontal_face_detector();
    dlib::shape_predictor predictor;
    dlib::deserialize(VL_DLIB_SHAPE_MODEL) >> predictor;
    for (const dlib::rectangle& r : detector(img)) {
        const dlib::full_object_detection s = predictor(img, r);
        std::printf("box %ld %ld %ld %ld\n", r.left(), r.top(), r.right(), r.bottom());
        for (int i : {36, 39, 42, 45, 48, 54, 30})
            std::printf("  landmark %d: %ld %ld\n", i, s.part(i).x(), s.part(i).y());
        double e[2][2] = {{0, 0}, {0, 0}};
        for (int k = 0; k < 2; ++k)
            for (int i = 0; i < 6; ++i) {
                e[k][0] += s.part(36 + 6 * k + i).x() / 6.0;
                e[k][1] += s.part(36 + 6 * k + i).y() / 6.0;
            }
        std::printf("  eye centres: %.1f %.1f, %.1f %.1f\n", e[0][0], e[0][1], e[1][0], e[1][1]);
        const double lx = (s.part(36).x() + s.part(39).x()) / 2.0, ly = (s.part(36).y() + s.part(39).y()) / 2.0;
        const double rx = (s.part(42).x() + s.part(45).x()) / 2.0, ry = (s.part(42).y() + s.part(45).y()) / 2.0;
        std::printf("  inter-ocular distance: %.1f\n", std::hypot(rx - lx, ry - ly));
    }
    return 0;
}

// Each quantiser on the sample photos: a 256-colour palette and its error-diffused remapping
// must stay within 30 dB PSNR of the source.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "quant/pmquant.h"
#include "quant_test_util.h"

namespace {

struct PhotoCase {
    const char* photo;
    int32_t type;
};

// Gives the label for the printed line and the failure message; any value other than the first two
// reads as Wu.
const char* TypeName(int32_t t) {
    return t == PMQUANT_TYPE_MEDIANCUT ? "median cut" : t == PMQUANT_TYPE_NEUQUANT ? "NeuQuant" : "Wu";
}

class PhotoPsnr : public ::testing::TestWithParam<PhotoCase> {};

TEST_P(PhotoPsnr, RemappedImageStaysAbove30dB) {
    const PhotoCase c = GetParam();
    const qtest::Bgr src = qtest::LoadPhoto(c.photo);
    ASSERT_GT(src.width, 0) << c.photo;
    PMQuantState* q = PMQuant_CreatePalette(c.type);
    ASSERT_NE(q, nullptr);
    std::vector<uint8_t> palette(PMQUANT_PALETTE_BYTES, 0);
    ASSERT_EQ(PMQuant_GetPalette(q, src.px.data(), src.pitch, src.width, src.height, 256,
                                 palette.data()),
              0);
    qtest::Bgr work = src;   // types 0 and 1 diffuse into the source
    // Index rows are rounded up to a multiple of four, so a width of 451 gives a pitch of 452. The
    // PSNR call needs the same pitch to find its rows.
    const int32_t ipitch = (src.width + 3) & ~3;
    std::vector<uint8_t> idx(static_cast<size_t>(ipitch) * src.height, 0);
    ASSERT_EQ(PMQuant_Remapfloyd(q, work.px.data(), work.pitch, idx.data(), ipitch, src.width,
                                 src.height, palette.data()),
              0);
    // Compared with src and not with work, because work may hold diffused errors by now. 30 dB
    // corresponds to a mean squared error of about 65.
    const double psnr = qtest::RemapPsnr(src, idx, ipitch, palette.data());
    std::printf("[ psnr     ] %-13s %-10s %6.2f dB\n", c.photo, TypeName(c.type), psnr);
    EXPECT_GE(psnr, 30.0) << c.photo << " " << TypeName(c.type);
    PMQuant_DestroyPalette(q);
}

// Crosses four photos with three types into 12 cases. The names are string literals, so the stored
// pointers stay valid for the whole run.
std::vector<PhotoCase> Cases() {
    std::vector<PhotoCase> v;
    for (const char* p : {"astronaut.jpg", "chelsea.jpg", "coffee.jpg", "rocket.jpg"})
        for (int32_t t : {PMQUANT_TYPE_MEDIANCUT, PMQUANT_TYPE_NEUQUANT, PMQUANT_TYPE_WU})
            v.push_back({p, t});
    return v;
}

INSTANTIATE_TEST_SUITE_P(Photos, PhotoPsnr, ::testing::ValuesIn(Cases()));

}  // namespace

// Helpers shared by the C++ tests: fixture paths, file bytes, image comparison.
#ifndef VL_TEST_SUPPORT_H
#define VL_TEST_SUPPORT_H

#include <cstdint>
#include <string>
#include <vector>

namespace vltest {

// Path of a file under tests/fixtures/.
std::string FixturePath(const std::string& name);
// Path of a scratch file in the build tree, in a folder of this process's own (the
// folder exists).
std::string ScratchPath(const std::string& name);
// Whole file, or empty when it cannot be read.
std::vector<uint8_t> ReadFile(const std::string& path);
bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);

// PSNR in dB of two equally long 8-bit sample runs (infinity when equal).
double Psnr(const uint8_t* a, const uint8_t* b, size_t n);
// PSNR of two planes of w x h samples with their own pitches and sample steps.
double PsnrPlane(const uint8_t* a, int a_pitch, int a_step, const uint8_t* b, int b_pitch,
                 int b_step, int w, int h);

}  // namespace vltest

#endif

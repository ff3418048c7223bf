// Helpers shared by the C++ tests: fixture paths, file bytes, image comparison, a memory
// pool over a private block and the allocation-failure hook.
#ifndef VL_TEST_SUPPORT_H
#define VL_TEST_SUPPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "mmem.h"

namespace vltest {

// Path of a file under tests/fixtures/.
std::string FixturePath(const std::string& name);
// Path of a scratch file in the build tree, in a folder of this process's own (the
// folder exists).
std::string ScratchPath(const std::string& name);
// Whole file, or empty when it cannot be read.
std::vector<uint8_t> ReadFile(const std::string& path);
bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);

// A photograph decoded by libjpeg-turbo itself (not through the library's codec): BGR,
// rows unpadded; w = h = 0 and no pixels when the file cannot be read or decoded.
struct BgrImage {
    int w = 0, h = 0;
    std::vector<uint8_t> px;
};
BgrImage DecodeJpegBgr(const std::string& path);

// PSNR in dB of two equally long 8-bit sample runs (infinity when equal).
double Psnr(const uint8_t* a, const uint8_t* b, size_t n);
// PSNR of two planes of w x h samples with their own pitches and sample steps.
double PsnrPlane(const uint8_t* a, int a_pitch, int a_step, const uint8_t* b, int b_pitch,
                 int b_step, int w, int h);

// A memory pool over a private block of `size` bytes, with its bytes in use.
class TestPool {
public:
    explicit TestPool(uint32_t size = 1u << 20) : block_(size) {
        handle_ = MMemMgrCreate(block_.data(), size);
    }
    ~TestPool() { MMemMgrDestroy(handle_); }
    TestPool(const TestPool&) = delete;
    TestPool& operator=(const TestPool&) = delete;
    MHandle get() const { return handle_; }
    uint32_t used() const {
        uint32_t used = 0, largest = 0;
        MMemGetStats(handle_, &used, &largest);
        return used;
    }

private:
    std::vector<uint8_t> block_;
    MHandle handle_ = nullptr;
};

// Makes allocations fail after `n` more have succeeded, for its lifetime.
struct FailAfter {
    explicit FailAfter(int32_t n) { MMemTestFailAfter(n); }
    ~FailAfter() { MMemTestFailAfter(-1); }
    FailAfter(const FailAfter&) = delete;
    FailAfter& operator=(const FailAfter&) = delete;
};

}  // namespace vltest

#endif

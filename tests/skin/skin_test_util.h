// Helpers of the skin engine tests: a pool over a heap block and small random tools.
#ifndef VL_SKIN_TEST_UTIL_H
#define VL_SKIN_TEST_UTIL_H

#include <cstdint>
#include <random>
#include <vector>

#include "mmem.h"

namespace skintest {

// A memory pool over its own block, destroyed with the object.
class TestPool {
public:
    explicit TestPool(uint32_t size) : block_(size) { handle_ = MMemMgrCreate(block_.data(), size); }
    ~TestPool() {
        if (handle_ != nullptr) MMemMgrDestroy(handle_);
    }
    TestPool(const TestPool&) = delete;
    TestPool& operator=(const TestPool&) = delete;
    MHandle get() const { return handle_; }
    uint32_t Used() const {
        uint32_t used = 0;
        MMemGetStats(handle_, &used, nullptr);
        return used;
    }

private:
    std::vector<uint8_t> block_;
    MHandle handle_ = nullptr;
};

// Resets the allocation-failure hook when a test ends, whatever happens.
struct FailHookGuard {
    ~FailHookGuard() { MMemTestFailAfter(-1); }
};

inline std::vector<uint8_t> RandomBytes(std::mt19937& rng, size_t n) {
    std::vector<uint8_t> v(n);
    std::uniform_int_distribution<int> d(0, 255);
    for (auto& b : v) b = uint8_t(d(rng));
    return v;
}

}  // namespace skintest

#endif

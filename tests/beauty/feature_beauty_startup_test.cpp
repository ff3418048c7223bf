// Start-up and release of the beautification feature's engine side: pool, engine,
// records, model data, and their log lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "feature_beauty.h"
#include "mmem.h"
#include "vl_log_capture.h"
#include "vl_test_support.h"

namespace {

struct Line {
    std::string level;
    std::string text;
};

// Captures the feature's log lines while it lives.
class LogCapture {
public:
    LogCapture() { vl_log_capture_begin(1); }
    ~LogCapture() { vl_log_capture_end(); }
    std::vector<Line> lines() const {
        std::vector<Line> out;
        char buf[1200];
        for (int i = 0; vl_log_capture_line(i, buf, sizeof buf) >= 0; ++i) {
            const std::string s(buf);
            const std::string tag = " BeautyJNI: ";
            const auto at = s.find(tag);
            if (at != std::string::npos) out.push_back({s.substr(0, at), s.substr(at + tag.size())});
        }
        return out;
    }
    // How often a line with this text and level was written.
    int count(const std::string& level, const std::string& text) const {
        int n = 0;
        for (const Line& l : lines()) n += l.level == level && l.text == text;
        return n;
    }
    int countStartingWith(const std::string& level, const std::string& prefix) const {
        int n = 0;
        for (const Line& l : lines()) n += l.level == level && l.text.rfind(prefix, 0) == 0;
        return n;
    }
};

// Points the model data setting at a file of the given size (or at no file) for one test.
class ModelFile {
public:
    explicit ModelFile(long size, const std::string& name = "config.dat") {
        path_ = vltest::ScratchPath(name);
        std::remove(path_.c_str());
        if (size >= 0) {
            std::vector<uint8_t> bytes(static_cast<size_t>(size));
            for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 31 + 7);
            EXPECT_TRUE(vltest::WriteFile(path_, bytes));
            bytes_ = std::move(bytes);
        }
        setenv(VL_CONFIG_DATA_ENV, path_.c_str(), 1);
    }
    ~ModelFile() { unsetenv(VL_CONFIG_DATA_ENV); }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    std::string path_;
    std::vector<uint8_t> bytes_;
};

bool EngineSideStopped() {
    return !gpBeautyWorkBuffer && !ghBeautyMemMgr && !ghBeautyEngine && !gpBeautyParam &&
           !gpBeautyResult && !gpConfigdata;
}

using vltest::FailAfter;

TEST(BeautyStartup, StartsEverythingOverTheFullPoolAndReleasesIt) {
    ModelFile model(CONFIG_DATA_SIZE);
    LogCapture log;
    ASSERT_EQ(Init_Pelinor(), 0);
    ASSERT_NE(gpBeautyWorkBuffer, nullptr);
    ASSERT_NE(ghBeautyMemMgr, nullptr);
    ASSERT_NE(ghBeautyEngine, nullptr);
    ASSERT_NE(gpBeautyParam, nullptr);
    ASSERT_NE(gpBeautyResult, nullptr);
    ASSERT_NE(gpConfigdata, nullptr);
    EXPECT_EQ(std::memcmp(gpConfigdata, model.bytes().data(), CONFIG_DATA_SIZE), 0);
    const auto* engine = static_cast<const PSM_ENGINE*>(ghBeautyEngine);
    EXPECT_EQ(engine->hMemMgr, ghBeautyMemMgr);
    EXPECT_NE(engine->hSkin, nullptr);
    const PSM_FACEPARAM zeroParam{};
    EXPECT_EQ(std::memcmp(gpBeautyParam, &zeroParam, sizeof zeroParam), 0);
    // The pool spans the whole block: a block of nearly its size can be had.
    uint32_t used = 0, largest = 0;
    ASSERT_EQ(MMemGetStats(ghBeautyMemMgr, &used, &largest), 0);
    EXPECT_GT(largest, STATIC_MEM_MAX - (1u << 20));
    EXPECT_EQ(log.count("D", "###JNI API: Init_Pelinor"), 1);
    EXPECT_EQ(log.countStartingWith("E", "###JNI"), 0);

    UnInit_Pelinor();
    EXPECT_TRUE(EngineSideStopped());
    EXPECT_EQ(log.count("D", "###JNI: UnInit_Pelinor"), 1);
    UnInit_Pelinor();  // safe when stopped
    EXPECT_TRUE(EngineSideStopped());
}

TEST(BeautyStartup, SecondStartKeepsTheFirstEngine) {
    ModelFile model(CONFIG_DATA_SIZE);
    LogCapture log;
    ASSERT_EQ(Init_Pelinor(), 0);
    void* const buffer = gpBeautyWorkBuffer;
    MHandle const engine = ghBeautyEngine;
    uint8_t* const config = gpConfigdata;
    EXPECT_EQ(Init_Pelinor(), 2);
    EXPECT_EQ(log.count("D", "###JNI error: Init_Pelinor ghBeautyMemMgr already exist"), 1);
    EXPECT_EQ(gpBeautyWorkBuffer, buffer);
    EXPECT_EQ(ghBeautyEngine, engine);
    EXPECT_EQ(gpConfigdata, config);
    UnInit_Pelinor();
    EXPECT_TRUE(EngineSideStopped());
}

// Softening, skin tone and face shape work without the model data, so start-up goes
// on; but no buffer of unfilled or partial data is kept for the outline locator.
TEST(BeautyStartup, ModelFileMissingShortOrLongLeavesNoModelData) {
    struct Case {
        const char* name;
        long size;  // -1: no file
        const char* line;
    };
    const Case cases[] = {
        {"missing", -1, "###JNI: LoadConfigData read Config Data MNull"},
        {"empty", 0, "###JNI Error: LoadConfigData"},
        {"short", CONFIG_DATA_SIZE - 1, "###JNI Error: LoadConfigData"},
        {"long", CONFIG_DATA_SIZE + 1, "###JNI Error: LoadConfigData"},
    };
    for (const Case& c : cases) {
        ModelFile model(c.size, std::string("config-") + c.name + ".dat");
        LogCapture log;
        EXPECT_EQ(Init_Pelinor(), 0) << c.name;
        EXPECT_NE(ghBeautyEngine, nullptr) << c.name;
        EXPECT_EQ(gpConfigdata, nullptr) << c.name;
        EXPECT_EQ(log.countStartingWith("E", c.line), 1) << c.name;
        EXPECT_EQ(log.countStartingWith("E", "###JNI"), 1) << c.name << ": one error line only";

        // The engine takes a request without model data when no blush is asked for, and
        // refuses blush.
        PSM_FACEPARAM p{};
        p.lFaceNum = 1;
        p.lFaceOrient[0] = 1;
        p.rcFace[0] = {0, 0, 10, 10};
        p.pModelData = gpConfigdata;
        EXPECT_EQ(PSM_SetParam(ghBeautyEngine, &p), PSM_OK) << c.name;
        p.lBlushLevel = 40;
        EXPECT_EQ(PSM_SetParam(ghBeautyEngine, &p), PSM_ERR_INVALID_PARAM) << c.name;
        UnInit_Pelinor();
        EXPECT_TRUE(EngineSideStopped()) << c.name;
    }
}

TEST(BeautyStartup, ModelFileOfExactSizeIsKept) {
    ModelFile model(CONFIG_DATA_SIZE);
    ASSERT_EQ(Init_Pelinor(), 0);
    ASSERT_NE(gpConfigdata, nullptr);
    EXPECT_EQ(std::memcmp(gpConfigdata, model.bytes().data(), CONFIG_DATA_SIZE), 0);
    std::vector<uint8_t> buffer(CONFIG_DATA_SIZE);
    EXPECT_TRUE(LoadConfigData(buffer.data(), CONFIG_DATA_SIZE));
    UnInit_Pelinor();
}

// Any allocation inside the engine's start-up failing: Init_Pelinor reports it and
// leaves the engine side stopped.
TEST(BeautyStartup, EngineStartFailureIsReportedAndReleasesEverything) {
    ModelFile model(CONFIG_DATA_SIZE);
    int failures = 0;
    for (int32_t n = 0;; ++n) {
        ASSERT_LT(n, 1000);
        LogCapture log;
        int32_t r;
        {
            FailAfter fail(n);
            r = Init_Pelinor();
        }
        if (r == 0) {
            UnInit_Pelinor();
            break;
        }
        ++failures;
        EXPECT_TRUE(r == PSM_ERR_NO_MEMORY || r == PSM_ERR_SUBENGINE || r == 1) << r;
        EXPECT_TRUE(EngineSideStopped()) << "after " << n;
        EXPECT_EQ(log.count("E", "###JNI: Init_Pelinor fail"), 1) << "after " << n;
    }
    EXPECT_GT(failures, 0);
    EXPECT_TRUE(EngineSideStopped());
}

// Virtual size of the process in kB (VmSize of /proc/self/status), 0 when unknown.
long VirtualSizeKb() {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return 0;
    char line[256];
    long kb = 0;
    while (std::fgets(line, sizeof line, f)) {
        if (std::sscanf(line, "VmSize: %ld kB", &kb) == 1) break;
    }
    std::fclose(f);
    return kb;
}

// Start and release many times. A pool block left behind would grow the address space
// by 55 MB a cycle; the leak check of the sanitizer run sees every block.
TEST(BeautyStartup, TwoHundredCyclesLeaveNothingBehind) {
    ModelFile model(CONFIG_DATA_SIZE);
    LogCapture quiet;
    ASSERT_EQ(Init_Pelinor(), 0);
    UnInit_Pelinor();
    const long before = VirtualSizeKb();
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(Init_Pelinor(), 0) << "cycle " << i;
        ASSERT_NE(gpConfigdata, nullptr);
        UnInit_Pelinor();
        ASSERT_TRUE(EngineSideStopped()) << "cycle " << i;
    }
    const long after = VirtualSizeKb();
#if defined(__SANITIZE_ADDRESS__)
    // Freed blocks wait in the sanitizer's quarantine (256 MB) before they go back.
    const long limitKb = 1L << 20;
#else
    const long limitKb = STATIC_MEM_MAX / 1024;
#endif
    if (before > 0) {
        EXPECT_LT(after - before, limitKb) << before << " -> " << after;
    }
}

}  // namespace

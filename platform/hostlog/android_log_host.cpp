// Host implementation of the Android log: "LEVEL TAG: text" lines on stderr, and a
// capture buffer that tests can switch on to read the lines back.
#include <android/log.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "vl_log_capture.h"

namespace {

// Builds one text line per log call, prints it to stderr and, while capture is on, also keeps it
// in a list that tests read back by index. The mutex guards the two flags and the list, which the
// capture functions change and the writer reads.
std::mutex g_log_mutex;
bool g_capturing = false;
bool g_quiet = false;
std::vector<std::string> g_lines;

const char* LevelName(int prio) {
    switch (prio) {
        case ANDROID_LOG_VERBOSE: return "V";
        case ANDROID_LOG_DEBUG: return "D";
        case ANDROID_LOG_INFO: return "I";
        case ANDROID_LOG_WARN: return "W";
        case ANDROID_LOG_ERROR: return "E";
        case ANDROID_LOG_FATAL: return "F";
        // UNKNOWN, DEFAULT and SILENT end up here; such lines are still written.
        default: return "?";
    }
}

}  // namespace

extern "C" int __android_log_write(int prio, const char* tag, const char* text) {
    std::string line = std::string(LevelName(prio)) + " " + (tag ? tag : "") + ": " + (text ? text : "");
    // Held over both the store and the print, so the two show lines in the same order.
    std::lock_guard<std::mutex> lock(g_log_mutex);
    if (g_capturing) g_lines.push_back(line);
    if (!g_quiet) std::fprintf(stderr, "%s\n", line.c_str());
    return 1;
}

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    // Longer text is cut to 1023 characters plus the terminator.
    std::vsnprintf(buf, sizeof buf, fmt ? fmt : "", ap);
    va_end(ap);
    return __android_log_write(prio, tag, buf);
}

extern "C" void vl_log_capture_begin(int quiet) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_capturing = true;
    g_quiet = quiet != 0;
    g_lines.clear();
}

extern "C" int vl_log_capture_count(void) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    return static_cast<int>(g_lines.size());
}

extern "C" int vl_log_capture_line(int index, char* out, int out_size) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    if (index < 0 || index >= static_cast<int>(g_lines.size()) || !out || out_size < 1) return -1;
    std::snprintf(out, static_cast<size_t>(out_size), "%s", g_lines[static_cast<size_t>(index)].c_str());
    // The full length, even if the copy was cut: a 20-character line read with out_size 8 copies 7
    // and returns 20.
    return static_cast<int>(g_lines[static_cast<size_t>(index)].size());
}

extern "C" void vl_log_capture_end(void) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_capturing = false;
    g_quiet = false;
    g_lines.clear();
}

// Host stand-in for the Android log interface. An Android build uses the system's
// <android/log.h> and liblog instead (platform/ is then not on the include path for it).
// The host implementation writes "LEVEL TAG: text" lines to stderr; tests can capture
// the lines with vl_log_capture_begin/end (platform/vl_log_capture.h).
#ifndef VL_HOST_ANDROID_LOG_H
#define VL_HOST_ANDROID_LOG_H

#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum android_LogPriority {
    ANDROID_LOG_UNKNOWN = 0,
    ANDROID_LOG_DEFAULT,
    ANDROID_LOG_VERBOSE,
    ANDROID_LOG_DEBUG,
    ANDROID_LOG_INFO,
    ANDROID_LOG_WARN,
    ANDROID_LOG_ERROR,
    ANDROID_LOG_FATAL,
    ANDROID_LOG_SILENT,
} android_LogPriority;

int __android_log_write(int prio, const char* tag, const char* text);
int __android_log_print(int prio, const char* tag, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

#ifdef __cplusplus
}
#endif

#endif

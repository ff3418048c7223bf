// The libjpeg error manager of the codec platform: errors jump back to the caller's
// setjmp point with a result code instead of ending the process, and the library's own
// messages are not printed.
#ifndef VL_JPEG_ERROR_H
#define VL_JPEG_ERROR_H

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <jpeglib.h>

namespace vlcodec {

struct JpegError {
    jpeg_error_mgr pub;
    jmp_buf jump;
    int32_t code;   // result the jump reports
};

// Installs the handlers into err and returns the libjpeg error manager to put in cinfo.
jpeg_error_mgr* InitJpegError(JpegError* err);

// Leaves the running libjpeg call through err's jump with the given result.
[[noreturn]] void JpegFail(JpegError* err, int32_t code);

}  // namespace vlcodec

#endif

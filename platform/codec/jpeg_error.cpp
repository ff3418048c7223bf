#include "jpeg_error.h"

#include <jerror.h>

#include "vl_types.h"

namespace vlcodec {
namespace {

void OnErrorExit(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<JpegError*>(cinfo->err);
    int32_t code = VL_ERR_INVALID_PARAM;
    switch (cinfo->err->msg_code) {
        case JERR_OUT_OF_MEMORY: code = VL_ERR_NO_MEMORY; break;
        case JERR_BAD_PRECISION:
        case JERR_CONVERSION_NOTIMPL:
        case JERR_NOT_COMPILED:
        case JERR_SOF_UNSUPPORTED: code = VL_ERR_UNSUPPORTED; break;
        default: break;
    }
    JpegFail(err, code);
}

// Warnings (level -1) about corrupt data let the decode go on, except the end of the data
// arriving before the end of the image: a truncated JPEG is an error, not a grey picture.
void OnEmitMessage(j_common_ptr cinfo, int level) {
    if (level >= 0) return;
    if (cinfo->err->msg_code == JWRN_JPEG_EOF)
        JpegFail(reinterpret_cast<JpegError*>(cinfo->err), VL_ERR_INVALID_PARAM);
    cinfo->err->num_warnings++;
}

void OnOutputMessage(j_common_ptr) {}

}  // namespace

jpeg_error_mgr* InitJpegError(JpegError* err) {
    jpeg_error_mgr* mgr = jpeg_std_error(&err->pub);
    mgr->error_exit = OnErrorExit;
    mgr->emit_message = OnEmitMessage;
    mgr->output_message = OnOutputMessage;
    err->code = 0;
    return mgr;
}

void JpegFail(JpegError* err, int32_t code) {
    err->code = code;
    std::longjmp(err->jump, 1);
}

}  // namespace vlcodec

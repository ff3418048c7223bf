// Helpers of the GIF tests: giflib reading of encoded bytes, the component's operations,
// frames from the sample photographs.
#ifndef VL_TEST_GIF_UTIL_H
#define VL_TEST_GIF_UTIL_H

#include <gif_lib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mcodec.h"

namespace giftest {

// A decoded file (DGifSlurp); null `gif` when giflib refused it.
struct Decoded {
    GifFileType* gif = nullptr;
    int error = 0;
    ~Decoded();
};
std::unique_ptr<Decoded> DecodeGif(const std::vector<uint8_t>& bytes);

// The loop count of the NETSCAPE2.0 extension in front of image 0, -1 when absent.
int LoopCount(const GifFileType* gif);

// Walks the LZW codes of image `index` (in the raw bytes) and counts its clear codes.
// -1 when the image data cannot be walked.
int CountClearCodes(const std::vector<uint8_t>& bytes, int index);

// The GIF encoder component's operations, from its factory.
const MEncoderOps& Ops();

// A 24-bit frame (bytes B, G, R), rows `pitch` bytes apart.
struct Frame {
    int w = 0, h = 0, pitch = 0;
    std::vector<uint8_t> px;
};
// A sample photograph decoded with libjpeg-turbo at the largest scale not above max_w.
Frame LoadPhoto(const std::string& name, int max_w);
// The decoded image `index` of a GIF as 24-bit pixels through its local colour table.
Frame RenderImage(const GifFileType* gif, int index);
double FramePsnr(const Frame& a, const Frame& b);

}  // namespace giftest

#endif

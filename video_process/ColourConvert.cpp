#include "video_process/ColourConvert.h"

#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>

namespace video {

bool I420ToRenderer(const uint8_t* y, int yStride, const uint8_t* u, const uint8_t* v,
                    int uvStride, int width, int height, int backendKind, uint8_t* out) {
    if (!y || !u || !v || !out || width < 1 || height < 1) return false;
    const int stride = width * 4;
    // libyuv names formats by 32-bit word order: "ABGR" writes R, G, B, A bytes, "ARGB"
    // writes B, G, R, A bytes. With red and blue exchanged in the stream each gives the other
    // order in true colours.
    const int rc = backendKind == kBackendBgra
                       ? libyuv::I420ToABGR(y, yStride, u, uvStride, v, uvStride, out, stride,
                                            width, height)
                       : libyuv::I420ToARGB(y, yStride, u, uvStride, v, uvStride, out, stride,
                                            width, height);
    return rc == 0;
}

bool CaptureToI420(const uint8_t* pixels, int stride, int width, int height, uint8_t* y,
                   int yStride, uint8_t* u, uint8_t* v, int uvStride) {
    if (!pixels || !y || !u || !v || width < 1 || height < 1) return false;
    return libyuv::ABGRToI420(pixels, stride, y, yStride, u, uvStride, v, uvStride, width,
                              height) == 0;
}

}  // namespace video

#pragma once
// The two colour conversions of screen sharing. Captured pixels (B, G, R, A bytes) are coded as
// if they were R, G, B, A, so the stream carries red and blue exchanged; the output conversion
// for each renderer exchanges them back, which yields true colours in its texture byte order.
#include <cstddef>
#include <cstdint>

namespace video {

// Renderer kinds as the application reports them: 9 takes B, G, R, A textures, every other
// kind R, G, B, A.
inline constexpr int kBackendBgra = 9;
inline constexpr int kBackendRgba = 11;

// I420 planes to width x height 32-bit pixels (rows of width * 4 bytes) for the renderer kind.
// False when the library refused.
bool I420ToRenderer(const uint8_t* y, int yStride, const uint8_t* u, const uint8_t* v,
                    int uvStride, int width, int height, int backendKind, uint8_t* out);

// Captured B, G, R, A pixels (read as R, G, B, A) to I420.
bool CaptureToI420(const uint8_t* pixels, int stride, int width, int height, uint8_t* y,
                   int yStride, uint8_t* u, uint8_t* v, int uvStride);

}  // namespace video

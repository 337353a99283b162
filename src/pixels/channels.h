// Colour channels as the pixel formats code them: the widening of 5- and
// 6-bit channels to 8 bits and the 3-3-2 code of 8-bit screens, in one
// place for the encoders, the readers and the row loops. Not installed.
#ifndef KVID_CHANNELS_H
#define KVID_CHANNELS_H

#include <cstdint>

namespace kvid_internal {

// A channel of 5 or 6 bits widened to 8 by repeating its top bits below.
constexpr uint32_t widen5(uint32_t c) { return (c & 0x1F) << 3 | (c & 0x1F) >> 2; }
constexpr uint32_t widen6(uint32_t c) { return (c & 0x3F) << 2 | (c & 0x3F) >> 4; }

// The 3-3-2 code: red's top three bits in bits 7-5, green's in 4-2, blue's
// top two in 1-0. Each channel c as (c & mask) >> right.
inline constexpr uint32_t kCode332Mask[3] = {0xE0, 0xE0, 0xC0};  // red, green, blue
inline constexpr uint32_t kCode332Right[3] = {0, 3, 6};

constexpr uint32_t code332(uint32_t r, uint32_t g, uint32_t b) {
    return (r & kCode332Mask[0]) >> kCode332Right[0] | (g & kCode332Mask[1]) >> kCode332Right[1] |
           (b & kCode332Mask[2]) >> kCode332Right[2];
}

}  // namespace kvid_internal

#endif

// The colour map the kernel gives a new framebuffer (drivers/video/fbdev/core/
// fbcmap.c), shared by kvid-reset and the virtual framebuffer. Header only:
// a board tool links nothing of the simulator.
#ifndef KVID_KERNEL_CMAP_H
#define KVID_KERNEL_CMAP_H

#include <cstdint>
#include <cstring>

namespace kvid_kernel_cmap {

constexpr uint16_t kRed16[16] = {0x0000, 0x0000, 0x0000, 0x0000, 0xaaaa, 0xaaaa, 0xaaaa, 0xaaaa,
                                 0x5555, 0x5555, 0x5555, 0x5555, 0xffff, 0xffff, 0xffff, 0xffff};
constexpr uint16_t kGreen16[16] = {0x0000, 0x0000, 0xaaaa, 0xaaaa, 0x0000, 0x0000, 0x5555, 0xaaaa,
                                   0x5555, 0x5555, 0xffff, 0xffff, 0x5555, 0x5555, 0xffff, 0xffff};
constexpr uint16_t kBlue16[16] = {0x0000, 0xaaaa, 0x0000, 0xaaaa, 0x0000, 0xaaaa, 0x0000, 0xaaaa,
                                  0x5555, 0xffff, 0x5555, 0xffff, 0x5555, 0xffff, 0x5555, 0xffff};
constexpr uint16_t kGray4[4] = {0x0000, 0xaaaa, 0x5555, 0xffff};

// The first len entries of a new map: maps of up to 4 entries the first of 4
// grays, up to 8 the 8 console colours, else the 16 console colours and black
// after them.
inline void fill(uint32_t len, uint16_t *red, uint16_t *green, uint16_t *blue) {
    memset(red, 0, len * 2);
    memset(green, 0, len * 2);
    memset(blue, 0, len * 2);
    if (len <= 4) {
        for (uint32_t i = 0; i < len; ++i) red[i] = green[i] = blue[i] = kGray4[i];
        return;
    }
    for (uint32_t i = 0; i < len && i < (len <= 8 ? 8u : 16u); ++i) {
        red[i] = kRed16[i];
        green[i] = kGreen16[i];
        blue[i] = kBlue16[i];
    }
}

}  // namespace kvid_kernel_cmap

#endif

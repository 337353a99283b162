// A framebuffer record brought up by hand over a block of ordinary memory:
// the mode filled in, the block standing for the mapping, the row tables and
// the visible page built by the library. For tests of what needs no device.
#ifndef KVID_HAND_RECORD_H
#define KVID_HAND_RECORD_H

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kvid.h"

namespace kvid_test {

struct HandMode {
    uint32_t bpp = 8;
    uint32_t xres = 16, yres = 4;
    uint32_t xres_virtual = 0, yres_virtual = 0;  // 0: the visible size
    uint32_t xoffset = 0, yoffset = 0;
    bool bgr = false;     // red at offset 0, blue at the top
    size_t bytes = 0;     // size of the mapping; 0: exactly the virtual area
    uint8_t fill = 0;     // the mapping's bytes before the test
    uint32_t line_length = 0;  // rows padded to this many bytes when larger than a row
};

// The default 16 x 4 mode at a depth, with a taller virtual area, another
// mapping size or another fill when asked.
inline HandMode hand_mode(uint32_t bpp, uint32_t yres_virtual = 0, size_t bytes = 0, uint8_t fill = 0) {
    HandMode mode;
    mode.bpp = bpp;
    mode.yres_virtual = yres_virtual;
    mode.bytes = bytes;
    mode.fill = fill;
    return mode;
}

class HandRecord {
 public:
    explicit HandRecord(const HandMode &mode) {
        memset(&fb, 0, sizeof fb);
        fb.var.bits_per_pixel = mode.bpp;
        fb.var.xres = mode.xres;
        fb.var.yres = mode.yres;
        fb.var.xres_virtual = mode.xres_virtual ? mode.xres_virtual : mode.xres;
        fb.var.yres_virtual = mode.yres_virtual ? mode.yres_virtual : mode.yres;
        fb.var.xoffset = mode.xoffset;
        fb.var.yoffset = mode.yoffset;
        set_layout(mode.bpp, mode.bgr);
        fb.fix.line_length = mode.line_length;
        fb.stride = mode.line_length;  // kvid_make_mem_matrix settles it; the size needs it first
        size_t bytes = mode.bytes ? mode.bytes : kvid_screen_mem_size(&fb);
        // Whole words, so that the 16- and 32-bit views are aligned, and a few
        // past the mapping, so that a write beyond it shows in bytes().
        block.assign((bytes + 3) / 4 + slack_words, 0);
        memset(block.data(), mode.fill, block.size() * 4);
        fb.fix.smem_len = static_cast<uint32_t>(bytes);
        fb.mem = reinterpret_cast<uint8_t *>(block.data());
        fb.mem16 = reinterpret_cast<uint16_t *>(fb.mem);
        fb.mem32 = block.data();
        fb.mem_end = fb.mem + bytes;
        kvid_get_sizeof_colors(&fb);
        fb.initialized = 1;
        kvid_make_mem_matrix(&fb);
        kvid_make_screen_matrix(&fb);
        kvid_find_screen(&fb);
    }
    ~HandRecord() {
        for (void *table : {static_cast<void *>(fb.mem_rows), static_cast<void *>(fb.mem_rows16),
                            static_cast<void *>(fb.mem_rows32), static_cast<void *>(fb.screen_rows),
                            static_cast<void *>(fb.screen_rows16), static_cast<void *>(fb.screen_rows32)})
            free(table);
    }
    HandRecord(const HandRecord &) = delete;
    HandRecord &operator=(const HandRecord &) = delete;

    uint8_t *memory() { return fb.mem; }
    size_t memory_size() const { return fb.fix.smem_len; }
    // The mapping and the words after it.
    std::vector<uint8_t> bytes() const {
        const uint8_t *start = reinterpret_cast<const uint8_t *>(block.data());
        return std::vector<uint8_t>(start, start + block.size() * 4);
    }

    kvid fb;

 private:
    static void field(fb_bitfield &f, uint32_t offset, uint32_t length) {
        f.offset = offset;
        f.length = length;
    }
    void set_layout(uint32_t bpp, bool bgr) {
        if (bpp == 15 || bpp == 16) {
            uint32_t green = bpp == 15 ? 5 : 6, top = 5 + green;
            field(fb.var.red, bgr ? 0 : top, 5);
            field(fb.var.green, 5, green);
            field(fb.var.blue, bgr ? top : 0, 5);
        } else if (bpp == 24 || bpp == 32) {
            field(fb.var.red, bgr ? 0 : 16, 8);
            field(fb.var.green, 8, 8);
            field(fb.var.blue, bgr ? 16 : 0, 8);
        } else {
            // Palette modes: every channel indexes the colour map.
            field(fb.var.red, 0, bpp);
            field(fb.var.green, 0, bpp);
            field(fb.var.blue, 0, bpp);
        }
    }
    static constexpr size_t slack_words = 2;
    std::vector<uint32_t> block;
};

}  // namespace kvid_test

#endif

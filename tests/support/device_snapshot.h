// What a device shows of itself (memory, mode, colour map, console mode), to
// compare before and after a record's life, and a state no default gives.
#ifndef KVID_DEVICE_SNAPSHOT_H
#define KVID_DEVICE_SNAPSHOT_H

#include <linux/kd.h>

#include <cstdint>
#include <vector>

#include "kvid_test.h"

namespace kvid_test {

struct Snapshot {
    std::vector<uint8_t> mem;
    fb_var_screeninfo var;
    std::vector<uint16_t> r, g, b;
    int console;
};

inline Snapshot snapshot(Device &dev) {
    Snapshot s;
    s.mem.assign(dev.memory(), dev.memory() + dev.memory_size());
    s.var = dev.var();
    s.r.resize(256), s.g.resize(256), s.b.resize(256);
    dev.cmap(s.r.data(), s.g.data(), s.b.data(), nullptr, 256);
    s.console = dev.console_mode();
    return s;
}

// The mode fields a record changes and release puts back.
inline bool same_mode(const fb_var_screeninfo &a, const fb_var_screeninfo &b) {
    return a.bits_per_pixel == b.bits_per_pixel && a.xres == b.xres && a.yres == b.yres &&
           a.xres_virtual == b.xres_virtual && a.yres_virtual == b.yres_virtual && a.xoffset == b.xoffset &&
           a.yoffset == b.yoffset;
}

// A palette and memory no default would give, and the console in text mode.
inline void prepare(Device &dev) {
    std::vector<uint16_t> r(256), g(256), b(256);
    for (unsigned i = 0; i < 256; ++i) {
        r[i] = static_cast<uint16_t>(i * 251 + 7);
        g[i] = static_cast<uint16_t>(0xFFFF - i * 131);
        b[i] = static_cast<uint16_t>(i * 77 + 0x1234);
    }
    dev.set_cmap(r.data(), g.data(), b.data(), nullptr, 256);
    for (size_t i = 0; i < dev.memory_size(); ++i) dev.memory()[i] = static_cast<uint8_t>(i * 13 + 5);
    dev.set_console_mode(KD_TEXT);
}

// The device prepared, and what it then shows: the state a record's life
// must leave behind.
inline Snapshot prepared(Device &dev) {
    prepare(dev);
    return snapshot(dev);
}

}  // namespace kvid_test

#endif

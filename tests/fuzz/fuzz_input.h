// What the fuzz harnesses share: an input as a file the library can open by
// name, and small screens in ordinary memory to draw on.
#ifndef KVID_FUZZ_INPUT_H
#define KVID_FUZZ_INPUT_H

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "hand_record.h"
#include "kvid.h"

namespace kvid_fuzz {

// The bytes as a file: one memory file, rewritten for each input, named
// through /proc so that the library opens it like any other path.
inline const char *as_file(const uint8_t *data, size_t size) {
    static int fd = -1;
    static char path[32];
    if (fd < 0) {
        fd = memfd_create("kvid-fuzz", 0);
        if (fd < 0) abort();
        snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    }
    if (ftruncate(fd, 0) != 0 || (size && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))) abort();
    return path;
}

// A 40 x 24 screen at a depth, with the slots initialisation installs and no
// colour-map device (nothing is written to a descriptor).
class Screen {
 public:
    explicit Screen(uint32_t bpp) : record_(mode(bpp)) {
        fb().max_x = 39;
        fb().max_y = 23;
        fb().fd = -1;
        fb().cmap.len = 0;
        kvid_set_functions(&fb());
        guard_ = after();
    }
    kvid &fb() { return record_.fb; }
    // Dies when a write went past the mapping into the words after it.
    void check() {
        if (after() != guard_) __builtin_trap();
    }

 private:
    static kvid_test::HandMode mode(uint32_t bpp) {
        kvid_test::HandMode m;
        m.bpp = bpp;
        m.xres = 40;
        m.yres = 24;
        m.fill = 0xA5;
        return m;
    }
    std::vector<uint8_t> after() const {
        std::vector<uint8_t> all = record_.bytes();
        return std::vector<uint8_t>(all.begin() + static_cast<long>(record_.memory_size()), all.end());
    }
    kvid_test::HandRecord record_;
    std::vector<uint8_t> guard_;
};

// The screen chosen by a byte: 4, 8, 15, 16, 24 or 32 bpp, made once.
inline Screen &screen(uint8_t pick) {
    static const uint32_t depths[] = {4, 8, 15, 16, 24, 32};
    static std::unique_ptr<Screen> screens[6];
    const unsigned i = pick % 6;
    if (!screens[i]) screens[i] = std::make_unique<Screen>(depths[i]);
    return *screens[i];
}

// A rectangle from four bytes: coordinates -8 .. 247, so that corners
// outside the screen and negative values (the edges) come up.
inline kvid_rectangle rect(const uint8_t *b) {
    return kvid_rectangle{b[0] - 8, b[1] - 8, b[2] - 8, b[3] - 8, 0, 0};
}

}  // namespace kvid_fuzz

#endif

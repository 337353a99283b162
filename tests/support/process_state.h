// What a process holds: open descriptors and mappings of device memory, so
// that tests can show an operation left nothing behind.
#ifndef KVID_PROCESS_STATE_H
#define KVID_PROCESS_STATE_H

#include <dirent.h>

#include <fstream>
#include <string>

#include "kvid_test.h"

namespace kvid_test {

inline int open_fds() {
    int count = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++count;
        closedir(d);
    }
    return count;
}

// Mappings of framebuffer memory in this process (a test's own view of a
// Device included).
inline int device_maps() {
    std::string needle = Device::kernel_mode() ? "/dev/fb" : Device::directory();
    std::ifstream maps("/proc/self/maps");
    int count = 0;
    for (std::string line; std::getline(maps, line);)
        if (line.find(needle) != std::string::npos) ++count;
    return count;
}

}  // namespace kvid_test

#endif

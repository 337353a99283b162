// A framebuffer record initialised on a virtual (or, in kernel mode, the
// real) device in a given mode, released at the end of the test. Nothing is
// saved (save mode 2), so release leaves what the test drew.
#ifndef KVID_DEVICE_RECORD_H
#define KVID_DEVICE_RECORD_H

#include <cstring>
#include <string>

#include "kvid.h"
#include "kvid_test.h"

namespace kvid_test {

// A record as a program starts with one.
inline kvid blank_record() { return zeroed<kvid>(); }

class DeviceRecord {
 public:
    explicit DeviceRecord(const Mode &mode, int num = 0) : dev(mode, num), fb(blank_record()) {
        if (dev.ok()) up_ = kvid_init_named(&fb, dev.path().c_str(), 2) == 1;
    }
    ~DeviceRecord() {
        if (fb.initialized) kvid_release(&fb);
    }
    DeviceRecord(const DeviceRecord &) = delete;
    DeviceRecord &operator=(const DeviceRecord &) = delete;

    // False when the device cannot have the mode (kernel mode): skip.
    bool ok() const { return dev.ok(); }
    std::string why() const { return dev.why(); }
    // The record came up on the device.
    bool up() const { return up_; }

    Device dev;
    kvid fb;

 private:
    bool up_ = false;
};

}  // namespace kvid_test

#endif

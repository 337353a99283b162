// kvid-vnc's keys to the system: a virtual keyboard made through the
// kernel's uinput device, typing what the viewers type (US layout: the
// keysym of a character becomes the key that gives it there, with Shift
// added when the viewer did not hold it).
#ifndef KVID_TOOLS_VNC_KEYS_H
#define KVID_TOOLS_VNC_KEYS_H

#include <stdint.h>

#include <string>
#include <vector>

namespace kvid_tools {

// A Linux key code (linux/input-event-codes.h) and whether Shift gives
// the keysym with it; code 0: no key for that keysym.
struct LinuxKey {
    uint16_t code;
    bool shift;
};
LinuxKey linux_key(uint32_t keysym);

class UinputKeyboard {
 public:
    UinputKeyboard() = default;
    ~UinputKeyboard();
    UinputKeyboard(const UinputKeyboard &) = delete;
    UinputKeyboard &operator=(const UinputKeyboard &) = delete;

    // Makes the keyboard through the uinput device at path; false with *why.
    bool open(const char *path, std::string *why);
    bool opened() const { return fd_ >= 0; }
    // A viewer's key pressed or released.
    void key(uint32_t keysym, bool down);
    // Every key still held is released (a viewer gone).
    void release_all();

 private:
    void emit(uint16_t code, int value);
    void sync();
    struct Held {
        uint32_t keysym;
        uint16_t code;
        bool added_shift;
    };
    int fd_ = -1;
    std::vector<Held> held_;
};

}  // namespace kvid_tools

#endif

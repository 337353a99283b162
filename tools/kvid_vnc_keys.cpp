// kvid-vnc's keys to the system: see kvid_vnc_keys.h.
#include "kvid_vnc_keys.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <rfb/keysym.h>

namespace kvid_tools {

namespace {

// One keysym and the key that gives it. linux_key reports these rows with no Shift, because the
// viewer's own Shift has a row here and arrives as a key like the others. Several keysyms may
// share a code: XK_Meta_L and XK_Super_L both give KEY_LEFTMETA.
struct Named {
    uint32_t keysym;
    uint16_t code;
};

// Keys that are not characters, and the keypad's.
constexpr Named kNamed[] = {
    {XK_Return, KEY_ENTER},        {XK_BackSpace, KEY_BACKSPACE}, {XK_Tab, KEY_TAB},
    {XK_Escape, KEY_ESC},          {XK_Delete, KEY_DELETE},       {XK_Insert, KEY_INSERT},
    {XK_Home, KEY_HOME},           {XK_End, KEY_END},             {XK_Page_Up, KEY_PAGEUP},
    {XK_Page_Down, KEY_PAGEDOWN},  {XK_Up, KEY_UP},               {XK_Down, KEY_DOWN},
    {XK_Left, KEY_LEFT},           {XK_Right, KEY_RIGHT},         {XK_F1, KEY_F1},
    {XK_F2, KEY_F2},               {XK_F3, KEY_F3},               {XK_F4, KEY_F4},
    {XK_F5, KEY_F5},               {XK_F6, KEY_F6},               {XK_F7, KEY_F7},
    {XK_F8, KEY_F8},               {XK_F9, KEY_F9},               {XK_F10, KEY_F10},
    {XK_F11, KEY_F11},             {XK_F12, KEY_F12},             {XK_Shift_L, KEY_LEFTSHIFT},
    {XK_Shift_R, KEY_RIGHTSHIFT},  {XK_Control_L, KEY_LEFTCTRL},  {XK_Control_R, KEY_RIGHTCTRL},
    {XK_Alt_L, KEY_LEFTALT},       {XK_Alt_R, KEY_RIGHTALT},      {XK_Meta_L, KEY_LEFTMETA},
    {XK_Meta_R, KEY_RIGHTMETA},    {XK_Super_L, KEY_LEFTMETA},    {XK_Super_R, KEY_RIGHTMETA},
    {XK_Caps_Lock, KEY_CAPSLOCK},  {XK_Num_Lock, KEY_NUMLOCK},    {XK_Scroll_Lock, KEY_SCROLLLOCK},
    {XK_Print, KEY_SYSRQ},         {XK_Pause, KEY_PAUSE},         {XK_Menu, KEY_COMPOSE},
    {XK_KP_Enter, KEY_KPENTER},    {XK_KP_0, KEY_KP0},            {XK_KP_1, KEY_KP1},
    {XK_KP_2, KEY_KP2},            {XK_KP_3, KEY_KP3},            {XK_KP_4, KEY_KP4},
    {XK_KP_5, KEY_KP5},            {XK_KP_6, KEY_KP6},            {XK_KP_7, KEY_KP7},
    {XK_KP_8, KEY_KP8},            {XK_KP_9, KEY_KP9},            {XK_KP_Decimal, KEY_KPDOT},
    {XK_KP_Add, KEY_KPPLUS},       {XK_KP_Subtract, KEY_KPMINUS}, {XK_KP_Multiply, KEY_KPASTERISK},
    {XK_KP_Divide, KEY_KPSLASH},
};

// The US layout: each printable ASCII character, 0x20 to 0x7E, as the key
// and Shift that type it. Letters come from their lower case.
struct Typed {
    uint16_t code;
    bool shift;
};
// The index is the keysym minus 0x20, so the order is part of the data: 'A' (0x41) is entry 33,
// right after the '@' at 32. An entry left out or added in the middle would shift the characters
// after it, and a short list would still compile, with code 0 at its end.
constexpr Typed kAscii[95] = {
    {KEY_SPACE, false},      {KEY_1, true},          {KEY_APOSTROPHE, true}, {KEY_3, true},          // space ! " #
    {KEY_4, true},           {KEY_5, true},          {KEY_7, true},          {KEY_APOSTROPHE, false},  // $ % & '
    {KEY_9, true},           {KEY_0, true},          {KEY_8, true},          {KEY_EQUAL, true},      // ( ) * +
    {KEY_COMMA, false},      {KEY_MINUS, false},     {KEY_DOT, false},       {KEY_SLASH, false},     // , - . /
    {KEY_0, false},          {KEY_1, false},         {KEY_2, false},         {KEY_3, false},         // 0 1 2 3
    {KEY_4, false},          {KEY_5, false},         {KEY_6, false},         {KEY_7, false},         // 4 5 6 7
    {KEY_8, false},          {KEY_9, false},         {KEY_SEMICOLON, true},  {KEY_SEMICOLON, false}, // 8 9 : ;
    {KEY_COMMA, true},       {KEY_EQUAL, false},     {KEY_DOT, true},        {KEY_SLASH, true},      // < = > ?
    {KEY_2, true},                                                                                   // @
    {KEY_A, true},           {KEY_B, true},          {KEY_C, true},          {KEY_D, true},          // A-Z
    {KEY_E, true},           {KEY_F, true},          {KEY_G, true},          {KEY_H, true},
    {KEY_I, true},           {KEY_J, true},          {KEY_K, true},          {KEY_L, true},
    {KEY_M, true},           {KEY_N, true},          {KEY_O, true},          {KEY_P, true},
    {KEY_Q, true},           {KEY_R, true},          {KEY_S, true},          {KEY_T, true},
    {KEY_U, true},           {KEY_V, true},          {KEY_W, true},          {KEY_X, true},
    {KEY_Y, true},           {KEY_Z, true},
    {KEY_LEFTBRACE, false},  {KEY_BACKSLASH, false}, {KEY_RIGHTBRACE, false}, {KEY_6, true},        // [ \ ] ^
    {KEY_MINUS, true},       {KEY_GRAVE, false},                                                     // _ `
    {KEY_A, false},          {KEY_B, false},         {KEY_C, false},         {KEY_D, false},         // a-z
    {KEY_E, false},          {KEY_F, false},         {KEY_G, false},         {KEY_H, false},
    {KEY_I, false},          {KEY_J, false},         {KEY_K, false},         {KEY_L, false},
    {KEY_M, false},          {KEY_N, false},         {KEY_O, false},         {KEY_P, false},
    {KEY_Q, false},          {KEY_R, false},         {KEY_S, false},         {KEY_T, false},
    {KEY_U, false},          {KEY_V, false},         {KEY_W, false},         {KEY_X, false},
    {KEY_Y, false},          {KEY_Z, false},
    {KEY_LEFTBRACE, true},   {KEY_BACKSLASH, true},  {KEY_RIGHTBRACE, true}, {KEY_GRAVE, true},      // { | } ~
};

}  // namespace

// Characters are looked up by index, the other keysyms by a walk through kNamed. 'A' gives KEY_A
// with Shift, XK_Return gives KEY_ENTER without.
LinuxKey linux_key(uint32_t keysym) {
    // Latin keysyms in this range equal their ASCII codes; the test keeps the index within 0 to
    // 94.
    if (keysym >= 0x20 && keysym <= 0x7E) return LinuxKey{kAscii[keysym - 0x20].code, kAscii[keysym - 0x20].shift};
    // X gives Shift+Tab a keysym of its own, so it is turned back into Tab with Shift.
    if (keysym == XK_ISO_Left_Tab) return LinuxKey{KEY_TAB, true};
    for (const Named &n : kNamed)
        if (n.keysym == keysym) return LinuxKey{n.code, false};
    // Code 0 is no key: key() drops such a press before it sends or records anything.
    return LinuxKey{0, false};
}

// The held keys go up while the device still exists; then it is destroyed, and the descriptor
// closed last.
UinputKeyboard::~UinputKeyboard() {
    if (fd_ < 0) return;
    release_all();
    ioctl(fd_, UI_DEV_DESTROY);
    close(fd_);
}

// The kernel wants the event types, the keys and the description before UI_DEV_CREATE, hence the
// order of the steps. On failure fd_ is -1 again, so opened() is false and key() and release_all()
// do nothing.
bool UinputKeyboard::open(const char *path, std::string *why) {
    fd_ = ::open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        *why = std::string("cannot open ") + path + ": " + strerror(errno);
        return false;
    }
    // Once ok is false the later calls are skipped, so a refused request leaves its errno for the
    // message below.
    bool ok = ioctl(fd_, UI_SET_EVBIT, EV_KEY) == 0 && ioctl(fd_, UI_SET_EVBIT, EV_SYN) == 0;
    // Every key the table can give, no more.
    for (const Named &n : kNamed) ok = ok && ioctl(fd_, UI_SET_KEYBIT, n.code) == 0;
    // Many codes occur twice, as KEY_1 does for '1' and '!'; setting a bit again changes nothing.
    for (const Typed &t : kAscii) ok = ok && ioctl(fd_, UI_SET_KEYBIT, t.code) == 0;
    if (ok) {
        uinput_setup setup{};
        setup.id.bustype = BUS_VIRTUAL;
        // The structure starts zeroed and its last byte is not copied to, so the name stays
        // terminated.
        strncpy(setup.name, "kvid-vnc keyboard", sizeof setup.name - 1);
        if (ioctl(fd_, UI_DEV_SETUP, &setup)) {
            // Kernels before 4.5: the device described by a write.
            uinput_user_dev old{};
            old.id.bustype = BUS_VIRTUAL;
            strncpy(old.name, "kvid-vnc keyboard", sizeof old.name - 1);
            // A short write would describe half a device, so it counts as a failure too.
            ok = write(fd_, &old, sizeof old) == static_cast<ssize_t>(sizeof old);
        }
    }
    ok = ok && ioctl(fd_, UI_DEV_CREATE) == 0;
    if (!ok) {
        *why = std::string("cannot make a keyboard through ") + path + ": " + strerror(errno);
        // Closed after the message is built, as close may change errno.
        close(fd_);
        fd_ = -1;
        return false;
    }
    return true;
}

// The value is 1 for a press, 0 for a release and 2 for a repeat. Readers act on the events at the
// next sync(), so a caller must follow its emits with one.
void UinputKeyboard::emit(uint16_t code, int value) {
    input_event e{};
    e.type = EV_KEY;
    e.code = code;
    e.value = value;
    // A full queue (nobody reads the device): the key is dropped.
    if (write(fd_, &e, sizeof e) < 0) {
    }
}

// Ends a group of events: what was emitted since the last report belongs to one moment, such as a
// Shift and the key it goes with.
void UinputKeyboard::sync() {
    input_event e{};
    e.type = EV_SYN;
    e.code = SYN_REPORT;
    if (write(fd_, &e, sizeof e) < 0) {
    }
}

// A press is translated by linux_key and remembered in held_; a release is answered from held_
// alone. With no Shift held, '!' sends Shift down, KEY_1 down, report; its release sends KEY_1 up,
// Shift up, report.
void UinputKeyboard::key(uint32_t keysym, bool down) {
    if (fd_ < 0) return;
    // The entry made at the press tells what to undo, whatever the Shift state is by now. A
    // release with no entry sends nothing.
    if (!down) {
        for (size_t i = 0; i < held_.size(); ++i) {
            if (held_[i].keysym != keysym) continue;
            emit(held_[i].code, 0);
            // The added Shift goes up after its key, the reverse of the press.
            if (held_[i].added_shift) emit(KEY_LEFTSHIFT, 0);
            sync();
            // The erase moves the later entries, but the loop ends here: a keysym has at most one
            // entry, since a second press is taken as a repeat.
            held_.erase(held_.begin() + static_cast<long>(i));
            return;
        }
        return;
    }
    const LinuxKey k = linux_key(keysym);
    if (!k.code) return;
    for (const Held &h : held_)
        if (h.keysym == keysym) {
            // The viewer's auto-repeat, passed on as the kernel's own repeats.
            emit(h.code, 2);
            sync();
            return;
        }
    // The viewer's own Shift, left or right, is found by its code in held_; with one down no other
    // is sent.
    bool shift_held = false;
    for (const Held &h : held_) shift_held = shift_held || h.code == KEY_LEFTSHIFT || h.code == KEY_RIGHTSHIFT;
    const bool add_shift = k.shift && !shift_held;
    // Shift goes down first, so that it is in force when the key arrives.
    if (add_shift) emit(KEY_LEFTSHIFT, 1);
    emit(k.code, 1);
    sync();
    // Without this entry the release would find nothing and the key would stay down.
    held_.push_back(Held{keysym, k.code, add_shift});
}

// Lifts the keys in the order they were pressed, under a single report. held_ is empty afterwards,
// so a release that comes late from a viewer is ignored and a second call sends nothing.
void UinputKeyboard::release_all() {
    if (fd_ < 0) return;
    for (const Held &h : held_) {
        emit(h.code, 0);
        if (h.added_shift) emit(KEY_LEFTSHIFT, 0);
    }
    if (!held_.empty()) sync();
    held_.clear();
}

}  // namespace kvid_tools

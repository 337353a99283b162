// An outside C++ program: the header's declarations link without name mangling.
#include <kvid.h>

#include <cstdio>

int main() {
    kvid fb{};
    if (!kvid_init_named(&fb, "/dev/fb0", 1)) return 2;
    const uint32_t value = fb.make_rgb(&fb, 255, 255, 255);
    fb.put_pixel(&fb, 1, 1, value);
    const bool ok = fb.get_pixel(&fb, 1, 1) == value && value == fb.white;
    std::printf("C++: %s\n", ok ? "drawn" : "NOT DRAWN");
    kvid_release(&fb);
    return ok ? 0 : 1;
}

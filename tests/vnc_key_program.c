/* A kvid program driven by keys, for the kvid-vnc tests: each key read in
 * the library's keyboard mode is drawn as its glyph along the top row (the
 * left and right arrows as '<' and '>'); 'q' ends it with status 0. */
#include <kvid.h>

int main(int argc, char **argv) {
    static kvid fb;
    int x = 0;
    if (argc != 2 || !kvid_init_named(&fb, argv[1], 2)) return 3;
    for (;;) {
        int key = kvid_get_key();
        int glyph = key < 256 ? key : '?';
        if (key == 'q') break;
        if (key == 27 + ('[' << 8) + ('D' << 16)) glyph = '<';
        if (key == 27 + ('[' << 8) + ('C' << 16)) glyph = '>';
        kvid_put_ascii(&fb, glyph, x, 0, (int)fb.white, (int)fb.black, 0, 1);
        x += 8;
    }
    kvid_release(&fb);
    return 0;
}

// UTF-8 decoding for the font text calls.
#include "fonts.h"

namespace kvid_internal {
namespace text {

uint32_t next_code_point(const unsigned char *&p, const unsigned char *end) {
    const unsigned lead = *p++;
    if (lead < 0x80) return lead;
    int more;
    uint32_t c, least;
    if (lead >= 0xC2 && lead <= 0xDF) {
        more = 1, c = lead & 0x1F, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        more = 2, c = lead & 0x0F, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        more = 3, c = lead & 0x07, least = 0x10000;
    } else {
        return kReplacement;  // a continuation byte, C0/C1 (always overlong), F5..FF
    }
    for (int i = 0; i < more; ++i) {
        // A cut sequence: the bytes read so far are one replacement; the
        // byte that broke it starts the next character.
        if (p == end || (*p & 0xC0) != 0x80) return kReplacement;
        c = c << 6 | (*p++ & 0x3F);
    }
    if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return kReplacement;
    return c;
}

}  // namespace text
}  // namespace kvid_internal

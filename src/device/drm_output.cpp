// The output choice: see drm_output.h.
#include "drm_output.h"

#include <cstdio>
#include <cstring>

#include "kvid.h"
#include "messages.h"

namespace kvid_drm {

namespace {

// drm_connector.c's drm_connector_enum_list, by DRM_MODE_CONNECTOR_* value.
constexpr const char *kTypeNames[] = {
    "Unknown", "VGA", "DVI-I", "DVI-D", "DVI-A", "Composite", "SVIDEO", "LVDS", "Component", "DIN",
    "DP",      "HDMI-A", "HDMI-B", "TV", "eDP", "Virtual", "DSI", "DPI", "Writeback", "SPI", "USB",
};
constexpr size_t kTypeCount = sizeof kTypeNames / sizeof kTypeNames[0];

// The kernel's names are short ("Composite-1"); one more than that is refused.
char g_chosen[32];

}  // namespace

// The type is the index into kTypeNames, so the table's order must stay the kernel's: type 11 with
// type_id 1 gives "HDMI-A-1".
void connector_name(uint32_t type, uint32_t type_id, char *out, size_t size) {
    snprintf(out, size, "%s-%u", type < kTypeCount ? kTypeNames[type] : "Unknown", type_id);
}

const char *chosen_output() { return g_chosen; }

bool output_wanted(uint32_t type, uint32_t type_id) {
    if (!g_chosen[0]) return true;
    // The longest name, nine letters, a dash and ten digits, fits here uncut, so the comparison
    // sees whole names.
    char name[sizeof g_chosen + 16];
    connector_name(type, type_id, name, sizeof name);
    return strcmp(name, g_chosen) == 0;
}

}  // namespace kvid_drm

extern "C" int kvid_set_drm_output(const char *connector) {
    if (!connector) connector = "";
    // At most 31 characters fit beside the terminator that strcpy writes. A refused name leaves
    // the earlier choice standing, while null or "" clears it, and output_wanted then accepts
    // every connector.
    if (strlen(connector) >= sizeof kvid_drm::g_chosen) {
        kvid_internal::msg("kvid ERROR: (kvid_set_drm_output) NO OUTPUT IS NAMED %s\n", connector);
        return 0;
    }
    strcpy(kvid_drm::g_chosen, connector);
    return 1;
}

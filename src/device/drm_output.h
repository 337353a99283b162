// Which output of a DRM/KMS device kvid drives: the connector a caller
// named with kvid_set_drm_output, by the kernel's connector name
// ("HDMI-A-1": the type's name in drm_connector.c and its index), or the
// first connected one when none was named.
#ifndef KVID_DRM_OUTPUT_H
#define KVID_DRM_OUTPUT_H

#include <cstddef>
#include <cstdint>

namespace kvid_drm {

// The kernel's name of connector type_id of type (DRM_MODE_CONNECTOR_*),
// "Unknown-N" for a type it has no name for. Cut to size.
void connector_name(uint32_t type, uint32_t type_id, char *out, size_t size);

// The name asked for; "" when none was (the first connected output then).
const char *chosen_output();

// Whether the connector is the one asked for (any, when none was).
bool output_wanted(uint32_t type, uint32_t type_id);

}  // namespace kvid_drm

#endif

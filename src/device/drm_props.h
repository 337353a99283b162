// Properties of DRM mode objects, looked up by name as the kernel lists
// them (OBJ_GETPROPERTIES, then GETPROPERTY for each name). Only with the
// DRM headers.
#ifndef KVID_DRM_PROPS_H
#define KVID_DRM_PROPS_H

#include <cstdint>

namespace kvid_drm {

// The property `name` of mode object `object` of `type` (DRM_MODE_OBJECT_*):
// its id and its value on the object; false when it has none.
bool object_property(int fd, uint32_t object, uint32_t type, const char *name, uint32_t *id, uint64_t *value);

}  // namespace kvid_drm

#endif

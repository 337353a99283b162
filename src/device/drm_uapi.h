// The kernel's DRM interface headers, and only those: <drm/...> from the
// kernel's uapi headers, or the same files Debian ships in libdrm-dev
// (<libdrm/...>). Nothing of libdrm itself is linked. KVID_HAVE_DRM is 0
// where neither is installed; the DRM backend then refuses every device.
#ifndef KVID_DRM_UAPI_H
#define KVID_DRM_UAPI_H

#if __has_include(<drm/drm_mode.h>)
#include <drm/drm.h>
#include <drm/drm_fourcc.h>
#include <drm/drm_mode.h>
#define KVID_HAVE_DRM 1
#elif __has_include(<libdrm/drm_mode.h>)
#include <libdrm/drm.h>
#include <libdrm/drm_fourcc.h>
#include <libdrm/drm_mode.h>
#define KVID_HAVE_DRM 1
#else
#define KVID_HAVE_DRM 0
#endif

#endif

// Everything a kernel or launcher source sees of the platform on the host target.
#pragma once

#include <hostdevice/qualifiers.h>
#include <hostdevice/runtime.h>
#if __has_include(<hostdevice/types.h>)
#include <hostdevice/types.h>
#endif
#include <hostdevice/device.h>
#include <hostdevice/launch.h>
#if __has_include(<hostdevice/wmma.h>)
#include <hostdevice/wmma.h>
#endif

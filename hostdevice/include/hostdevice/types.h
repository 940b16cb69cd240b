// Values and arithmetic of the host device: vector types, __half / __nv_bfloat16, the device math
// and integer intrinsics. Synchronisation and memory (barriers, shuffles, atomics) live elsewhere.
#pragma once

#if __has_include(<hostdevice/runtime.h>)
#include <hostdevice/runtime.h>  // uint3 and dim3
#endif
#include <hostdevice/qualifiers.h>
#include <hostdevice/types_vector.h>
#include <hostdevice/types_fp16.h>
#include <hostdevice/types_bf16.h>
#include <hostdevice/types_math.h>

// The one uniform draw of every sampler, on the GPU and in the CPU references: the first output of
// a SplitMix64 generator seeded with `seed`, scaled to [0, 1] and rounded to float32.
#pragma once

#include <cstdint>

#include "frame/platform.h"

namespace quandrel {

__host__ __device__ __forceinline__ float splitmix_uniform(unsigned long long seed) {
  unsigned long long z = seed + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z = z ^ (z >> 31);
  return static_cast<float>(static_cast<double>(z >> 11) * 0x1.0p-53);
}

}  // namespace quandrel

// What the calling process maps, read from /proc: for tests that set address-space limits around it
// or check that a refused launch left nothing mapped.
#pragma once

#include <cstddef>
#include <cstdio>

namespace qdtest {

// Bytes of the process's mappings (0 if /proc cannot be read).
inline std::size_t mapped_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  unsigned long pages = 0;
  if (f != nullptr) {
    if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  return pages * 4096;
}

// How many mappings the process has (0 if /proc cannot be read).
inline std::size_t mappings() {
  std::FILE* f = std::fopen("/proc/self/maps", "r");
  std::size_t lines = 0;
  if (f != nullptr) {
    for (int c; (c = std::fgetc(f)) != EOF;) lines += c == '\n';
    std::fclose(f);
  }
  return lines;
}

}  // namespace qdtest

// The threads-per-block bound of each kernel. On the host device `__launch_bounds__(n, ...)` places
// exactly n one-byte NOPs right before the kernel's entry (none of them ever runs), and the compiler
// lists the address of the first of them in its module's `__patchable_function_entries` section.
// A kernel is bounded by n when the nearest listed address at or below its entry lies n bytes
// before it and every byte in between is such a NOP: another function between the two would hold
// code of its own, so an unbounded kernel is never taken for a bounded one.
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

#include <hostdevice/qualifiers.h>

#include "internal.h"

namespace hostdevice {
namespace detail {
namespace {

constexpr unsigned char kNop = 0x90;

struct BoundedFunctions {
  ForkLock m{LockRank::launch_bounds};
  std::vector<const void*> sections;   // one per module, registered by every unit of it
  std::vector<std::uintptr_t> starts;  // sorted addresses of the first NOP of each function
};
// Made at load and never freed (see ForkLock).
BoundedFunctions* const g_bounded = new BoundedFunctions;
BoundedFunctions& bounded() { return *g_bounded; }

}  // namespace

bool register_bounded_functions(const void* const* start, const void* const* stop) {
  if (start == nullptr || stop == nullptr || stop <= start) return false;
  BoundedFunctions& b = bounded();
  std::lock_guard<std::mutex> lock(b.m);
  if (std::find(b.sections.begin(), b.sections.end(), start) != b.sections.end()) return true;
  b.sections.push_back(start);
  for (const void* const* p = start; p < stop; ++p)
    if (*p != nullptr) b.starts.push_back(reinterpret_cast<std::uintptr_t>(*p));
  std::sort(b.starts.begin(), b.starts.end());
  b.starts.erase(std::unique(b.starts.begin(), b.starts.end()), b.starts.end());
  return true;
}

unsigned launch_bound(const void* func) {
  const auto entry = reinterpret_cast<std::uintptr_t>(func);
  BoundedFunctions& b = bounded();
  std::lock_guard<std::mutex> lock(b.m);
  auto above = std::upper_bound(b.starts.begin(), b.starts.end(), entry);
  if (above == b.starts.begin()) return 0;
  const std::uintptr_t first_nop = *(above - 1);
  const std::uintptr_t gap = entry - first_nop;
  if (gap == 0 || gap > kMaxThreadsPerBlock) return 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(first_nop);
  for (std::uintptr_t i = 0; i < gap; ++i)
    if (bytes[i] != kNop) return 0;
  return static_cast<unsigned>(gap);
}

}  // namespace detail
}  // namespace hostdevice

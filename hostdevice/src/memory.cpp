// Device memory (host memory with a capacity, poisoned when fresh), pinned host memory, and the
// copies and fills between them. Every allocation is registered so that copies and kernel
// arguments can be checked against live memory.
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <vector>

#include "internal.h"
#include "sanitizer_hooks.h"

namespace hostdevice {
namespace detail {
namespace {

constexpr std::size_t kDeviceAlignment = 256;

struct Registry {
  ForkSharedLock m{LockRank::memory};
  std::map<std::uintptr_t, AllocInfo> allocs;
  unsigned long long device_bytes = 0;
  unsigned long long live = 0;
  unsigned long long bytes = 0;
};
void report_live_allocations();

// Made at load and never freed (see ForkLock).
Registry* const g_registry = new Registry;
Registry& registry() { return *g_registry; }
[[maybe_unused]] const bool g_reports_leaks = [] {
  const char* report = std::getenv("QDHD_REPORT_LEAKS");
  return report != nullptr && *report != '\0' && *report != '0' && std::atexit(&report_live_allocations) == 0;
}();

void report_live_allocations() {
  Registry& r = registry();
  std::shared_lock<std::shared_mutex> lock(r.m);
  if (r.allocs.empty()) return;
  std::fprintf(stderr, "host device: %llu allocations (%llu bytes) still live at exit:\n", r.live, r.bytes);
  for (const auto& [base, a] : r.allocs)
    std::fprintf(stderr, "  %s %zu bytes at %p\n", a.kind == MemKind::device ? "device" : "pinned", a.size,
                 reinterpret_cast<void*>(base));
}

enum class Side { device, pinned, pageable };

Side classify(const void* p, std::size_t bytes, AllocInfo* info) {
  AllocInfo a;
  if (find_allocation(p, bytes, &a)) {
    if (info != nullptr) *info = a;
    return a.kind == MemKind::device ? Side::device : Side::pinned;
  }
  return Side::pageable;
}

bool is_device_range(const void* p, std::size_t bytes) {
  AllocInfo a;
  return find_allocation(p, bytes, &a) && a.kind == MemKind::device;
}

// A device pointer that starts inside an allocation but runs past its end is still device memory,
// just a bad range; it must not pass for host memory.
bool touches_device(const void* p) {
  AllocInfo a;
  return find_allocation(p, 1, &a) && a.kind == MemKind::device;
}

bool still_live(const void* p, std::size_t bytes, Side side) {
  if (p == nullptr || side == Side::pageable) return true;
  AllocInfo a;
  return find_allocation(p, bytes, &a) && (a.kind == MemKind::device) == (side == Side::device);
}

struct Copy final : Work {
  Side dst_kind = Side::pageable;
  Side src_kind = Side::pageable;
  void* dst;
  const void* src;
  std::size_t bytes;
  cudaMemcpyKind kind;
  std::vector<unsigned char> staged;  // pageable sources are read at enqueue
  bool pageable = false;
  // The staging buffer is the host device's own: whichever thread lets it go last, the race checker
  // must not see its end as an access racing with the copy that read it.
  ~Copy() override {
    SchedulerAccesses unwatched;
    std::vector<unsigned char>().swap(staged);
  }
  // A graph cannot hold a copy that involves pageable host memory.
  bool capturable() const override { return !pageable; }
  cudaError_t execute(const Submitted&) override {
    // A graph may outlive the memory it was captured with; the device would fault on it.
    if (!still_live(dst, bytes, dst_kind) || !still_live(staged.empty() ? src : nullptr, bytes, src_kind)) {
      set_sticky(cudaErrorIllegalAddress, "memory copy on freed memory");
      return cudaSuccess;
    }
    void* const to = dst;
    const void* const from = staged.empty() ? src : staged.data();
    const std::size_t n = bytes;
    DeviceSideAccesses shown;
    std::memmove(to, from, n);
    return cudaSuccess;
  }
  void count_submission() override {
    count(kMemcpyCalls);
    if (kind == cudaMemcpyHostToDevice) count(kH2dBytes, bytes);
    if (kind == cudaMemcpyDeviceToHost) count(kD2hBytes, bytes);
    if (kind == cudaMemcpyDeviceToDevice) count(kD2dBytes, bytes);
  }
};

struct Fill final : Work {
  void* dst;
  int value;
  std::size_t bytes;
  cudaError_t execute(const Submitted&) override {
    if (!still_live(dst, bytes, Side::device)) {
      set_sticky(cudaErrorIllegalAddress, "memory fill on freed memory");
      return cudaSuccess;
    }
    void* const to = dst;
    const int byte = value;
    const std::size_t n = bytes;
    DeviceSideAccesses shown;
    std::memset(to, byte, n);
    return cudaSuccess;
  }
  void count_submission() override { count(kMemsetCalls); }
};

// Resolves cudaMemcpyDefault and checks that each device side names device memory.
cudaError_t plan_copy(void* dst, const void* src, std::size_t bytes, cudaMemcpyKind* kind) {
  if (*kind < cudaMemcpyHostToHost || *kind > cudaMemcpyDefault) return cudaErrorInvalidMemcpyDirection;
  const bool dst_dev = touches_device(dst);
  const bool src_dev = touches_device(src);
  if (*kind == cudaMemcpyDefault) {
    *kind = dst_dev ? (src_dev ? cudaMemcpyDeviceToDevice : cudaMemcpyHostToDevice)
                    : (src_dev ? cudaMemcpyDeviceToHost : cudaMemcpyHostToHost);
  }
  const bool want_dst_dev = *kind == cudaMemcpyHostToDevice || *kind == cudaMemcpyDeviceToDevice;
  const bool want_src_dev = *kind == cudaMemcpyDeviceToHost || *kind == cudaMemcpyDeviceToDevice;
  if (dst == nullptr || src == nullptr) return cudaErrorInvalidValue;
  if (want_dst_dev ? !is_device_range(dst, bytes) : dst_dev) return cudaErrorInvalidValue;
  if (want_src_dev ? !is_device_range(src, bytes) : src_dev) return cudaErrorInvalidValue;
  return cudaSuccess;
}

cudaError_t copy(void* dst, const void* src, std::size_t bytes, cudaMemcpyKind kind, cudaStream_t stream,
                 bool synchronous, const char* name) {
  cudaError_t e = enter(name);
  if (e != cudaSuccess) return e;
  if (synchronous) {
    if ((e = check_unsafe_call()) != cudaSuccess) return fail(e);
  }
  auto s = resolve_stream(stream);
  if (!s) return fail(cudaErrorInvalidResourceHandle);
  if (bytes == 0) return cudaSuccess;
  if ((e = plan_copy(dst, src, bytes, &kind)) != cudaSuccess) {
    invalidate_capture(*s);
    return fail(e);
  }
  auto w = std::make_shared<Copy>();
  w->dst = dst;
  w->src = src;
  w->bytes = bytes;
  w->kind = kind;
  w->src_kind = classify(src, bytes, nullptr);
  w->dst_kind = classify(dst, bytes, nullptr);
  const bool pageable_src = w->src_kind == Side::pageable;
  const bool pageable_dst = w->dst_kind == Side::pageable;
  w->pageable = pageable_src || pageable_dst;
  if (!synchronous && pageable_src && kind == cudaMemcpyHostToDevice) {
    w->staged.assign(static_cast<const unsigned char*>(src), static_cast<const unsigned char*>(src) + bytes);
  }
  Dependency at;
  if ((e = submit(s, w, &at)) != cudaSuccess) return fail(e);
  // Synchronous copies, and copies into pageable memory, return only once the data has landed.
  if (synchronous || (pageable_dst && kind == cudaMemcpyDeviceToHost)) {
    if (at.seq != 0) s->wait_for(at);
    const cudaError_t st = at.seq != 0 ? synchronized_with(*s, at.seq) : publish_fault();
    if (st != cudaSuccess) return fail(st);
  }
  return cudaSuccess;
}

cudaError_t fill(void* ptr, int value, std::size_t bytes, cudaStream_t stream, const char* name) {
  cudaError_t e = enter(name);
  if (e != cudaSuccess) return e;
  auto s = resolve_stream(stream);
  if (!s) return fail(cudaErrorInvalidResourceHandle);
  if (bytes == 0) return cudaSuccess;
  if (!is_device_range(ptr, bytes)) {
    invalidate_capture(*s);
    return fail(cudaErrorInvalidValue);
  }
  auto w = std::make_shared<Fill>();
  w->dst = ptr;
  w->value = value;
  w->bytes = bytes;
  if ((e = submit(s, w)) != cudaSuccess) return fail(e);
  return cudaSuccess;
}

// Every allocation ends in a guard zone of at least kGuardBytes and ends where its pages end; the
// rest of its first page, before it, is filled like the guard zone. A write into either shows as a
// changed fill when the memory is freed, or, in the guard zone and the kFrontBand bytes in front,
// when a grid that has a pointer into the allocation among its arguments ends, instead of silently
// corrupting a neighbour. Beyond the guard zone, and before the first page, lie inaccessible pages
// of the device's own address range (address_range.cpp): an access there faults at once, at any
// distance. Freed memory stays inaccessible for a while (a quarantine), so a stale pointer faults
// instead of reading whatever reused the memory. Under AddressSanitizer its allocator does all of
// this, with redzones that report the access itself.
constexpr std::size_t kGuardBytes = 64;
constexpr unsigned char kGuard = 0xFD;
// What the end of a grid reads of the fill in front of an allocation: the bytes nearest its start,
// where a small negative index lands (down to -64 in 4-byte elements). All of it, up to nearly a
// page per pointer argument, cost more than the rest of a small launch.
constexpr std::size_t kFrontBand = 256;
// A size whose guard zone, alignment or page rounding would wrap names no memory that can exist.
constexpr std::size_t kLargestSize = SIZE_MAX - kGuardBytes - kDeviceAlignment - 4096;

std::size_t allocated_size(std::size_t size) {
#if defined(__SANITIZE_ADDRESS__)
  return size;
#else
  return (size + kGuardBytes + kDeviceAlignment - 1) / kDeviceAlignment * kDeviceAlignment;
#endif
}

// The allocation ends where its last page ends, so that the guard zone is all that lies between
// its end and the inaccessible space after it.
void* map_allocation(std::size_t total) {
#if defined(__SANITIZE_ADDRESS__)
  void* p = nullptr;
  return ::posix_memalign(&p, kDeviceAlignment, total == 0 ? 1 : total) == 0 ? p : nullptr;
#else
  char* pages = map_device_pages(total);
  return pages != nullptr ? pages + page_bytes(total) - total : nullptr;
#endif
}

// What the race checker keeps about places in the memory goes with it.
void unmap_allocation(void* p, std::size_t total) {
#if defined(__SANITIZE_ADDRESS__)
  (void)total;
  std::free(p);
#else
  char* const pages = static_cast<char*>(p) + total - page_bytes(total);
  forget_published_marks(pages, page_bytes(total));
  unmap_device_pages(pages, total);
#endif
}

// The filled bytes before an allocation: the rest of its first page.
std::size_t front_bytes(std::size_t size) {
#if defined(__SANITIZE_ADDRESS__)
  (void)size;
  return 0;
#else
  return page_bytes(allocated_size(size)) - allocated_size(size);
#endif
}

// What of the fill around the allocation a write changed ("" when nothing did): the first changed
// byte before it, counted from its start, or after it, counted from its end. Of the fill in front,
// only the `front_limit` bytes nearest the start are read.
std::string damage(const AllocInfo& a, std::size_t front_limit) {
  const auto* start = reinterpret_cast<const unsigned char*>(a.base);
  const std::size_t front = std::min(front_bytes(a.size), front_limit);
  const std::size_t first_front = first_byte_unlike(start - front, front, kGuard);
  const std::size_t back = allocated_size(a.size) - a.size;
  const std::size_t first_back = first_byte_unlike(start + a.size, back, kGuard);
  if (first_front == front && first_back == back) return {};
  char buf[160];
  const int n = std::snprintf(buf, sizeof buf, "%zu-byte %s allocation at %p was written ", a.size,
                              a.kind == MemKind::device ? "device" : "pinned", static_cast<const void*>(start));
  if (first_front != front)
    std::snprintf(buf + n, sizeof buf - n, "%zu bytes before its start", front - first_front);
  else
    std::snprintf(buf + n, sizeof buf - n, "%zu bytes past its end", first_back);
  return buf;
}

void* register_new(std::size_t size, MemKind kind) {
  if (size > kLargestSize) return nullptr;
  const std::size_t total = allocated_size(size);
  void* p = map_allocation(total);
  if (p == nullptr) return nullptr;
  if (kind == MemKind::device) std::memset(p, fresh_memory_byte(), size);
  const std::size_t front = front_bytes(size);
  std::memset(static_cast<unsigned char*>(p) - front, kGuard, front);
  std::memset(static_cast<unsigned char*>(p) + size, kGuard, total - size);
  Registry& r = registry();
  std::unique_lock<std::shared_mutex> lock(r.m);
  r.allocs[reinterpret_cast<std::uintptr_t>(p)] = AllocInfo{reinterpret_cast<std::uintptr_t>(p), size, kind};
  ++r.live;
  r.bytes += size;
  if (kind == MemKind::device) r.device_bytes += size;
  return p;
}

cudaError_t release(void* p, MemKind kind) {
  Registry& r = registry();
  AllocInfo a;
  {
    std::unique_lock<std::shared_mutex> lock(r.m);
    auto it = r.allocs.find(reinterpret_cast<std::uintptr_t>(p));
    if (it == r.allocs.end() || it->second.kind != kind) return cudaErrorInvalidValue;
    a = it->second;
    --r.live;
    r.bytes -= a.size;
    if (kind == MemKind::device) r.device_bytes -= a.size;
    r.allocs.erase(it);
  }
  const std::string damaged = damage(a, SIZE_MAX);
  unmap_allocation(p, allocated_size(a.size));
  if (!damaged.empty()) {
    set_sticky(cudaErrorIllegalAddress, damaged);
    return publish_fault();
  }
  return cudaSuccess;
}

}  // namespace

bool find_allocation(const void* p, std::size_t bytes, AllocInfo* out) {
  if (p == nullptr) return false;
  const auto addr = reinterpret_cast<std::uintptr_t>(p);
  Registry& r = registry();
  std::shared_lock<std::shared_mutex> lock(r.m);
  auto it = r.allocs.upper_bound(addr);
  if (it == r.allocs.begin()) return false;
  --it;
  const AllocInfo& a = it->second;
  if (addr < a.base || addr > a.base + a.size) return false;
  if (bytes > a.base + a.size - addr) return false;
  if (bytes > 0 && addr == a.base + a.size) return false;
  if (out != nullptr) *out = a;
  return true;
}

int find_allocations(const void* const* ptrs, int n, AllocInfo* found, int* found_count) {
  Registry& r = registry();
  std::shared_lock<std::shared_mutex> lock(r.m);
  *found_count = 0;
  for (int i = 0; i < n; ++i) {
    const auto addr = reinterpret_cast<std::uintptr_t>(ptrs[i]);
    if (addr == 0) continue;
    auto it = r.allocs.upper_bound(addr);
    if (it == r.allocs.begin() || addr > std::prev(it)->second.base + std::prev(it)->second.size) return i;
    found[(*found_count)++] = std::prev(it)->second;
  }
  return -1;
}

std::string damaged_near(const AllocInfo* allocations, int n) {
#if defined(__SANITIZE_ADDRESS__)
  (void)allocations;  // the checker reported the access itself
  (void)n;
  return {};
#else
  for (int i = 0; i < n; ++i) {
    std::string damaged = damage(allocations[i], kFrontBand);
    if (!damaged.empty()) return damaged;
  }
  return {};
#endif
}

std::size_t first_byte_unlike(const unsigned char* p, std::size_t n, unsigned char byte) {
  const std::uint64_t pattern = 0x0101010101010101ull * byte;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, 8);
    if (word != pattern) break;
  }
  for (; i < n; ++i)
    if (p[i] != byte) return i;
  return n;
}

void release_all_allocations() {
  Registry& r = registry();
  std::map<std::uintptr_t, AllocInfo> all;
  {
    std::unique_lock<std::shared_mutex> lock(r.m);
    all.swap(r.allocs);
    r.live = 0;
    r.bytes = 0;
    r.device_bytes = 0;
  }
  for (const auto& [base, a] : all) unmap_allocation(reinterpret_cast<void*>(base), allocated_size(a.size));
}

unsigned long long live_allocations() {
  Registry& r = registry();
  std::shared_lock<std::shared_mutex> lock(r.m);
  return r.live;
}
unsigned long long live_bytes() {
  Registry& r = registry();
  std::shared_lock<std::shared_mutex> lock(r.m);
  return r.bytes;
}
unsigned long long device_bytes_in_use() {
  Registry& r = registry();
  std::shared_lock<std::shared_mutex> lock(r.m);
  return r.device_bytes;
}
unsigned long long capacity_bytes() { return settings().capacity.load(); }

}  // namespace detail
}  // namespace hostdevice

using namespace hostdevice::detail;

extern "C" {

cudaError_t cudaMalloc(void** ptr, size_t size) {
  cudaError_t e = enter("cudaMalloc");
  if (e != cudaSuccess) return e;
  if (ptr == nullptr) return fail(cudaErrorInvalidValue);
  if ((e = check_unsafe_call()) != cudaSuccess) return fail(e);
  *ptr = nullptr;
  if (size == 0) return cudaSuccess;
  {
    Registry& r = registry();
    std::shared_lock<std::shared_mutex> lock(r.m);
    if (size > capacity_bytes() || r.device_bytes > capacity_bytes() - size) return fail(cudaErrorMemoryAllocation);
  }
  void* p = register_new(size, MemKind::device);
  if (p == nullptr) return fail(cudaErrorMemoryAllocation);
  count(kMallocs);
  *ptr = p;
  return cudaSuccess;
}

cudaError_t cudaFree(void* ptr) {
  // After a fault the memory is still released (the registry stays exact for leak checks), but the
  // call reports the fault like every other call.
  const cudaError_t sticky = sticky_error();
  cudaError_t e = sticky != cudaSuccess ? cudaSuccess : enter("cudaFree");
  if (e != cudaSuccess) return e;
  if (ptr == nullptr) return sticky != cudaSuccess ? fail(sticky) : cudaSuccess;
  if (sticky == cudaSuccess && (e = check_unsafe_call()) != cudaSuccess) return fail(e);
  // Queued work may still use the memory: the real runtime waits for the device here too.
  synchronize_device();
  const cudaError_t fault = synchronized_with_device();
  if ((e = release(ptr, MemKind::device)) != cudaSuccess) return fail(fault != cudaSuccess ? fault : e);
  count(kFrees);
  return fault != cudaSuccess ? fail(fault) : cudaSuccess;
}

cudaError_t cudaHostAlloc(void** ptr, size_t size, unsigned int flags) {
  cudaError_t e = enter("cudaHostAlloc");
  if (e != cudaSuccess) return e;
  if (ptr == nullptr || (flags & ~0x7u) != 0) return fail(cudaErrorInvalidValue);
  if ((e = check_unsafe_call()) != cudaSuccess) return fail(e);
  *ptr = nullptr;
  if (size == 0) return cudaSuccess;
  void* p = register_new(size, MemKind::pinned);
  if (p == nullptr) return fail(cudaErrorMemoryAllocation);
  count(kPinnedAllocations);
  *ptr = p;
  return cudaSuccess;
}

cudaError_t cudaMallocHost(void** ptr, size_t size) { return cudaHostAlloc(ptr, size, cudaHostAllocDefault); }

cudaError_t cudaFreeHost(void* ptr) {
  const cudaError_t sticky = sticky_error();
  cudaError_t e = sticky != cudaSuccess ? cudaSuccess : enter("cudaFreeHost");
  if (e != cudaSuccess) return e;
  if (ptr == nullptr) return sticky != cudaSuccess ? fail(sticky) : cudaSuccess;
  if (sticky == cudaSuccess && (e = check_unsafe_call()) != cudaSuccess) return fail(e);
  synchronize_device();
  const cudaError_t fault = synchronized_with_device();
  if ((e = release(ptr, MemKind::pinned)) != cudaSuccess) return fail(fault != cudaSuccess ? fault : e);
  return fault != cudaSuccess ? fail(fault) : cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind) {
  return copy(dst, src, count, kind, nullptr, true, "cudaMemcpy");
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind,
                            cudaStream_t stream) {
  return copy(dst, src, count, kind, stream, false, "cudaMemcpyAsync");
}

cudaError_t cudaMemset(void* ptr, int value, size_t count) { return fill(ptr, value, count, nullptr, "cudaMemset"); }

cudaError_t cudaMemsetAsync(void* ptr, int value, size_t count, cudaStream_t stream) {
  return fill(ptr, value, count, stream, "cudaMemsetAsync");
}

cudaError_t cudaMemGetInfo(size_t* free_bytes, size_t* total_bytes) {
  cudaError_t e = enter("cudaMemGetInfo");
  if (e != cudaSuccess) return e;
  const unsigned long long cap = capacity_bytes();
  const unsigned long long used = device_bytes_in_use();
  if (free_bytes != nullptr) *free_bytes = used > cap ? 0 : cap - used;
  if (total_bytes != nullptr) *total_bytes = cap;
  return cudaSuccess;
}

}  // extern "C"

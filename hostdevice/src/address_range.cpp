// Device and pinned memory live in an address range of the host device's own, reserved once and
// inaccessible wherever no allocation lies, so that nothing else in the process can map there: an
// access past an allocation, at any distance inside the range, faults instead of landing in host
// memory, as an access outside a live allocation does on a GPU.
//
// Allocations go at a cursor that only moves forward and wraps at the end of the part of the range
// they may use, each with an inaccessible page before it and inaccessible space after it at least
// as large as itself. Below that part and above it the range stays inaccessible: far over- and
// underruns of any allocation stay inside. Freed memory goes back to the system at once and stays
// inaccessible; its addresses are reused only once it has left the quarantine and the cursor has
// come round to it again.
//
// Under an address-space limit the reservation counts against it though it holds no memory, as do
// the threads' stacks, the fibers' and the allocator's arenas, which grow with the cores (a block
// of 512 threads that meet at a barrier takes 130 MiB of fiber stacks on each OS thread that runs
// one): the range then takes a quarter of what the limit leaves the process when it is reserved,
// and the distances at which an access still faults shrink with it.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>

#include "internal.h"

namespace hostdevice {
namespace detail {
namespace {

constexpr std::size_t kPage = 4096;
constexpr std::size_t kMiB = std::size_t(1) << 20;
constexpr std::size_t kGiB = std::size_t(1) << 30;
// A sixteenth of the user address space. The race checker keeps the space its runtime leaves to
// programs' mappings in a range of about 1.5 TiB and ends the process on a mapping outside it.
#if defined(QDHD_SANITIZE_THREAD)
constexpr std::size_t kRangeBytes = 256 * kGiB;
#else
constexpr std::size_t kRangeBytes = 8192 * kGiB;
#endif
// The smallest range worth reserving: allocations of a few MiB.
constexpr std::size_t kSmallestRange = 16 * kMiB;
constexpr std::size_t kMinimumGap = kMiB;
constexpr std::size_t kQuarantineEntries = 4096;

struct Footprint {
  std::uintptr_t start;
  std::size_t length;
};

// Reads a whole small file of the kernel's (at most `room` - 1 bytes) into `text`; its length.
std::size_t read_proc_file(const char* path, char* text, std::size_t room) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t n = 0;
  for (ssize_t got; n + 1 < room && (got = ::read(fd, text + n, room - 1 - n)) > 0;) n += static_cast<std::size_t>(got);
  ::close(fd);
  text[n] = '\0';
  return n;
}

// What the process maps now (its virtual size, which an address-space limit bounds); 0 if unknown.
std::size_t mapped_bytes() {
  char text[128];
  if (read_proc_file("/proc/self/statm", text, sizeof text) == 0) return 0;
  return std::strtoull(text, nullptr, 10) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// The whole range, or under an address-space limit a quarter of what it leaves the process.
std::size_t range_bytes() {
  const std::size_t left = address_space_left();
  return std::max(kSmallestRange, std::min(kRangeBytes, left / 4 / kMiB * kMiB));
}

class AddressRange {
 public:
  // `body` bytes of fresh read-write pages; null when no room is left.
  char* map(std::size_t body) {
    std::lock_guard<std::mutex> lock(m_);
    if (!reserve()) return nullptr;
    const std::size_t zone = zone_end_ - zone_begin_;
    const std::size_t gap = body > kMinimumGap ? body : kMinimumGap;
    if (body > zone || kPage + 2 * gap > zone) return nullptr;
    const std::size_t length = kPage + body + gap;
    std::uintptr_t at = place(length);
    // In a small range the quarantine may hold the only room left.
    if (at == 0 && !quarantine_.empty()) {
      while (!quarantine_.empty()) release_oldest();
      at = place(length);
    }
    if (at == 0) return nullptr;
    char* pages = reinterpret_cast<char*>(at + kPage);
    if (::mprotect(pages, body, PROT_READ | PROT_WRITE) != 0) {
      placed_.erase(at);
      return nullptr;
    }
    return pages;
  }

  // Replaced by fresh inaccessible pages: the memory goes back to the system, the addresses stay
  // taken until the quarantine lets them go.
  void unmap(char* pages, std::size_t body) {
    if (::mmap(pages, body, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0) == MAP_FAILED)
      ::mprotect(pages, body, PROT_NONE);
    std::lock_guard<std::mutex> lock(m_);
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(pages) - kPage;
    auto it = placed_.find(start);
    if (it == placed_.end()) return;
    quarantine_.push_back(Footprint{start, it->second});
    quarantined_ += it->second;
    while (quarantine_.size() > kQuarantineEntries || quarantined_ > (zone_end_ - zone_begin_) / 4) release_oldest();
  }

 private:
  // The oldest freed footprint may be placed again.
  void release_oldest() {
    placed_.erase(quarantine_.front().start);
    quarantined_ -= quarantine_.front().length;
    quarantine_.pop_front();
  }

  // Retried at every allocation until it succeeds: a limit may be raised, mappings may go.
  bool reserve() {
    if (base_ != 0) return true;
    // (Whole MiB, so that its sixteenth and its half are whole pages.)
    for (std::size_t bytes = range_bytes(); bytes >= kSmallestRange; bytes = bytes / 2 / kMiB * kMiB) {
      void* m = ::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (m == MAP_FAILED) continue;
      base_ = reinterpret_cast<std::uintptr_t>(m);
      // Allocations start a sixteenth in and end halfway: below and above, at least that much
      // inaccessible space for the over- and underruns of any of them.
      zone_begin_ = base_ + bytes / 16;
      zone_end_ = base_ + bytes / 2;
      cursor_ = zone_begin_;
      return true;
    }
    return false;
  }

  // The first free stretch of `length` bytes from the cursor on, wrapping once.
  std::uintptr_t place(std::size_t length) {
    for (int round = 0; round < 2; ++round) {
      std::uintptr_t at = cursor_;
      while (at + length <= zone_end_) {
        auto next = placed_.lower_bound(at);
        if (next != placed_.begin()) {
          auto before = std::prev(next);
          if (before->first + before->second > at) {
            at = before->first + before->second;
            continue;
          }
        }
        if (next != placed_.end() && next->first < at + length) {
          at = next->first + next->second;
          continue;
        }
        placed_[at] = length;
        cursor_ = at + length;
        return at;
      }
      cursor_ = zone_begin_;
    }
    return 0;
  }

  ForkLock m_{LockRank::address_range};
  std::uintptr_t base_ = 0;
  std::uintptr_t zone_begin_ = 0;
  std::uintptr_t zone_end_ = 0;
  std::uintptr_t cursor_ = 0;
  // What the live and quarantined allocations take, each with its page before and gap after.
  std::map<std::uintptr_t, std::size_t> placed_;
  std::deque<Footprint> quarantine_;
  std::size_t quarantined_ = 0;
};

// Made at load and never freed (see ForkLock).
AddressRange* const g_range = new AddressRange;
AddressRange& range() { return *g_range; }

}  // namespace

bool address_space_limited() {
  struct rlimit limit;
  return ::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

std::size_t address_space_left() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  const std::size_t mapped = mapped_bytes();
  return limit.rlim_cur > mapped ? static_cast<std::size_t>(limit.rlim_cur) - mapped : 0;
}

std::size_t mappings_left() {
  char text[32];
  if (read_proc_file("/proc/sys/vm/max_map_count", text, sizeof text) == 0) return SIZE_MAX;
  const std::size_t limit = std::strtoull(text, nullptr, 10);
  if (limit == 0) return SIZE_MAX;
  const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SIZE_MAX;
  std::size_t mappings = 0;
  char buf[16384];
  for (ssize_t got; (got = ::read(fd, buf, sizeof buf)) > 0;)
    mappings += static_cast<std::size_t>(std::count(buf, buf + got, '\n'));
  ::close(fd);
  return limit > mappings ? limit - mappings : 0;
}

std::size_t page_bytes(std::size_t bytes) { return (bytes + kPage - 1) / kPage * kPage; }

char* map_device_pages(std::size_t bytes) { return range().map(page_bytes(bytes)); }

void unmap_device_pages(char* pages, std::size_t bytes) { range().unmap(pages, page_bytes(bytes)); }

}  // namespace detail
}  // namespace hostdevice

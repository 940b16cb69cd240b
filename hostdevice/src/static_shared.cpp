// Static shared arrays: every module's `qdhd_shared` section and the running kernel's own arrays
// (kernel_statics.cpp), located in the calling thread's thread-local storage and poisoned at every
// block start.
#include <link.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "block_state.h"

namespace hostdevice {
namespace detail {
namespace {

struct SectionImage {
  std::uintptr_t start;
  std::size_t bytes;
  void (*touch)();
};

struct SharedSections {
  std::mutex m;
  std::vector<SectionImage> images;
  std::atomic<unsigned> version{0};
};
SharedSections& sections() {
  static SharedSections* s = new SharedSections;
  return *s;
}

struct Lookup {
  const std::vector<SectionImage>* images;
  std::vector<StaticSharedRange>* out;
};

// The image of a module's section lies inside its TLS segment; the calling thread's copy lies at the
// same offset in the thread's block for that module.
int find_in_module(struct dl_phdr_info* info, std::size_t, void* data) {
  auto* lookup = static_cast<Lookup*>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_TLS) continue;
    const std::uintptr_t image = info->dlpi_addr + ph.p_vaddr;
    for (const SectionImage& s : *lookup->images) {
      if (s.start < image || s.start + s.bytes > image + ph.p_memsz) continue;
      if (info->dlpi_tls_data == nullptr) continue;
      lookup->out->push_back(StaticSharedRange{static_cast<unsigned char*>(info->dlpi_tls_data) + (s.start - image),
                                               s.bytes});
    }
  }
  return 0;
}

}  // namespace

bool register_shared_section(char* start, char* stop, void (*touch)()) {
  if (start == nullptr || stop == nullptr || stop <= start) return false;
  SharedSections& s = sections();
  std::lock_guard<std::mutex> lock(s.m);
  const auto begin = reinterpret_cast<std::uintptr_t>(start);
  for (const SectionImage& i : s.images)
    if (i.start == begin) return true;
  s.images.push_back(SectionImage{begin, static_cast<std::size_t>(stop - start), touch});
  s.version.fetch_add(1);
  return true;
}

#if defined(QDHD_ASAN)
// Poisons this thread's pads of every module read so far and leaves them out of `ranges`, so that
// filling the sections never touches a pad and the pads never need unpoisoning.
void poison_pads(std::vector<StaticSharedRange>* ranges) {
  std::vector<ModulePads> modules;
  shared_pads(&modules);
  std::vector<StaticSharedRange> pads;
  for (const ModulePads& m : modules) {
    unsigned char* block = thread_tls_block(m.tls_module);
    if (block == nullptr) continue;
    for (const TlsExtent& p : m.pads) pads.push_back(StaticSharedRange{block + p.offset, p.bytes});
  }
  for (const StaticSharedRange& p : pads) sanitizer_poison(p.base, p.bytes);
  std::sort(pads.begin(), pads.end(),
            [](const StaticSharedRange& a, const StaticSharedRange& b) { return a.base < b.base; });
  std::vector<StaticSharedRange> carved;
  for (const StaticSharedRange& r : *ranges) {
    unsigned char* at = r.base;
    unsigned char* const end = r.base + r.bytes;
    for (const StaticSharedRange& p : pads) {
      if (p.base + p.bytes <= at || p.base >= end) continue;
      if (p.base > at) carved.push_back(StaticSharedRange{at, static_cast<std::size_t>(p.base - at)});
      at = std::min(end, p.base + p.bytes);
    }
    if (at < end) carved.push_back(StaticSharedRange{at, static_cast<std::size_t>(end - at)});
  }
  *ranges = std::move(carved);
}
#endif

// The thread's copies of every section, found again when a module registered a new one or the
// symbols of another module were read.
const std::vector<StaticSharedRange>& static_shared_ranges(Worker& wk) {
  SharedSections& s = sections();
  const unsigned v = s.version.load(std::memory_order_acquire);
  const unsigned pads = shared_pads_version();
  if (v != wk.shared_version || pads != wk.pads_version) {
    std::vector<SectionImage> images;
    {
      std::lock_guard<std::mutex> lock(s.m);
      images = s.images;
    }
    for (const SectionImage& i : images) i.touch();
    wk.shared_ranges.clear();
    Lookup lookup{&images, &wk.shared_ranges};
    dl_iterate_phdr(&find_in_module, &lookup);
#if defined(QDHD_ASAN)
    poison_pads(&wk.shared_ranges);
#endif
    wk.shared_version = v;
    wk.pads_version = pads;
  }
  return wk.shared_ranges;
}

void poison_static_shared(Worker& wk, const KernelInfo& kernel, unsigned char byte) {
  for (const StaticSharedRange& r : static_shared_ranges(wk)) std::memset(r.base, byte, r.bytes);
  const KernelStatics* k = kernel.statics;
  if (k == nullptr || k->arrays.empty()) return;
  unsigned char* block = thread_statics_block(*k);
  if (block == nullptr) return;
  for (const TlsExtent& a : k->arrays) std::memset(block + a.offset, byte, a.bytes);
}

}  // namespace detail
}  // namespace hostdevice

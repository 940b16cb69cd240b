// Static shared arrays: every module's `qdhd_shared` section and the running kernel's own arrays
// (kernel_statics.cpp), located in the calling thread's thread-local storage and poisoned at every
// block start; the checked tails after the kernel's arrays, and the inaccessible tail that ends
// each module's thread-local block.
#include <link.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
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
};

struct SharedSections {
  ForkLock m{LockRank::shared_sections};
  std::vector<SectionImage> images;
  std::atomic<unsigned> version{0};
};
// Made at load and never freed (see ForkLock).
SharedSections* const g_sections = new SharedSections;
SharedSections& sections() { return *g_sections; }

struct Lookup {
  const std::vector<SectionImage>* images;
  std::vector<ModuleExtents>* out;
};

// The image of a module's section lies inside its TLS segment; each thread's copy lies at the same
// offset in the thread's block for that module. The section has contents (both compilers emit it
// with them), so its image lies in the part of the segment that the module's file maps, which is the
// module's alone: the rest of the segment's addresses (with the tail, 264 KiB and more) may be the
// images of the modules loaded next to it, whose sections would be filled in this module's block.
int find_in_module(struct dl_phdr_info* info, std::size_t, void* data) {
  auto* lookup = static_cast<Lookup*>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_TLS) continue;
    const std::uintptr_t image = info->dlpi_addr + ph.p_vaddr;
    for (const SectionImage& s : *lookup->images) {
      if (s.start < image || s.start + s.bytes > image + ph.p_filesz) continue;
      lookup->out->push_back(ModuleExtents{info->dlpi_tls_modid, {TlsExtent{s.start - image, s.bytes}}});
    }
  }
  return 0;
}

}  // namespace

bool register_shared_section(char* start, char* stop) {
  if (start == nullptr || stop == nullptr || stop <= start) return false;
  SharedSections& s = sections();
  std::lock_guard<std::mutex> lock(s.m);
  const auto begin = reinterpret_cast<std::uintptr_t>(start);
  for (const SectionImage& i : s.images)
    if (i.start == begin) return true;
  s.images.push_back(SectionImage{begin, static_cast<std::size_t>(stop - start)});
  s.version.fetch_add(1);
  return true;
}

namespace {

constexpr std::size_t kPageBytes = 4096;
constexpr unsigned char kTailPattern = 0xFD;

#if !defined(QDHD_ASAN)
void unprotect_other_threads_tails();

// Every tail made inaccessible, by any thread: a forked child, in which only the forking thread
// lives on and the others' storage gets reused, makes theirs accessible again.
struct AllTailPages {
  ForkLock m{LockRank::tail_pages, &unprotect_other_threads_tails};
  std::vector<StaticSharedRange> tails;
};
// Made at load and never freed (see ForkLock).
AllTailPages* const g_all_tail_pages = new AllTailPages;
AllTailPages& all_tail_pages() { return *g_all_tail_pages; }

void unprotect_other_threads_tails() {
  AllTailPages& a = all_tail_pages();
  const Worker* own = current_worker();
  std::vector<StaticSharedRange> kept;
  for (const StaticSharedRange& t : a.tails) {
    if (own != nullptr && own->tail_pages.holds(t.base)) kept.push_back(t);
    else ::mprotect(t.base, t.bytes, PROT_READ | PROT_WRITE);
  }
  a.tails.swap(kept);
}
#endif

}  // namespace

// Under the memory checker the tail is poisoned instead: an access is reported like any other, and
// its leak checker, which reads every thread's storage at exit, can still read it.
void TailPages::protect(unsigned char* tail, std::size_t bytes) {
  if (reinterpret_cast<std::uintptr_t>(tail) % kPageBytes != 0 || bytes % kPageBytes != 0) return;
  for (const StaticSharedRange& t : tails_)
    if (t.base == tail) return;
#if defined(QDHD_ASAN)
  sanitizer_poison(tail, bytes);
  tails_.push_back(StaticSharedRange{tail, bytes});
#else
  AllTailPages& a = all_tail_pages();
  std::lock_guard<std::mutex> lock(a.m);
  if (::mprotect(tail, bytes, PROT_NONE) != 0) return;
  // Nothing is kept there: the memory goes back to the system until the thread ends (zero then).
  ::madvise(tail, bytes, MADV_DONTNEED);
  tails_.push_back(StaticSharedRange{tail, bytes});
  a.tails.push_back(StaticSharedRange{tail, bytes});
#endif
}

TailPages::~TailPages() {
#if defined(QDHD_ASAN)
  for (const StaticSharedRange& t : tails_) sanitizer_unpoison(t.base, t.bytes);
#else
  AllTailPages& a = all_tail_pages();
  std::lock_guard<std::mutex> lock(a.m);
  for (const StaticSharedRange& t : tails_) {
    ::mprotect(t.base, t.bytes, PROT_READ | PROT_WRITE);
    auto known = std::find_if(a.tails.begin(), a.tails.end(),
                              [&](const StaticSharedRange& o) { return o.base == t.base; });
    if (known != a.tails.end()) a.tails.erase(known);  // (a forked child emptied the list)
  }
#endif
}

namespace {

// This thread's copies of the extents, by address.
std::vector<StaticSharedRange> in_this_thread(const std::vector<ModuleExtents>& modules) {
  std::vector<StaticSharedRange> out;
  for (const ModuleExtents& m : modules) {
    unsigned char* block = thread_tls_block(m.tls_module);
    if (block == nullptr) continue;
    for (const TlsExtent& e : m.extents) out.push_back(StaticSharedRange{block + e.offset, e.bytes});
  }
  std::sort(out.begin(), out.end(),
            [](const StaticSharedRange& a, const StaticSharedRange& b) { return a.base < b.base; });
  return out;
}

// Leaves `holes` out of `ranges`.
void carve(std::vector<StaticSharedRange>* ranges, const std::vector<StaticSharedRange>& holes) {
  std::vector<StaticSharedRange> carved;
  for (const StaticSharedRange& r : *ranges) {
    unsigned char* at = r.base;
    unsigned char* const end = r.base + r.bytes;
    for (const StaticSharedRange& h : holes) {
      if (h.base + h.bytes <= at || h.base >= end) continue;
      if (h.base > at) carved.push_back(StaticSharedRange{at, static_cast<std::size_t>(h.base - at)});
      at = std::min(end, h.base + h.bytes);
    }
    if (at < end) carved.push_back(StaticSharedRange{at, static_cast<std::size_t>(end - at)});
  }
  *ranges = std::move(carved);
}

}  // namespace

// What of the sections a block start fills, in this thread's copies: what belongs to no kernel (the
// arrays of `__device__` functions), as a kernel's own arrays are filled when one of its blocks
// starts. Under the memory checker the pads are poisoned here and left out, so that filling never
// touches a pad and the pads never need unpoisoning. Found again when a module registered a new
// section, the symbols of another module were read or another kernel became known. False, with the
// last ranges kept and found again next time, when this thread's copies of the modules' blocks
// cannot all be had.
bool prepare_static_shared(Worker& wk) {
  SharedSections& s = sections();
  const unsigned v = s.version.load(std::memory_order_acquire);
  const unsigned statics = statics_version();
  if (v != wk.shared_version || statics != wk.statics_version) {
    std::vector<SectionImage> images;
    {
      std::lock_guard<std::mutex> lock(s.m);
      images = s.images;
    }
    std::vector<ModuleExtents> sections_known, pads, arrays, tails;
#if defined(QDHD_ASAN)
    shared_pads(&pads);
#endif
    kernel_arrays(&arrays);
    tls_tail_pages(&tails);
    std::vector<StaticSharedRange> pad_ranges, array_ranges, tail_ranges;
    {
      std::lock_guard<std::mutex> modules(g_loaded_modules);
      Lookup lookup{&images, &sections_known};
      dl_iterate_phdr(&find_in_module, &lookup);
      if (!thread_tls_blocks_fit()) return false;
      // Outside the iteration, which holds the loader's lock: the thread's blocks may be made here.
      wk.shared_ranges = in_this_thread(sections_known);
      pad_ranges = in_this_thread(pads);
      array_ranges = in_this_thread(arrays);
      tail_ranges = in_this_thread(tails);
    }
    for (const StaticSharedRange& p : pad_ranges) sanitizer_poison(p.base, p.bytes);
    carve(&wk.shared_ranges, pad_ranges);
    carve(&wk.shared_ranges, array_ranges);
    for (const StaticSharedRange& tail : tail_ranges) wk.tail_pages.protect(tail.base, tail.bytes);
    wk.shared_version = v;
    wk.statics_version = statics;
  }
  return true;
}

void poison_static_shared(Worker& wk, const KernelInfo& kernel, unsigned char byte) {
  prepare_static_shared(wk);  // (done before the grid: here only for what became known since)
  for (const StaticSharedRange& r : wk.shared_ranges) std::memset(r.base, byte, r.bytes);
  const KernelStatics* k = kernel.statics;
  if (k == nullptr || k->arrays.empty()) return;
  unsigned char* block = thread_statics_block(*k);
  if (block == nullptr) return;
  for (const TlsExtent& a : k->arrays) std::memset(block + a.offset, byte, a.bytes);
  for (const SharedTail& t : k->tails) {
#if defined(QDHD_ASAN)
    sanitizer_poison(block + t.extent.offset, t.extent.bytes);
#else
    std::memset(block + t.extent.offset, kTailPattern, t.extent.bytes);
#endif
  }
}

std::string static_tail_overrun(const KernelInfo& kernel) {
#if defined(QDHD_ASAN)
  (void)kernel;  // the checker reported the access itself
#else
  const KernelStatics* k = kernel.statics;
  unsigned char* block = k != nullptr && !k->tails.empty() ? thread_statics_block(*k) : nullptr;
  if (block == nullptr) return "";
  for (const SharedTail& t : k->tails) {
    const std::size_t at = first_byte_unlike(block + t.extent.offset, t.extent.bytes, kTailPattern);
    if (at == t.extent.bytes) continue;
    char buf[160];
    std::snprintf(buf, sizeof buf, "static shared array %s was written %zu bytes past its end", t.array.c_str(), at);
    return buf;
  }
#endif
  return "";
}

}  // namespace detail
}  // namespace hostdevice

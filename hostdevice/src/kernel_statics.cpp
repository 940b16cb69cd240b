// A kernel's own static shared arrays, read once per module from the symbol table of its file.
//
// On the host device a `__shared__` array is a function-local `static thread_local`, so its symbol
// is the kernel's mangled name with "_Z" replaced by "_ZZ" and an "E" after it, followed by the
// array's own name: `_ZZN8quandrel13argmax_kernelEPKfPyPjiPiE9warp_best`. That holds for templates
// too, whose arrays the compiler leaves outside the `qdhd_shared` section. What this cannot see:
// arrays declared in a `__device__` function that a kernel calls, or in a lambda inside the kernel,
// belong to that function's name and are not counted for the kernel (they are poisoned at block
// start only when they lie in the section, and their pads are a redzone all the same); a module
// without a symbol table (stripped) shows no arrays at all, and its kernels count as having none.
// The memory checker's pads are the thread-local symbols named `..._pad_<n>` (qualifiers.h).
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "internal.h"

// The ELF thread-local storage ABI: the calling thread's address of `offset` in module `module`,
// allocating the thread's block for the module when it has none yet.
struct QdhdTlsIndex {
  unsigned long module;
  unsigned long offset;
};
extern "C" void* __tls_get_addr(QdhdTlsIndex* index);

namespace hostdevice {
namespace detail {

ForkLock g_loaded_modules{LockRank::loaded_modules};

namespace {

constexpr std::string_view kPadTag = "qdhd_shared_pad_";
constexpr std::string_view kTail = "qdhd_tls_tail";
constexpr std::size_t kPageBytes = 4096;

struct ModuleStatics {
  std::size_t tls_module = 0;
  std::vector<TlsExtent> pads;
  std::vector<TlsExtent> tail;  // none, or the pages that end the module's thread-local block
  // By the function's offset from the module's load address.
  std::unordered_map<std::uintptr_t, KernelStatics> by_function;
};

struct Registry {
  ForkLock m{LockRank::kernel_statics};
  std::map<std::uintptr_t, std::unique_ptr<ModuleStatics>> modules;  // by load address
  std::unordered_map<const void*, const KernelStatics*> by_kernel;
  std::unordered_set<std::uintptr_t> kernels;  // every kernel noted so far
  std::atomic<unsigned> version{0};
};
// Made at load and never freed (see ForkLock).
Registry* const g_registry = new Registry;
Registry& registry() { return *g_registry; }

struct ModuleOf {
  std::uintptr_t address;
  bool found = false;
  std::uintptr_t base = 0;
  std::string path;
  std::size_t tls_module = 0;
  std::size_t tls_bytes = 0;
  std::size_t tls_align = 0;
};

int find_module(struct dl_phdr_info* info, std::size_t, void* data) {
  auto* q = static_cast<ModuleOf*>(data);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    const std::uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
    if (q->address < lo || q->address - lo >= ph.p_memsz) continue;
    q->found = true;
    q->base = info->dlpi_addr;
    q->path = info->dlpi_name != nullptr && info->dlpi_name[0] != '\0' ? info->dlpi_name : "/proc/self/exe";
    q->tls_module = info->dlpi_tls_modid;
    for (int j = 0; j < info->dlpi_phnum; ++j) {
      if (info->dlpi_phdr[j].p_type != PT_TLS) continue;
      q->tls_bytes = info->dlpi_phdr[j].p_memsz;
      q->tls_align = info->dlpi_phdr[j].p_align;
    }
    return 1;
  }
  return 0;
}

struct StaticSymbol {
  std::string_view name;
  std::uintptr_t offset;
  std::size_t bytes;
  long file;  // the unit a local symbol came from (-1: global)
};

// Where a thread-local object of the module lies, and what it is.
enum class TlsKind : unsigned char { other, pad, tail_page };
struct TlsObject {
  std::uintptr_t offset;
  std::size_t bytes;
  TlsKind kind;
};

// The array's own name in a static's symbol, from what follows its function's part: a length and
// the name.
std::string array_name(std::string_view rest) {
  std::size_t n = 0;
  std::size_t i = 0;
  while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') n = n * 10 + static_cast<std::size_t>(rest[i++] - '0');
  return std::string(rest.substr(i, n));
}

// What follows an array and nothing may touch: the pad right after it (past the array's alignment
// at most), and the unused bytes up to the module's tail when that comes next, so that every byte
// from the array's last up to the tail is checked. False when another object follows, or the tail
// itself.
bool tail_after(const std::vector<TlsObject>& layout, const TlsExtent& array, TlsExtent* tail) {
  const std::uintptr_t end = array.offset + array.bytes;
  auto next = std::lower_bound(layout.begin(), layout.end(), end,
                               [](const TlsObject& o, std::uintptr_t at) { return o.offset < at; });
  if (next == layout.end()) return false;
  std::uintptr_t stop = end;
  if (next->kind == TlsKind::pad && next->offset - end < 64) {
    stop = next->offset + next->bytes;
    ++next;
  }
  if (next != layout.end() && next->kind == TlsKind::tail_page && next->offset >= stop) stop = next->offset;
  if (stop == end) return false;
  *tail = TlsExtent{end, stop - end};
  return true;
}

// The symbol table of a module's file, mapped for as long as the object lives (empty when the file
// has none, for example when it was stripped).
class SymbolTable {
 public:
  explicit SymbolTable(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(ElfW(Ehdr)))) {
      ::close(fd);
      return;
    }
    size_ = static_cast<std::size_t>(st.st_size);
    map_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (map_ == MAP_FAILED) {
      map_ = nullptr;
      return;
    }
    const auto* file = static_cast<const unsigned char*>(map_);
    auto inside = [&](std::size_t offset, std::size_t bytes) { return offset <= size_ && bytes <= size_ - offset; };
    const auto* eh = reinterpret_cast<const ElfW(Ehdr)*>(file);
    const ElfW(Shdr)* symtab = nullptr;
    const ElfW(Shdr)* strtab = nullptr;
    if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) == 0 && eh->e_ident[EI_CLASS] == ELFCLASS64 &&
        eh->e_shentsize == sizeof(ElfW(Shdr)) && inside(eh->e_shoff, std::size_t{eh->e_shnum} * sizeof(ElfW(Shdr)))) {
      const auto* sections = reinterpret_cast<const ElfW(Shdr)*>(file + eh->e_shoff);
      for (unsigned i = 0; i < eh->e_shnum; ++i) {
        if (sections[i].sh_type != SHT_SYMTAB || sections[i].sh_link >= eh->e_shnum) continue;
        symtab = &sections[i];
        strtab = &sections[sections[i].sh_link];
        break;
      }
    }
    if (symtab == nullptr || !inside(symtab->sh_offset, symtab->sh_size) || !inside(strtab->sh_offset, strtab->sh_size) ||
        strtab->sh_size == 0 || file[strtab->sh_offset + strtab->sh_size - 1] != '\0')
      return;
    syms_ = reinterpret_cast<const ElfW(Sym)*>(file + symtab->sh_offset);
    count_ = symtab->sh_size / sizeof(ElfW(Sym));
    names_ = reinterpret_cast<const char*>(file + strtab->sh_offset);
    names_size_ = strtab->sh_size;
  }
  ~SymbolTable() {
    if (map_ != nullptr) ::munmap(map_, size_);
  }
  SymbolTable(const SymbolTable&) = delete;
  SymbolTable& operator=(const SymbolTable&) = delete;

  std::size_t size() const { return count_; }
  const ElfW(Sym)& operator[](std::size_t i) const { return syms_[i]; }
  std::string_view name_of(const ElfW(Sym)& s) const {
    return s.st_name < names_size_ ? std::string_view(names_ + s.st_name) : std::string_view();
  }

 private:
  void* map_ = nullptr;
  std::size_t size_ = 0;
  const ElfW(Sym)* syms_ = nullptr;
  std::size_t count_ = 0;
  const char* names_ = nullptr;
  std::size_t names_size_ = 0;
};

// Reads the symbol table of the module's file. The arrays of one kernel are the thread-local
// symbols named after it; a kernel with internal linkage may share its name with one of another
// unit, so only its own unit's symbols count for it. Local symbols come grouped by unit, each
// group after a file symbol; hidden symbols that the linker made local follow a file symbol
// without a name and belong to no unit (their names are unique in the module).
void read_symbols(const std::string& path, ModuleStatics* out) {
  const SymbolTable syms(path);
  const std::size_t count = syms.size();
  auto name_of = [&](const ElfW(Sym)& s) { return syms.name_of(s); };

  long units = 0;
  long unit = -1;
  auto unit_of = [&](const ElfW(Sym)& s) {
    if (ELF64_ST_TYPE(s.st_info) == STT_FILE) unit = name_of(s).empty() ? -1 : ++units;
    return ELF64_ST_BIND(s.st_info) == STB_LOCAL ? unit : -1;
  };
  std::vector<StaticSymbol> statics;
  std::vector<TlsObject> layout;
  for (std::size_t i = 0; i < count; ++i) {
    const ElfW(Sym)& s = syms[i];
    const long file = unit_of(s);
    if (ELF64_ST_TYPE(s.st_info) != STT_TLS || s.st_shndx == SHN_UNDEF) continue;
    const std::string_view name = name_of(s);
    if (s.st_size > 0) {
      const bool pad = name.substr(0, 3) == "_ZZ" && name.find(kPadTag) != std::string_view::npos;
      const bool tail = name == kTail && s.st_size % kPageBytes == 0 && s.st_value % kPageBytes == 0;
      const TlsKind kind = pad ? TlsKind::pad : tail ? TlsKind::tail_page : TlsKind::other;
      layout.push_back(TlsObject{s.st_value, s.st_size, kind});
      if (tail && out->tail.empty()) out->tail.push_back(TlsExtent{s.st_value, s.st_size});
    }
    if (name.substr(0, 3) != "_ZZ") continue;
    if (name.find(kPadTag) != std::string_view::npos) {
      out->pads.push_back(TlsExtent{s.st_value, s.st_size});
      continue;
    }
    statics.push_back(StaticSymbol{name, s.st_value, s.st_size, file});
  }
  std::sort(layout.begin(), layout.end(), [](const TlsObject& a, const TlsObject& b) { return a.offset < b.offset; });
  std::sort(statics.begin(), statics.end(),
            [](const StaticSymbol& a, const StaticSymbol& b) { return a.name < b.name; });

  if (!statics.empty()) {
    std::string key;
    units = 0;
    unit = -1;
    for (std::size_t i = 0; i < count; ++i) {
      const ElfW(Sym)& s = syms[i];
      const long file = unit_of(s);
      if (ELF64_ST_TYPE(s.st_info) != STT_FUNC || s.st_shndx == SHN_UNDEF || s.st_value == 0) continue;
      const std::string_view name = name_of(s);
      if (name.empty()) continue;
      key = "_ZZ";
      if (name.substr(0, 2) == "_Z") {
        key.append(name.substr(2));
      } else {  // C linkage: the plain name, as a length and the name
        key.append(std::to_string(name.size()));
        key.append(name);
      }
      key.push_back('E');
      auto it = std::lower_bound(statics.begin(), statics.end(), std::string_view(key),
                                 [](const StaticSymbol& a, std::string_view k) { return a.name < k; });
      for (; it != statics.end() && it->name.substr(0, key.size()) == key; ++it) {
        if (file >= 0 && it->file >= 0 && it->file != file) continue;
        KernelStatics& k = out->by_function[s.st_value];
        const TlsExtent array{it->offset, it->bytes};
        k.arrays.push_back(array);
        k.bytes += it->bytes;
        TlsExtent tail{};
        if (tail_after(layout, array, &tail))
          k.tails.push_back(SharedTail{tail, array_name(it->name.substr(key.size()))});
      }
    }
  }
}

const KernelStatics kNoStatics{};

}  // namespace

const KernelStatics& kernel_statics(const void* func) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.m);
  auto known = r.by_kernel.find(func);
  if (known != r.by_kernel.end()) return *known->second;
  ModuleOf q;
  q.address = reinterpret_cast<std::uintptr_t>(func);
  {
    std::lock_guard<std::mutex> modules(g_loaded_modules);
    dl_iterate_phdr(&find_module, &q);
  }
  const KernelStatics* result = &kNoStatics;
  if (q.found) {
    std::unique_ptr<ModuleStatics>& m = r.modules[q.base];
    if (!m) {
      m = std::make_unique<ModuleStatics>();
      m->tls_module = q.tls_module;
      read_symbols(q.path, m.get());
      // Only a tail that really ends the block may be made inaccessible.
      const bool ends_block = !m->tail.empty() && q.tls_align >= kPageBytes &&
                              m->tail[0].offset + m->tail[0].bytes == q.tls_bytes;
      if (!ends_block) m->tail.clear();
      for (auto& entry : m->by_function) entry.second.tls_module = m->tls_module;
      r.version.fetch_add(1, std::memory_order_release);
    }
    auto it = m->by_function.find(q.address - q.base);
    if (it != m->by_function.end()) result = &it->second;
  }
  r.by_kernel[func] = result;
  return *result;
}

std::string function_symbol(const void* func) {
  ModuleOf q;
  q.address = reinterpret_cast<std::uintptr_t>(func);
  {
    std::lock_guard<std::mutex> modules(g_loaded_modules);
    dl_iterate_phdr(&find_module, &q);
  }
  if (!q.found) return "";
  const SymbolTable table(q.path);
  for (std::size_t i = 0; i < table.size(); ++i) {
    const ElfW(Sym)& s = table[i];
    if (ELF64_ST_TYPE(s.st_info) == STT_FUNC && s.st_shndx != SHN_UNDEF && s.st_value == q.address - q.base)
      return std::string(table.name_of(s));
  }
  return "";
}

unsigned char* thread_tls_block(std::size_t tls_module) {
  if (tls_module == 0) return nullptr;
  QdhdTlsIndex index{tls_module, 0};
  return static_cast<unsigned char*>(__tls_get_addr(&index));
}

unsigned char* thread_statics_block(const KernelStatics& k) { return thread_tls_block(k.tls_module); }

namespace {
// The C library allocates a thread's copy of a module's block at the thread's first access, with
// malloc (the block's size and alignment), and ends the process when that fails. An allocation of
// that size is tried for every block the thread lacks, all of them held at once.
struct TlsProbe {
  static constexpr int kMost = 64;
  void* held[kMost];
  int count = 0;
  bool short_of_memory = false;
};

int probe_tls_block(struct dl_phdr_info* info, std::size_t, void* data) {
  auto* probe = static_cast<TlsProbe*>(data);
  if (info->dlpi_tls_modid == 0 || info->dlpi_tls_data != nullptr || probe->short_of_memory) return 0;
  for (int i = 0; i < info->dlpi_phnum && probe->count < TlsProbe::kMost; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_TLS || ph.p_memsz == 0) continue;
    void* p = std::malloc(ph.p_memsz + ph.p_align);
    if (p == nullptr) probe->short_of_memory = true;
    else probe->held[probe->count++] = p;
  }
  return 0;
}
}  // namespace

bool thread_tls_blocks_fit() {
  TlsProbe probe;  // (the caller holds g_loaded_modules)
  dl_iterate_phdr(&probe_tls_block, &probe);
  for (int i = 0; i < probe.count; ++i) std::free(probe.held[i]);
  return !probe.short_of_memory;
}

namespace {
unsigned module_extents(std::vector<TlsExtent> ModuleStatics::*which, std::vector<ModuleExtents>* out) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.m);
  out->clear();
  for (const auto& m : r.modules)
    if (!((*m.second).*which).empty()) out->push_back(ModuleExtents{m.second->tls_module, (*m.second).*which});
  return r.version.load(std::memory_order_relaxed);
}
}  // namespace

unsigned shared_pads(std::vector<ModuleExtents>* out) { return module_extents(&ModuleStatics::pads, out); }
unsigned tls_tail_pages(std::vector<ModuleExtents>* out) { return module_extents(&ModuleStatics::tail, out); }

unsigned kernel_arrays(std::vector<ModuleExtents>* out) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.m);
  out->clear();
  for (const auto& m : r.modules) {
    ModuleExtents arrays{m.second->tls_module, {}};
    for (const auto& f : m.second->by_function) {
      if (r.kernels.count(m.first + f.first) == 0) continue;
      arrays.extents.insert(arrays.extents.end(), f.second.arrays.begin(), f.second.arrays.end());
      for (const SharedTail& t : f.second.tails) arrays.extents.push_back(t.extent);
    }
    if (!arrays.extents.empty()) out->push_back(std::move(arrays));
  }
  return r.version.load(std::memory_order_relaxed);
}

unsigned statics_version() { return registry().version.load(std::memory_order_acquire); }

bool note_kernel(const void* func) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.m);
  if (r.kernels.insert(reinterpret_cast<std::uintptr_t>(func)).second) r.version.fetch_add(1, std::memory_order_release);
  return true;
}

}  // namespace detail
}  // namespace hostdevice

// Kernel identity and launch: names for counters and faults, the per-kernel shared-memory opt-in,
// configuration checks with the errors a GPU gives (shared memory, static and dynamic together,
// against the limit or the opt-in; threads per block against `__launch_bounds__`), pointer-argument
// checks, kernel attributes and device queries.
#include <cxxabi.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "internal.h"
#include "sanitizer_hooks.h"

namespace hostdevice {
namespace detail {
namespace {

struct Kernels {
  ForkLock m{LockRank::kernels};
  std::unordered_map<const void*, KernelInfo*> by_func;
  std::unordered_map<const void*, int> max_smem;
};
// Made at load and never freed (see ForkLock).
Kernels* const g_kernels = new Kernels;
Kernels& kernels() { return *g_kernels; }

bool ends_with(const std::string& s, const char* tail) {
  const std::size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

cudaError_t check_configuration(dim3 grid, dim3 block) {
  if (block.x == 0 || block.y == 0 || block.z == 0) return cudaErrorInvalidConfiguration;
  if (block.x > 1024 || block.y > 1024 || block.z > 64) return cudaErrorInvalidConfiguration;
  if (static_cast<unsigned long long>(block.x) * block.y * block.z > kMaxThreadsPerBlock)
    return cudaErrorInvalidConfiguration;
  if (grid.x == 0 || grid.y == 0 || grid.z == 0) return cudaErrorInvalidConfiguration;
  if (grid.x > 2147483647u || grid.y > 65535 || grid.z > 65535) return cudaErrorInvalidConfiguration;
  return cudaSuccess;
}

}  // namespace

std::string kernel_name_from_pretty(const char* pretty) {
  std::string s = pretty;
  const std::size_t at = s.find("K = ");
  if (at != std::string::npos) {
    s = s.substr(at + 4);
    if (!s.empty() && s.back() == ']') s.pop_back();
  }
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s.compare(i, 2, "::") == 0) {
      if (ends_with(out, "{anonymous}")) out.resize(out.size() - 11);
      else if (ends_with(out, "(anonymous namespace)")) out.resize(out.size() - 21);
      else
        while (!out.empty() && (std::isalnum(static_cast<unsigned char>(out.back())) || out.back() == '_'))
          out.pop_back();
      ++i;
      continue;
    }
    out.push_back(s[i]);
  }
  // A pointer-to-function spelling: "(& f)" or "& f".
  while (!out.empty() && (out.front() == '(' || out.front() == '&' || out.front() == ' ')) out.erase(0, 1);
  if (!out.empty() && out.back() == ')' && out.find('(') == std::string::npos) out.pop_back();
  return out;
}

namespace {

#if defined(__clang__)
// A demangled function name without its return type and parameters: "void ns::k<int, 4>(int*)"
// becomes "ns::k<int, 4>".
std::string function_from_demangled(std::string d) {
  if (!d.empty() && d.back() == ')') {
    int depth = 0;
    for (std::size_t i = d.size(); i-- > 0;) {
      if (d[i] == ')') ++depth;
      if (d[i] == '(' && --depth == 0) {
        d.resize(i);
        break;
      }
    }
  }
  int depth = 0;
  for (std::size_t i = d.size(); i-- > 0;) {
    if (d[i] == '>' || d[i] == ')') ++depth;
    if (d[i] == '<' || d[i] == '(') --depth;
    if (d[i] == ' ' && depth == 0) return d.substr(i + 1);
  }
  return d;
}
#endif

// clang spells a function as a template argument of __PRETTY_FUNCTION__ without the function's own
// template arguments ("K = &ns::k"); the symbol table's name of the kernel has them.
std::string kernel_full_name(const KernelEntry& entry) {
#if defined(__clang__)
  const std::string symbol = function_symbol(entry.func);
  int status = 0;
  char* demangled = symbol.empty() ? nullptr : abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status);
  if (demangled != nullptr) {
    const std::string function = function_from_demangled(demangled);
    std::free(demangled);
    return kernel_name_from_pretty(function.c_str());
  }
#endif
  return kernel_name_from_pretty(entry.pretty_name);
}

}  // namespace

const KernelInfo* register_kernel(const KernelEntry& entry) {
  Kernels& k = kernels();
  std::lock_guard<std::mutex> lock(k.m);
  auto it = k.by_func.find(entry.func);
  if (it != k.by_func.end()) return it->second;
  auto* info = new KernelInfo{entry, kernel_full_name(entry), ""};
  info->base_name = info->full_name.substr(0, info->full_name.find('<'));
  if (const unsigned bound = launch_bound(entry.func)) info->max_threads = bound;
  info->statics = &kernel_statics(entry.func);
  k.by_func[entry.func] = info;
  return info;
}

const KernelInfo* find_kernel(const void* func) {
  Kernels& k = kernels();
  std::lock_guard<std::mutex> lock(k.m);
  auto it = k.by_func.find(func);
  return it == k.by_func.end() ? nullptr : it->second;
}

std::size_t max_dynamic_smem(const void* func, std::size_t static_bytes) {
  {
    Kernels& k = kernels();
    std::lock_guard<std::mutex> lock(k.m);
    auto it = k.max_smem.find(func);
    if (it != k.max_smem.end()) return static_cast<std::size_t>(it->second);
  }
  return static_bytes < kSharedPerBlock ? kSharedPerBlock - static_bytes : 0;
}

void forget_function_attributes() {
  Kernels& k = kernels();
  std::lock_guard<std::mutex> lock(k.m);
  k.max_smem.clear();
}

// Static arrays beyond the default limit do not build for a GPU (the opt-in is for dynamic shared
// memory only), so such a kernel never launches.
bool shared_memory_fits(const KernelInfo& kernel, std::size_t dynamic) {
  const std::size_t static_bytes = kernel.statics->bytes;
  return static_bytes <= kSharedPerBlock && dynamic <= max_dynamic_smem(kernel.entry.func, static_bytes);
}

namespace {

// The kernel's pointer arguments (none listed for a kernel of more parameters than that).
int pointer_arguments(const KernelWork& w, const void** ptrs) {
  const KernelEntry& e = w.kernel->entry;
  return e.param_count > kMaxPointerArguments ? 0 : e.pointers(w.params, ptrs);
}

// A write just outside an allocation lands in its fill, not in inaccessible memory: the end of a
// grid finds it where a pointer argument names the allocation.
std::string damaged_by_grid(const KernelWork& w, const ArgumentAllocations& args) {
  if (args.count == 0) return {};
  std::string damaged = damaged_near(args.at, args.count);
  return damaged.empty() ? damaged : "kernel " + w.kernel->full_name + ": " + damaged;
}

}  // namespace

bool kernel_pointers_valid(const KernelWork& w, std::string* why, ArgumentAllocations* found) {
  const void* ptrs[kMaxPointerArguments];
  const int n = pointer_arguments(w, ptrs);
  ArgumentAllocations own;
  ArgumentAllocations& args = found != nullptr ? *found : own;
  const int bad = find_allocations(ptrs, n, args.at, &args.count);
  if (bad < 0) return true;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%p", ptrs[bad]);
  *why = "kernel " + w.kernel->full_name + ": pointer argument " + buf + " is not in live device or pinned memory";
  return false;
}

// The argument record is the host device's own: whichever thread lets it go last, the race checker
// must not see its end as an access racing with the device threads that read it.
KernelWork::~KernelWork() {
  SchedulerAccesses unwatched;
  if (params != nullptr) kernel->entry.destroy(params);
}

cudaError_t KernelWork::execute(const Submitted& at) {
  cudaError_t injected = cudaSuccess;
  if (take_kernel_fault(kernel, &injected)) {
    set_sticky(injected, "fault injected into kernel " + kernel->full_name);
    return cudaSuccess;
  }
  std::string why;
  ArgumentAllocations args;
  if (!kernel_pointers_valid(*this, &why, &args)) {
    set_sticky(cudaErrorIllegalAddress, why);
    return cudaSuccess;
  }
  check_fault_handlers(at.handler_looks);
  // A host-side shortage (no room for the blocks' stacks or thread-local storage) is no fault of
  // the kernel: the launch is refused before any block runs, as a GPU refuses one it cannot fit,
  // and the device goes on.
  const unsigned threads = block.x * block.y * block.z;
  if (!ready_for_blocks(*kernel, threads, StackWait::in_turn)) return cudaErrorLaunchOutOfResources;
  GridFault f = run_grid(*this);
  if (f.error != cudaSuccess) {
    set_sticky(f.error, f.text);
    return cudaSuccess;
  }
  const std::string damaged = damaged_by_grid(*this, args);
  if (!damaged.empty()) set_sticky(cudaErrorIllegalAddress, damaged);
  return cudaSuccess;
}

cudaError_t submit_launch(const LaunchRequest& r) {
  auto w = std::make_shared<KernelWork>();
  w->kernel = r.kernel;
  w->params = r.params;
  w->grid = r.grid;
  w->block = r.block;
  w->shmem = r.shmem_bytes;
  if (settings().devices.load() <= 0) return fail(cudaErrorNoDevice);
  cudaError_t e = sticky_error();
  if (e != cudaSuccess) return fail(e);
  if ((e = take_injected_failure("launch")) != cudaSuccess) return fail(e);
  if ((e = take_injected_failure(r.kernel->full_name, false)) != cudaSuccess) return fail(e);
  if (r.kernel->base_name != r.kernel->full_name &&
      (e = take_injected_failure(r.kernel->base_name, false)) != cudaSuccess)
    return fail(e);
  auto s = resolve_stream(r.stream);
  if (!s) return fail(cudaErrorInvalidResourceHandle);
  e = check_configuration(r.grid, r.block);
  if (e == cudaSuccess && !shared_memory_fits(*r.kernel, r.shmem_bytes)) e = cudaErrorInvalidValue;
  if (e == cudaSuccess && static_cast<unsigned long long>(r.block.x) * r.block.y * r.block.z > r.kernel->max_threads)
    e = cudaErrorLaunchOutOfResources;
  if (e != cudaSuccess) {
    invalidate_capture(*s);
    return fail(e);
  }
  std::string why;
  if (!kernel_pointers_valid(*w, &why)) {
    set_sticky(cudaErrorIllegalAddress, why);
    publish_fault();
    return fail(cudaErrorIllegalAddress);
  }
  if ((e = submit(s, w)) != cudaSuccess) return fail(e);
  return cudaSuccess;
}

}  // namespace detail
}  // namespace hostdevice

using namespace hostdevice::detail;

extern "C" {

cudaError_t cudaFuncSetAttribute(const void* func, enum cudaFuncAttribute attr, int value) {
  cudaError_t e = enter("cudaFuncSetAttribute");
  if (e != cudaSuccess) return e;
  if (func == nullptr) return fail(cudaErrorInvalidDeviceFunction);
  if (attr == cudaFuncAttributeMaxDynamicSharedMemorySize) {
    // The opt-in covers static and dynamic shared memory together.
    if (value < 0 || static_cast<std::size_t>(value) + kernel_statics(func).bytes > kOptInSharedPerBlock)
      return fail(cudaErrorInvalidValue);
    Kernels& k = kernels();
    std::lock_guard<std::mutex> lock(k.m);
    k.max_smem[func] = value;
    return cudaSuccess;
  }
  if (attr == cudaFuncAttributePreferredSharedMemoryCarveout) {
    if (value < -1 || value > 100) return fail(cudaErrorInvalidValue);
    return cudaSuccess;
  }
  return fail(cudaErrorInvalidValue);
}

cudaError_t cudaFuncGetAttributes(struct cudaFuncAttributes* attr, const void* func) {
  cudaError_t e = enter("cudaFuncGetAttributes");
  if (e != cudaSuccess) return e;
  if (attr == nullptr) return fail(cudaErrorInvalidValue);
  if (func == nullptr) return fail(cudaErrorInvalidDeviceFunction);
  *attr = cudaFuncAttributes{};
  attr->sharedSizeBytes = kernel_statics(func).bytes;
  const unsigned bound = launch_bound(func);
  attr->maxThreadsPerBlock = static_cast<int>(bound != 0 ? bound : kMaxThreadsPerBlock);
  attr->ptxVersion = 86;
  attr->binaryVersion = 86;
  attr->maxDynamicSharedSizeBytes = static_cast<int>(max_dynamic_smem(func, attr->sharedSizeBytes));
  attr->preferredShmemCarveout = -1;
  return cudaSuccess;
}

cudaError_t cudaLaunchKernel(const void* func, dim3 grid, dim3 block, void** args, size_t shared_mem,
                             cudaStream_t stream) {
  const KernelInfo* k = find_kernel(func);
  // Only kernels that went through the typed launch once are known by address.
  if (k == nullptr) return fail(cudaErrorInvalidDeviceFunction);
  if (args == nullptr && k->entry.param_count > 0) return fail(cudaErrorInvalidValue);
  LaunchRequest r{k, grid, block, shared_mem, stream, k->entry.params_from_argv(args)};
  return submit_launch(r);
}

cudaError_t cudaGetDeviceCount(int* count) {
  if (count == nullptr) return fail(cudaErrorInvalidValue);
  const cudaError_t e = take_injected_failure("cudaGetDeviceCount");
  if (e != cudaSuccess) {
    *count = 0;
    return fail(e);
  }
  if (settings().devices.load() <= 0) {
    *count = 0;
    return fail(cudaErrorNoDevice);
  }
  *count = 1;
  return cudaSuccess;
}

cudaError_t cudaGetDevice(int* device) {
  cudaError_t e = enter("cudaGetDevice");
  if (e != cudaSuccess) return e;
  if (device == nullptr) return fail(cudaErrorInvalidValue);
  *device = 0;
  return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
  cudaError_t e = enter("cudaSetDevice");
  if (e != cudaSuccess) return e;
  return device == 0 ? cudaSuccess : fail(cudaErrorInvalidDevice);
}

// As on a GPU, the reset frees every allocation, sets the attributes of every kernel back to their
// defaults (an opt-in must be asked for again) and clears the sticky error, so that the device
// works again after a fault. (Streams, events and graphs stay valid here.)
cudaError_t cudaDeviceReset(void) {
  synchronize_device();
  release_all_allocations();
  forget_function_attributes();
  clear_sticky();
  clear_thread_error();
  return cudaSuccess;
}

cudaError_t cudaDeviceGetAttribute(int* value, enum cudaDeviceAttr attr, int device) {
  cudaError_t e = enter("cudaDeviceGetAttribute");
  if (e != cudaSuccess) return e;
  if (value == nullptr) return fail(cudaErrorInvalidValue);
  if (device != 0) return fail(cudaErrorInvalidDevice);
  switch (attr) {
    case cudaDevAttrMaxThreadsPerBlock: *value = 1024; break;
    case cudaDevAttrMaxBlockDimX: *value = 1024; break;
    case cudaDevAttrMaxBlockDimY: *value = 1024; break;
    case cudaDevAttrMaxBlockDimZ: *value = 64; break;
    case cudaDevAttrMaxGridDimX: *value = 2147483647; break;
    case cudaDevAttrMaxGridDimY: *value = 65535; break;
    case cudaDevAttrMaxGridDimZ: *value = 65535; break;
    case cudaDevAttrMaxSharedMemoryPerBlock: *value = static_cast<int>(kSharedPerBlock); break;
    case cudaDevAttrTotalConstantMemory: *value = 65536; break;
    case cudaDevAttrWarpSize: *value = 32; break;
    case cudaDevAttrMaxRegistersPerBlock: *value = 65536; break;
    case cudaDevAttrClockRate: *value = 1695000; break;
    case cudaDevAttrMultiProcessorCount: *value = settings().multiprocessors.load(); break;
    case cudaDevAttrIntegrated: *value = 0; break;
    case cudaDevAttrCanMapHostMemory: *value = 1; break;
    case cudaDevAttrConcurrentKernels: *value = 1; break;
    case cudaDevAttrL2CacheSize: *value = 6 * 1024 * 1024; break;
    case cudaDevAttrMaxThreadsPerMultiProcessor: *value = 1536; break;
    case cudaDevAttrAsyncEngineCount: *value = 2; break;
    case cudaDevAttrUnifiedAddressing: *value = 1; break;
    case cudaDevAttrComputeCapabilityMajor: *value = 8; break;
    case cudaDevAttrComputeCapabilityMinor: *value = 6; break;
    case cudaDevAttrMaxSharedMemoryPerMultiprocessor: *value = 102400; break;
    case cudaDevAttrMaxRegistersPerMultiprocessor: *value = 65536; break;
    case cudaDevAttrMaxSharedMemoryPerBlockOptin: *value = static_cast<int>(kOptInSharedPerBlock); break;
    case cudaDevAttrMaxBlocksPerMultiprocessor: *value = 16; break;
    default: return fail(cudaErrorInvalidValue);
  }
  return cudaSuccess;
}

}  // extern "C"

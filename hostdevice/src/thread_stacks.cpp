// Stacks of the threads a program starts. The C library takes the static thread-local storage (that
// of every module loaded at start-up) from each thread's stack, and a module with kernels keeps its
// static shared arrays and its tail there (qualifiers.h): hundreds of KiB, where a thread pool or a
// language runtime asks for 64, and a default stack can be as small (pthread_setattr_default_np,
// `ulimit -s`). So every thread gets that storage on top of the stack it asked for, or of the
// process's default, and keeps that stack. The definition comes before the C library's in the
// search order of a program linked with the host device, and after a checker's runtime, which
// forwards here. Where the library is loaded later in a scope of its own, as Python loads the
// extension, no call reaches it: there the kernels' storage is not static either.
#include <dlfcn.h>
#include <link.h>
#include <pthread.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace {

using CreateThread = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

struct NextCreate {
  CreateThread create = nullptr;
  std::size_t static_tls = 0;  // bytes, with room for the C library's alignment of each module's block
};

// A module's block in the calling thread: one loaded at start-up has one in every thread from the
// thread's start, one loaded later only once the thread has used its storage.
int add_static_block(struct dl_phdr_info* info, std::size_t, void* bytes) {
  if (info->dlpi_tls_data == nullptr) return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_TLS) continue;
    const std::size_t align = ph.p_align > 1 ? ph.p_align : 1;
    *static_cast<std::size_t*>(bytes) += (ph.p_memsz + align - 1) / align * align + align;
  }
  return 0;
}

const NextCreate& next_create() {
  static const NextCreate next = [] {
    NextCreate n;
    n.create = reinterpret_cast<CreateThread>(dlsym(RTLD_NEXT, "pthread_create"));
    dl_iterate_phdr(&add_static_block, &n.static_tls);
    return n;
  }();
  return next;
}
// Measured while the library starts: in a program linked with it, before the program can load
// anything else.
[[maybe_unused]] const NextCreate& measured_at_start = next_create();

}  // namespace

// A stack the caller provides (pthread_attr_setstack) cannot grow: it stays as given, and the C
// library refuses one smaller than the storage. (glibc reports the start of an attribute that
// names only a size as that size below address 0, and a size of 0 for one that names none: the
// process's default then, which pthread_setattr_default_np or the stack limit at start sets.)
extern "C" __attribute__((visibility("default"))) int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                                                                     void* (*start)(void*), void* arg) noexcept {
  const NextCreate& next = next_create();
  if (next.create == nullptr) return EAGAIN;
  pthread_attr_t grown;
  std::size_t bytes = 0;
  if (attr == nullptr) {
    if (pthread_getattr_default_np(&grown) != 0) return next.create(thread, attr, start, arg);
    pthread_attr_getstacksize(&grown, &bytes);
  } else {
    void* stack = nullptr;
    if (pthread_attr_getstack(attr, &stack, &bytes) != 0 || (bytes != 0 && reinterpret_cast<std::uintptr_t>(stack) + bytes != 0))
      return next.create(thread, attr, start, arg);
    // glibc's attribute holds the size by value and the affinity and signal mask behind a pointer,
    // which the copy shares and the call only reads; the copy is never destroyed.
    std::memcpy(&grown, attr, sizeof grown);
    pthread_attr_t defaults;
    if (bytes == 0 && pthread_getattr_default_np(&defaults) == 0) {
      pthread_attr_getstacksize(&defaults, &bytes);
      pthread_attr_destroy(&defaults);
    }
  }
  int made = 0;
  if (bytes == 0 || bytes > SIZE_MAX - next.static_tls) {
    made = next.create(thread, attr, start, arg);
  } else {
    pthread_attr_setstacksize(&grown, bytes + next.static_tls);
    made = next.create(thread, &grown, start, arg);
  }
  if (attr == nullptr) pthread_attr_destroy(&grown);
  return made;
}

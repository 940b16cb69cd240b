// Fiber stacks: the pool that OS threads running blocks draw from, and what each of them holds.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <new>

#include "block_state.h"

namespace hostdevice {
namespace detail {
namespace {

std::size_t page_size() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

void unmap(const bctx::stack_context& sc) {
  ::munmap(static_cast<char*>(sc.sp) - sc.size - page_size(), kStackSize + page_size());
}

void clean(const PooledStackRecord& p) {
  char* const top = static_cast<char*>(p.sc.sp);
  char* from = top - p.sc.size;
  if (p.marked_from != nullptr && p.marked_from > from && p.marked_from < top) from = const_cast<char*>(p.marked_from);
  sanitizer_stack_clean(from, static_cast<std::size_t>(top - from));
}

// Under an address-space limit the stacks leave room for the rest of the process (another thread's
// stack, the heap's growth, which blocks need too).
constexpr std::size_t kRoomKept = std::size_t(16) << 20;

// How many more stacks fit in what an address-space limit leaves (SIZE_MAX without one).
std::size_t stacks_the_address_space_leaves() {
  const std::size_t left = address_space_left();
  if (left == SIZE_MAX) return SIZE_MAX;
  return left > kRoomKept ? (left - kRoomKept) / (kStackSize + page_size()) : 0;
}

// Made at load and never freed (see ForkLock).
ForkLock g_process_stacks_lock{LockRank::fiber_stacks, [] { process_stacks().forget_threads(); }};
StackPool* const g_process_stacks = new StackPool(&g_process_stacks_lock);

}  // namespace

StackPool& process_stacks() { return *g_process_stacks; }

StackPool::~StackPool() {
  for (const PooledStackRecord& p : free_) {
    clean(p);
    unmap(p.sc);
  }
}

// Three eighths of the mappings the kernel still allows (a stack and its guard page are two): the
// stacks of eight 1024-thread blocks that wait for each other, in a process of a few thousand
// mappings, with the rest left to it. And what an address-space limit leaves.
void StackPool::size_locked() {
  const std::size_t by_address_space = stacks_the_address_space_leaves();
  limited_ = by_address_space != SIZE_MAX;
  capacity_ = mapped_ + std::min(mappings_left() / 8 * 3 / 2, by_address_space);
  sized_ = true;
}

bool StackPool::admit(std::size_t n, bool all_now, bool size_again, StackWait wait,
                      std::vector<PooledStackRecord>* to) {
  std::unique_lock<std::mutex> lock(m_);
  if (!sized_ || (size_again && address_space_limited() != limited_)) size_locked();
  const auto fits = [&] { return promised_ + n <= capacity_; };
  if (wait != StackWait::none && !(next_ticket_ == serving_ && fits())) {
    lock.unlock();
    keep_out_the_preemption_signal();  // (it may wait a while)
    lock.lock();
  }
  if (wait == StackWait::in_turn) {
    // A thread that waits for a large block is not passed for good by smaller ones.
    const std::uint64_t ticket = next_ticket_++;
    turn_.wait(lock, [&] { return ticket == serving_ && (fits() || promised_ == 0); });
    ++serving_;
    turn_.notify_all();
  } else if (wait == StackWait::first) {
    turn_.wait(lock, [&] { return fits() || promised_ == 0; });
  } else if (next_ticket_ != serving_ || !fits()) {
    return false;
  }
  if (!fits()) {
    size_locked();
    if (!fits()) return false;
  }
  const std::size_t take = all_now || limited_ || kStackPerDeviceThread ? n : 1;
  const std::size_t pooled = std::min(take, free_.size());
  // What cannot fit is not tried.
  if (pooled < take && take - pooled > stacks_the_address_space_leaves()) return false;
  const std::size_t had = to->size();
  try {
    to->reserve(had + n);  // (filled while fibers end: no room for a throw there)
  } catch (const std::bad_alloc&) {
    return false;
  }
  to->insert(to->end(), free_.end() - static_cast<std::ptrdiff_t>(pooled), free_.end());
  free_.resize(free_.size() - pooled);
  bool got = true;
  for (std::size_t i = pooled; got && i < take; ++i) {
    PooledStackRecord p;
    if ((got = map_locked(&p))) to->push_back(p);
  }
  if (!got) {
    // The process's mappings stay as they were; what came from the pool goes back to it.
    for (auto it = to->begin() + static_cast<std::ptrdiff_t>(had + pooled); it != to->end(); ++it) {
      unmap(it->sc);
      --mapped_;
    }
    free_.insert(free_.end(), to->begin() + static_cast<std::ptrdiff_t>(had),
                 to->begin() + static_cast<std::ptrdiff_t>(had + pooled));
    to->resize(had);
    sized_ = false;
    return false;
  }
  promised_ += n;
  return true;
}

void StackPool::leave(std::size_t n, std::vector<PooledStackRecord>* from) {
  {
    std::lock_guard<std::mutex> lock(m_);
    free_.insert(free_.end(), from->begin(), from->end());
    promised_ -= std::min(n, promised_);
  }
  from->clear();
  turn_.notify_all();
}

bool StackPool::take_one(PooledStackRecord* to) {
  std::lock_guard<std::mutex> lock(m_);
  if (!free_.empty()) {
    *to = free_.back();
    free_.pop_back();
    return true;
  }
  if (map_locked(to)) return true;
  sized_ = false;
  return false;
}

void StackPool::forget_threads() {
  promised_ = 0;
  next_ticket_ = serving_ = 0;
  new (&turn_) std::condition_variable;  // its waiters were the parent's threads
}

bool StackPool::map_locked(PooledStackRecord* to) {
  const std::size_t page = page_size();
  try {
    free_.reserve(mapped_ + 1);  // (room for every stack to come back)
  } catch (const std::bad_alloc&) {
    return false;
  }
  void* base = ::mmap(nullptr, kStackSize + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                      -1, 0);
  if (base == MAP_FAILED) return false;
  // (The guard page is a mapping of its own: under the kernel's limit on mappings it may fail too.)
  if (::mprotect(base, page, PROT_NONE) != 0) {
    ::munmap(base, kStackSize + page);
    return false;
  }
  // Stack tops of equal alignment would all fall into the same L1 sets; stagger them.
  const std::size_t color = (created_++ * 448) % 4096;
  to->sc.size = kStackSize - color;
  to->sc.sp = static_cast<char*>(base) + page + kStackSize - color;
  to->marked_from = nullptr;
  ++mapped_;
  return true;
}

bool ThreadStacks::admit(std::size_t n, bool all_now, bool size_again, StackWait wait) {
  if (admitted_ != 0) return admitted_ >= n;
  if (!pool_.admit(n, all_now, size_again, wait, &free_)) return false;
  admitted_ = n;
  try {
    if (kStackPerDeviceThread) released_.reserve(n);
  } catch (const std::bad_alloc&) {
    leave();
    return false;
  }
  return true;
}

void ThreadStacks::leave() {
  if (admitted_ == 0) return;
  recycle();
  pool_.leave(admitted_, &free_);
  admitted_ = 0;
}

bctx::stack_context ThreadStacks::get() {
  if (free_.empty()) {
    PooledStackRecord p;
    if (!pool_.take_one(&p)) throw std::bad_alloc();
    free_.push_back(p);
  }
  const PooledStackRecord p = free_.back();
  free_.pop_back();
  clean(p);
  return p.sc;
}

void ThreadStacks::descending() {
  std::sort(free_.begin(), free_.end(),
            [](const PooledStackRecord& a, const PooledStackRecord& b) { return a.sc.sp < b.sc.sp; });
}

}  // namespace detail
}  // namespace hostdevice

// Streams: one FIFO per stream executed in order by the stream's own device thread, with the
// legacy default stream ordered against every blocking stream, and the waits for them.
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "internal.h"
#include "sanitizer_hooks.h"

namespace hostdevice {
namespace detail {
namespace {

void rebuild_streams();

// Every stream object alive. A stream's own lock is not taken at a fork (there may be more streams
// than locks the race checker follows at once): the child rebuilds each stream instead.
struct StreamSet {
  ForkLock m{LockRank::stream_set, &rebuild_streams};
  std::unordered_set<Stream*> all;
};
// Made at load and never freed (see ForkLock).
StreamSet* const g_stream_set = new StreamSet;
StreamSet& stream_set() { return *g_stream_set; }

struct Streams {
  ForkLock m{LockRank::streams};
  std::shared_ptr<Stream> legacy = make_legacy();
  std::unordered_map<const void*, std::shared_ptr<Stream>> created;
  // Streams whose handle is gone and whose work has not all run (retire_stream).
  std::vector<std::shared_ptr<Stream>> retiring;
  std::atomic<int> retiring_count{0};
  // Destroyed with refusals no call has returned: the device's next synchronisation returns them.
  std::vector<std::shared_ptr<Stream>> destroyed_refusing;
  static std::shared_ptr<Stream> make_legacy() {
    auto s = std::make_shared<Stream>();
    s->legacy = true;
    return s;
  }
};
// (After the set, which every stream joins.)
Streams* const g_streams = new Streams;
Streams& streams() { return *g_streams; }

// Submissions that order against each other (legacy and blocking streams) are serialised, so two
// host threads' work is ordered one way or the other, never left unordered.
ForkLock g_ordering{LockRank::ordering};

constexpr auto kSpin = std::chrono::microseconds(50);

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Polls `ready` for a short while; true when it became true before the spin ran out.
template <class F>
bool spin_until(F ready) {
  const auto until = std::chrono::steady_clock::now() + kSpin;
  for (int i = 0;; ++i) {
    if (ready()) return true;
    cpu_relax();
    if ((i & 63) == 63 && std::chrono::steady_clock::now() > until) return false;
  }
}

// The stream's lock is held for a few dozen instructions at a time, by its thread and the threads
// that submit to it and wait for it: one that finds it taken spins briefly before it sleeps in the
// kernel, whose wake-up would cost more than the whole launch (the C library's adaptive mutex).
void spin_before_sleeping(std::mutex& m) {
  pthread_mutexattr_t adaptive;
  pthread_mutexattr_init(&adaptive);
  pthread_mutexattr_settype(&adaptive, PTHREAD_MUTEX_ADAPTIVE_NP);
  pthread_mutex_init(m.native_handle(), &adaptive);
  pthread_mutexattr_destroy(&adaptive);
}

// How many streams hold refusals: a device synchronisation looks at the streams only when some do.
std::atomic<int> g_refusing_streams{0};

// With the stream's lock held.
void note_refusal(Stream& s, const Refusal& r) {
  try {
    s.refusals.push_back(r);
  } catch (const std::bad_alloc&) {
    if (s.refusals.empty()) return;
    s.refusals.back() = r;  // (no room for another: the latest one stands for those before it)
  }
  if (!s.refused.exchange(true, std::memory_order_acq_rel)) g_refusing_streams.fetch_add(1);
}

// The first of the stream's refusals up to `upto` (since the last reset), all of which are then
// returned; cudaSuccess when there is none.
cudaError_t take_refusals(Stream& s, std::uint64_t upto) {
  if (!s.refused.load(std::memory_order_acquire)) return cudaSuccess;
  const std::uint32_t resets = device_resets();
  cudaError_t first = cudaSuccess;
  StreamLockUnseen unseen;
  std::lock_guard<std::mutex> lock(s.m);
  auto kept = s.refusals.begin();
  for (const Refusal& r : s.refusals) {
    if (r.seq > upto) *kept++ = r;
    else if (first == cudaSuccess && r.resets == resets) first = r.error;
  }
  s.refusals.erase(kept, s.refusals.end());
  if (s.refusals.empty() && s.refused.exchange(false, std::memory_order_acq_rel)) g_refusing_streams.fetch_sub(1);
  return first;
}

// Only the race checker reads positions: elsewhere a submission costs no allocation for one.
Position new_position() {
#if defined(QDHD_TSAN)
  return std::make_shared<const char>(0);
#else
  return nullptr;
#endif
}

void run_stream(Stream* s) {
  OwnThread own;
  DeviceSideThread device_side;
  std::unique_lock<std::mutex> lock(s->m, std::defer_lock);
  for (;;) {
    StreamItem item;
    {
      StreamLockUnseen unseen;
      lock.lock();
      if (s->queue.empty() && !s->stopping) {
        lock.unlock();
        if (!spin_until([&] { return s->posted.load(std::memory_order_acquire) > s->done.load(std::memory_order_relaxed); }))
          keep_out_the_preemption_signal();
        lock.lock();
      }
      s->has_work.wait(lock, [&] { return !s->queue.empty() || s->stopping; });
      const bool stop = s->queue.empty();
      if (!stop) {
        item = std::move(s->queue.front());
        s->queue.pop_front();
      }
      lock.unlock();
      if (stop) return;
    }
    sanitizer_acquire(item.at.get());  // everything the host did before submitting it
    for (const Dependency& d : item.deps) d.stream->wait_for(d);
    const cudaError_t refused = device_fault() == cudaSuccess ? item.work->execute(item.submitted) : cudaSuccess;
    sanitizer_release(item.at.get());  // for whoever waits for this position
    item = StreamItem{};
    const Refusal refusal{s->completed + 1, refused, device_resets()};
    StreamLockUnseen unseen;
    lock.lock();
    if (refused != cudaSuccess) note_refusal(*s, refusal);
    ++s->completed;
    s->done.store(s->completed, std::memory_order_release);
    s->progressed.notify_all();
    lock.unlock();
  }
}

std::vector<std::shared_ptr<Stream>> all_streams() {
  Streams& st = streams();
  std::lock_guard<std::mutex> lock(st.m);
  std::vector<std::shared_ptr<Stream>> out;
  out.reserve(st.created.size() + st.retiring.size() + st.destroyed_refusing.size() + 1);
  out.push_back(st.legacy);
  for (auto& kv : st.created) out.push_back(kv.second);
  out.insert(out.end(), st.retiring.begin(), st.retiring.end());
  out.insert(out.end(), st.destroyed_refusing.begin(), st.destroyed_refusing.end());
  return out;
}

// The tail of `s` as a dependency. Also when it has already completed: the order holds either way,
// and the race checker learns it only from the wait (the lock that showed the completion is hidden
// from it), so work queued behind a finished memset is not reported as racing with it.
void add_tail(const std::shared_ptr<Stream>& s, std::vector<Dependency>* deps) {
  Dependency d = s->tail_position();
  d.stream = s;
  if (d.seq > 0) deps->push_back(std::move(d));
}

}  // namespace

Stream::Stream() {
  spin_before_sleeping(m);
  StreamSet& set = stream_set();
  std::lock_guard<std::mutex> lock(set.m);
  set.all.insert(this);
}

Stream::~Stream() {
  if (refused.load()) g_refusing_streams.fetch_sub(1);
  StreamSet& set = stream_set();
  std::lock_guard<std::mutex> lock(set.m);
  set.all.erase(this);
}

Dependency Stream::tail_position() {
  StreamLockUnseen unseen;
  std::lock_guard<std::mutex> lock(m);
  return Dependency{nullptr, enqueued, tail};
}

void Stream::wait_for(const Dependency& d) {
  const std::uint64_t seq = d.seq;
  {
    StreamLockUnseen unseen;
    if (spin_until([&] { return done.load(std::memory_order_acquire) >= seq; })) {
      std::lock_guard<std::mutex> lock(m);  // pairs with the executor's writes made before `done`
    } else {
      keep_out_the_preemption_signal();
      std::unique_lock<std::mutex> lock(m);
      progressed.wait(lock, [&] { return completed >= seq; });
    }
  }
  if (d.at) sanitizer_acquire(d.at.get());
}

namespace {
// Each host thread's own blocking stream, made at its first use and kept in the registry so that
// device synchronisation and the legacy stream see it; destroyed when the thread ends, by a key's
// destructor (a thread-local object with a destructor would end the process where the C library
// has no room to register it). The thread keeps its entry in the registry, read without the lock:
// the map never moves an entry, and only the thread's end takes this one out.
__thread const std::shared_ptr<Stream>* t_per_thread_stream = nullptr;
pthread_key_t g_per_thread_key;
void end_per_thread_stream(void*);
const bool g_per_thread_key_made = pthread_key_create(&g_per_thread_key, &end_per_thread_stream) == 0;

std::shared_ptr<Stream> per_thread_stream() {
  if (t_per_thread_stream != nullptr) return *t_per_thread_stream;
  auto mine = std::make_shared<Stream>();
  Streams& st = streams();
  std::lock_guard<std::mutex> lock(st.m);
  t_per_thread_stream = &st.created.emplace(mine.get(), mine).first->second;
  if (g_per_thread_key_made) pthread_setspecific(g_per_thread_key, mine.get());
  return mine;
}

// Lets the stream's thread end once the work queued on it has run.
void stop_stream(Stream& s) {
  std::lock_guard<std::mutex> lock(s.m);
  s.stopping = true;
  s.has_work.notify_one();
}

// With the registry's lock held: a refusal no call returned stays for the device's next
// synchronisation once the stream is in no other list.
void keep_refusals_of(Streams& st, const std::shared_ptr<Stream>& s) {
  if (!s->refused.load()) return;
  try {
    st.destroyed_refusing.push_back(s);
  } catch (const std::bad_alloc&) {
    // (No room to keep it: the refusal goes with the stream.)
  }
}

// Joins the thread of a stopped stream (which ends once its work has run).
void join_stream_thread(Stream& s) {
  std::unique_ptr<std::thread> t;
  {
    std::lock_guard<std::mutex> lock(s.m);
    t = std::move(s.thread);
  }
  if (t) {
    SyncUnseen unseen;  // the end of its thread orders nothing after the stream's work
    t->join();
  }
}

// Ends the threads of retiring streams that have run all their work.
void reap_retiring_streams() {
  Streams& st = streams();
  while (st.retiring_count.load(std::memory_order_acquire) > 0) {
    std::shared_ptr<Stream> idle;
    {
      std::lock_guard<std::mutex> lock(st.m);
      for (auto it = st.retiring.begin(); it != st.retiring.end(); ++it) {
        bool ran_all = false;
        {
          StreamLockUnseen unseen;
          std::lock_guard<std::mutex> stream_lock((*it)->m);
          ran_all = (*it)->completed == (*it)->enqueued;
        }
        if (ran_all) {
          idle = std::move(*it);
          st.retiring.erase(it);
          st.retiring_count.fetch_sub(1, std::memory_order_acq_rel);
          keep_refusals_of(st, idle);  // (in the same hold: a device synchronisation sees it in one list)
          break;
        }
      }
    }
    if (!idle) return;
    join_stream_thread(*idle);
  }
}

// A stream whose handle is gone (destroyed, or the per-thread stream of a thread that ended): its
// queued work still runs, as on the device, and the call returns at once; device synchronisation
// and the legacy stream still wait for it (it moves from the created streams to the retiring ones
// in one hold of their lock), and its thread ends once the work has run. False where `handle`
// names no created stream.
bool retire_stream(const void* handle) {
  Streams& st = streams();
  std::shared_ptr<Stream> unkept;
  {
    std::lock_guard<std::mutex> lock(st.m);
    auto it = st.created.find(handle);
    if (it == st.created.end()) return false;
    stop_stream(*it->second);
    try {
      st.retiring.push_back(it->second);
      st.retiring_count.fetch_add(1, std::memory_order_acq_rel);
    } catch (const std::bad_alloc&) {
      unkept = it->second;  // (no room to keep it: its work is waited for here)
    }
    st.created.erase(it);
  }
  if (unkept) {
    join_stream_thread(*unkept);
    std::lock_guard<std::mutex> lock(st.m);
    keep_refusals_of(st, unkept);
  }
  reap_retiring_streams();
  return true;
}

void end_per_thread_stream(void* stream) {
  t_per_thread_stream = nullptr;
  retire_stream(stream);
}
}  // namespace

std::shared_ptr<Stream> resolve_stream(cudaStream_t h) {
  Streams& st = streams();
  if (h == nullptr || h == cudaStreamLegacy) return st.legacy;
  if (h == cudaStreamPerThread) return per_thread_stream();
  std::lock_guard<std::mutex> lock(st.m);
  auto it = st.created.find(h);
  return it == st.created.end() ? nullptr : it->second;
}

cudaError_t submit(const std::shared_ptr<Stream>& s, WorkPtr work, Dependency* at,
                   std::vector<Dependency> extra) {
  if (at != nullptr) *at = Dependency{};
  // (Read before anything of the submission: a look that begins later sees what the host did.)
  const Submitted submitted{fault_handler_looks()};
  cudaError_t err = cudaSuccess;
  if (record_if_capturing(*s, work, &err)) return err;
  if (s->legacy && (err = check_legacy_use()) != cudaSuccess) return err;
  std::vector<Dependency> deps = std::move(extra);
  std::unique_lock<std::mutex> order_lock(g_ordering, std::defer_lock);
  if (s->legacy || !s->nonblocking) order_lock.lock();
  if (s->legacy) {
    for (auto& other : all_streams())
      if (!other->legacy && !other->nonblocking) add_tail(other, &deps);
  } else if (!s->nonblocking) {
    add_tail(streams().legacy, &deps);
  }
  work->count_submission();
  Position position = new_position();
  sanitizer_release(position.get());
  StreamLockUnseen unseen;
  std::lock_guard<std::mutex> lock(s->m);
  // (A launch that raced the stream's destroy: its thread may be gone, and nothing would run it.)
  if (s->stopping) return cudaErrorInvalidResourceHandle;
  // (Started with no order of the host's: the stream's work is ordered by its positions alone.)
  if (!s->thread) {
    try {
      auto thread = std::make_unique<std::thread>();  // (made first: a thread dropped unjoined would end the process)
      *thread = start_thread(run_stream, s.get());
      s->thread = std::move(thread);
    } catch (const std::exception&) {
      // No room for the thread (an address-space limit: std::system_error, or std::bad_alloc where
      // not even the error's text can be had).
      return cudaErrorMemoryAllocation;
    }
  }
  s->queue.push_back(StreamItem{std::move(work), std::move(deps), position, submitted});
  ++s->enqueued;
  s->tail = position;
  s->posted.store(s->enqueued, std::memory_order_release);
  if (at != nullptr) *at = Dependency{s, s->enqueued, std::move(position)};
  s->has_work.notify_one();
  return cudaSuccess;
}

std::uint64_t synchronize_stream(Stream& s) {
  const Dependency tail = s.tail_position();
  s.wait_for(tail);
  return tail.seq;
}

cudaError_t synchronized_with(Stream& s, std::uint64_t upto) {
  const cudaError_t fault = publish_fault();
  return fault != cudaSuccess ? fault : take_refusals(s, upto);
}

cudaError_t synchronized_with_device() {
  const cudaError_t fault = publish_fault();
  if (fault != cudaSuccess || g_refusing_streams.load(std::memory_order_acquire) == 0) return fault;
  cudaError_t first = cudaSuccess;
  for (auto& s : all_streams()) {
    const cudaError_t e = take_refusals(*s, ~std::uint64_t{0});
    if (first == cudaSuccess) first = e;
  }
  Streams& st = streams();
  std::lock_guard<std::mutex> lock(st.m);
  auto& gone = st.destroyed_refusing;
  gone.erase(std::remove_if(gone.begin(), gone.end(), [](const auto& s) { return !s->refused.load(); }), gone.end());
  return first;
}

namespace {
// In the child no stream has a thread: one starts again with the stream's next work. What was
// queued or running belonged to the parent's threads; the child does not wait for it (every
// position handed out is complete), nor reads what they may have left half-changed.
void rebuild_streams() {
  for (Stream* s : stream_set().all) {
    new (&s->m) std::mutex;
    spin_before_sleeping(s->m);
    new (&s->has_work) std::condition_variable;
    new (&s->progressed) std::condition_variable;
    new (&s->queue) std::deque<StreamItem>;  // the old one is left as it is
    new (&s->tail) Position;
    if (s->thread) abandon_thread(std::move(*s->thread));
    s->thread.reset();
    s->completed = s->enqueued;
    s->posted.store(s->enqueued);
    s->done.store(s->enqueued);
  }
}
}  // namespace

void synchronize_device() {
  for (auto& s : all_streams()) synchronize_stream(*s);
  reap_retiring_streams();  // (their work has all run)
}

}  // namespace detail
}  // namespace hostdevice

using namespace hostdevice::detail;

extern "C" {

cudaError_t cudaStreamCreate(cudaStream_t* stream) { return cudaStreamCreateWithFlags(stream, cudaStreamDefault); }

cudaError_t cudaStreamCreateWithFlags(cudaStream_t* stream, unsigned int flags) {
  cudaError_t e = enter("cudaStreamCreate");
  if (e != cudaSuccess) return e;
  if (stream == nullptr || (flags & ~1u) != 0) return fail(cudaErrorInvalidValue);
  auto s = std::make_shared<Stream>();
  s->nonblocking = (flags & cudaStreamNonBlocking) != 0;
  Streams& st = streams();
  std::lock_guard<std::mutex> lock(st.m);
  st.created[s.get()] = s;
  *stream = reinterpret_cast<cudaStream_t>(s.get());
  return cudaSuccess;
}

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
  cudaError_t e = enter("cudaStreamDestroy");
  if (e != cudaSuccess) return e;
  if (stream == nullptr || stream == cudaStreamLegacy || stream == cudaStreamPerThread)
    return fail(cudaErrorInvalidResourceHandle);
  return retire_stream(stream) ? cudaSuccess : fail(cudaErrorInvalidResourceHandle);
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
  cudaError_t e = enter("cudaStreamSynchronize");
  if (e != cudaSuccess) return e;
  auto s = resolve_stream(stream);
  if (!s) return fail(cudaErrorInvalidResourceHandle);
  if ((e = check_sync_of(*s)) != cudaSuccess) return fail(e);
  count(kStreamSyncs);
  const cudaError_t st = synchronized_with(*s, synchronize_stream(*s));
  return st != cudaSuccess ? fail(st) : cudaSuccess;
}

cudaError_t cudaStreamQuery(cudaStream_t stream) {
  cudaError_t e = enter("cudaStreamQuery");
  if (e != cudaSuccess) return e;
  auto s = resolve_stream(stream);
  if (!s) return fail(cudaErrorInvalidResourceHandle);
  Dependency tail;
  {
    StreamLockUnseen unseen;
    std::lock_guard<std::mutex> lock(s->m);
    if (s->completed < s->enqueued) return cudaErrorNotReady;
    tail = Dependency{nullptr, s->enqueued, s->tail};
  }
  if (tail.at) sanitizer_acquire(tail.at.get());  // a stream seen idle orders the caller after its work
  const cudaError_t st = synchronized_with(*s, tail.seq);
  return st != cudaSuccess ? fail(st) : cudaSuccess;
}

cudaError_t cudaDeviceSynchronize(void) {
  cudaError_t e = enter("cudaDeviceSynchronize");
  if (e != cudaSuccess) return e;
  if ((e = check_device_sync()) != cudaSuccess) return fail(e);
  count(kDeviceSyncs);
  synchronize_device();
  const cudaError_t st = synchronized_with_device();
  return st != cudaSuccess ? fail(st) : cudaSuccess;
}

}  // extern "C"

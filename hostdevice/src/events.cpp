// Events: positions in a stream's sequence that take their time stamp when the device reaches
// them, and the stream waits built on them (also the fork and join of captures).
#include <chrono>
#include <unordered_map>

#include "internal.h"
#include "sanitizer_hooks.h"

namespace hostdevice {
namespace detail {
namespace {

// Lets callers mark a point in a stream, ask about it or wait for it, and measure the time between
// two of them. A record submits a Stamp and keeps the stream and sequence number it was given;
// queries and host waits compare that number with what the stream has completed, and a stream wait
// passes it on as a dependency of an empty piece of work. On a capturing stream the record keeps a
// place in the capture instead, which a later wait hands to join_capture. One mutex guards the
// registry and the events' fields.
struct EventState;
struct Events {
  ForkLock m{LockRank::events};
  // Keyed by the state's own address, which is also the handle the caller holds. The shared
  // pointer lets a queued Stamp or a call in progress outlive cudaEventDestroy.
  std::unordered_map<const void*, std::shared_ptr<EventState>> live;
};
// Made at load and never freed (see ForkLock).
Events* const g_events = new Events;
Events& events() { return *g_events; }

struct EventState {
  unsigned flags = 0;
  // The registry's lock guards every event: a fork takes it, where it could not take one per event
  // (the race checker follows at most 64 locks held at once).
  std::mutex& m = events().m;
  std::shared_ptr<Stream> stream;
  std::uint64_t seq = 0;
  Position at;
  // Raised by each uncaptured record, so that a Stamp can tell whether it is still the latest.
  // After two records the number is 2: the first Stamp carries 1, finds 2 and leaves the time
  // alone.
  std::uint64_t generation = 0;
  bool recorded = false;
  bool captured = false;
  std::shared_ptr<Capture> capture;
  const Stream* capture_recorder = nullptr;
  // Number of nodes the capture held at the record; meaningful only while captured is set.
  std::size_t capture_pos = 0;
  std::chrono::steady_clock::time_point stamp;
};

std::shared_ptr<EventState> resolve_event(cudaEvent_t e) {
  Events& ev = events();
  std::lock_guard<std::mutex> lock(ev.m);
  auto it = ev.live.find(e);
  return it == ev.live.end() ? nullptr : it->second;
}

struct Stamp final : Work {
  std::shared_ptr<EventState> event;
  std::uint64_t generation;
  cudaError_t execute(const Submitted&) override {
    std::lock_guard<std::mutex> lock(event->m);
    if (event->generation == generation) event->stamp = std::chrono::steady_clock::now();
    return cudaSuccess;
  }
};

struct Nothing final : Work {
  cudaError_t execute(const Submitted&) override { return cudaSuccess; }
};

// Completed means: recorded and the device has passed the record.
bool event_done(EventState& e, Dependency* record) {
  Dependency d;
  {
    std::lock_guard<std::mutex> lock(e.m);
    // An event without a record counts as done, and *record is left as it was: its stream stays
    // null, which callers use to tell this case.
    if (!e.recorded) return true;
    // Copied so that the event lock is gone before the stream's is taken; the shared stream
    // pointer keeps that stream alive meanwhile.
    d = Dependency{e.stream, e.seq, e.at};
  }
  bool done;
  {
    StreamLockUnseen unseen;
    std::lock_guard<std::mutex> lock(d.stream->m);
    done = d.stream->completed >= d.seq;
  }
  // An event seen complete orders the caller after the work before it, as a wait for it would.
  if (done) sanitizer_acquire(d.at.get());
  if (record != nullptr) *record = std::move(d);
  return done;
}

}  // namespace

}  // namespace detail
}  // namespace hostdevice

using namespace hostdevice::detail;

extern "C" {

cudaError_t cudaEventCreate(cudaEvent_t* event) { return cudaEventCreateWithFlags(event, cudaEventDefault); }

cudaError_t cudaEventCreateWithFlags(cudaEvent_t* event, unsigned int flags) {
  cudaError_t e = enter("cudaEventCreate");
  if (e != cudaSuccess) return e;
  // Only the low three flag bits are accepted: 7 passes, 8 is refused.
  if (event == nullptr || (flags & ~0x7u) != 0) return fail(cudaErrorInvalidValue);
  auto ev = std::make_shared<EventState>();
  ev->flags = flags;
  Events& all = events();
  std::lock_guard<std::mutex> lock(all.m);
  all.live[ev.get()] = ev;
  *event = reinterpret_cast<cudaEvent_t>(ev.get());
  return cudaSuccess;
}

cudaError_t cudaEventDestroy(cudaEvent_t event) {
  cudaError_t e = enter("cudaEventDestroy");
  if (e != cudaSuccess) return e;
  Events& all = events();
  std::lock_guard<std::mutex> lock(all.m);
  if (all.live.erase(event) == 0) return fail(cudaErrorInvalidResourceHandle);
  return cudaSuccess;
}

cudaError_t cudaEventRecord(cudaEvent_t event, cudaStream_t stream) {
  cudaError_t e = enter("cudaEventRecord");
  if (e != cudaSuccess) return e;
  auto ev = resolve_event(event);
  auto s = resolve_stream(stream);
  if (!ev || !s) return fail(cudaErrorInvalidResourceHandle);
  std::shared_ptr<Capture> cap;
  if (capture_of(*s, &cap)) {
    // Recorded into the capture: marks a fork point that other streams may join.
    const std::size_t pos = capture_position(*s);
    // The position was read first: capture_position takes the captures lock, which is thus not
    // nested inside the event lock.
    std::lock_guard<std::mutex> lock(ev->m);
    ev->captured = true;
    ev->capture = cap;
    ev->capture_recorder = s.get();
    ev->capture_pos = pos;
    ev->recorded = false;
    return cudaSuccess;
  }
  auto w = std::make_shared<Stamp>();
  w->event = ev;
  {
    std::lock_guard<std::mutex> lock(ev->m);
    // Drawn before submit, because the Stamp must carry its number by the time the stream can run
    // it.
    w->generation = ++ev->generation;
  }
  Dependency at;
  if ((e = submit(s, w, &at)) != cudaSuccess) return fail(e);
  std::lock_guard<std::mutex> lock(ev->m);
  // Another thread may have recorded the same event meanwhile. If this call drew 1 and the other
  // 2, the test fails here and the newer record's position stays.
  if (ev->generation == w->generation) {
    ev->stream = s;
    ev->seq = at.seq;
    ev->at = std::move(at.at);
    ev->recorded = true;
    ev->captured = false;
    ev->capture.reset();
    ev->capture_recorder = nullptr;
  }
  return cudaSuccess;
}

cudaError_t cudaEventQuery(cudaEvent_t event) {
  cudaError_t e = enter("cudaEventQuery");
  if (e != cudaSuccess) return e;
  auto ev = resolve_event(event);
  if (!ev) return fail(cudaErrorInvalidResourceHandle);
  count(kEventQueries);
  {
    std::lock_guard<std::mutex> lock(ev->m);
    if (ev->captured) return fail(cudaErrorCapturedEvent);
  }
  // Not ready is an answer, not an error: it does not become the last error.
  Dependency record;
  if (!event_done(*ev, &record)) return cudaErrorNotReady;
  // A null stream means the event had no record, so there is no position to pass to
  // synchronized_with.
  const cudaError_t st = record.stream ? synchronized_with(*record.stream, record.seq) : publish_fault();
  return st != cudaSuccess ? fail(st) : cudaSuccess;
}

cudaError_t cudaEventSynchronize(cudaEvent_t event) {
  cudaError_t e = enter("cudaEventSynchronize");
  if (e != cudaSuccess) return e;
  auto ev = resolve_event(event);
  if (!ev) return fail(cudaErrorInvalidResourceHandle);
  {
    std::lock_guard<std::mutex> lock(ev->m);
    if (ev->captured) return fail(cudaErrorCapturedEvent);
  }
  count(kEventSyncs);
  Dependency record;
  // Not done implies that event_done filled in record, so the stream is not null here.
  if (!event_done(*ev, &record)) record.stream->wait_for(record);
  const cudaError_t st = record.stream ? synchronized_with(*record.stream, record.seq) : publish_fault();
  return st != cudaSuccess ? fail(st) : cudaSuccess;
}

cudaError_t cudaEventElapsedTime(float* ms, cudaEvent_t start, cudaEvent_t end) {
  cudaError_t e = enter("cudaEventElapsedTime");
  if (e != cudaSuccess) return e;
  if (ms == nullptr) return fail(cudaErrorInvalidValue);
  auto a = resolve_event(start);
  auto b = resolve_event(end);
  if (!a || !b) return fail(cudaErrorInvalidResourceHandle);
  for (auto* ev : {a.get(), b.get()}) {
    std::lock_guard<std::mutex> lock(ev->m);
    if ((ev->flags & cudaEventDisableTiming) != 0 || !ev->recorded) return fail(cudaErrorInvalidResourceHandle);
    if (ev->captured) return fail(cudaErrorCapturedEvent);
  }
  if (!event_done(*a, nullptr) || !event_done(*b, nullptr)) return fail(cudaErrorNotReady);
  std::chrono::steady_clock::time_point ta, tb;
  {
    // Both events refer to the same mutex, so each stamp is read in a scope of its own; nesting
    // the two would lock a mutex this thread already owns.
    std::lock_guard<std::mutex> lock(a->m);
    ta = a->stamp;
  }
  {
    std::lock_guard<std::mutex> lock(b->m);
    tb = b->stamp;
  }
  *ms = std::chrono::duration<float, std::milli>(tb - ta).count();
  return cudaSuccess;
}

cudaError_t cudaStreamWaitEvent(cudaStream_t stream, cudaEvent_t event, unsigned int flags) {
  cudaError_t e = enter("cudaStreamWaitEvent");
  if (e != cudaSuccess) return e;
  auto ev = resolve_event(event);
  auto s = resolve_stream(stream);
  if (!ev || !s) return fail(cudaErrorInvalidResourceHandle);
  if (flags != 0) return fail(cudaErrorInvalidValue);
  std::shared_ptr<Capture> cap;
  const Stream* recorder = nullptr;
  std::size_t pos = 0;
  {
    std::lock_guard<std::mutex> lock(ev->m);
    cap = ev->captured ? ev->capture : nullptr;
    recorder = ev->capture_recorder;
    pos = ev->capture_pos;
  }
  if (cap) {
    if ((e = join_capture(s, cap, recorder, pos)) != cudaSuccess) return fail(e);
    return cudaSuccess;
  }
  std::vector<Dependency> deps;
  {
    std::lock_guard<std::mutex> lock(ev->m);
    // A wait for an event with no record adds no dependency, and the empty work below is then
    // submitted without any.
    if (ev->recorded) deps.push_back(Dependency{ev->stream, ev->seq, ev->at});
  }
  if (capture_of(*s, nullptr)) return cudaSuccess;  // uncaptured work is outside the graph
  if ((e = submit(s, std::make_shared<Nothing>(), nullptr, std::move(deps))) != cudaSuccess) return fail(e);
  return cudaSuccess;
}

}  // extern "C"

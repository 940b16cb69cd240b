// Stream capture and graphs: a capture records the work submitted to its streams (kernel arguments
// by value) instead of running it; a graph execution replays the recorded work in order on the
// stream it is launched on.
#include <algorithm>
#include <thread>
#include <unordered_map>

#include "internal.h"

namespace hostdevice {
namespace detail {

// Gathers the work of capturing streams into one node list and turns it into something that can be
// launched repeatedly. Begin attaches a Capture to a stream, record_if_capturing appends to it,
// and join_capture brings in further streams; ending it detaches them all and moves the nodes into
// a Graph, which instantiation copies into a GraphExec and a launch wraps in a GraphRun. The check
// functions meanwhile mark captures invalidated when a call conflicts with them, so that no graph
// comes of them. One lock guards the active captures, their members' capture pointers and both
// handle maps.
struct Capture {
  cudaStreamCaptureMode mode = cudaStreamCaptureModeGlobal;
  std::thread::id owner;
  // Never cleared: recording is refused from then on, and the end of the capture yields an error
  // instead of a graph.
  bool invalidated = false;
  std::vector<WorkPtr> nodes;
  std::vector<std::shared_ptr<Stream>> streams;  // the origin first, then streams that joined
  // Per member: nodes recorded up to its last own node, and how far a wait of another member
  // has joined it back. A fork that was never joined back fails the end of the capture.
  std::vector<std::size_t> last_own;
  std::vector<std::size_t> joined;

  // Gives streams.size() for a stream that is not a member, so callers test the index before using
  // it. The same index serves last_own and joined, which must grow together with streams.
  std::size_t member(const Stream* s) const {
    for (std::size_t i = 0; i < streams.size(); ++i)
      if (streams[i].get() == s) return i;
    return streams.size();
  }
};

namespace {

struct Graph {
  std::vector<WorkPtr> nodes;
};
struct GraphExec {
  std::vector<WorkPtr> nodes;
};

void forget_other_threads_captures();

struct Captures {
  ForkLock m{LockRank::captures, &forget_other_threads_captures};
  std::vector<std::shared_ptr<Capture>> active;
  std::unordered_map<const void*, std::shared_ptr<Graph>> graphs;
  std::unordered_map<const void*, std::shared_ptr<GraphExec>> execs;
};
// Made at load and never freed (see ForkLock).
Captures* const g_captures = new Captures;
Captures& captures() { return *g_captures; }

thread_local cudaStreamCaptureMode t_capture_mode = cudaStreamCaptureModeGlobal;

// Such a stream is one the legacy stream synchronizes with implicitly, so use of the legacy stream
// conflicts with a capture that has one; captures made only of nonblocking streams are left alone.
bool has_blocking_stream(const Capture& c) {
  for (const auto& s : c.streams)
    if (!s->legacy && !s->nonblocking) return true;
  return false;
}

// The nodes in their captured order, each after the one before: none after a fault or a refusal.
struct GraphRun final : Work {
  std::shared_ptr<GraphExec> exec;
  cudaError_t execute(const Submitted& at) override {
    for (const WorkPtr& n : exec->nodes) {
      // Tested before each node, so a fault raised by the second keeps the third from running. The
      // run itself then returns success; only a node's refusal is passed on as an error.
      if (device_fault() != cudaSuccess) return cudaSuccess;
      if (const cudaError_t refused = n->execute(at)) return refused;
    }
    return cudaSuccess;
  }
  void count_submission() override {
    count(kGraphLaunches);
    for (const WorkPtr& n : exec->nodes) n->count_submission();
  }
};

}  // namespace

namespace {
// A child has only the forking thread: the captures of the others are gone, and their streams
// capture no more.
void forget_other_threads_captures() {
  Captures& c = captures();
  // The fork handler releases this lock before it runs the step, so it can be taken here.
  std::lock_guard<std::mutex> lock(c.m);
  // The forking thread keeps its id in the child, so its own captures survive.
  const auto gone = [me = std::this_thread::get_id()](const std::shared_ptr<Capture>& cap) { return cap->owner != me; };
  for (auto& cap : c.active)
    if (gone(cap))
      for (auto& member : cap->streams) member->capture.reset();
  c.active.erase(std::remove_if(c.active.begin(), c.active.end(), gone), c.active.end());
}
}  // namespace

bool any_capture_active() {
  Captures& c = captures();
  std::lock_guard<std::mutex> lock(c.m);
  return !c.active.empty();
}

cudaError_t check_unsafe_call() {
  Captures& c = captures();
  std::lock_guard<std::mutex> lock(c.m);
  if (c.active.empty() || t_capture_mode == cudaStreamCaptureModeRelaxed) return cudaSuccess;
  const auto me = std::this_thread::get_id();
  bool refused = false;
  for (auto& cap : c.active) {
    const bool mine = cap->owner == me;
    // A capture by this thread objects unless it is relaxed; one by another thread objects only if
    // it is global. With a thread-local capture on thread A, the same call is refused on A and
    // allowed on B. The loop goes on after a refusal so that every conflicting capture is
    // invalidated.
    if ((mine && cap->mode != cudaStreamCaptureModeRelaxed) || (!mine && cap->mode == cudaStreamCaptureModeGlobal)) {
      cap->invalidated = true;
      refused = true;
    }
  }
  return refused ? cudaErrorStreamCaptureUnsupported : cudaSuccess;
}

cudaError_t check_legacy_use() {
  Captures& c = captures();
  std::lock_guard<std::mutex> lock(c.m);
  bool refused = false;
  for (auto& cap : c.active) {
    if (has_blocking_stream(*cap)) {
      cap->invalidated = true;
      refused = true;
    }
  }
  return refused ? cudaErrorStreamCaptureImplicit : cudaSuccess;
}

cudaError_t check_sync_of(Stream& s) {
  Captures& c = captures();
  std::lock_guard<std::mutex> lock(c.m);
  // The stream's own capture comes first and is the only one invalidated then; other captures
  // matter only when the legacy stream is the one synchronized.
  if (s.capture) {
    s.capture->invalidated = true;
    return cudaErrorStreamCaptureUnsupported;
  }
  if (s.legacy) {
    bool refused = false;
    for (auto& cap : c.active)
      if (has_blocking_stream(*cap)) {
        cap->invalidated = true;
        refused = true;
      }
    if (refused) return cudaErrorStreamCaptureImplicit;
  }
  return cudaSuccess;
}

cudaError_t check_device_sync() {
  Captures& c = captures();
  std::lock_guard<std::mutex> lock(c.m);
  for (auto& cap : c.active) cap->invalidated = true;
  return c.active.empty() ? cudaSuccess : cudaErrorStreamCaptureUnsupported;
}

bool capture_of(Stream& s, std::shared_ptr<Capture>* cap) {
  Captures& c = captures();
  std::lock_guard<std::mutex> lock(c.m);
  if (cap != nullptr) *cap = s.capture;
  return static_cast<bool>(s.capture);
}

// Counts the nodes of all member streams, on the same scale as last_own: after four nodes it gives
// 4. A stream outside a capture gives 0.
std::size_t capture_position(Stream& s) {
  Captures& c = captures();
  std::lock_guard<std::mutex> lock(c.m);
  return s.capture ? s.capture->nodes.size() : 0;
}

cudaError_t join_capture(const std::shared_ptr<Stream>& s, const std::shared_ptr<Capture>& cap, const Stream* recorder,
                         std::size_t pos) {
  Captures& c = captures();
  std::lock_guard<std::mutex> lock(c.m);
  if (s->legacy) {
    cap->invalidated = true;
    return cudaErrorStreamCaptureImplicit;
  }
  if (s->capture && s->capture != cap) return cudaErrorStreamCaptureMerge;
  // An event keeps its Capture alive after the capture has ended, so a live pointer alone does not
  // show that it still records.
  if (std::find(c.active.begin(), c.active.end(), cap) == c.active.end()) return cudaErrorStreamCaptureInvalidated;
  // A new member starts at zero in both lists, which counts as joined until it records a node.
  if (!s->capture) {
    s->capture = cap;
    cap->streams.push_back(s);
    cap->last_own.push_back(0);
    cap->joined.push_back(0);
  }
  const std::size_t r = cap->member(recorder);
  // A stream waiting for its own event joins nothing. The maximum keeps an older event from
  // undoing a later join: with 4 stored, a wait at position 2 leaves 4.
  if (r < cap->streams.size() && cap->streams[r] != s) cap->joined[r] = std::max(cap->joined[r], pos);
  return cudaSuccess;
}

// True means the capture took charge of the work and *err holds the outcome, errors included;
// false leaves *err alone, and the work is the caller's to run.
bool record_if_capturing(Stream& s, const WorkPtr& work, cudaError_t* err) {
  Captures& c = captures();
  std::lock_guard<std::mutex> lock(c.m);
  if (!s.capture) return false;
  Capture& cap = *s.capture;
  if (cap.invalidated) {
    *err = cudaErrorStreamCaptureInvalidated;
  } else if (!work->capturable()) {
    cap.invalidated = true;
    *err = cudaErrorStreamCaptureUnsupported;
  } else {
    cap.nodes.push_back(work);
    const std::size_t m = cap.member(&s);
    // Stored as a count, after the push: a node at index 3 gives 4.
    if (m < cap.last_own.size()) cap.last_own[m] = cap.nodes.size();
    *err = cudaSuccess;
  }
  return true;
}

void invalidate_capture(Stream& s) {
  Captures& c = captures();
  std::lock_guard<std::mutex> lock(c.m);
  if (s.capture) s.capture->invalidated = true;
}

void abort_captures() {
  Captures& c = captures();
  std::lock_guard<std::mutex> lock(c.m);
  for (auto& cap : c.active)
    for (auto& member : cap->streams) member->capture.reset();
  c.active.clear();
  t_capture_mode = cudaStreamCaptureModeGlobal;
}

}  // namespace detail
}  // namespace hostdevice

using namespace hostdevice::detail;

extern "C" {

cudaError_t cudaStreamBeginCapture(cudaStream_t stream, enum cudaStreamCaptureMode mode) {
  cudaError_t e = enter("cudaStreamBeginCapture");
  if (e != cudaSuccess) return e;
  auto s = resolve_stream(stream);
  if (!s) return fail(cudaErrorInvalidResourceHandle);
  if (mode < cudaStreamCaptureModeGlobal || mode > cudaStreamCaptureModeRelaxed) return fail(cudaErrorInvalidValue);
  if (s->legacy) return fail(cudaErrorStreamCaptureUnsupported);
  Captures& c = captures();
  std::lock_guard<std::mutex> lock(c.m);
  if (s->capture) return fail(cudaErrorIllegalState);
  auto cap = std::make_shared<Capture>();
  cap->mode = mode;
  cap->owner = std::this_thread::get_id();
  cap->streams.push_back(s);
  cap->last_own.push_back(0);
  cap->joined.push_back(0);
  s->capture = cap;
  c.active.push_back(cap);
  count(kCaptures);
  return cudaSuccess;
}

cudaError_t cudaStreamEndCapture(cudaStream_t stream, cudaGraph_t* graph) {
  cudaError_t e = enter("cudaStreamEndCapture");
  if (e != cudaSuccess) return e;
  if (graph == nullptr) return fail(cudaErrorInvalidValue);
  auto s = resolve_stream(stream);
  if (!s) return fail(cudaErrorInvalidResourceHandle);
  Captures& c = captures();
  std::lock_guard<std::mutex> lock(c.m);
  if (!s->capture) return fail(cudaErrorIllegalState);
  std::shared_ptr<Capture> cap = s->capture;
  if (cap->streams.front() != s) return fail(cudaErrorStreamCaptureUnmatched);
  if (cap->mode != cudaStreamCaptureModeRelaxed && cap->owner != std::this_thread::get_id())
    return fail(cudaErrorStreamCaptureWrongThread);
  // Past this point the capture is over even if an error is returned: the streams are free to run
  // work or begin a new capture.
  for (auto& member : cap->streams) member->capture.reset();
  c.active.erase(std::find(c.active.begin(), c.active.end(), cap));
  *graph = nullptr;
  if (cap->invalidated) return fail(cudaErrorStreamCaptureInvalidated);
  // The origin, member 0, needs no join. If another member's last node makes last_own 4, an event
  // recorded after it and waited for by a different member gives joined 4 and passes; one recorded
  // before it gives at most 3 and fails.
  for (std::size_t m = 1; m < cap->streams.size(); ++m)
    if (cap->last_own[m] > cap->joined[m]) return fail(cudaErrorStreamCaptureUnjoined);
  auto g = std::make_shared<Graph>();
  g->nodes = std::move(cap->nodes);
  c.graphs[g.get()] = g;
  *graph = reinterpret_cast<cudaGraph_t>(g.get());
  return cudaSuccess;
}

cudaError_t cudaStreamIsCapturing(cudaStream_t stream, enum cudaStreamCaptureStatus* status) {
  cudaError_t e = enter("cudaStreamIsCapturing");
  if (e != cudaSuccess) return e;
  if (status == nullptr) return fail(cudaErrorInvalidValue);
  auto s = resolve_stream(stream);
  if (!s) return fail(cudaErrorInvalidResourceHandle);
  Captures& c = captures();
  std::lock_guard<std::mutex> lock(c.m);
  // The legacy stream cannot begin or join a capture; asking about it is an error while an active
  // capture has a blocking stream.
  if (s->legacy) {
    for (auto& cap : c.active)
      if (has_blocking_stream(*cap)) return fail(cudaErrorStreamCaptureImplicit);
    *status = cudaStreamCaptureStatusNone;
    return cudaSuccess;
  }
  if (!s->capture) *status = cudaStreamCaptureStatusNone;
  else *status = s->capture->invalidated ? cudaStreamCaptureStatusInvalidated : cudaStreamCaptureStatusActive;
  return cudaSuccess;
}

// Swaps rather than sets, so that the caller can put the former mode back with a second call.
cudaError_t cudaThreadExchangeStreamCaptureMode(enum cudaStreamCaptureMode* mode) {
  if (mode == nullptr) return fail(cudaErrorInvalidValue);
  const cudaStreamCaptureMode old = t_capture_mode;
  t_capture_mode = *mode;
  *mode = old;
  return cudaSuccess;
}

cudaError_t cudaGraphInstantiate(cudaGraphExec_t* exec, cudaGraph_t graph, unsigned long long flags) {
  cudaError_t e = enter("cudaGraphInstantiate");
  if (e != cudaSuccess) return e;
  (void)flags;
  if (exec == nullptr) return fail(cudaErrorInvalidValue);
  Captures& c = captures();
  std::lock_guard<std::mutex> lock(c.m);
  auto it = c.graphs.find(graph);
  if (it == c.graphs.end()) return fail(cudaErrorInvalidValue);
  auto x = std::make_shared<GraphExec>();
  // Copies the pointers, so graph and executable share the work objects but not the list;
  // destroying the graph leaves the executable launchable.
  x->nodes = it->second->nodes;
  c.execs[x.get()] = x;
  *exec = reinterpret_cast<cudaGraphExec_t>(x.get());
  count(kGraphInstantiates);
  return cudaSuccess;
}

cudaError_t cudaGraphLaunch(cudaGraphExec_t exec, cudaStream_t stream) {
  cudaError_t e = enter("cudaGraphLaunch");
  if (e != cudaSuccess) return e;
  auto s = resolve_stream(stream);
  if (!s) return fail(cudaErrorInvalidResourceHandle);
  auto run = std::make_shared<GraphRun>();
  {
    // Only the lookup is locked: run holds its own reference by the time submit is called.
    Captures& c = captures();
    std::lock_guard<std::mutex> lock(c.m);
    auto it = c.execs.find(exec);
    if (it == c.execs.end()) return fail(cudaErrorInvalidResourceHandle);
    run->exec = it->second;
  }
  if ((e = submit(s, run)) != cudaSuccess) return fail(e);
  return cudaSuccess;
}

cudaError_t cudaGraphExecDestroy(cudaGraphExec_t exec) {
  cudaError_t e = enter("cudaGraphExecDestroy");
  if (e != cudaSuccess) return e;
  Captures& c = captures();
  std::lock_guard<std::mutex> lock(c.m);
  // A launch in flight keeps its own reference; the handle goes away at once.
  if (c.execs.erase(exec) == 0) return fail(cudaErrorInvalidResourceHandle);
  return cudaSuccess;
}

cudaError_t cudaGraphDestroy(cudaGraph_t graph) {
  cudaError_t e = enter("cudaGraphDestroy");
  if (e != cudaSuccess) return e;
  Captures& c = captures();
  std::lock_guard<std::mutex> lock(c.m);
  if (c.graphs.erase(graph) == 0) return fail(cudaErrorInvalidResourceHandle);
  return cudaSuccess;
}

}  // extern "C"

#include "sampling/selection/selection_launch.h"

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include "frame/errors.h"
#include "sampling/selection/selection_pipeline.h"
#include "sampling/selection/selection_workspace.h"

namespace quandrel {
namespace {

constexpr int kRingSlots = 32;
constexpr std::size_t kGraphCacheEntries = 64;

[[noreturn]] void raise_with_error(const char* prefix, cudaError_t err) {
  cudaGetLastError();
  throw std::runtime_error(std::string(prefix) + cudaGetErrorString(err));
}

// Pinned slots with one event each: a slot is rewritten only after the copy that last read it has
// executed on the device. Made at first use, and again after a reset destroyed them; the ring is
// only reached after the workspace has looked at the context in the same call.
class arg_ring {
 public:
  arg_ring() = default;
  ~arg_ring() {  // at exit
    if (slots_ != nullptr && !context_.new_context(sampling_context())) release();
  }
  arg_ring(const arg_ring&) = delete;
  arg_ring& operator=(const arg_ring&) = delete;

  void upload(cudaStream_t stream, SelArgs* args, const SelArgs& record) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (context_.new_context_since_look(sampling_context())) {
      slots_ = nullptr;
      created_ = 0;
      next_ = 0;
    }
    if (slots_ == nullptr) make();
    const int i = next_;
    next_ = (next_ + 1) % kRingSlots;
    const cudaError_t state = cudaEventQuery(events_[i]);
    // A failed query or wait is not this call's failure: the copy below reports a broken device.
    if (state == cudaErrorNotReady) {
      if (cudaEventSynchronize(events_[i]) != cudaSuccess) cudaGetLastError();
    } else if (state != cudaSuccess) {
      cudaGetLastError();
    }
    slots_[i] = record;
    cudaError_t err =
        cudaMemcpyAsync(args, &slots_[i], sizeof(SelArgs), cudaMemcpyHostToDevice, stream);
    if (err != cudaSuccess) raise_with_error("selection args upload failed: ", err);
    err = cudaEventRecord(events_[i], stream);
    if (err != cudaSuccess) {
      // The copy is enqueued but the slot's event does not cover it: drain the stream so the next
      // use of this slot cannot overwrite the record before the copy has read it.
      cudaStreamSynchronize(stream);
      raise_with_error("selection args upload failed: ", err);
    }
  }

 private:
  // A failure releases what was made, so that the next call tries again from nothing.
  void make() {
    void* host = nullptr;
    const cudaError_t err =
        cudaHostAlloc(&host, sizeof(SelArgs) * kRingSlots, cudaHostAllocDefault);
    if (err != cudaSuccess) raise_with_error("pinned arg ring alloc failed: ", err);
    slots_ = static_cast<SelArgs*>(host);
    for (int i = 0; i < kRingSlots; ++i) {
      if (cudaEventCreate(&events_[i]) != cudaSuccess) {
        cudaGetLastError();
        release();
        throw std::runtime_error("arg ring event create failed");
      }
      ++created_;
    }
  }

  void release() {
    for (int i = 0; i < created_; ++i) cudaEventDestroy(events_[i]);
    created_ = 0;
    if (slots_ != nullptr) cudaFreeHost(slots_);
    slots_ = nullptr;
    cudaGetLastError();  // releases are not reported
  }

  std::mutex mutex_;
  SelArgs* slots_ = nullptr;
  cudaEvent_t events_[kRingSlots] = {};
  int created_ = 0;
  int next_ = 0;
  context_stamp context_;  // of the slots and events
};

arg_ring& ring() {
  static arg_ring instance;
  return instance;
}

// Reached, like the ring, only after the workspace has looked at the context in the same call.
struct graph_cache {
  std::mutex mutex;
  std::map<selection_graph_key, cudaGraphExec_t> graphs;
  cudaStream_t capture_stream = nullptr;
  context_stamp context;  // of the graphs and the stream
};

graph_cache& cache() {
  static graph_cache instance;
  return instance;
}

// Ends a capture that must not be kept: whatever the recording or the end call left, the private
// stream stops capturing (in thread-local mode a capturing stream would forbid this thread the
// allocations and synchronous calls of every later selection) and its partial graph is destroyed.
void abandon_capture(cudaStream_t stream) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    cudaStreamCaptureStatus status = cudaStreamCaptureStatusNone;
    if (cudaStreamIsCapturing(stream, &status) != cudaSuccess ||
        status == cudaStreamCaptureStatusNone) {
      break;
    }
    cudaGraph_t partial = nullptr;
    cudaStreamEndCapture(stream, &partial);
    if (partial != nullptr) cudaGraphDestroy(partial);
  }
  cudaGetLastError();
}

}  // namespace

void upload_sel_args(cudaStream_t stream, SelArgs* args, const float* x, float* vals,
                     std::int64_t* idxs, std::int32_t* count, float p) {
  ring().upload(stream, args, SelArgs{x, vals, idxs, count, p});
}

cudaGraphExec_t get_selection_graph(const selection_graph_key& key,
                                    const std::function<void(cudaStream_t)>& body) {
  graph_cache& c = cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  if (c.context.new_context_since_look(sampling_context())) {
    c.graphs.clear();
    c.capture_stream = nullptr;
  }
  const auto hit = c.graphs.find(key);
  if (hit != c.graphs.end()) return hit->second;
  if (c.graphs.size() >= kGraphCacheEntries) {
    // A refused release is not reported; its error must not reach the recording's launch checks.
    for (auto& entry : c.graphs) cudaGraphExecDestroy(entry.second);
    c.graphs.clear();
    cudaGetLastError();
  }
  if (c.capture_stream == nullptr) {
    cudaStream_t created = nullptr;
    const cudaError_t err = cudaStreamCreate(&created);
    if (err != cudaSuccess) raise_with_error("capture stream create failed: ", err);
    c.capture_stream = created;
  }
  cudaError_t err = cudaStreamBeginCapture(c.capture_stream, cudaStreamCaptureModeThreadLocal);
  if (err != cudaSuccess) raise_with_error("graph capture begin failed: ", err);
  try {
    body(c.capture_stream);
  } catch (...) {
    abandon_capture(c.capture_stream);
    throw;
  }
  cudaGraph_t graph = nullptr;
  err = cudaStreamEndCapture(c.capture_stream, &graph);
  if (err != cudaSuccess || graph == nullptr) {
    if (graph != nullptr) cudaGraphDestroy(graph);
    abandon_capture(c.capture_stream);
    raise_with_error("graph capture end failed: ", err);
  }
  cudaGraphExec_t exec = nullptr;
  err = cudaGraphInstantiate(&exec, graph, 0);
  if (err != cudaSuccess || exec == nullptr) {
    cudaGraphDestroy(graph);
    raise_with_error("graph instantiate failed: ", err);
  }
  // The executable graph does not need the recorded one; a refused release is not reported.
  if (cudaGraphDestroy(graph) != cudaSuccess) cudaGetLastError();
  c.graphs.emplace(key, exec);
  return exec;
}

void run_selection(const float* x, float* vals, std::int64_t* idxs, std::int32_t* count, int n,
                   int k, float p, cudaStream_t stream) {
  // A k above 2^30 would need a 2^31-key sort buffer pair (32 GiB) and a cap beyond the kernels'
  // 32-bit sizes: refused as the allocation it would be.
  const long long wide_cap = selection_cap(k);
  if (wide_cap > (1LL << 30))
    raise_with_error("selection workspace alloc failed: ", cudaErrorMemoryAllocation);
  const int cap = static_cast<int>(wide_cap);
  sel_word* ws = selection_workspace(ws_word::single_row_request(cap));
  SelArgs* args = reinterpret_cast<SelArgs*>(ws + ws_word::args(cap));
  const bool nucleus = p > 0.0f;
  const PenCtx no_penalty{nullptr, 1.0f, 0};
  if (stream_is_capturing(stream)) {
    enqueue_selection(args, ws, n, k, cap, nucleus, stream, SelArgs{x, vals, idxs, count, p},
                      no_penalty);
    return;
  }
  upload_sel_args(stream, args, x, vals, idxs, count, p);
  const selection_graph_key key{n, k, nucleus ? 1 : 0,
                                static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(ws))};
  cudaGraphExec_t exec = get_selection_graph(key, [=](cudaStream_t capture) {
    enqueue_selection(args, ws, n, k, cap, nucleus, capture, std::nullopt, no_penalty);
  });
  const cudaError_t err = cudaGraphLaunch(exec, stream);
  if (err != cudaSuccess) raise_with_error("selection graph launch failed: ", err);
}

}  // namespace quandrel

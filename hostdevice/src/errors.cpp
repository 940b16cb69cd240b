// Error state: the per-thread last error, the sticky device fault and injected call failures.
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal.h"

namespace hostdevice {
namespace detail {
namespace {

// Keeps three records of failure: a last error for each thread, one device fault shared by the
// whole process, and a table of failures armed to come out of named calls. enter() asks them in
// turn at the start of a call, and what it returns goes through fail() into the thread's last
// error. A device fault is recorded by set_sticky, reaches callers of sticky_error only once
// publish_fault has made it visible, and lasts until clear_sticky. The fault, the armed failures
// and the call counts each have a lock of their own, with atomic flags beside the first two for
// checks made without it.
thread_local cudaError_t t_last_error = cudaSuccess;

// Goes up by one with each clear_sticky. A caller that saved an earlier value can tell from a
// different one that a reset came in between.
std::atomic<std::uint32_t> g_resets{0};

// m guards text and texts and keeps set_sticky and clear_sticky apart; the atomics are also read
// without it.
struct Sticky {
  ForkLock m{LockRank::sticky_error};
  // cudaSuccess means no fault. Otherwise it holds the first fault since the last clear_sticky,
  // whether or not the host may see it yet.
  std::atomic<int> code{cudaSuccess};
  // A fault raised while work runs reaches the host at its next synchronising call, as it does
  // from a GPU: until then launches and other asynchronous calls still report success.
  std::atomic<bool> visible{false};
  // Whether any call has returned the fault to its caller since it was raised.
  std::atomic<bool> observed{false};
  // Texts stay alive for good: cudaGetErrorString hands out pointers into them.
  std::deque<std::string> texts;
  // Text of the current fault, null when there is none. It points into texts, which works because
  // a deque's push_back leaves existing elements where they are; a vector could move them and
  // leave handed-out pointers dangling.
  const char* text = nullptr;
};
// Made at load and never freed (see ForkLock).
Sticky* const g_sticky = new Sticky;
Sticky& sticky() { return *g_sticky; }

struct Injected {
  ForkLock m{LockRank::injected_failures};
  struct Entry {
    // Matching calls left, counting the one that fails: 1 means the next. A stored entry is at
    // least 1, as add_injected_failure turns away less and an entry that reaches 0 is erased.
    int remaining;
    cudaError_t error;
  };
  // A multimap, so that several failures can be armed under one name, each with its own countdown.
  std::multimap<std::string, Entry> entries;
  // Whether entries holds anything. Changed under m but read without it, so that calls skip this
  // lock while nothing is armed.
  std::atomic<bool> any{false};
};
// Made at load and never freed (see ForkLock).
Injected* const g_injected = new Injected;
Injected& injected() { return *g_injected; }

struct ErrorText {
  cudaError_t code;
  const char* name;
  const char* text;
};
const ErrorText kErrors[] = {
    {cudaSuccess, "cudaSuccess", "no error"},
    {cudaErrorInvalidValue, "cudaErrorInvalidValue", "invalid argument"},
    {cudaErrorMemoryAllocation, "cudaErrorMemoryAllocation", "out of memory"},
    {cudaErrorInitializationError, "cudaErrorInitializationError", "initialization error"},
    {cudaErrorCudartUnloading, "cudaErrorCudartUnloading", "runtime is shutting down"},
    {cudaErrorInvalidConfiguration, "cudaErrorInvalidConfiguration", "invalid launch configuration"},
    {cudaErrorInvalidPitchValue, "cudaErrorInvalidPitchValue", "invalid pitch"},
    {cudaErrorInvalidSymbol, "cudaErrorInvalidSymbol", "invalid device symbol"},
    {cudaErrorInvalidHostPointer, "cudaErrorInvalidHostPointer", "invalid host pointer"},
    {cudaErrorInvalidDevicePointer, "cudaErrorInvalidDevicePointer", "invalid device pointer"},
    {cudaErrorInvalidMemcpyDirection, "cudaErrorInvalidMemcpyDirection", "invalid copy direction"},
    {cudaErrorInsufficientDriver, "cudaErrorInsufficientDriver", "driver too old for this runtime"},
    {cudaErrorInvalidDeviceFunction, "cudaErrorInvalidDeviceFunction", "invalid device function"},
    {cudaErrorNoDevice, "cudaErrorNoDevice", "no CUDA-capable device is detected"},
    {cudaErrorInvalidDevice, "cudaErrorInvalidDevice", "invalid device ordinal"},
    {cudaErrorInvalidKernelImage, "cudaErrorInvalidKernelImage", "invalid kernel image"},
    {cudaErrorInvalidResourceHandle, "cudaErrorInvalidResourceHandle", "invalid resource handle"},
    {cudaErrorIllegalState, "cudaErrorIllegalState", "operation not valid in the current state"},
    {cudaErrorNotReady, "cudaErrorNotReady", "device not ready"},
    {cudaErrorIllegalAddress, "cudaErrorIllegalAddress", "an illegal memory access was encountered"},
    {cudaErrorLaunchOutOfResources, "cudaErrorLaunchOutOfResources", "too many resources requested for launch"},
    {cudaErrorLaunchTimeout, "cudaErrorLaunchTimeout", "the launch timed out and was terminated"},
    {cudaErrorAssert, "cudaErrorAssert", "device-side assert triggered"},
    {cudaErrorHardwareStackError, "cudaErrorHardwareStackError", "hardware stack error"},
    {cudaErrorIllegalInstruction, "cudaErrorIllegalInstruction", "an illegal instruction was encountered"},
    {cudaErrorMisalignedAddress, "cudaErrorMisalignedAddress", "misaligned address"},
    {cudaErrorInvalidAddressSpace, "cudaErrorInvalidAddressSpace", "operation not valid in this address space"},
    {cudaErrorInvalidPc, "cudaErrorInvalidPc", "invalid program counter"},
    {cudaErrorLaunchFailure, "cudaErrorLaunchFailure", "unspecified launch failure"},
    {cudaErrorNotPermitted, "cudaErrorNotPermitted", "operation not permitted"},
    {cudaErrorNotSupported, "cudaErrorNotSupported", "operation not supported"},
    {cudaErrorStreamCaptureUnsupported, "cudaErrorStreamCaptureUnsupported",
     "operation not permitted when stream is capturing"},
    {cudaErrorStreamCaptureInvalidated, "cudaErrorStreamCaptureInvalidated",
     "operation failed due to a previous error during capture"},
    {cudaErrorStreamCaptureMerge, "cudaErrorStreamCaptureMerge", "operation would merge two capture sequences"},
    {cudaErrorStreamCaptureUnmatched, "cudaErrorStreamCaptureUnmatched", "capture was not started in this stream"},
    {cudaErrorStreamCaptureUnjoined, "cudaErrorStreamCaptureUnjoined", "capturing stream has unjoined work"},
    {cudaErrorStreamCaptureIsolation, "cudaErrorStreamCaptureIsolation",
     "dependency created on uncaptured work in another stream"},
    {cudaErrorStreamCaptureImplicit, "cudaErrorStreamCaptureImplicit",
     "operation would make the legacy stream depend on a capturing blocking stream"},
    {cudaErrorCapturedEvent, "cudaErrorCapturedEvent", "operation not permitted on an event last recorded in a capturing stream"},
    {cudaErrorStreamCaptureWrongThread, "cudaErrorStreamCaptureWrongThread",
     "attempt to terminate a thread-local capture sequence from another thread"},
    {cudaErrorTimeout, "cudaErrorTimeout", "wait operation timed out"},
    {cudaErrorUnknown, "cudaErrorUnknown", "unknown error"},
};

// Null for a code that is not in the table, so each caller needs a fallback of its own.
const ErrorText* lookup(cudaError_t e) {
  for (const auto& t : kErrors)
    if (t.code == e) return &t;
  return nullptr;
}

}  // namespace

// Success leaves the stored error alone: an earlier failure stays readable through
// cudaGetLastError after later calls succeed. Returning e lets a caller record and return in one
// statement.
cudaError_t fail(cudaError_t e) {
  if (e != cudaSuccess) t_last_error = e;
  return e;
}

// Takes no lock. Returning a fault also marks it as observed, after which unobserved_fault stays
// silent about it; device_fault is the way to look without that effect.
cudaError_t sticky_error() {
  Sticky& s = sticky();
  if (!s.visible.load(std::memory_order_acquire)) return cudaSuccess;
  const auto e = static_cast<cudaError_t>(s.code.load(std::memory_order_acquire));
  // The flag is read first, so that repeated calls after a fault do not write to shared memory
  // each time.
  if (e != cudaSuccess && !s.observed.load(std::memory_order_relaxed)) s.observed.store(true);
  return e;
}

// Also reports a fault that was never published, since it checks code and not visible. Empty when
// there is no fault or some call has already returned it. The pointer outlives the lock because
// texts are never removed.
const char* unobserved_fault() {
  Sticky& s = sticky();
  std::lock_guard<std::mutex> lock(s.m);
  if (s.code.load() == cudaSuccess || s.observed.load()) return "";
  return s.text != nullptr ? s.text : "";
}

cudaError_t device_fault() { return static_cast<cudaError_t>(sticky().code.load(std::memory_order_acquire)); }

// Makes a recorded fault visible, then returns it through sticky_error, so it counts as observed
// at once. Without a fault, visible is left as it was.
cudaError_t publish_fault() {
  Sticky& s = sticky();
  if (s.code.load(std::memory_order_acquire) != cudaSuccess) s.visible.store(true, std::memory_order_release);
  return sticky_error();
}

std::uint32_t device_resets() { return g_resets.load(std::memory_order_acquire); }

void set_sticky(cudaError_t e, const std::string& text) {
  Sticky& s = sticky();
  std::lock_guard<std::mutex> lock(s.m);
  // The first fault wins: later ones are dropped, text included, until clear_sticky.
  if (s.code.load() != cudaSuccess) return;
  const ErrorText* t = lookup(e);
  // The general text comes first and the details follow in brackets: cudaErrorAssert with "x"
  // gives "device-side assert triggered (x)".
  s.texts.push_back(std::string(t != nullptr ? t->text : "unrecognized error code") + " (" + text + ")");
  s.text = s.texts.back().c_str();
  s.code.store(e, std::memory_order_release);
}

// Ends the fault but leaves each thread's last error, the armed failures and the old texts in
// place. The reset is counted even if there was no fault.
void clear_sticky() {
  Sticky& s = sticky();
  std::lock_guard<std::mutex> lock(s.m);
  s.code.store(cudaSuccess);
  s.visible.store(false);
  g_resets.fetch_add(1);
  s.observed.store(false);
  s.text = nullptr;
}

// Reads texts rather than text, so the latest fault can still be described after clear_sticky.
const char* last_fault_text() {
  Sticky& s = sticky();
  std::lock_guard<std::mutex> lock(s.m);
  return s.texts.empty() ? "" : s.texts.back().c_str();
}

void clear_thread_error() { t_last_error = cudaSuccess; }

// Calls per injection point name, so that a test knows how many calls it can fail one by one, and
// the first calls in the order they were made, so that it can tell which one a "*" failure hit.
// A reset sets the counts to zero but keeps the names (a few dozen), so that a name handed out stays
// valid for the whole process.
struct PointCalls {
  ForkLock m{LockRank::injection_calls};
  std::map<std::string, unsigned long long, std::less<>> by_name;
  // The pointers stay good because a map does not move its nodes when it grows and no name is
  // erased.
  std::vector<const std::string*> order;  // keys of by_name
};
// Limits the log of call order only; the counts per name go on past it.
constexpr std::size_t kLoggedCalls = 4096;
// Key for failures that count whole calls of whatever name.
constexpr char kAnyCall[] = "*";
// Made at load and never freed (see ForkLock).
PointCalls* const g_point_calls = new PointCalls;
PointCalls& point_calls() { return *g_point_calls; }

unsigned long long injection_point_calls(const std::string& name) {
  PointCalls& c = point_calls();
  std::lock_guard<std::mutex> lock(c.m);
  const auto it = c.by_name.find(name);
  return it == c.by_name.end() ? 0 : it->second;
}

// index starts at 0 with the first call logged since the last reset. Null past the end of the log,
// which includes calls made after it was full.
const char* injection_point_call(unsigned long long index) {
  PointCalls& c = point_calls();
  std::lock_guard<std::mutex> lock(c.m);
  return index < c.order.size() ? c.order[index]->c_str() : nullptr;
}

void reset_injection_point_calls() {
  PointCalls& c = point_calls();
  std::lock_guard<std::mutex> lock(c.m);
  c.order.clear();
  for (auto& counted : c.by_name) counted.second = 0;
}

namespace {

// Counts one call against the failures armed under `key`; the error of the one that falls due.
cudaError_t consume_injected_failure(Injected& inj, const std::string& key) {
  // The caller holds inj.m.
  auto range = inj.entries.equal_range(key);
  for (auto it = range.first; it != range.second; ++it) {
    // An entry armed with 3 goes to 2 and 1 on the first two matching calls and to 0 on the third,
    // which gets the error. The entry is then erased, so it strikes once.
    if (--it->second.remaining == 0) {
      // Copied out before the erase, which destroys the entry.
      const cudaError_t e = it->second.error;
      inj.entries.erase(it);
      if (inj.entries.empty()) inj.any.store(false);
      return e;
    }
  }
  return cudaSuccess;
}

}  // namespace

// Counts the call first, whether or not a failure is armed, then looks for one that falls due. The
// first lock is released before the second is taken, so the two are not held together here.
cudaError_t take_injected_failure(const std::string& name, bool whole_call) {
  {
    PointCalls& c = point_calls();
    std::lock_guard<std::mutex> lock(c.m);
    const auto counted = c.by_name.try_emplace(name, 0).first;
    ++counted->second;
    // With whole_call false the point is still counted under its name, but it is neither logged
    // nor counted against "*" failures.
    if (whole_call && c.order.size() < kLoggedCalls) c.order.push_back(&counted->first);
  }
  Injected& inj = injected();
  if (!inj.any.load(std::memory_order_acquire)) return cudaSuccess;
  std::lock_guard<std::mutex> lock(inj.m);
  const cudaError_t named = consume_injected_failure(inj, name);
  // Runs even if the named failure has struck, so that the "*" countdown keeps step with the
  // logged calls: a lone "*" failure armed with 3 just after a reset hits the call at index 2. If
  // both fall due at once, both are used up and the named error is returned.
  const cudaError_t any = whole_call ? consume_injected_failure(inj, kAnyCall) : cudaSuccess;
  return named != cudaSuccess ? named : any;
}

void add_injected_failure(const std::string& name, int nth, cudaError_t error) {
  // The countdown is tested for 0 after the decrement, so an entry starting at 0 would step past
  // it.
  if (nth < 1) return;
  Injected& inj = injected();
  std::lock_guard<std::mutex> lock(inj.m);
  inj.entries.insert({name, Injected::Entry{nth, error}});
  inj.any.store(true);
}

void clear_injected_failures() {
  Injected& inj = injected();
  std::lock_guard<std::mutex> lock(inj.m);
  inj.entries.clear();
  inj.any.store(false);
}

// The order matters: a call refused for want of a device or because of a visible fault returns
// before take_injected_failure, so it is neither counted nor uses up an armed failure.
cudaError_t enter(const char* function) {
  if (settings().devices.load(std::memory_order_relaxed) <= 0) return fail(cudaErrorNoDevice);
  const cudaError_t s = sticky_error();
  if (s != cudaSuccess) return fail(s);
  return fail(take_injected_failure(function));
}

}  // namespace detail
}  // namespace hostdevice

using namespace hostdevice::detail;

extern "C" {

// A visible device fault is returned again on each call and leaves the thread's own error stored.
// Only without one is that error handed out and reset to cudaSuccess.
cudaError_t cudaGetLastError(void) {
  const cudaError_t s = sticky_error();
  if (s != cudaSuccess) return s;
  const cudaError_t e = t_last_error;
  t_last_error = cudaSuccess;
  return e;
}

// Resets nothing, yet a device fault returned here counts as observed, as sticky_error marks it.
cudaError_t cudaPeekAtLastError(void) {
  const cudaError_t s = sticky_error();
  return s != cudaSuccess ? s : t_last_error;
}

const char* cudaGetErrorString(cudaError_t error) {
  {
    Sticky& s = sticky();
    std::lock_guard<std::mutex> lock(s.m);
    // The detailed text is given only while this very code is the current device fault, published
    // or not; for other codes the general text from the table follows.
    if (error != cudaSuccess && s.code.load() == error && s.text != nullptr) return s.text;
  }
  const ErrorText* t = lookup(error);
  return t != nullptr ? t->text : "unrecognized error code";
}

// A code outside the table gets the name of cudaErrorUnknown, though cudaGetErrorString describes
// it as "unrecognized error code" and not as "unknown error".
const char* cudaGetErrorName(cudaError_t error) {
  const ErrorText* t = lookup(error);
  return t != nullptr ? t->name : "cudaErrorUnknown";
}

}  // extern "C"

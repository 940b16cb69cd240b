/*
 * Draws one token from a row on the device by trying a window of its largest entries and widening
 * it until the draw succeeds. run_window_attempts drives each attempt: begin_attempt prepares the
 * workspace, narrow_to_window selects, the strategy's sample callback enqueues the draw, and
 * finish_attempt waits and reads the token. The token word, preset to -1, carries the verdict: a
 * negative value after the wait means the window was too small. The device work of an attempt goes
 * onto one stream, so its order there is what each step relies on.
 */
#include "sampling/samplers/sampler_attempts.h"

#include <cstring>
#include <stdexcept>

#include "frame/errors.h"
#include "sampling/samplers/sampler_kernels.h"
#include "sampling/selection/selection_kernels.h"
#include "sampling/selection/selection_launch.h"
#include "sampling/selection/selection_pipeline.h"
#include "sampling/selection/selection_workspace.h"

namespace quandrel {

// The strings fill sampler_texts by position, so their order must follow the field order. The two
// that end in a colon are prefixes to which the CUDA error string is appended.
sampler_texts strategy_texts(const char* launch_word, const char* failure_word) {
  const std::string launch(launch_word);
  const std::string failure(failure_word);
  return sampler_texts{launch + " mass launch",
                       launch + " selection launch",
                       launch + " tail launch",
                       failure + " kernel failed: ",
                       failure + " readback failed",
                       failure + " nucleus not covered",
                       failure + " mass failed: ",
                       failure + " total readback failed",
                       failure + " mass readback failed"};
}

sampler_window begin_attempt(const float* x, int w, float p, cudaStream_t stream,
                             const char* preset_failure) {
  // A window above 2^30 would need a 2^31-key sort buffer pair (32 GiB) and a cap beyond the
  // kernels' 32-bit sizes: refused as the allocation it would be.
  const long long wide_cap = selection_cap(w);
  if (wide_cap > (1LL << 30)) {
    throw std::runtime_error(std::string("selection workspace alloc failed: ") +
                             cudaGetErrorString(cudaErrorMemoryAllocation));
  }
  // Lossless, since the check above leaves wide_cap at 2^30 or less.
  const int cap = static_cast<int>(wide_cap);
  sel_word* ws = selection_workspace(ws_word::single_row_request(cap));
  // Enqueued ahead of the token preset on the same stream, so the clear cannot wipe out the -1.
  memset_async_or_throw(ws, ws_word::control_bytes, stream, "workspace memset");
  // Static because the copy below is asynchronous: its host source has to stay valid after this
  // function returns.
  static const std::int32_t no_token = -1;
  std::int32_t* token = reinterpret_cast<std::int32_t*>(ws + ws_word::token);
  const cudaError_t err =
      cudaMemcpyAsync(token, &no_token, sizeof(no_token), cudaMemcpyHostToDevice, stream);
  if (err != cudaSuccess) {
    // Resets the recorded CUDA error, so that a later check of the last error does not report this
    // one in its place.
    cudaGetLastError();
    if (preset_failure != nullptr) throw std::runtime_error(preset_failure);
  }
  SelArgs* args = reinterpret_cast<SelArgs*>(ws + ws_word::args(cap));
  upload_sel_args(stream, args, x, nullptr, nullptr, nullptr, p);
  return sampler_window{ws, args, token, w, cap, nullptr, nullptr};
}

void narrow_to_window(const sampler_window& win, int n, float scale, cudaStream_t stream) {
  // The rounds run from digit 7 down to digit 0, and the finalisation is enqueued after them so
  // that it works on their finished result.
  for (int digit = 7; digit >= 0; --digit) {
    enqueue_select_round(win.args, win.ws, n, digit, static_cast<std::uint64_t>(win.w), scale,
                         no_penalty(), stream);
  }
  enqueue_select_finalize(win.args, win.ws, n, scale, no_penalty(), stream);
}

void emit_sorted_window(sampler_window& win, int n, float scale, cudaStream_t stream,
                        const char* selection_label) {
  enqueue_emit(win.args, win.ws, n, win.w, scale, no_penalty(), stream);
  if (selection_label != nullptr) check_launch(selection_label);
  sel_word* sorted = sort_selected_keys(win.ws, win.w, win.cap, stream);
  // The sort may leave its result in either buffer of the pair. The other one is then free, and
  // the weights are written there without overwriting the sorted keys.
  sel_word* other = sorted == win.ws + ws_word::sort_a ? win.ws + ws_word::sort_b(win.cap)
                                                       : win.ws + ws_word::sort_a;
  win.keys = sorted;
  win.weights = reinterpret_cast<float*>(other);
  enqueue_exp_window(win.keys, win.weights, win.w, stream);
}

void wait_for_stream(cudaStream_t stream, const std::string& failure) {
  const cudaError_t err = cudaStreamSynchronize(stream);
  if (err != cudaSuccess) {
    cudaGetLastError();
    throw std::runtime_error(failure + cudaGetErrorString(err));
  }
}

namespace {
void read_back(void* host, const void* device, std::size_t bytes, const std::string& failure) {
  if (cudaMemcpy(host, device, bytes, cudaMemcpyDeviceToHost) != cudaSuccess) {
    cudaGetLastError();
    throw std::runtime_error(failure);
  }
}
}  // namespace

float read_control_float(const sel_word* ws, int word, const std::string& failure) {
  sel_word bits = 0;
  read_back(&bits, ws + word, sizeof(bits), failure);
  float value = 0.0f;
  // The float occupies the low 32 bits of the word; memcpy then reinterprets those bits without a
  // conversion or an aliasing violation.
  const std::uint32_t low = static_cast<std::uint32_t>(bits);
  std::memcpy(&value, &low, sizeof(value));
  return value;
}

double read_control_double(const sel_word* ws, int word, const std::string& failure) {
  double value = 0.0;
  read_back(&value, ws + word, sizeof(value), failure);
  return value;
}

sel_word read_control_word(const sel_word* ws, int word, const std::string& failure) {
  sel_word value = 0;
  read_back(&value, ws + word, sizeof(value), failure);
  return value;
}

float read_float_word(const sel_word* ws, int word, const std::string& failure) {
  float value = 0.0f;
  read_back(&value, ws + word, sizeof(value), failure);
  return value;
}

std::int32_t finish_attempt(const sampler_window& win, cudaStream_t stream,
                            const sampler_texts& texts) {
  // The wait comes first so that a kernel failure is reported with its own text rather than as a
  // failed readback.
  wait_for_stream(stream, texts.kernel_failed);
  std::int32_t token = -1;
  read_back(&token, win.token, sizeof(token), texts.readback);
  return token;
}

window_result run_window_attempts(const float* x, int n, float t, cudaStream_t stream,
                                  const window_strategy& strategy) {
  const sampler_texts& texts = *strategy.texts;
  // The kernels multiply by the reciprocal of the temperature, so t must not be zero.
  const float scale = 1.0f / t;
  int w = strategy.first_window;
  for (;;) {
    sampler_window win = begin_attempt(x, w, strategy.selection_p, stream,
                                       "token preset upload failed");
    // A window as long as the row already holds every token, so selection is skipped.
    if (w < n) narrow_to_window(win, n, scale, stream);
    // expmax is enqueued ahead of the total or stats kernel, and they precede sample, whose tail
    // may use their results.
    if (strategy.mass != window_mass::none) {
      enqueue_expmax(x, win.ws, n, scale, no_penalty(), stream);
      if (strategy.mass == window_mass::total) {
        enqueue_exptotal(x, win.ws, n, scale, no_penalty(), stream);
      } else {
        enqueue_mass_stats(x, win.ws, n, scale, no_penalty(), stream);
      }
      check_launch(texts.mass_launch.c_str());
    }
    strategy.sample(win, n, scale, stream);
    const std::int32_t token = finish_attempt(win, stream, texts);
    if (token >= 0) return window_result{token, win.ws};
    // A window covering the whole row cannot grow, so a negative token here is an error instead of
    // a reason to retry.
    if (w == n) throw std::runtime_error(texts.not_covered);
    // grow must return more than w and at most n: the loop gives up just at w == n, so a window
    // that stalled or jumped past n would miss that exit. It reads this attempt's workspace and
    // therefore runs before begin_attempt prepares the next one.
    w = strategy.grow(win, n);
  }
}

}  // namespace quandrel

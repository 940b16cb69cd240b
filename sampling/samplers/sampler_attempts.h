// The attempt loop that every single-row sampler shares: select the w best entries of the row,
// sort them, weigh them, let the strategy's tail draw; when the tail reports that its kept set may
// reach past the window, grow the window (up to the whole row) and try again. Each attempt waits
// for the stream and reads its token back, so a sampler cannot be captured into a graph.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "frame/platform.h"
#include "sampling/selection/selection_records.h"

namespace quandrel {

// The runtime texts of one strategy, built from its launch word and its failure word.
struct sampler_texts {
  std::string mass_launch;       // <launch> mass launch
  std::string selection_launch;  // <launch> selection launch
  std::string tail_launch;       // <launch> tail launch
  std::string kernel_failed;     // <failure> kernel failed: (then the CUDA error string)
  std::string readback;          // <failure> readback failed
  std::string not_covered;       // <failure> nucleus not covered
  std::string growth_wait;       // <failure> mass failed: (then the CUDA error string)
  std::string total_readback;    // <failure> total readback failed
  std::string covered_readback;  // <failure> mass readback failed
};
sampler_texts strategy_texts(const char* launch_word, const char* failure_word);

// The no-penalty record of every sampler of this layer.
inline PenCtx no_penalty() { return PenCtx{nullptr, 1.0f, 0}; }

// One attempt's view of the workspace. keys and weights are set by emit_sorted_window.
struct sampler_window {
  sel_word* ws;
  SelArgs* args;
  std::int32_t* token;
  int w;
  int cap;
  const sel_word* keys;
  float* weights;
};

// Workspace for a window of w, control area cleared, token preset to -1 (a failed preset copy
// raises preset_failure; null leaves the copy unchecked), the attempt's SelArgs uploaded.
sampler_window begin_attempt(const float* x, int w, float p, cudaStream_t stream,
                             const char* preset_failure);
// The eight radix rounds and the finalisation: the row narrowed to its w largest keys.
void narrow_to_window(const sampler_window& win, int n, float scale, cudaStream_t stream);
// The window's keys emitted (checked with selection_label unless null), sorted and weighed.
void emit_sorted_window(sampler_window& win, int n, float scale, cudaStream_t stream,
                        const char* selection_label);
// Waits for the stream (failure: kernel_failed + error string) and reads the token back.
std::int32_t finish_attempt(const sampler_window& win, cudaStream_t stream,
                            const sampler_texts& texts);

// Synchronous reads of control words after a wait: the float32 in the low half of an 8-byte copy,
// a float64 word, and a 4-byte float32.
void wait_for_stream(cudaStream_t stream, const std::string& failure);
float read_control_float(const sel_word* ws, int word, const std::string& failure);
double read_control_double(const sel_word* ws, int word, const std::string& failure);
sel_word read_control_word(const sel_word* ws, int word, const std::string& failure);
float read_float_word(const sel_word* ws, int word, const std::string& failure);

enum class window_mass { none, total, stats };

// A strategy as the loop runs it. `sample` enqueues everything after the mass kernels (emission,
// sort, weights, tail and their checks); `grow` reads back what its rule needs and returns the next
// window after a not-covered attempt of window w.
struct window_strategy {
  const sampler_texts* texts;
  window_mass mass;
  float selection_p;
  int first_window;
  std::function<void(sampler_window& win, int n, float scale, cudaStream_t stream)> sample;
  std::function<int(const sampler_window& win, int n)> grow;
};

struct window_result {
  std::int64_t token;
  sel_word* ws;  // the workspace of the attempt that drew it
};

window_result run_window_attempts(const float* x, int n, float t, cudaStream_t stream,
                                  const window_strategy& strategy);

}  // namespace quandrel

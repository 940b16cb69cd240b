// The launchers of the ten strategies on the shared attempt loop: each names its texts, its mass
// kernels, its tail and its growth rule.
#include "sampling/samplers/sampler_launchers.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "frame/errors.h"
#include "sampling/samplers/sampler_attempts.h"
#include "sampling/samplers/sampler_checks.h"
#include "sampling/samplers/sampler_kernels.h"
#include "sampling/samplers/window_growth.h"
#include "sampling/selection/selection_kernels.h"
#include "sampling/selection/selection_pipeline.h"
#include "sampling/selection/selection_workspace.h"

namespace quandrel {
namespace {

using tail_enqueue = void (*)(const sel_word*, const float*, sel_word*, std::int32_t*, int, int,
                              float, std::uint64_t, cudaStream_t);

// The sample step of the strategies whose tail takes one float parameter.
std::function<void(sampler_window&, int, float, cudaStream_t)> one_parameter_tail(
    const sampler_texts& texts, tail_enqueue tail, float parameter, std::uint64_t seed) {
  // Captures texts by reference, which holds because the callers in this document pass
  // function-local statics that live until exit. The tail pointer, parameter and seed are copied,
  // since they are gone once this function returns.
  return [&texts, tail, parameter, seed](sampler_window& win, int n, float scale,
                                         cudaStream_t stream) {
    // Must be enqueued before the tail on the same stream: the tail draws from the sorted keys and
    // weights that this step leaves in the window.
    emit_sorted_window(win, n, scale, stream, texts.selection_launch.c_str());
    // The window size goes before the row length. Both are plain ints, so swapping them would
    // still compile.
    tail(win.keys, win.weights, win.ws, win.token, win.w, n, parameter, seed, stream);
    check_launch(texts.tail_launch.c_str());
  };
}

// The row masses that min-p, top-a, mirostat, n-sigma and eta read back in their first growth and
// keep, as float64, for the later ones.
struct host_masses {
  // Guards the fields below. The growth rules of n-sigma and eta test it before read_total_once,
  // which sets it, so their extra sums are read in the same first pass.
  bool known = false;
  double total = 0.0;
  // Filled by eta's growth rule alone and 0.0 for the others. It is the float in the low half of a
  // word whose high half is the live count.
  double sum_wd = 0.0;
  // This sum, sum_d2 and live are filled by n-sigma's growth rule alone.
  double sum_d = 0.0;
  double sum_d2 = 0.0;
  double live = 0.0;
};

// Does not wait for the stream itself: it relies on the wait after the attempt. The word holds a
// window mass only after a tail that drew nothing; after a mirostat draw it holds the new mu
// instead.
double read_covered(const sampler_window& win, const sampler_texts& texts) {
  return read_control_float(win.ws, ws_word::covered, texts.covered_readback);
}

// The row and its scale stay the same from one attempt to the next, so one readback of T serves
// every later growth. The wait comes first because min-p has only just enqueued the kernels that
// compute T. The flag is set last, so a wait or read that throws leaves the masses unknown.
void read_total_once(host_masses& masses, const sampler_window& win, cudaStream_t stream,
                     const std::string& wait_failure, const std::string& read_failure) {
  if (masses.known) return;
  wait_for_stream(stream, wait_failure);
  masses.total = read_control_float(win.ws, ws_word::total, read_failure);
  masses.known = true;
}

// Built on first use and then shared; the returned reference stays valid for the life of the
// process, which the samplers and their lambdas depend on.
const sampler_texts& topk_texts() {
  static const sampler_texts texts = [] {
    sampler_texts t = strategy_texts("sample topk", "sample topk");
    t.not_covered = "sample topk produced no token";
    return t;
  }();
  return texts;
}

const sampler_texts& topp_texts() {
  static const sampler_texts texts = [] {
    sampler_texts t = strategy_texts("sample", "sample");
    // These overrides replace what strategy_texts filled in. The covered text is also what
    // grow_topp_window throws when its combined read of T and C fails.
    t.mass_launch = "sample round launch";
    t.readback = "sample result readback failed";
    t.covered_readback = "sample mass readback failed";
    return t;
  }();
  return texts;
}

const sampler_texts& minp_texts() {
  static const sampler_texts texts = strategy_texts("minp", "min-p");
  return texts;
}
const sampler_texts& topa_texts() {
  static const sampler_texts texts = strategy_texts("top-a", "top-a");
  return texts;
}
const sampler_texts& nsigma_texts() {
  static const sampler_texts texts = strategy_texts("nsigma", "nsigma");
  return texts;
}
const sampler_texts& eta_texts() {
  static const sampler_texts texts = strategy_texts("eta", "eta");
  return texts;
}
const sampler_texts& typical_texts() {
  static const sampler_texts texts = strategy_texts("typical", "typical");
  return texts;
}
const sampler_texts& tfs_texts() {
  static const sampler_texts texts = strategy_texts("tfs", "tfs");
  return texts;
}
const sampler_texts& xtc_texts() {
  static const sampler_texts texts = strategy_texts("xtc", "xtc");
  return texts;
}

const sampler_texts& mirostat_texts() {
  static const sampler_texts texts = [] {
    sampler_texts t = strategy_texts("mirostat", "mirostat");
    // Passed as the wait failure text to read_total_once, so it shows up when the wait of a first
    // growth fails.
    t.growth_wait = "mirostat kernel failed: ";
    t.total_readback = "mirostat mass readback failed";
    return t;
  }();
  return texts;
}

}  // namespace

// Does not use the attempt loop: the kept set's size is known in advance, so a single window of
// exactly that size always covers it.
std::int64_t launch_sample_topk(const float* x, int n, int k, float t, std::uint64_t seed,
                                cudaStream_t stream) {
  check_not_empty(n);
  check_top_k(k);
  check_temperature(t);
  const sampler_texts& texts = topk_texts();
  const float scale = 1.0f / t;
  // A k larger than the row keeps the whole row: k = 50 with n = 20 gives a window of 20, while n
  // = 32000 gives 50.
  const int kept = std::min(k, n);
  sampler_window win = begin_attempt(x, kept, 0.0f, stream, nullptr);
  // Narrowing has to precede the sorted emission, which works on the window it selects. The launch
  // check after it gives a failure here its own label rather than the tail's.
  narrow_to_window(win, n, scale, stream);
  check_launch("sample topk round launch");
  emit_sorted_window(win, n, scale, stream, nullptr);
  enqueue_topk_tail(win.keys, win.weights, win.token, kept, seed, stream);
  check_launch(texts.tail_launch.c_str());
  const std::int32_t token = finish_attempt(win, stream, texts);
  // A negative token means the tail wrote none. There is no larger window to try here, so this is
  // an error and not a reason to grow.
  if (token < 0) throw std::runtime_error(texts.not_covered);
  return token;
}

// Fetches both masses in one 16-byte copy, which requires the covered word to sit directly after
// the total word. Reordering the control words would make this read the wrong value without any
// error.
int grow_topp_window(int w, int n, float p, const sel_word* ws) {
  sel_word words[2] = {0, 0};
  if (cudaMemcpy(words, ws + ws_word::total, sizeof(words), cudaMemcpyDeviceToHost) !=
      cudaSuccess) {
    // Clears the error that CUDA recorded for the failed copy; otherwise a later launch check
    // could report it as its own.
    cudaGetLastError();
    throw std::runtime_error(topp_texts().covered_readback);
  }
  float total = 0.0f;
  float covered = 0.0f;
  // Each float lies in the low 32 bits of its 8-byte word, so the cast drops the upper half. The
  // memcpy then reinterprets the bits without breaking the aliasing rules.
  const std::uint32_t total_bits = static_cast<std::uint32_t>(words[0]);
  const std::uint32_t covered_bits = static_cast<std::uint32_t>(words[1]);
  std::memcpy(&total, &total_bits, sizeof(total));
  std::memcpy(&covered, &covered_bits, sizeof(covered));
  return next_window(nucleus_growth_target(w, total, covered, p), n);
}

std::int64_t launch_sample_topp(const float* x, int n, float p, float t, std::uint64_t seed,
                                cudaStream_t stream) {
  check_not_empty(n);
  check_open_unit(p, "p must be in (0, 1]");
  check_temperature(t);
  const sampler_texts& texts = topp_texts();
  // The strategy carries p along with the total mass; sample and grow start out empty and are
  // assigned below, before the attempts run.
  window_strategy strategy{&texts, window_mass::total, p, first_window(n), {}, {}};
  strategy.sample = [&](sampler_window& win, int rows_n, float scale, cudaStream_t s) {
    // A window that is the whole row, or wider than 1024, takes the sorted emission and a separate
    // tail. The rest do both in one launch: with n = 32000, w = 1024 takes the combined launch and
    // w = 1025 the separate tail, while w = n = 512 also takes the separate tail.
    if (win.w == rows_n || win.w > 1024) {
      emit_sorted_window(win, rows_n, scale, s, nullptr);
      enqueue_topp_tail(win.keys, win.weights, win.ws, win.w, rows_n, p, seed, win.token, nullptr,
                        s);
      check_launch("sample tail launch");
    } else {
      // Here the row length comes before the window size, the reverse of the tail launchers.
      enqueue_emit_finish(win.args, win.ws, rows_n, win.w, scale, seed, 1, no_penalty(), s);
      check_launch("sample emit+finish launch");
    }
  };
  strategy.grow = [p](const sampler_window& win, int rows_n) {
    return grow_topp_window(win.w, rows_n, p, win.ws);
  };
  return run_window_attempts(x, n, t, stream, strategy).token;
}

std::int64_t launch_sample_minp(const float* x, int n, float min_p, float t, std::uint64_t seed,
                                cudaStream_t stream) {
  check_not_empty(n);
  check_open_unit(min_p, "min_p must be in (0, 1]");
  check_temperature(t);
  const sampler_texts& texts = minp_texts();
  // Has to equal the scale the attempts use, because growth compares the total computed with it
  // against the covered mass of a window weighted at the attempt's scale.
  const float scale = 1.0f / t;
  host_masses masses;
  window_strategy strategy{&texts, window_mass::none, 0.0f, first_window(n),
                           one_parameter_tail(texts, &enqueue_minp_tail, min_p, seed), {}};
  // Capturing the locals by reference is enough because the rule runs only inside
  // run_window_attempts below. The masses sit outside the lambda so that they survive from one
  // growth to the next.
  strategy.grow = [&](const sampler_window& win, int rows_n) {
    if (!masses.known) {
      // The rule itself needs no total: it is computed only now that a window fell short.
      enqueue_expmax(x, win.ws, rows_n, scale, no_penalty(), stream);
      // Runs after the maximum, since weights are taken relative to the row's largest entry. The
      // total is added into its word, not stored, so it needs the zero left by the attempt's
      // clear; no mass pass has touched it, as this strategy asks for window_mass::none.
      enqueue_exptotal(x, win.ws, rows_n, scale, no_penalty(), stream);
      check_launch(texts.mass_launch.c_str());
    }
    read_total_once(masses, win, stream, texts.growth_wait, texts.total_readback);
    const double covered = read_covered(win, texts);
    // min_p serves directly as the weight threshold: the top entry weighs 2^0 = 1, so a fraction
    // of the top probability is the same fraction of weight.
    return next_window(threshold_growth_target(win.w, masses.total, covered, min_p), rows_n);
  };
  return run_window_attempts(x, n, t, stream, strategy).token;
}

std::int64_t launch_sample_topa(const float* x, int n, float top_a, float t, std::uint64_t seed,
                                cudaStream_t stream) {
  check_not_empty(n);
  check_open_unit(top_a, "top_a must be in (0, 1]");
  check_temperature(t);
  const sampler_texts& texts = topa_texts();
  host_masses masses;
  window_strategy strategy{&texts, window_mass::total, 0.0f, first_window(n),
                           one_parameter_tail(texts, &enqueue_topa_tail, top_a, seed), {}};
  strategy.grow = [&](const sampler_window& win, int rows_n) {
    // The strategy asks for window_mass::total, so T is already summed by the time an attempt
    // falls short and only needs reading.
    read_total_once(masses, win, stream, texts.growth_wait, texts.total_readback);
    const double covered = read_covered(win, texts);
    // Top-a keeps p >= top_a * p_max^2. With p = w / T and a top weight of 1, that becomes w >=
    // top_a / T: top_a = 0.2 and T = 4 give 0.05.
    const double threshold = static_cast<double>(top_a) / masses.total;
    return next_window(threshold_growth_target(win.w, masses.total, covered, threshold), rows_n);
  };
  return run_window_attempts(x, n, t, stream, strategy).token;
}

mirostat_draw launch_sample_mirostat(const float* x, int n, float mu, float tau, float eta,
                                     float t, std::uint64_t seed, cudaStream_t stream) {
  check_not_empty(n);
  check_mirostat_rates(tau, eta);
  check_finite_mu(mu);
  check_temperature(t);
  const sampler_texts& texts = mirostat_texts();
  host_masses masses;
  window_strategy strategy{&texts, window_mass::total, 0.0f, first_window(n), {}, {}};
  strategy.sample = [&](sampler_window& win, int rows_n, float scale, cudaStream_t s) {
    emit_sorted_window(win, rows_n, scale, s, texts.selection_launch.c_str());
    enqueue_mirostat_tail(win.keys, win.weights, win.ws, win.token, win.w, rows_n, mu, tau, eta,
                          seed, s);
    check_launch(texts.tail_launch.c_str());
  };
  strategy.grow = [&](const sampler_window& win, int rows_n) {
    read_total_once(masses, win, stream, texts.growth_wait, texts.total_readback);
    const double covered = read_covered(win, texts);
    // An entry's surprise -log2(w / T) is at most mu when w >= 2^-mu * T. With mu = 3 and T = 4
    // the threshold is 0.5.
    const double per_entry = std::exp2(-static_cast<double>(mu)) * masses.total;
    // A very large mu underflows 2^-mu to zero, which leaves no threshold to estimate from. The
    // window then grows eightfold, for example from 512 to 4096.
    const double target = per_entry > 0.0
                              ? threshold_growth_target(win.w, masses.total, covered, per_entry)
                              : std::max(8.0 * win.w, win.w + 1.0);
    return next_window(target, rows_n);
  };
  // Keeps the whole result and not just the token, because the updated mu still has to be read
  // from the workspace of the attempt that drew.
  const window_result drawn = run_window_attempts(x, n, t, stream, strategy);
  const float new_mu = read_float_word(drawn.ws, ws_word::covered, "mirostat mu readback failed");
  return mirostat_draw{drawn.token, new_mu};
}

std::vector<mirostat_draw> launch_sample_mirostat_batched(const float* x, int rows, int n,
                                                          const std::vector<float>& mus, float tau,
                                                          float eta, float t,
                                                          const std::vector<std::uint64_t>& seeds,
                                                          cudaStream_t stream) {
  check_rows(rows);
  std::vector<mirostat_draw> draws;
  // Zero rows return here, before the remaining arguments are checked, so an empty batch does not
  // report a bad n, rate, temperature or list size.
  if (rows == 0) return draws;
  check_not_empty(n);
  check_mirostat_rates(tau, eta);
  check_temperature(t);
  if (mus.size() != static_cast<std::size_t>(rows))
    throw std::invalid_argument("mus must have one entry per row");
  // Every mu is checked before the first row is launched, so a bad value in a late row does not
  // surface after earlier rows have run.
  for (const float mu : mus) check_finite_mu(mu);
  if (seeds.size() != static_cast<std::size_t>(rows))
    throw std::invalid_argument("seeds must have one entry per row");
  draws.reserve(static_cast<std::size_t>(rows));
  for (int i = 0; i < rows; ++i) {
    // The offset is widened before multiplying: 70000 rows of 32000 entries make 2240000000,
    // beyond a 32-bit int. An exception from one row leaves this function and drops the draws
    // already made.
    draws.push_back(launch_sample_mirostat(x + static_cast<std::ptrdiff_t>(i) * n, n, mus[i], tau,
                                           eta, t, seeds[i], stream));
  }
  return draws;
}

std::int64_t launch_sample_nsigma(const float* x, int n, float nsigma, float t, std::uint64_t seed,
                                  cudaStream_t stream) {
  check_not_empty(n);
  check_positive(nsigma, "nsigma must be > 0");
  check_temperature(t);
  const sampler_texts& texts = nsigma_texts();
  host_masses masses;
  window_strategy strategy{&texts, window_mass::stats, 0.0f, first_window(n),
                           one_parameter_tail(texts, &enqueue_nsigma_tail, nsigma, seed), {}};
  strategy.grow = [&](const sampler_window& win, int rows_n) {
    // This test has to come before read_total_once, which sets the flag; afterwards the three
    // further reads would be skipped.
    if (!masses.known) {
      read_total_once(masses, win, stream, texts.growth_wait, texts.covered_readback);
      // The sums of d and d^2 are read as doubles, whereas the total is a float.
      masses.sum_d = read_control_double(win.ws, ws_word::sum_d, texts.covered_readback);
      masses.sum_d2 = read_control_double(win.ws, ws_word::sum_d2, texts.covered_readback);
      // The unmasked count sits in the high half of the sum_wd word, so the full 8 bytes are read
      // and the upper 32 bits taken.
      masses.live = static_cast<double>(
          live_count_in(read_control_word(win.ws, kLiveCountWord, texts.covered_readback)));
    }
    const double covered = read_covered(win, texts);
    const double mean = masses.sum_d / masses.live;
    // Variance as the mean square less the squared mean, over unmasked entries: sums of -2 and 4
    // over 2 entries give mean -1 and variance 1. Rounding can push a tiny variance below zero,
    // where the square root would be NaN, hence the clamp.
    const double var = std::max(masses.sum_d2 / masses.live - mean * mean, 0.0);
    const double threshold = std::exp(mean - std::sqrt(var) * nsigma);
    return next_window(threshold_growth_target(win.w, masses.total, covered, threshold), rows_n);
  };
  return run_window_attempts(x, n, t, stream, strategy).token;
}

std::int64_t launch_sample_eta(const float* x, int n, float eta, float t, std::uint64_t seed,
                               cudaStream_t stream) {
  check_not_empty(n);
  check_open_unit(eta, "eta must be in (0, 1]");
  check_temperature(t);
  const sampler_texts& texts = eta_texts();
  host_masses masses;
  window_strategy strategy{&texts, window_mass::stats, 0.0f, first_window(n),
                           one_parameter_tail(texts, &enqueue_eta_tail, eta, seed), {}};
  strategy.grow = [&](const sampler_window& win, int rows_n) {
    if (!masses.known) {
      read_total_once(masses, win, stream, texts.growth_wait, texts.covered_readback);
      // Read in the same first growth as the total, whose wait also covers this word.
      masses.sum_wd = read_control_float(win.ws, ws_word::sum_wd, texts.covered_readback);
    }
    const double covered = read_covered(win, texts);
    // Entropy in nats: with weights w = e^d and p = w / T, the sum of -p * ln p reduces to ln T -
    // S / T.
    const double entropy = std::log(masses.total) - masses.sum_wd / masses.total;
    // Entropy is not negative in exact arithmetic, so the cap at 1 matters only when rounding
    // takes it slightly below zero.
    const double c = std::min(1.0, std::exp(-entropy));
    // Multiplying by T turns a probability cutoff into a weight. Two equal entries give T = 2, S =
    // 0 and c = 0.5, so eta = 0.1 yields a threshold of 0.1.
    const double threshold = (c * eta) * masses.total;
    return next_window(threshold_growth_target(win.w, masses.total, covered, threshold), rows_n);
  };
  return run_window_attempts(x, n, t, stream, strategy).token;
}

std::int64_t launch_sample_typical(const float* x, int n, float typical, float t,
                                   std::uint64_t seed, cudaStream_t stream) {
  check_not_empty(n);
  check_open_unit(typical, "typical must be in (0, 1]");
  check_temperature(t);
  const sampler_texts& texts = typical_texts();
  // Growth depends only on the window and row sizes, so a window that falls short costs no mass
  // readback on the host.
  window_strategy strategy{&texts, window_mass::stats, 0.0f, first_window(n),
                           one_parameter_tail(texts, &enqueue_typical_tail, typical, seed),
                           [](const sampler_window& win, int rows_n) {
                             return fixed_growth_window(win.w, rows_n);
                           }};
  return run_window_attempts(x, n, t, stream, strategy).token;
}

std::int64_t launch_sample_tfs(const float* x, int n, float z, float t, std::uint64_t seed,
                               cudaStream_t stream) {
  check_not_empty(n);
  check_open_unit(z, "z must be in (0, 1]");
  check_temperature(t);
  const sampler_texts& texts = tfs_texts();
  // Asks for no row masses, and grows by the same fixed rule as typical.
  window_strategy strategy{&texts, window_mass::none, 0.0f, first_window(n),
                           one_parameter_tail(texts, &enqueue_tfs_tail, z, seed),
                           [](const sampler_window& win, int rows_n) {
                             return fixed_growth_window(win.w, rows_n);
                           }};
  return run_window_attempts(x, n, t, stream, strategy).token;
}

std::int64_t launch_sample_xtc(const float* x, int n, int top_n, float probability, float t,
                               std::uint64_t seed, cudaStream_t stream) {
  check_not_empty(n);
  check_xtc_rules(top_n, probability);
  check_temperature(t);
  // With nothing to skip, the draw becomes min-p with a floor of 1e-9 of the top weight, about
  // 20.7 below the top in scaled logits. The argument checks have already run, and failures from
  // here on carry min-p's texts.
  if (top_n == 0 || probability == 0.0f) return launch_sample_minp(x, n, 1e-9f, t, seed, stream);
  const sampler_texts& texts = xtc_texts();
  // The whole row is one window: the skipped top entries decide nothing about where the rest ends.
  window_strategy strategy{&texts, window_mass::none, 0.0f, n, {}, {}};
  // Only sample is assigned; grow stays an empty function because a window of all n entries has
  // nothing left to grow into.
  strategy.sample = [&](sampler_window& win, int rows_n, float scale, cudaStream_t s) {
    emit_sorted_window(win, rows_n, scale, s, texts.selection_launch.c_str());
    enqueue_xtc_tail(win.keys, win.weights, win.ws, win.token, win.w, rows_n, top_n, probability,
                     seed, s);
    check_launch(texts.tail_launch.c_str());
  };
  return run_window_attempts(x, n, t, stream, strategy).token;
}

}  // namespace quandrel

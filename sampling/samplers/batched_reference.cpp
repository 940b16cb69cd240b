// The nine strategy binders of sample_rows_reference and the batched mirostat reference.
#include "sampling/samplers/batched_reference.h"

#include "sampling/samplers/sampler_checks.h"

namespace quandrel {

// Does no bounds check of its own, so callers run check_buffer_holds_rows first and keep i below
// rows. With n = 4, row 2 is elements 8 to 11.
std::vector<float> copy_row(const std::vector<float>& logits, std::int32_t i, std::int32_t n) {
  // A negative n would put the iterator before the buffer's start. sample_rows_reference does not
  // test n itself, so its single-row routine can be handed this empty row.
  if (n <= 0) return {};
  // Both factors are widened before the multiplication: row 50000 of width 50000 starts at
  // 2,500,000,000, past the largest 32-bit integer.
  const auto first = logits.begin() + static_cast<std::int64_t>(i) * static_cast<std::int64_t>(n);
  return std::vector<float>(first, first + n);
}

// Guards the reads of copy_row and has to run before the first row is copied. A longer buffer
// passes and its tail is ignored: rows = 2 and n = 3 need 6 values, so 7 pass and 5 throw.
void check_buffer_holds_rows(const std::vector<float>& logits, std::int32_t rows, std::int32_t n) {
  // The size is compared as a signed number, so a negative n gives a negative product and passes
  // here instead of wrapping to a huge unsigned one.
  if (static_cast<std::int64_t>(logits.size()) <
      static_cast<std::int64_t>(rows) * static_cast<std::int64_t>(n)) {
    throw std::invalid_argument("logits size must be at least rows * n");
  }
}

// Binds k and t into a callable that takes just a row and a seed, the shape sample_rows_reference
// expects. Capturing by reference holds because the callable runs only inside that call, while the
// parameters are still alive; the binders below rely on the same thing.
batch_tokens sample_topk_batched_reference(const std::vector<float>& logits, std::int32_t rows,
                                           std::int32_t n, std::int32_t k, float t,
                                           const std::vector<std::int64_t>& seeds) {
  return sample_rows_reference(logits, rows, n, seeds,
                               [&](const std::vector<float>& row, std::uint64_t seed) {
                                 return sample_topk_reference(row, k, t, seed);
                               });
}

batch_tokens sample_topp_batched_reference(const std::vector<float>& logits, std::int32_t rows,
                                           std::int32_t n, float p, float t,
                                           const std::vector<std::int64_t>& seeds) {
  // Seeds go in signed and reach the callable as std::uint64_t, so a seed of -1 arrives as
  // 18446744073709551615.
  return sample_rows_reference(logits, rows, n, seeds,
                               [&](const std::vector<float>& row, std::uint64_t seed) {
                                 return sample_topp_reference(row, p, t, seed);
                               });
}

batch_tokens sample_minp_batched_reference(const std::vector<float>& logits, std::int32_t rows,
                                           std::int32_t n, float min_p, float t,
                                           const std::vector<std::int64_t>& seeds) {
  return sample_rows_reference(logits, rows, n, seeds,
                               [&](const std::vector<float>& row, std::uint64_t seed) {
                                 return sample_minp_reference(row, min_p, t, seed);
                               });
}

batch_tokens sample_topa_batched_reference(const std::vector<float>& logits, std::int32_t rows,
                                           std::int32_t n, float top_a, float t,
                                           const std::vector<std::int64_t>& seeds) {
  return sample_rows_reference(logits, rows, n, seeds,
                               [&](const std::vector<float>& row, std::uint64_t seed) {
                                 return sample_topa_reference(row, top_a, t, seed);
                               });
}

batch_tokens sample_eta_batched_reference(const std::vector<float>& logits, std::int32_t rows,
                                          std::int32_t n, float eta, float t,
                                          const std::vector<std::int64_t>& seeds) {
  // This eta is the strategy parameter of sample_eta_reference, unrelated to the eta that the
  // mirostat function passes to check_mirostat_rates.
  return sample_rows_reference(logits, rows, n, seeds,
                               [&](const std::vector<float>& row, std::uint64_t seed) {
                                 return sample_eta_reference(row, eta, t, seed);
                               });
}

batch_tokens sample_nsigma_batched_reference(const std::vector<float>& logits, std::int32_t rows,
                                             std::int32_t n, float nsigma, float t,
                                             const std::vector<std::int64_t>& seeds) {
  return sample_rows_reference(logits, rows, n, seeds,
                               [&](const std::vector<float>& row, std::uint64_t seed) {
                                 return sample_nsigma_reference(row, nsigma, t, seed);
                               });
}

batch_tokens sample_tfs_batched_reference(const std::vector<float>& logits, std::int32_t rows,
                                          std::int32_t n, float z, float t,
                                          const std::vector<std::int64_t>& seeds) {
  return sample_rows_reference(logits, rows, n, seeds,
                               [&](const std::vector<float>& row, std::uint64_t seed) {
                                 return sample_tfs_reference(row, z, t, seed);
                               });
}

batch_tokens sample_typical_batched_reference(const std::vector<float>& logits, std::int32_t rows,
                                              std::int32_t n, float typical, float t,
                                              const std::vector<std::int64_t>& seeds) {
  return sample_rows_reference(logits, rows, n, seeds,
                               [&](const std::vector<float>& row, std::uint64_t seed) {
                                 return sample_typical_reference(row, typical, t, seed);
                               });
}

batch_tokens sample_xtc_batched_reference(const std::vector<float>& logits, std::int32_t rows,
                                          std::int32_t n, std::int32_t top_n, float probability,
                                          float t, const std::vector<std::int64_t>& seeds) {
  // Two strategy parameters are bound here instead of one; the row loop stays the same because it
  // sees neither of them.
  return sample_rows_reference(logits, rows, n, seeds,
                               [&](const std::vector<float>& row, std::uint64_t seed) {
                                 return sample_xtc_reference(row, top_n, probability, t, seed);
                               });
}

// Has its own loop because each row needs its own mu and gives back a mirostat_result, not a bare
// token. Rows are independent: mus is only read, and a new mu from one row never feeds the next.
std::vector<mirostat_result> sample_mirostat_batched_reference(
    const std::vector<float>& logits, std::int32_t rows, std::int32_t n,
    const std::vector<float>& mus, float tau, float eta, float t,
    const std::vector<std::int64_t>& seeds) {
  check_rows(rows);
  // Comes before the count checks, so with no rows the lengths of mus and seeds do not matter. The
  // strategy binders differ: at rows = 0 they still reject a seed list that is not empty.
  if (rows == 0) return {};
  check_not_empty(n);
  check_mirostat_rates(tau, eta);
  check_temperature(t);
  // The loop indexes mus[r] and seeds[r] without bounds checks, so both counts must be settled
  // before it starts.
  if (!count_is(mus.size(), rows)) throw std::invalid_argument("mus must have one entry per row");
  // Tested up front, so a bad mu in the last row throws before the first row is sampled.
  for (const float mu : mus) check_finite_mu(mu);
  if (!count_is(seeds.size(), rows))
    throw std::invalid_argument("seeds must have one entry per row");
  check_buffer_holds_rows(logits, rows, n);
  std::vector<mirostat_result> results;
  results.reserve(static_cast<std::size_t>(rows));
  for (std::int32_t i = 0; i < rows; ++i) {
    const auto r = static_cast<std::size_t>(i);
    // The temporary row lives until the call returns, so the routine may read it freely but must
    // not keep a pointer into it.
    results.push_back(sample_mirostat_reference(copy_row(logits, i, n), mus[r], tau, eta, t,
                                                static_cast<std::uint64_t>(seeds[r])));
  }
  return results;
}

}  // namespace quandrel

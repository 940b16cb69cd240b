#include "sampling/selection/selection_reference.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <stdexcept>

namespace quandrel {
namespace {

std::int64_t first_maximum(const float* values, std::int64_t n) {
  std::int64_t best = 0;
  for (std::int64_t j = 1; j < n; ++j) {
    if (values[j] > values[best]) best = j;
  }
  return best;
}

}  // namespace

std::int64_t argmax_reference(const std::vector<float>& values) {
  if (values.empty()) throw std::invalid_argument("argmax of empty vector");
  return first_maximum(values.data(), static_cast<std::int64_t>(values.size()));
}

std::vector<std::int64_t> argmax_batched_reference(const std::vector<float>& values,
                                                   std::int32_t rows, std::int32_t n) {
  if (rows < 0) throw std::invalid_argument("rows must be >= 0");
  if (n <= 0) throw std::invalid_argument("argmax of empty vector");
  if (values.size() < static_cast<std::size_t>(rows) * static_cast<std::size_t>(n)) {
    throw std::invalid_argument("x size must be at least rows * n");
  }
  std::vector<std::int64_t> out(static_cast<std::size_t>(rows));
  for (std::int32_t r = 0; r < rows; ++r) {
    out[static_cast<std::size_t>(r)] =
        first_maximum(values.data() + static_cast<std::size_t>(r) * static_cast<std::size_t>(n), n);
  }
  return out;
}

namespace {

// A non-NaN entry as a sort key: ascending keys are the order in which the rounds take entries,
// larger value first (-0 and +0 share one code), then lower index.
struct round_key {
  std::uint32_t code;
  std::size_t index;
  bool operator<(const round_key& other) const {
    return code < other.code || (code == other.code && index < other.index);
  }
};

std::uint32_t descending_code(float v) {
  std::uint32_t bits = 0;
  if (v != 0.0f) std::memcpy(&bits, &v, sizeof bits);
  const std::uint32_t ascending = (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
  return ~ascending;
}

// The first `want` non-NaN entries in round order, with the count of NaNs seen. A short prefix
// comes from a bounded heap whose top is the entry that would be taken last, so most entries cost
// one comparison; a long one from a selection and a sort of all keys.
std::vector<round_key> first_non_nan(const std::vector<float>& values, std::size_t want,
                                     std::size_t& nans) {
  const std::size_t n = values.size();
  std::vector<round_key> keys;
  nans = 0;
  if (want == 0) return keys;
  if (want > n / 16) {
    keys.reserve(n);
    for (std::size_t j = 0; j < n; ++j) {
      if (std::isnan(values[j])) {
        ++nans;
      } else {
        keys.push_back({descending_code(values[j]), j});
      }
    }
    const auto cut = keys.begin() + static_cast<std::ptrdiff_t>(std::min(want, keys.size()));
    if (cut != keys.end()) std::nth_element(keys.begin(), cut, keys.end());
    std::sort(keys.begin(), cut);
    keys.erase(cut, keys.end());
    return keys;
  }
  keys.reserve(want);
  for (std::size_t j = 0; j < n; ++j) {
    const float v = values[j];
    if (std::isnan(v)) {
      ++nans;
      continue;
    }
    const round_key key{descending_code(v), j};
    if (keys.size() < want) {
      keys.push_back(key);
      std::push_heap(keys.begin(), keys.end());
    } else if (key < keys.front()) {  // j is above every index held: only a smaller code gets in
      std::pop_heap(keys.begin(), keys.end());
      keys.back() = key;
      std::push_heap(keys.begin(), keys.end());
    }
  }
  std::sort_heap(keys.begin(), keys.end());
  return keys;
}

}  // namespace

// The k rounds (each takes the first untaken entry unless a later untaken one is strictly larger)
// have a closed form that needs no k passes. A NaN is never strictly larger, and nothing is larger
// than a NaN: a round takes a NaN exactly when it is the first untaken entry, and otherwise the
// largest untaken non-NaN entry, the first one among equals (-0 equals +0). So the non-NaN entries
// leave in the order of a sort by (value descending, index ascending), and the NaN at index i leaves
// as soon as every entry before it has left: right after the last of the non-NaN entries before it.
selection_record topk_reference(const std::vector<float>& values, std::int32_t k) {
  if (k < 0) throw std::invalid_argument("k must be >= 0");
  const std::size_t n = values.size();
  if (static_cast<std::size_t>(k) > n) throw std::invalid_argument("k must not exceed x.size()");
  const std::size_t want = static_cast<std::size_t>(k);
  std::size_t nan_count = 0;
  const std::vector<round_key> ranked = first_non_nan(values, want, nan_count);
  const std::size_t taken = ranked.size();

  // For each NaN (in index order) the number of non-NaN entries that leave before it. It only grows
  // with the index, so the NaNs leave in index order; one that follows a non-NaN entry not among the
  // first `taken` cannot leave within these rounds, nor can any NaN after it.
  std::vector<std::size_t> nans;
  std::vector<std::size_t> after;
  if (nan_count > 0 && want > 0) {
    std::vector<std::size_t> rank(n, taken);
    for (std::size_t r = 0; r < taken; ++r) rank[ranked[r].index] = r;
    std::size_t left_before = 0;
    for (std::size_t j = 0; j < n && left_before <= taken; ++j) {
      if (std::isnan(values[j])) {
        nans.push_back(j);
        after.push_back(left_before);
      } else {
        left_before = std::max(left_before, rank[j] + 1);
      }
    }
  }

  selection_record out;
  out.values.reserve(want);
  out.indices.reserve(want);
  std::size_t next = 0;  // next entry of `ranked`
  std::size_t nan = 0;   // next entry of `nans`
  while (out.indices.size() < want) {
    const bool nan_next = nan < nans.size() && after[nan] <= next;
    const std::size_t pos = nan_next ? nans[nan++] : ranked[next++].index;
    out.values.push_back(values[pos]);
    out.indices.push_back(static_cast<std::int64_t>(pos));
  }
  return out;
}

selection_record topp_reference(const std::vector<float>& values, float p) {
  if (!(p > 0.0f && p <= 1.0f)) throw std::invalid_argument("p must be in (0, 1]");
  selection_record out = topk_reference(values, static_cast<std::int32_t>(values.size()));
  float sum = 0.0f;
  std::size_t kept = out.values.size();
  for (std::size_t j = 0; j < out.values.size(); ++j) {
    sum += out.values[j];
    if (sum >= p) {
      kept = j + 1;
      break;
    }
  }
  out.values.resize(kept);
  out.indices.resize(kept);
  return out;
}

}  // namespace quandrel

/*
 * Compares the rank, extents and contents of array arguments with the row and vocabulary counts
 * passed beside them, and throws at the first mismatch. Most functions look only at shapes;
 * check_id_lists also reads the elements, so its count and rank tests come before the first offset
 * is read. The rules for rows and n themselves are left to check_rows and check_not_empty.
 */
#include "sampling/samplers/sampling_checks.h"

#include <stdexcept>
#include <string>

#include "sampling/samplers/sampler_checks.h"

namespace quandrel {

void check_single_row(const py::array& logits) {
  if (logits.ndim() != 1) throw std::invalid_argument("logits must be 1-D");
}

void check_logits(const py::array& logits, std::int32_t rows, std::int32_t n) {
  if (logits.ndim() != 2) throw std::invalid_argument("logits must be 2-D");
  check_rows(rows);
  check_not_empty(n);
  if (logits.shape(0) != rows || logits.shape(1) != n) {
    throw std::invalid_argument("logits shape must be [rows, n]");
  }
}

void check_seeds(const py::array& seeds, std::int32_t rows) {
  if (element_count(seeds) != static_cast<std::int64_t>(rows)) {
    throw std::invalid_argument("seeds must have one entry per row");
  }
}

void check_unit_interval(const char* name, double x) {
  if (!in_open_unit(x)) throw std::invalid_argument(std::string(name) + " must be in (0, 1]");
}

void check_mus(const py::array& mus, std::int32_t rows) {
  if (mus.ndim() != 1 || mus.shape(0) != rows) {
    throw std::invalid_argument("mus must be 1-D with one entry per row");
  }
}

void check_id_lists(const i64_array& entries, const i64_array& offsets, std::int32_t rows,
                    std::int32_t vocab, const char* name) {
  const std::string prefix(name);
  // Widened to 64 bits before the + 1, which would overflow in int32 for the largest rows.
  if (element_count(offsets) != static_cast<std::int64_t>(rows) + 1) {
    throw std::invalid_argument(prefix + " offsets must have rows + 1 entries");
  }
  // The text of the binding library's own check of a one-index access.
  if (offsets.ndim() != 1) {
    throw py::index_error("index dimension mismatch: 1 (ndim = " + std::to_string(offsets.ndim()) +
                          ")");
  }
  const std::int64_t* offs = offsets.data();
  const std::int64_t count = element_count(entries);
  // With rows + 1 entries, offs[rows] is the last one. Fixed ends and the non-decreasing loop
  // below together keep every offset within [0, count]. For rows = 0 both tests read the same
  // entry, so the id list has to be empty.
  if (offs[0] != 0 || offs[rows] != count) {
    throw std::invalid_argument(prefix + " offsets must start at 0 and end at its length");
  }
  for (std::int32_t i = 1; i <= rows; ++i) {
    if (offs[i] < offs[i - 1]) {
      throw std::invalid_argument(prefix + " offsets must be non-decreasing");
    }
  }
  const std::int64_t* ids = entries.data();
  for (std::int64_t i = 0; i < count; ++i) {
    if (ids[i] < 0 || ids[i] >= vocab) {
      throw std::invalid_argument(prefix + " entries must be in [0, vocab)");
    }
  }
}

}  // namespace quandrel

// Argument validators shared by the sampling, decode-step and logit-penalty functions. Each raises
// on the first rule that fails (std::invalid_argument, Python ValueError, unless said otherwise)
// and returns nothing otherwise; none changes or allocates anything.
#pragma once

#include <cstdint>

#include "frame/args.h"

namespace quandrel {

// One row: "logits must be 1-D".
void check_single_row(const py::array& logits);

// A [rows, n] batch: "logits must be 2-D", "rows must be >= 0", "sample of empty logits",
// "logits shape must be [rows, n]", in this order.
void check_logits(const py::array& logits, std::int32_t rows, std::int32_t n);

// One seed per row, counted over all extents: "seeds must have one entry per row".
void check_seeds(const py::array& seeds, std::int32_t rows);

// 0 < x <= 1 in double (NaN refused): "<name> must be in (0, 1]".
void check_unit_interval(const char* name, double x);

// The mirostat state of a batch: "mus must be 1-D with one entry per row".
void check_mus(const py::array& mus, std::int32_t rows);

// Per-row id lists in compressed-row form: row r owns entries[offsets[r] .. offsets[r+1]). Checks,
// in order, the offsets count, that offsets is 1-D (py::index_error, the binding library's
// dimension-mismatch text), its first and last values, that it never decreases, and every entry
// (C order) against [0, vocab); each text starts with `name`.
void check_id_lists(const i64_array& entries, const i64_array& offsets, std::int32_t rows,
                    std::int32_t vocab, const char* name);

}  // namespace quandrel

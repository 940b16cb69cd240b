// DRY penalty sampling on the device. A scan finds, in the last 64 ids of a row's history, earlier
// occurrences of the history's final run of at least `allowed_length` ids and lists the tokens that
// followed them with an exponent (longer runs, larger exponents); a rewrite copies the logits with
// each listed token penalised by multiplier^exponent; min-p sampling at 1e-9 then draws from the
// rewritten copy. The logits themselves are never modified.
#pragma once

#include <cstdint>
#include <vector>

#include "frame/platform.h"

namespace quandrel {

// Penalty list of one row: value 0 is the entry count c, entry j the (token, exponent) pair at
// values 1 + 2j and 2 + 2j. Row r of a batch starts at int32 position 129 r.
constexpr int kDryWindow = 64;
constexpr int kDryListInts = 1 + 2 * kDryWindow;
// The batched launcher rewrites and samples at most this many rows at a time.
constexpr int kDryGroupRows = 32;

// Process-wide grow-only device buffers, each guarded by its own mutex; the addresses stay valid
// until a larger request replaces them. Failures raise "dry pairs alloc failed" and "dry scratch
// alloc failed"; the old buffer is then kept.
std::int32_t* dry_pairs_buffer(std::uint64_t rows);
float* dry_scratch_buffer(std::uint64_t count);

__global__ void dry_scan_kernel(const std::int64_t* ids, long long m, int allowed_length,
                                std::int32_t* pairs);
__global__ void dry_apply_kernel(const float* x, float* out, const std::int32_t* pairs, int n,
                                 float multiplier);
__global__ void dry_scan_b_kernel(const std::int64_t* ids, const std::int32_t* offs,
                                  int allowed_length, std::int32_t* pairs);
__global__ void dry_apply_b_kernel(const float* x, float* out, const std::int32_t* pairs,
                                   long long total, int n, float multiplier);

// The rewrite of one row into the scratch buffer, enqueued on `stream` and launch-checked ("dry
// rewrite launch"); returns the scratch address. Arguments are the caller's to check.
float* enqueue_dry_rewrite(const float* x, int n, const std::int64_t* ids, int m,
                           int allowed_length, float multiplier, cudaStream_t stream);

// The rewrite of rows <= 32 rows of n logits; offs holds rows + 1 absolute positions into ids.
// Launch-checked as "dry batched rewrite launch"; returns the scratch address (rows x n floats).
float* enqueue_dry_rewrite_rows(const float* x, int rows, int n, const std::int64_t* ids,
                                const std::int32_t* offs, int allowed_length, float multiplier,
                                cudaStream_t stream);

}  // namespace quandrel

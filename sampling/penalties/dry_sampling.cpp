#include "sampling/penalties/dry_sampling.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <stdexcept>

#include "frame/device_memory.h"
#include "sampling/batched/batched_launchers.h"
#include "sampling/penalties/dry.h"
#include "sampling/samplers/sampler_checks.h"
#include "sampling/samplers/sampler_launchers.h"

namespace quandrel {
namespace {

constexpr float kDryMinP = 1e-9f;

// A device allocation that lives for one call; its failure text carries no CUDA error string.
class call_buffer {
 public:
  call_buffer(std::size_t bytes, const char* failure) {
    if (bytes == 0) return;
    if (cudaMalloc(&ptr_, bytes) != cudaSuccess) {
      ptr_ = nullptr;
      (void)cudaGetLastError();
      throw std::runtime_error(failure);
    }
  }
  ~call_buffer() { release_device_memory(ptr_); }
  call_buffer(const call_buffer&) = delete;
  call_buffer& operator=(const call_buffer&) = delete;
  void* get() const { return ptr_; }

 private:
  void* ptr_ = nullptr;
};

void upload(void* dst, const void* src, std::size_t bytes, cudaStream_t stream,
            const char* failure) {
  if (bytes == 0) return;
  if (cudaMemcpyAsync(dst, src, bytes, cudaMemcpyHostToDevice, stream) != cudaSuccess) {
    (void)cudaGetLastError();
    throw std::runtime_error(failure);
  }
}

// The tokens of min-p sampling of a group of `rows` rewritten rows, row r with seeds[r]: one
// batched draw, which waits for the stream once per attempt of the group rather than once per row.
std::vector<std::int64_t> sample_rewritten_rows(const float* scratch, int rows, int n, float t,
                                                const std::uint64_t* seeds, cudaStream_t stream) {
  std::vector<std::int64_t> seed_bits(static_cast<std::size_t>(rows));
  std::memcpy(seed_bits.data(), seeds, seed_bits.size() * sizeof(std::uint64_t));
  return launch_sample_minp_batched(scratch, rows, n, kDryMinP, t, seed_bits, stream);
}

}  // namespace

std::int64_t launch_sample_dry(const float* x, int n, const std::int64_t* ids, int m,
                               int allowed_length, float multiplier, float t, std::uint64_t seed,
                               cudaStream_t stream) {
  check_not_empty(n);
  if (m < 0) throw std::invalid_argument("history length must be >= 0");
  check_dry_arguments(allowed_length, multiplier);
  check_temperature(t);
  const float* scratch = enqueue_dry_rewrite(x, n, ids, m, allowed_length, multiplier, stream);
  return launch_sample_minp(scratch, n, kDryMinP, t, seed, stream);
}

}  // namespace quandrel

namespace quandrel {

std::vector<std::int64_t> launch_sample_dry_batched(const float* x, int rows, int n,
                                                    const std::vector<std::int64_t>& ids,
                                                    const std::vector<std::int64_t>& offs,
                                                    int allowed_length, float multiplier, float t,
                                                    const std::vector<std::uint64_t>& seeds,
                                                    cudaStream_t stream) {
  check_rows(rows);
  if (rows == 0) return {};
  check_not_empty(n);
  check_dry_arguments(allowed_length, multiplier);
  check_temperature(t);
  if (seeds.size() != static_cast<std::size_t>(rows))
    throw std::invalid_argument("seeds must have one entry per row");

  const std::size_t id_bytes = ids.size() * sizeof(std::int64_t);
  call_buffer history(id_bytes, "dry history buffer alloc failed");
  upload(history.get(), ids.data(), id_bytes, stream, "dry history upload failed");
  const std::vector<std::int32_t> narrowed(offs.begin(), offs.end());  // low 32 bits
  const std::size_t offset_bytes = narrowed.size() * sizeof(std::int32_t);
  call_buffer offsets(offset_bytes, "dry history buffer alloc failed");
  upload(offsets.get(), narrowed.data(), offset_bytes, stream, "dry offsets upload failed");

  std::vector<std::int64_t> tokens(static_cast<std::size_t>(rows));
  for (int g0 = 0; g0 < rows; g0 += kDryGroupRows) {
    const int group = rows - g0 < kDryGroupRows ? rows - g0 : kDryGroupRows;
    const float* scratch = enqueue_dry_rewrite_rows(
        x + static_cast<std::int64_t>(g0) * n, group, n,
        static_cast<const std::int64_t*>(history.get()),
        static_cast<const std::int32_t*>(offsets.get()) + g0, allowed_length, multiplier, stream);
    const std::vector<std::int64_t> drawn =
        sample_rewritten_rows(scratch, group, n, t, seeds.data() + g0, stream);
    std::copy(drawn.begin(), drawn.end(), tokens.begin() + g0);
  }
  return tokens;
}

}  // namespace quandrel

/*
 * Refuses bad sizes by exception before offsets or allocations are formed from them. The validator
 * and the output extent test share one message constant, so a negative extent reads the same from
 * either.
 */
#include "attention/attention_shapes.h"

#include <stdexcept>

namespace quandrel {

namespace {
constexpr const char* kShapeMessage =
    "attention shapes must satisfy batch>=0, heads>=1, rows>=0, dim>=1";
}

int check_attention_shapes(int batch, int hq, int hkv, int rows, int dim) {
  if (batch < 0 || hq < 1 || hkv < 1 || rows < 0 || dim < 1) throw std::invalid_argument(kShapeMessage);
  // The sign tests above keep hkv from being 0 here. hq 8 with hkv 2 gives groups of 4; hq 2 with
  // hkv 4 leaves remainder 2 and is refused.
  if (hq % hkv != 0)
    throw std::invalid_argument("q heads must be a multiple of kv heads (contiguous GQA groups)");
  if (dim % 4 != 0 || dim > 512)
    throw std::invalid_argument("dim must be a multiple of 4 and at most 512");
  return hq / hkv;
}

int paged_rows(int page, int tbl_width) {
  // Widened before multiplying: 65536 * 65536 would not fit an int.
  const std::int64_t rows = static_cast<std::int64_t>(page) * tbl_width;
  if (rows > kMaxPagedRows) throw std::invalid_argument("table capacity too large");
  return rows < 0 ? -1 : static_cast<int>(rows);
}

void check_append_sizes_not_negative(std::initializer_list<int> sizes) {
  for (int s : sizes)
    if (s < 0) throw std::invalid_argument("kv append sizes must not be negative");
}

void check_output_extents(std::initializer_list<int> extents) {
  for (int e : extents)
    if (e < 0) throw std::invalid_argument(kShapeMessage);
}

void check_lens_within(const std::int32_t* lens, std::int64_t count, std::int64_t rows,
                       const char* message) {
  for (std::int64_t b = 0; b < count; ++b)
    if (lens[b] < 0 || lens[b] > rows) throw std::invalid_argument(message);
}

}  // namespace quandrel

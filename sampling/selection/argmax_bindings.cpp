// argmax_cpu, argmax, argmax_launch, argmax_batched_cpu, argmax_batched, argmax_batched_launch.
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "frame/args.h"
#include "frame/staging.h"
#include "sampling/selection/selection_bindings.h"
#include "sampling/selection/selection_entry.h"
#include "sampling/selection/selection_reference.h"

namespace quandrel {
namespace {

void check_1d(const f32_array& x) {
  if (x.ndim() != 1) throw std::invalid_argument("argmax expects 1-D input");
}

// The device entry points count elements in 32 bits.
int device_count(std::int64_t n) {
  // Refuses 2147483648 elements or more before the cast, which would otherwise change the value.
  if (n > std::numeric_limits<std::int32_t>::max()) {
    throw std::invalid_argument("argmax input too large");
  }
  return static_cast<int>(n);
}

// Zero rows pass, since an empty batch has a valid empty result, but zero columns do not: a row
// without entries has no argmax.
void check_batched(const f32_array& x, std::int32_t rows, std::int32_t n) {
  if (x.ndim() != 2) throw std::invalid_argument("argmax_batched expects 2-D input");
  if (rows < 0) throw std::invalid_argument("rows must be >= 0");
  if (n <= 0) throw std::invalid_argument("argmax of empty input");
  // Both dimensions are compared, not just the product: a [3, 4] array passed with rows = 4 and n
  // = 3 also holds 12 values, but would be cut into the wrong rows.
  if (x.shape(0) != rows || x.shape(1) != n)
    throw std::invalid_argument("x shape must be [rows, n]");
}

// Empty input is refused by argmax_reference itself. Its scan replaces the best only on a strictly
// larger value, so ties keep the lowest index, a NaN at index 0 stays the answer and a later NaN
// is passed over.
std::int64_t argmax_cpu(const f32_array& x) {
  check_1d(x);
  return argmax_reference(to_vector_f32(x));
}

std::int64_t argmax_staged(const f32_array& x) {
  check_1d(x);
  // launch_argmax returns without launching for n <= 0, so an empty input has to stop here or dout
  // would be read without having been written.
  if (x.shape(0) == 0) throw std::invalid_argument("argmax of empty input");
  const int n = device_count(x.shape(0));
  buffer_stack buffers;
  void* dx = buffers.push(static_cast<std::size_t>(n) * sizeof(float));
  // The single-row kernel writes a 32-bit index, widened on return; the batched one writes 64-bit
  // indices.
  void* dout = buffers.push(sizeof(std::int32_t));
  copy_to_device(dx, x.data(), static_cast<std::size_t>(n) * sizeof(float));
  launch_argmax(static_cast<const float*>(dx), n, static_cast<std::int32_t*>(dout), nullptr);
  // launch_argmax only enqueues, so this wait comes before the index is read.
  sync_and_check("argmax kernel");
  std::int32_t index = 0;
  copy_to_host(&index, dout, sizeof(index));
  return index;
}

// Raw variant on the caller's own device memory: it returns once the kernel is enqueued, and n <=
// 0 leaves out unwritten instead of throwing as argmax_batched_launch does.
void argmax_launch(const device_address& x, const device_address& out, int32_size n,
                   stream_handle stream) {
  std::int32_t* dout = device_ptr<std::int32_t>(out);
  const float* dx = device_ptr<const float>(x);
  launch_argmax(dx, n, dout, to_stream(stream));
}

py::array_t<std::int64_t> argmax_batched_cpu(const f32_array& x, int32_size rows, int32_size n) {
  check_batched(x, rows, n);
  return to_numpy_i64(argmax_batched_reference(to_vector_f32(x), rows, n));
}

py::array_t<std::int64_t> argmax_batched_staged(const f32_array& x, int32_size rows, int32_size n) {
  check_batched(x, rows, n);
  if (rows == 0) return to_numpy_i64({});
  // Widened before multiplying: 65536 rows of 65536 entries make 2^32 elements, too many for a
  // 32-bit product.
  const std::size_t count = static_cast<std::size_t>(rows) * static_cast<std::size_t>(n);
  std::vector<std::int64_t> host(static_cast<std::size_t>(rows));
  {
    buffer_stack buffers;
    void* dx = buffers.push(count * sizeof(float));
    void* dout = buffers.push(host.size() * sizeof(std::int64_t));
    copy_to_device(dx, x.data(), count * sizeof(float));
    launch_argmax_batched(static_cast<const float*>(dx), rows, n, static_cast<std::int64_t*>(dout),
                          nullptr);
    copy_to_host(host.data(), dout, host.size() * sizeof(std::int64_t));
    sync_and_check("argmax batched kernel");
  }
  return to_numpy_i64(host);
}

// Only addresses arrive here, so no shape can be compared: x must hold rows * n floats and out one
// 64-bit index per row. Zero rows launch nothing.
void argmax_batched_launch(const device_address& x, int32_size rows, int32_size n,
                           const device_address& out, stream_handle stream) {
  if (rows < 0) throw std::invalid_argument("rows must be >= 0");
  if (n <= 0) throw std::invalid_argument("argmax of empty input");
  std::int64_t* dout = device_ptr<std::int64_t>(out);
  const float* dx = device_ptr<const float>(x);
  launch_argmax_batched(dx, rows, n, dout, to_stream(stream));
}

}  // namespace

// The py::arg names pair with the C++ parameters by position, so they must follow each signature:
// argmax_launch takes out before n, argmax_batched_launch takes it after.
void register_argmax_functions(function_table& table) {
  table.add("argmax_cpu", &argmax_cpu, py::arg("x"));
  table.add("argmax", &argmax_staged, py::arg("x"));
  table.add("argmax_batched_cpu", &argmax_batched_cpu, py::arg("x"), py::arg("rows"), py::arg("n"));
  table.add("argmax_batched", &argmax_batched_staged, py::arg("x"), py::arg("rows"), py::arg("n"));
  table.add("argmax_batched_launch", &argmax_batched_launch, py::arg("x"), py::arg("rows"),
            py::arg("n"), py::arg("out"), py::arg("stream") = 0);
  table.add("argmax_launch", &argmax_launch, py::arg("x"), py::arg("out"), py::arg("n"),
            py::arg("stream") = 0);
}

}  // namespace quandrel

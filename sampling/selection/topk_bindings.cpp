// topk_cpu, topk, topk_launch, topp_cpu, topp, topp_select_launch.
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>

#include "frame/args.h"
#include "frame/staging.h"
#include "sampling/selection/selection_bindings.h"
#include "sampling/selection/selection_entry.h"
#include "sampling/selection/selection_reference.h"

namespace quandrel {
namespace {

using selection_arrays = std::pair<py::array_t<float>, py::array_t<std::int64_t>>;

// Exactly 0 < p <= 1 (NaN refused), also after narrowing: a p such as 1e-46 passes in double but
// becomes 0.0f, for which the device would produce no count at all.
float checked_p(double p) {
  // Written as a negated range test so that NaN, which fails every comparison, ends in the throw.
  // The range is tested in double: 1 + 1e-10 is refused although it would narrow to 1.0f.
  if (!(p > 0.0 && p <= 1.0) || !(static_cast<float>(p) > 0.0f)) {
    throw std::invalid_argument("p must be in (0, 1]");
  }
  return static_cast<float>(p);
}

// Narrows a length to the int the launches take. The limit is 2147483647, and the caller supplies
// the error text.
int device_count(std::int64_t n, const char* message) {
  if (n > std::numeric_limits<std::int32_t>::max()) throw std::invalid_argument(message);
  return static_cast<int>(n);
}

selection_arrays record_arrays(const selection_record& r) {
  const array_shape shape{static_cast<std::int64_t>(r.values.size())};
  return {to_numpy_f32(r.values, shape), to_numpy_i64(r.indices)};
}

// The dimension check comes first because shape(0) needs an axis to exist. Both k = 0 and k = n
// pass.
std::int32_t checked_k(const f32_array& x, std::int32_t k) {
  if (x.ndim() != 1) throw std::invalid_argument("topk expects 1-D input");
  if (k < 0 || k > x.shape(0)) throw std::invalid_argument("k must be in [0, n]");
  return k;
}

selection_arrays topk_cpu(const f32_array& x, int32_size k) {
  checked_k(x, k);
  return record_arrays(topk_reference(to_vector_f32(x), k));
}

// Host arrays in, host arrays out: the input is staged to the device, the selection runs there,
// and the k results are copied back.
selection_arrays topk_staged(const f32_array& x, int32_size k) {
  checked_k(x, k);
  py::array_t<float> values(static_cast<py::ssize_t>(k));
  py::array_t<std::int64_t> indices(static_cast<py::ssize_t>(k));
  // Also covers an empty input, where k can only be 0, so the launch below sees 1 <= k <= n.
  if (k == 0) return {values, indices};
  const int n = device_count(x.shape(0), "topk input too large");
  const std::size_t x_bytes = static_cast<std::size_t>(n) * sizeof(float);
  buffer_stack buffers;
  void* dx = buffers.push(x_bytes);
  void* dvals = buffers.push(static_cast<std::size_t>(k) * sizeof(float));
  void* didxs = buffers.push(static_cast<std::size_t>(k) * sizeof(std::int64_t));
  copy_to_device(dx, x.data(), x_bytes);
  launch_topk_select(static_cast<const float*>(dx), static_cast<float*>(dvals),
                     static_cast<std::int64_t*>(didxs), n, k, nullptr);
  // Must come before the copies, which would otherwise read results that may not be written yet.
  sync_and_check("topk kernel");
  copy_to_host(writable_data(values), dvals, static_cast<std::size_t>(k) * sizeof(float));
  copy_to_host(writable_data(indices), didxs, static_cast<std::size_t>(k) * sizeof(std::int64_t));
  return {values, indices};
}

// Works on device buffers the caller provides and does no wait of its own. Unlike topk, it refuses
// k = 0, as there is no empty result to hand back.
void topk_launch(const device_address& x, const device_address& vals, const device_address& idxs,
                 int32_size n, int32_size k, stream_handle stream) {
  if (n <= 0) throw std::invalid_argument("topk of empty input");
  if (k <= 0 || k > n) throw std::invalid_argument("k must be within [1, n]");
  std::int64_t* didxs = device_ptr<std::int64_t>(idxs);
  float* dvals = device_ptr<float>(vals);
  const float* dx = device_ptr<const float>(x);
  launch_topk_select(dx, dvals, didxs, n, k, to_stream(stream));
}

selection_arrays topp_cpu(const f32_array& probs, double p) {
  if (!(p > 0.0 && p <= 1.0)) throw std::invalid_argument("p must be in (0, 1]");
  if (probs.ndim() != 1) throw std::invalid_argument("topp expects 1-D input");
  return record_arrays(topp_reference(to_vector_f32(probs), static_cast<float>(p)));
}

selection_arrays topp_staged(const f32_array& probs, double p) {
  // Checked before the shape, so a bad p is reported even for an empty input.
  const float p32 = checked_p(p);
  if (probs.ndim() != 1) throw std::invalid_argument("topp expects 1-D input");
  if (probs.shape(0) == 0) return {py::array_t<float>(0), py::array_t<std::int64_t>(0)};
  const int n = device_count(probs.shape(0), "topp input too large");
  const std::size_t n_items = static_cast<std::size_t>(n);
  // How many entries are kept is unknown until the kernels have run, and p = 1 may keep the whole
  // row, so both outputs get room for n.
  buffer_stack buffers;
  void* dx = buffers.push(n_items * sizeof(float));
  void* dvals = buffers.push(n_items * sizeof(float));
  void* didxs = buffers.push(n_items * sizeof(std::int64_t));
  void* dcount = buffers.push(sizeof(std::int32_t));
  copy_to_device(dx, probs.data(), n_items * sizeof(float));
  launch_topp_select(static_cast<const float*>(dx), static_cast<float*>(dvals),
                     static_cast<std::int64_t*>(didxs), n, p32, static_cast<std::int32_t*>(dcount),
                     nullptr);
  sync_and_check("topp kernels");
  std::int32_t count = 0;
  copy_to_host(&count, dcount, sizeof(count));
  // The count sizes the host arrays and the copies below, so a value outside [0, n] must stop
  // here: a larger one would read past the n-entry device buffers.
  if (count < 0 || count > n) throw std::runtime_error("topp kernels returned an invalid count");
  // Allocated only now, at the exact length. A count of 12 copies 48 bytes of values and 96 bytes
  // of indices, whatever n is.
  py::array_t<float> values(static_cast<py::ssize_t>(count));
  py::array_t<std::int64_t> indices(static_cast<py::ssize_t>(count));
  if (count > 0) {
    void* hv = writable_data(values);
    void* hi = writable_data(indices);
    copy_to_host(hv, dvals, static_cast<std::size_t>(count) * sizeof(float));
    copy_to_host(hi, didxs, static_cast<std::size_t>(count) * sizeof(std::int64_t));
  }
  return {values, indices};
}

// The kept length goes to the caller's int32 at count on the device and is not read here. Entries
// of vals and idxs are meaningful only up to it, and topp_staged sizes both for n.
void topp_select_launch(const device_address& x, const device_address& vals,
                        const device_address& idxs, int32_size n, double p,
                        const device_address& count, stream_handle stream) {
  if (n <= 0) throw std::invalid_argument("topp of empty input");
  const float p32 = checked_p(p);
  std::int32_t* dcount = device_ptr<std::int32_t>(count);
  std::int64_t* didxs = device_ptr<std::int64_t>(idxs);
  float* dvals = device_ptr<float>(vals);
  const float* dx = device_ptr<const float>(x);
  launch_topp_select(dx, dvals, didxs, n, p32, dcount, to_stream(stream));
}

}  // namespace

// The plain names topk and topp are the staged device versions. Each shares its argument names
// with its _cpu reference, so keyword calls can switch between them.
void register_topk_functions(function_table& table) {
  table.add("topk_cpu", &topk_cpu, py::arg("x"), py::arg("k"));
  table.add("topk", &topk_staged, py::arg("x"), py::arg("k"));
  table.add("topp_cpu", &topp_cpu, py::arg("probs"), py::arg("p"));
  table.add("topp", &topp_staged, py::arg("probs"), py::arg("p"));
  // The launch forms take the stream last, and leaving it out passes handle 0.
  table.add("topk_launch", &topk_launch, py::arg("x"), py::arg("vals"), py::arg("idxs"),
            py::arg("n"), py::arg("k"), py::arg("stream") = 0);
  table.add("topp_select_launch", &topp_select_launch, py::arg("x"), py::arg("vals"),
            py::arg("idxs"), py::arg("n"), py::arg("p"), py::arg("count"), py::arg("stream") = 0);
}

}  // namespace quandrel

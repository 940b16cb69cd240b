// Python face of rotary embedding: CPU reference and staged call (layout chosen by `neox`), raw
// launchers for float32 (checked) and bfloat16 (unchecked).
#include <cstdint>
#include <stdexcept>

#include "elementwise/rope.h"
#include "frame/args.h"
#include "frame/function_table.h"
#include "frame/staging.h"

namespace quandrel {
namespace {

void check_even_dim(std::int64_t dim) {
  if (dim % 2 != 0) throw std::invalid_argument("dim must be even (RoPE pairs elements)");
}

void check_pos_offset(std::int64_t pos_offset) {
  if (pos_offset < 0) throw std::invalid_argument("pos_offset must be >= 0");
  // The kernels and references take it as a 32-bit integer (as rope_launch's argument kind does).
  if (pos_offset > INT32_MAX) throw std::invalid_argument("pos_offset must be < 2^31");
}

struct rope_inputs {
  std::int64_t seq;
  std::int64_t dim;
  f32_array k;  // null handle when absent
};

// The checks shared by the CPU and staged functions, in their order.
rope_inputs check_rope_inputs(const f32_array& q, const py::object& k, std::int64_t pos_offset) {
  if (q.ndim() != 2) throw std::invalid_argument("q must be 2-D [seq, dim]");
  const std::int64_t seq = static_cast<std::int64_t>(q.shape(0));
  const std::int64_t dim = static_cast<std::int64_t>(q.shape(1));
  check_even_dim(dim);
  check_pos_offset(pos_offset);
  f32_array k_array = optional_f32_array(k);
  if (k_array && !same_shape(k_array, q))
    throw std::invalid_argument("k must have the same shape as q");
  return {seq, dim, k_array};
}

py::tuple rope_cpu(bool neox, const f32_array& q, const py::object& k, double theta,
                   std::int64_t pos_offset) {
  const rope_inputs in = check_rope_inputs(q, k, pos_offset);
  const std::vector<float> qv = to_vector_f32(q);
  std::vector<float> kv;
  if (in.k) kv = to_vector_f32(in.k);
  const auto reference = neox ? &rope_neox_reference : &rope_reference;
  const rope_result r =
      reference(qv, in.k ? &kv : nullptr, static_cast<int>(in.seq), static_cast<int>(in.dim),
                static_cast<float>(theta), static_cast<int>(pos_offset));
  const array_shape shape = shape_of(q);
  py::object k_out = py::none();
  if (in.k) k_out = to_numpy_f32(r.k, shape);
  return py::make_tuple(to_numpy_f32(r.q, shape), k_out);
}

// One tensor through the generic staged call; never rotates in place.
py::array_t<float> run_rope_staged(const f32_array& x, bool neox, float theta, int pos_offset) {
  py::array_t<float> out(shape_of(x));
  const int seq = static_cast<int>(x.shape(0));
  const int dim = static_cast<int>(x.shape(1));
  const std::int64_t count = static_cast<std::int64_t>(x.shape(0)) * x.shape(1);
  if (count == 0) return out;
  const auto launcher = neox ? &launch_rope_neox : &launch_rope;
  run_staged({{x.data(), static_cast<std::size_t>(count) * sizeof(float)}}, out, "rope kernel",
             [&](const std::vector<void*>& p) {
               launcher(static_cast<const float*>(p[0]), static_cast<float*>(p[1]), seq, dim, theta,
                        pos_offset, nullptr);
             });
  return out;
}

py::tuple rope_staged(bool neox, const f32_array& q, const py::object& k, double theta,
                      std::int64_t pos_offset) {
  const rope_inputs in = check_rope_inputs(q, k, pos_offset);
  const float theta32 = static_cast<float>(theta);
  const int offset32 = static_cast<int>(pos_offset);
  py::object k_out = py::none();
  if (in.k) k_out = run_rope_staged(in.k, neox, theta32, offset32);
  py::array_t<float> q_out = run_rope_staged(q, neox, theta32, offset32);
  return py::make_tuple(q_out, k_out);
}

void rope_launch(bool neox, const device_address& in, const device_address& out, int32_size seq,
                 int32_size dim, double theta, int32_size pos_offset, stream_handle stream) {
  check_even_dim(dim);
  check_pos_offset(pos_offset);
  float* out_ptr = device_ptr<float>(out);
  const float* in_ptr = device_ptr<const float>(in);
  const auto launcher = neox ? &launch_rope_neox : &launch_rope;
  launcher(in_ptr, out_ptr, seq, dim, static_cast<float>(theta), pos_offset, to_stream(stream));
}

template <class Launcher>
void add_bf16_launch(function_table& table, const char* name, Launcher launcher) {
  table.add(name,
            [launcher](const device_address& in, const device_address& out, int32_size seq,
                       int32_size dim, double theta, int32_size pos_offset, stream_handle stream) {
              __nv_bfloat16* out_ptr = device_ptr<__nv_bfloat16>(out);
              const __nv_bfloat16* in_ptr = device_ptr<const __nv_bfloat16>(in);
              launcher(in_ptr, out_ptr, seq, dim, static_cast<float>(theta), pos_offset,
                       to_stream(stream));
            },
            py::arg("in"), py::arg("out"), py::arg("seq"), py::arg("dim"), py::arg("theta"),
            py::arg("pos_offset"), py::arg("stream") = 0);
}

}  // namespace

void register_rope_functions(function_table& table) {
  table.add("rope_cpu", &rope_cpu, py::arg("neox"), py::arg("q"), py::arg("k"),
            py::arg("theta") = 10000.0, py::arg("pos_offset") = 0);
  table.add("rope", &rope_staged, py::arg("neox"), py::arg("q"), py::arg("k"),
            py::arg("theta") = 10000.0, py::arg("pos_offset") = 0);
  table.add("rope_launch", &rope_launch, py::arg("neox"), py::arg("in"), py::arg("out"),
            py::arg("seq"), py::arg("dim"), py::arg("theta"), py::arg("pos_offset"),
            py::arg("stream") = 0);
  add_bf16_launch(table, "rope_launch_bf16", &launch_rope_bf16);
  add_bf16_launch(table, "rope_neox_launch_bf16", &launch_rope_neox_bf16);
}

}  // namespace quandrel

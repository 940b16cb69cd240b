// Python functions of prefill attention on the device: the staged float32 call and the three raw
// launchers (float32, bfloat16, float16). The CPU reference is with the family's other references.
#include <stdexcept>

#include "attention/attention_binding_args.h"
#include "attention/attention_bindings.h"
#include "attention/attention_shapes.h"
#include "attention/prefill.h"
#include "frame/args.h"
#include "frame/staging.h"

namespace quandrel {
namespace {

// The function's own rule; the launcher's shape rules run after the copies.
py::array_t<float> attention_prefill_staged(const f32_array& q, const f32_array& k, const f32_array& v,
                                            int32_size batch, int32_size hq, int32_size hkv, int32_size seq,
                                            int32_size dim, bool causal) {
  check_prefill_operands(q, k, v, batch, hq, hkv, seq, dim);
  check_output_extents({batch, hq, seq, dim});
  py::array_t<float> out(std::vector<py::ssize_t>{batch, hq, seq, dim});
  if (out.size() == 0) return out;
  run_staged({{q.data(), bytes_of(q)}, {k.data(), bytes_of(k)}, {v.data(), bytes_of(v)}},
             out, "attention prefill kernel", [&](const std::vector<void*>& p) {
               attention_prefill_f32(static_cast<const float*>(p[0]), static_cast<const float*>(p[1]),
                                        static_cast<const float*>(p[2]), static_cast<float*>(p[3]), batch, hq,
                                        hkv, seq, dim, causal, nullptr);
             });
  return out;
}

template <class T, class Entry>
void add_prefill_launch(function_table& table, const char* name, Entry entry) {
  table.add(name,
            [entry](const device_address& q, const device_address& k, const device_address& v,
               const device_address& out, int32_size batch, int32_size hq, int32_size hkv, int32_size seq,
               int32_size dim, bool causal, stream_handle stream) {
              T* out_ptr = device_ptr<T>(out);
              const T* v_ptr = device_ptr<const T>(v);
              const T* k_ptr = device_ptr<const T>(k);
              const T* q_ptr = device_ptr<const T>(q);
              entry(q_ptr, k_ptr, v_ptr, out_ptr, batch, hq, hkv, seq, dim, causal, to_stream(stream));
            },
            py::arg("q"), py::arg("k"), py::arg("v"), py::arg("out"), py::arg("batch"), py::arg("hq"),
            py::arg("hkv"), py::arg("seq"), py::arg("dim"), py::arg("causal"), py::arg("stream") = 0);
}

}  // namespace

void register_attention_prefill_functions(function_table& table) {
  table.add("attention_prefill", &attention_prefill_staged, py::arg("q"), py::arg("k"), py::arg("v"),
            py::arg("batch"), py::arg("hq"), py::arg("hkv"), py::arg("seq"), py::arg("dim"), py::arg("causal"));
  add_prefill_launch<float>(table, "attention_prefill_launch", &attention_prefill_f32);
  add_prefill_launch<__nv_bfloat16>(table, "attention_prefill_launch_bf16", &attention_prefill_bf16);
  add_prefill_launch<__half>(table, "attention_prefill_launch_fp16", &attention_prefill_fp16);
}

}  // namespace quandrel

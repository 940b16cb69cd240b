// Python functions of the attention CPU references. Arrays are flat element sequences: only their
// element counts are checked, never their ranks or extents.
#include <cstring>
#include <stdexcept>

#include "attention/attention_binding_args.h"
#include "attention/attention_bindings.h"
#include "attention/attention_reference.h"
#include "attention/attention_shapes.h"
#include "frame/args.h"
#include "frame/staging.h"

namespace quandrel {

namespace {

// The whole updated cache copy over the caller's array, after its writeable test.
void write_back(f32_array& target, const host_floats& data) {
  // Fetching the pointer first runs the writeable test even when there is nothing to copy.
  void* dst = writable_data(target);
  // An empty vector may hand out a null pointer, which memcpy must not get even for zero bytes.
  // The length comes from data, so data must have exactly as many elements as target; the callers
  // ensure this by building it from that same array.
  if (!data.empty()) std::memcpy(dst, data.data(), data.size() * sizeof(float));
}

py::array_t<float> attention_decode_cpu(const f32_array& q, const f32_array& k, const f32_array& v,
                                        const py::object& lens, int32_size batch, int32_size hq,
                                        int32_size hkv, int32_size t_seq, int32_size dim) {
  // Counts are tested before anything is copied. For batch 2, hq 4, hkv 2, t_seq 16, dim 64, q
  // needs 2*4*64 = 512 elements and k and v 2*2*16*64 = 4096 each.
  check_decode_operands(q, k, v, batch, hq, hkv, t_seq, dim);
  const i32_array l = checked_lens(lens, batch);
  // lv is empty both for None and for a zero-entry array, so the reference is given a null pointer
  // to tell "attend all rows" from "no sequences".
  const host_ints lv = l ? to_vector_i32(l) : host_ints();
  const host_floats out =
      attention_decode_reference(to_vector_f32(q), to_vector_f32(k), to_vector_f32(v),
                                 l ? &lv : nullptr, batch, hq, hkv, t_seq, dim);
  return to_numpy_f32(out, {batch, hq, dim});
}

// Tests only the entry count of lens itself. The q, pool and table vectors go to the reference
// with num_blocks, and the reference raises for bad arguments.
py::array_t<float> attention_decode_paged_cpu(const f32_array& q, const f32_array& k_pool,
                                              const f32_array& v_pool, const i32_array& table,
                                              const py::object& lens, int32_size batch,
                                              int32_size hq, int32_size hkv, int32_size page,
                                              int32_size tbl_width, int32_size num_blocks,
                                              int32_size dim) {
  const i32_array l = checked_lens(lens, batch);
  const host_ints lv = l ? to_vector_i32(l) : host_ints();
  const host_floats out = attention_decode_paged_reference(
      to_vector_f32(q), to_vector_f32(k_pool), to_vector_f32(v_pool), to_vector_i32(table),
      l ? &lv : nullptr, batch, hq, hkv, page, tbl_width, num_blocks, dim);
  return to_numpy_f32(out, {batch, hq, dim});
}

// Appends on host copies of both pools and copies them back only once the reference has returned.
// The reference writes sequence by sequence, so a bad entry can leave the copies half updated; the
// exception then discards them and the caller's arrays keep their old contents.
void kv_append_paged_cpu(const f32_array& k_new, const f32_array& v_new, const i32_array& table,
                         const i32_array& lens, f32_array k_pool, f32_array v_pool,
                         int32_size batch, int32_size hkv, int32_size dim, int32_size page,
                         int32_size tbl_width, int32_size num_blocks) {
  const host_ints tv = to_vector_i32(table);
  const host_ints lv = to_vector_i32(lens);
  host_floats kp = to_vector_f32(k_pool);
  host_floats vp = to_vector_f32(v_pool);
  kv_append_paged_reference(to_vector_f32(k_new), to_vector_f32(v_new), tv, lv, kp, vp, batch, hkv,
                            dim, page, tbl_width, num_blocks);
  // Must stay after the reference call, or a failed append would show in the caller's pool.
  write_back(k_pool, kp);
  write_back(v_pool, vp);
}

// Contiguous counterpart of kv_append_paged_cpu with the same copy, append, write back order;
// t_rows takes the place of the table, page and pool sizes.
void kv_append_cpu(const f32_array& k_new, const f32_array& v_new, const i32_array& lens,
                   f32_array k_cache, f32_array v_cache, int32_size batch, int32_size hkv,
                   int32_size dim, int32_size t_rows) {
  const host_ints lv = to_vector_i32(lens);
  host_floats kc = to_vector_f32(k_cache);
  host_floats vc = to_vector_f32(v_cache);
  kv_append_reference(to_vector_f32(k_new), to_vector_f32(v_new), lv, kc, vc, batch, hkv, dim,
                      t_rows);
  write_back(k_cache, kc);
  write_back(v_cache, vc);
}

py::array_t<float> attention_prefill_cpu(const f32_array& q, const f32_array& k, const f32_array& v,
                                         int32_size batch, int32_size hq, int32_size hkv,
                                         int32_size seq, int32_size dim, bool causal) {
  // q is counted with hq heads, k and v with hkv. For batch 1, hq 4, hkv 2, seq 3, dim 8 that is
  // 96 elements for q and 48 for each of k and v.
  check_prefill_operands(q, k, v, batch, hq, hkv, seq, dim);
  const host_floats out = attention_prefill_reference(to_vector_f32(q), to_vector_f32(k),
                                                      to_vector_f32(v), batch, hq, hkv, seq, dim,
                                                      causal);
  return to_numpy_f32(out, {batch, hq, seq, dim});
}

}  // namespace

// Argument names attach by position, so each py::arg list must keep the order of its function's
// C++ parameters, or keyword calls would fill the wrong ones. lens has no default: callers pass
// None explicitly.
void register_attention_cpu_functions(function_table& table) {
  table.add("attention_decode_cpu", &attention_decode_cpu, py::arg("q"), py::arg("k"), py::arg("v"),
            py::arg("lens"), py::arg("batch"), py::arg("hq"), py::arg("hkv"), py::arg("t_seq"),
            py::arg("dim"));
  table.add("attention_decode_paged_cpu", &attention_decode_paged_cpu, py::arg("q"),
            py::arg("k_pool"), py::arg("v_pool"), py::arg("table"), py::arg("lens"),
            py::arg("batch"), py::arg("hq"), py::arg("hkv"), py::arg("page"), py::arg("tbl_width"),
            py::arg("num_blocks"), py::arg("dim"));
  // Both appends return nothing; their result is the changed contents of the cache arrays passed
  // in.
  table.add("kv_append_paged_cpu", &kv_append_paged_cpu, py::arg("k_new"), py::arg("v_new"),
            py::arg("table"), py::arg("lens"), py::arg("k_pool"), py::arg("v_pool"),
            py::arg("batch"), py::arg("hkv"), py::arg("dim"), py::arg("page"), py::arg("tbl_width"),
            py::arg("num_blocks"));
  table.add("kv_append_cpu", &kv_append_cpu, py::arg("k_new"), py::arg("v_new"), py::arg("lens"),
            py::arg("k_cache"), py::arg("v_cache"), py::arg("batch"), py::arg("hkv"),
            py::arg("dim"), py::arg("t_rows"));
  table.add("attention_prefill_cpu", &attention_prefill_cpu, py::arg("q"), py::arg("k"),
            py::arg("v"), py::arg("batch"), py::arg("hq"), py::arg("hkv"), py::arg("seq"),
            py::arg("dim"), py::arg("causal"));
}

}  // namespace quandrel

// Python functions of decode and paged decode on the device: the staged calls (float32, stream 0)
// and the raw launchers of the three element types.
#include <stdexcept>

#include "attention/attention_binding_args.h"
#include "attention/attention_bindings.h"
#include "attention/attention_shapes.h"
#include "attention/decode.h"
#include "frame/args.h"
#include "frame/staging.h"

namespace quandrel {

namespace {

// Checks everything on the host, then lets run_staged call the launch with one pointer per listed
// input, in list order, and the output's pointer last. The order of the input list and the p
// indices in the lambda must therefore change together.
py::array_t<float> attention_decode_staged(const f32_array& q, const f32_array& k,
                                           const f32_array& v, const py::object& lens,
                                           int32_size batch, int32_size hq, int32_size hkv,
                                           int32_size t_seq, int32_size dim) {
  check_decode_operands(q, k, v, batch, hq, hkv, t_seq, dim);
  const i32_array l = checked_lens(lens, batch);
  // The kernels attend exactly lens[b] rows: a length beyond the cache would read past it.
  if (l) check_lens_within(l, t_seq, "lens entries must be within [0, cache rows]");
  // The count checks alone do not catch this: with lens None, batch -1, hq -1, hkv -1, t_seq 2 and
  // dim 4, the products are 4 for q and 8 for k and v, which real arrays can match.
  check_output_extents({batch, hq, dim});
  py::array_t<float> out({batch, hq, dim});
  // An extent of 0 ends the call here with an empty array, before anything is staged and before
  // the launcher applies its own shape rules.
  if (out.size() == 0) return out;
  // Captures by reference, so it may run only while this function's locals are alive.
  const auto launch = [&](const std::vector<void*>& p) {
    // p[3] is lens only when lens was staged. Without it the list has three inputs and p[3] is the
    // output, so the index must not be read as lens.
    const int* lens_dev = l ? static_cast<const int*>(p[3]) : nullptr;
    attention_decode_f32(static_cast<const float*>(p[0]), static_cast<const float*>(p[1]),
                         static_cast<const float*>(p[2]), lens_dev, static_cast<float*>(p.back()),
                         batch, hq, hkv, t_seq, dim, nullptr);
  };
  // An absent lens is left out of the list rather than staged as an empty entry; the launcher then
  // gets null and attends all t_seq rows.
  if (l)
    run_staged({{q.data(), bytes_of(q)}, {k.data(), bytes_of(k)}, {v.data(), bytes_of(v)},
                {l.data(), bytes_of(l)}},
               out, "attention decode kernel", launch);
  else
    run_staged({{q.data(), bytes_of(q)}, {k.data(), bytes_of(k)}, {v.data(), bytes_of(v)}}, out,
               "attention decode kernel", launch);
  return out;
}

// Follows the same path as attention_decode_staged, with the block table as a fourth input and its
// entries checked on the host first.
py::array_t<float> attention_decode_paged_staged(const f32_array& q, const f32_array& k_pool,
                                                 const f32_array& v_pool, const i32_array& table,
                                                 const py::object& lens, int32_size batch,
                                                 int32_size hq, int32_size hkv, int32_size page,
                                                 int32_size tbl_width, int32_size num_blocks,
                                                 int32_size dim) {
  // The product saturates instead of wrapping, so oversized factors cannot match a small pool
  // array.
  const std::int64_t pool_count = product({num_blocks, hkv, page, dim});
  if (!count_is(q, product({batch, hq, dim})) || !count_is(k_pool, pool_count) ||
      !count_is(v_pool, pool_count) || !count_is(table, product({batch, tbl_width})))
    throw std::invalid_argument("attention operand size mismatch");
  const i32_array l = checked_lens(lens, batch);
  // Page 0 would pass the count test with empty pools, yet row lookup divides by page.
  if (page < 1) throw std::invalid_argument("page size must be >= 1");
  const std::int32_t* entries = table.data();
  // num_blocks is not passed on to the launcher, so ids are compared with it here. With 8 blocks,
  // ids 0 to 7 pass. The whole table is tested, including entries beyond the rows that lens makes
  // a sequence attend.
  for (std::int64_t e = 0; e < element_count(table); ++e)
    if (entries[e] < 0 || entries[e] >= num_blocks)
      throw std::invalid_argument("block table entries must be valid pool block ids");
  if (l)
    check_lens_within(l, static_cast<std::int64_t>(page) * tbl_width,
                      "lens entries must be within [0, table width * page]");
  check_output_extents({batch, hq, dim});
  py::array_t<float> out({batch, hq, dim});
  if (out.size() == 0) return out;
  const auto launch = [&](const std::vector<void*>& p) {
    // The table holds index 3, so lens moves to 4; without lens, p[4] is the output.
    const int* lens_dev = l ? static_cast<const int*>(p[4]) : nullptr;
    attention_decode_paged_f32(static_cast<const float*>(p[0]), static_cast<const float*>(p[1]),
                               static_cast<const float*>(p[2]), static_cast<const int*>(p[3]),
                               lens_dev, static_cast<float*>(p.back()), batch, hq, hkv, page,
                               tbl_width, dim, nullptr);
  };
  // Both lists start with q, k_pool, v_pool and table, so p[0] to p[3] mean the same in either
  // case, and only lens is conditional.
  if (l)
    run_staged({{q.data(), bytes_of(q)}, {k_pool.data(), bytes_of(k_pool)},
                {v_pool.data(), bytes_of(v_pool)}, {table.data(), bytes_of(table)},
                {l.data(), bytes_of(l)}},
               out, "attention decode paged kernel", launch);
  else
    run_staged({{q.data(), bytes_of(q)}, {k_pool.data(), bytes_of(k_pool)},
                {v_pool.data(), bytes_of(v_pool)}, {table.data(), bytes_of(table)}},
               out, "attention decode paged kernel", launch);
  return out;
}

// Addresses convert lens first, then out, v, k and q.
template <class T, void (*Launch)(const T*, const T*, const T*, const int*, T*, int, int, int, int,
                                  int, cudaStream_t)>
void attention_decode_raw(const device_address& q, const device_address& k,
                          const device_address& v, const py::object& lens,
                          const device_address& out, int32_size batch, int32_size hq,
                          int32_size hkv, int32_size t_seq, int32_size dim, stream_handle stream) {
  // One statement per address fixes which conversion error is raised first; as arguments of a
  // single call their evaluation order would be unspecified. Only addresses arrive, so operand
  // sizes and lens values are not tested here: the caller must keep each length within [0, t_seq].
  const int* lens_ptr = optional_device_ptr<const int>(lens);
  T* out_ptr = device_ptr<T>(out);
  const T* v_ptr = device_ptr<const T>(v);
  const T* k_ptr = device_ptr<const T>(k);
  const T* q_ptr = device_ptr<const T>(q);
  // The launcher works on the caller's device memory and does not wait, so the buffers must stay
  // alive until the stream has finished the work.
  Launch(q_ptr, k_ptr, v_ptr, lens_ptr, out_ptr, batch, hq, hkv, t_seq, dim, to_stream(stream));
}

// Addresses convert lens first, then out, table, v_pool, k_pool and q.
template <class T, void (*Launch)(const T*, const T*, const T*, const int*, const int*, T*, int,
                                  int, int, int, int, int, cudaStream_t)>
void attention_decode_paged_raw(const device_address& q, const device_address& k_pool,
                                const device_address& v_pool, const device_address& table,
                                const py::object& lens, const device_address& out,
                                int32_size batch, int32_size hq, int32_size hkv, int32_size page,
                                int32_size tbl_width, int32_size dim, stream_handle stream) {
  // As in the contiguous form, contents are not examined. There is no num_blocks parameter either,
  // so the caller must make sure that table ids lie inside the pool and lengths within page *
  // tbl_width.
  const int* lens_ptr = optional_device_ptr<const int>(lens);
  T* out_ptr = device_ptr<T>(out);
  const int* table_ptr = device_ptr<const int>(table);
  const T* v_ptr = device_ptr<const T>(v_pool);
  const T* k_ptr = device_ptr<const T>(k_pool);
  const T* q_ptr = device_ptr<const T>(q);
  // table and lens have the same pointer type, so swapping them would still compile; table comes
  // first.
  Launch(q_ptr, k_ptr, v_ptr, table_ptr, lens_ptr, out_ptr, batch, hq, hkv, page, tbl_width, dim,
         to_stream(stream));
}

// One argument list for the three element types keeps their Python signatures identical. Only
// stream has a default, handle 0.
template <class F>
void add_decode_raw(function_table& table, const char* name, F f) {
  table.add(name, f, py::arg("q"), py::arg("k"), py::arg("v"), py::arg("lens"), py::arg("out"),
            py::arg("batch"), py::arg("hq"), py::arg("hkv"), py::arg("t_seq"), py::arg("dim"),
            py::arg("stream") = 0);
}

// Differs from the staged paged signature: it takes out and stream and has no num_blocks.
template <class F>
void add_paged_raw(function_table& table, const char* name, F f) {
  table.add(name, f, py::arg("q"), py::arg("k_pool"), py::arg("v_pool"), py::arg("table"),
            py::arg("lens"), py::arg("out"), py::arg("batch"), py::arg("hq"), py::arg("hkv"),
            py::arg("page"), py::arg("tbl_width"), py::arg("dim"), py::arg("stream") = 0);
}

}  // namespace

void register_attention_decode_functions(function_table& table) {
  table.add("attention_decode", &attention_decode_staged, py::arg("q"), py::arg("k"), py::arg("v"),
            py::arg("lens"), py::arg("batch"), py::arg("hq"), py::arg("hkv"), py::arg("t_seq"),
            py::arg("dim"));
  // The entry function is a template argument, so each instance is a distinct plain function, and
  // an element type that does not fit its launcher fails to compile.
  add_decode_raw(table, "attention_decode_launch", &attention_decode_raw<float, &attention_decode_f32>);
  add_decode_raw(table, "attention_decode_launch_bf16",
                 &attention_decode_raw<__nv_bfloat16, &attention_decode_bf16>);
  add_decode_raw(table, "attention_decode_launch_fp16",
                 &attention_decode_raw<__half, &attention_decode_fp16>);
  // num_blocks sits between tbl_width and dim here but is absent from the raw forms below, so
  // positional arguments cannot be carried over from one to the other.
  table.add("attention_decode_paged", &attention_decode_paged_staged, py::arg("q"),
            py::arg("k_pool"), py::arg("v_pool"), py::arg("table"), py::arg("lens"),
            py::arg("batch"), py::arg("hq"), py::arg("hkv"), py::arg("page"), py::arg("tbl_width"),
            py::arg("num_blocks"), py::arg("dim"));
  add_paged_raw(table, "attention_decode_paged_launch",
                &attention_decode_paged_raw<float, &attention_decode_paged_f32>);
  add_paged_raw(table, "attention_decode_paged_launch_bf16",
                &attention_decode_paged_raw<__nv_bfloat16, &attention_decode_paged_bf16>);
  add_paged_raw(table, "attention_decode_paged_launch_fp16",
                &attention_decode_paged_raw<__half, &attention_decode_paged_fp16>);
}

}  // namespace quandrel

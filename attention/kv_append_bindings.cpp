// Python functions of KV append on the device. The staged appends copy the whole caches (or pools)
// to the device and back; they create no output array and never return early, and each cache's
// writeable test comes just before its copy back, so a read-only v_cache fails after k_cache was
// updated.
#include <stdexcept>

#include "attention/attention_binding_args.h"
#include "attention/attention_bindings.h"
#include "attention/attention_shapes.h"
#include "attention/kv_append.h"
#include "frame/args.h"
#include "frame/staging.h"

namespace quandrel {

namespace {

[[noreturn]] void size_mismatch() { throw std::invalid_argument("kv append operand size mismatch"); }

// Inputs to the device in order, `launch(ptrs)`, then the two caches (the last two inputs) back
// with their writeable tests, then the device wait check.
template <class Launch>
void run_staged_append(std::initializer_list<py::array> inputs, f32_array& k_cache,
                       f32_array& v_cache, const char* kernel_label, Launch&& launch) {
  buffer_stack buffers;
  std::vector<void*> ptrs;
  // Every buffer is pushed before the first copy, and in input order, so ptrs[i] belongs to input
  // i both in the copies below and in the launch callback.
  for (const py::array& in : inputs) ptrs.push_back(buffers.push(bytes_of(in)));
  std::size_t i = 0;
  for (const py::array& in : inputs) copy_to_device(ptrs[i++], in.data(), bytes_of(in));
  // The cast hands the callback a const list, so it cannot disturb the pointers that the copies
  // back still index.
  launch(static_cast<const std::vector<void*>&>(ptrs));
  // The caches are found by position from the end, keys before values; a caller that listed them
  // the other way round would get values written into its key cache.
  copy_to_host(writable_data(k_cache), ptrs[ptrs.size() - 2], bytes_of(k_cache));
  copy_to_host(writable_data(v_cache), ptrs[ptrs.size() - 1], bytes_of(v_cache));
  // A launch returns before the kernel has run, so its success says nothing about execution; that
  // is checked here, under the label the caller gave.
  sync_and_check(kernel_label);
}

// Checks on the host what the kernel does not, then stages the append. num_blocks is needed only
// for these checks and is not passed on to the launcher.
void kv_append_paged_staged(const f32_array& k_new, const f32_array& v_new, const i32_array& table,
                            const i32_array& lens, f32_array k_pool, f32_array v_pool,
                            int32_size batch, int32_size hkv, int32_size dim, int32_size page,
                            int32_size tbl_width, int32_size num_blocks) {
  // Only element counts are compared. The pool count depends on num_blocks and not on batch, since
  // the table decides which blocks a sequence uses.
  const std::int64_t new_count = product({batch, hkv, dim});
  const std::int64_t pool_count = product({num_blocks, hkv, page, dim});
  if (!count_is(k_new, new_count) || !count_is(v_new, new_count) ||
      !count_is(table, product({batch, tbl_width})) || !count_is(lens, batch) ||
      !count_is(k_pool, pool_count) || !count_is(v_pool, pool_count))
    size_mismatch();
  // Must come before the loop, which divides by page.
  if (page < 1) throw std::invalid_argument("page size must be >= 1");
  // Formed in 64 bits: a width of 65536 with a page of 65536 would wrap to 0 in 32 bits.
  const std::int64_t capacity = static_cast<std::int64_t>(tbl_width) * page;
  if (capacity > kMaxPagedRows) throw std::invalid_argument("table capacity too large");
  const std::int32_t* l = lens.data();
  const std::int32_t* t = table.data();
  // The length is tested before the table is read, because l[b] < capacity is what keeps l[b] /
  // page below tbl_width. With page 16 and width 4, length 37 in sequence 1 reads entry 4 + 2 = 6.
  // Just the one entry that receives the new row is checked; the other entries of the sequence may
  // hold anything.
  for (int b = 0; b < batch; ++b) {
    if (l[b] < 0 || l[b] >= capacity)
      throw std::invalid_argument("lens entries must be within [0, table width * page)");
    const std::int32_t blk = t[static_cast<std::int64_t>(b) * tbl_width + l[b] / page];
    if (blk < 0 || blk >= num_blocks)
      throw std::invalid_argument("block table entries must be valid pool block ids");
  }
  // The order of this list fixes the indices used in the callback: 0 and 1 are the new rows, 2 the
  // table, 3 lens, 4 and 5 the pools. Adding or moving an input means renumbering them.
  run_staged_append({k_new, v_new, table, lens, k_pool, v_pool}, k_pool, v_pool,
                    "kv append paged kernel", [&](const std::vector<void*>& p) {
                      launch_kv_append_paged(
                          static_cast<const float*>(p[0]), static_cast<const float*>(p[1]),
                          static_cast<const int*>(p[2]), static_cast<const int*>(p[3]),
                          static_cast<float*>(p[4]), static_cast<float*>(p[5]), batch, hkv, dim,
                          page, tbl_width, nullptr);
                    });
}

// The contiguous form of the staged append: without a table, the length test is the only check on
// entries, and the callback's indices after the new rows are one lower than in the paged form.
void kv_append_staged(const f32_array& k_new, const f32_array& v_new, const i32_array& lens,
                      f32_array k_cache, f32_array v_cache, int32_size batch, int32_size hkv,
                      int32_size dim, int32_size t_rows) {
  const std::int64_t new_count = product({batch, hkv, dim});
  // Only the total is used, so the order of the factors says nothing about the layout of the
  // cache.
  const std::int64_t cache_count = product({batch, hkv, dim, t_rows});
  if (!count_is(k_new, new_count) || !count_is(v_new, new_count) || !count_is(lens, batch) ||
      !count_is(k_cache, cache_count) || !count_is(v_cache, cache_count))
    size_mismatch();
  const std::int32_t* l = lens.data();
  // lens[b] is the row to be written, not a count to be read, so t_rows itself is refused: with 8
  // rows the last accepted value is 7, and a full cache cannot take another row. The count test
  // above has already tied the number of entries to batch.
  for (std::int64_t b = 0; b < element_count(lens); ++b)
    if (l[b] < 0 || l[b] >= t_rows)
      throw std::invalid_argument("lens entries must be within [0, cache rows)");
  run_staged_append({k_new, v_new, lens, k_cache, v_cache}, k_cache, v_cache, "kv append kernel",
                    [&](const std::vector<void*>& p) {
                      launch_kv_append(static_cast<const float*>(p[0]),
                                       static_cast<const float*>(p[1]),
                                       static_cast<const int*>(p[2]), static_cast<float*>(p[3]),
                                       static_cast<float*>(p[4]), batch, hkv, dim, t_rows, nullptr);
                    });
}

// Addresses convert v_pool first, then k_pool, lens, table, v_new and k_new.
template <class T>
void kv_append_paged_raw(const device_address& k_new, const device_address& v_new,
                         const device_address& table, const device_address& lens,
                         const device_address& k_pool, const device_address& v_pool,
                         int32_size batch, int32_size hkv, int32_size dim, int32_size page,
                         int32_size tbl_width, stream_handle stream) {
  // One statement per conversion fixes their order. C++ leaves the evaluation order of call
  // arguments unspecified, so with conversions inside the call below, the address reported first
  // among several bad ones could vary between compilers.
  T* v_pool_ptr = device_ptr<T>(v_pool);
  T* k_pool_ptr = device_ptr<T>(k_pool);
  const int* lens_ptr = device_ptr<const int>(lens);
  const int* table_ptr = device_ptr<const int>(table);
  const T* v_new_ptr = device_ptr<const T>(v_new);
  const T* k_new_ptr = device_ptr<const T>(k_new);
  // Only the launcher's argument rules apply on this path. lens and table are device addresses
  // here, so their entries are not read on the host, and there is no num_blocks to compare them
  // with.
  launch_kv_append_paged(k_new_ptr, v_new_ptr, table_ptr, lens_ptr, k_pool_ptr, v_pool_ptr, batch,
                         hkv, dim, page, tbl_width, to_stream(stream));
}

// Addresses convert v_cache first, then k_cache, lens, v_new and k_new.
template <class T>
void kv_append_raw(const device_address& k_new, const device_address& v_new,
                   const device_address& lens, const device_address& k_cache,
                   const device_address& v_cache, int32_size batch, int32_size hkv,
                   int32_size dim, int32_size t_rows, stream_handle stream) {
  // Separate statements for the same reason as in the paged form: the order in which bad addresses
  // are reported stays fixed.
  T* v_cache_ptr = device_ptr<T>(v_cache);
  T* k_cache_ptr = device_ptr<T>(k_cache);
  const int* lens_ptr = device_ptr<const int>(lens);
  const T* v_new_ptr = device_ptr<const T>(v_new);
  const T* k_new_ptr = device_ptr<const T>(k_new);
  launch_kv_append(k_new_ptr, v_new_ptr, lens_ptr, k_cache_ptr, v_cache_ptr, batch, hkv, dim,
                   t_rows, to_stream(stream));
}

// Shared by the three element types so that their Python signatures cannot drift apart. The names
// are matched to the parameters of kv_append_paged_raw by position, so a change of order there
// must be repeated here. Only stream may be left out by the Python caller.
template <class F>
void add_paged_append(function_table& table, const char* name, F f) {
  table.add(name, f, py::arg("k_new"), py::arg("v_new"), py::arg("table"), py::arg("lens"),
            py::arg("k_pool"), py::arg("v_pool"), py::arg("batch"), py::arg("hkv"), py::arg("dim"),
            py::arg("page"), py::arg("tbl_width"), py::arg("stream") = 0);
}

// The same arrangement for kv_append_raw, whose parameter order these names must follow.
template <class F>
void add_append(function_table& table, const char* name, F f) {
  table.add(name, f, py::arg("k_new"), py::arg("v_new"), py::arg("lens"), py::arg("k_cache"),
            py::arg("v_cache"), py::arg("batch"), py::arg("hkv"), py::arg("dim"),
            py::arg("t_rows"), py::arg("stream") = 0);
}

}  // namespace

// Two kinds of function are registered. The staged ones take host arrays of 32-bit floats and
// check lens and table entries; the launch ones take device addresses and a stream. An address
// carries no element type, so each type needs a Python name of its own, and calling the wrong one
// would make the kernel read the memory as another type.
void register_kv_append_functions(function_table& table) {
  table.add("kv_append_paged", &kv_append_paged_staged, py::arg("k_new"), py::arg("v_new"),
            py::arg("table"), py::arg("lens"), py::arg("k_pool"), py::arg("v_pool"),
            py::arg("batch"), py::arg("hkv"), py::arg("dim"), py::arg("page"), py::arg("tbl_width"),
            py::arg("num_blocks"));
  add_paged_append(table, "kv_append_paged_launch", &kv_append_paged_raw<float>);
  add_paged_append(table, "kv_append_paged_launch_bf16", &kv_append_paged_raw<__nv_bfloat16>);
  add_paged_append(table, "kv_append_paged_launch_fp16", &kv_append_paged_raw<__half>);
  table.add("kv_append", &kv_append_staged, py::arg("k_new"), py::arg("v_new"), py::arg("lens"),
            py::arg("k_cache"), py::arg("v_cache"), py::arg("batch"), py::arg("hkv"),
            py::arg("dim"), py::arg("t_rows"));
  add_append(table, "kv_append_launch", &kv_append_raw<float>);
  add_append(table, "kv_append_launch_bf16", &kv_append_raw<__nv_bfloat16>);
  add_append(table, "kv_append_launch_fp16", &kv_append_raw<__half>);
}

}  // namespace quandrel

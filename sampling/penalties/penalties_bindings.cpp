// Python functions of the logit penalties: the repetition penalty, the penalties of one row and of a
// batch, each as CPU reference, staged call and raw launcher.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "frame/args.h"
#include "frame/function_table.h"
#include "frame/staging.h"
#include "sampling/penalties/penalties.h"
#include "sampling/penalties/penalties_bindings.h"
#include "sampling/penalties/penalties_reference.h"
#include "sampling/samplers/sampler_checks.h"
#include "sampling/samplers/sampling_checks.h"

namespace quandrel {
namespace {

// Items in order, each converted as an int64 argument with implicit conversion: floats refused,
// integers and index-convertible objects exact, other numbers through int(). A refused item raises
// the binding library's cast error; an error of the sequence itself propagates unchanged.
std::vector<std::int64_t> ids_from_sequence(const sequence& token_ids) {
  // The length is read once and the items are then fetched by index, so order and duplicates
  // survive: [5, 5, 2] gives three entries.
  const std::size_t count = py::len(token_ids);
  std::vector<std::int64_t> ids;
  ids.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Holding the item as an object keeps a reference to it through the cast, which may run Python
    // code such as __index__.
    const py::object item = token_ids[i];
    ids.push_back(py::cast<std::int64_t>(item));
  }
  return ids;
}

// Sizes of one row's operands. n and m are int because the launchers take int, but the byte counts
// widen before multiplying: n = 600,000,000 needs 2,400,000,000 bytes, which an int32 cannot hold.
struct single_row {
  int n;
  int m;
  std::size_t logit_bytes() const { return static_cast<std::size_t>(n) * sizeof(float); }
  std::size_t id_bytes() const { return static_cast<std::size_t>(m) * sizeof(std::int64_t); }
};

// Reads shape(0) without looking at the number of dimensions, so check_single_row must have
// accepted the logits first.
single_row row_of(const f32_array& logits, const std::vector<std::int64_t>& ids) {
  return single_row{static_cast<int>(logits.shape(0)), static_cast<int>(ids.size())};
}

// The penalty is tested twice, as float64 here and as float32 inside repetition_penalty_reference,
// which also does the id range check. Logits and penalty are examined before the sequence is
// converted, so their errors come ahead of any error in the ids.
py::array_t<float> repetition_penalty_cpu(const f32_array& logits, const sequence& token_ids,
                                          double penalty) {
  check_single_row(logits);
  check_penalty(penalty);
  const std::vector<std::int64_t> ids = ids_from_sequence(token_ids);
  return to_numpy_f32(
      repetition_penalty_reference(to_vector_f32(logits), ids, static_cast<float>(penalty)),
      shape_of(logits));
}

// The launcher neither checks the penalty nor reports an invalid id, so both rules are enforced
// here before any device work; an out-of-range id is an error rather than being passed over.
py::array_t<float> repetition_penalty_staged(const f32_array& logits, const sequence& token_ids,
                                             double penalty) {
  check_single_row(logits);
  check_penalty(penalty);
  const std::vector<std::int64_t> ids = ids_from_sequence(token_ids);
  // A positive float64 that narrows to 0 would make every positive logit +inf; refused as the CPU
  // reference refuses it.
  const float narrowed = static_cast<float>(penalty);
  check_penalty(narrowed);
  const single_row row = row_of(logits, ids);
  // Must stay ahead of the empty-row return: with n = 0 no id is valid, so the ids [0] on empty
  // logits raise, while an empty list gives an empty array.
  check_token_ids_in_range(ids, row.n);
  py::array_t<float> out(static_cast<py::ssize_t>(row.n));
  if (row.n == 0) return out;
  // The pointers arrive in the order of the operand list, logits then ids, with the output last.
  // The casts accept whatever they are given, so a change to the list must be matched here by hand
  // or the kernel reads the wrong buffer. The null stream is CUDA's default stream.
  run_staged({{logits.data(), row.logit_bytes()}, {ids.data(), row.id_bytes()}}, out,
             "repetition_penalty kernel", [&](const std::vector<void*>& ptrs) {
               launch_repetition_penalty(static_cast<const float*>(ptrs[0]),
                                         static_cast<const std::int64_t*>(ptrs[1]), row.n, row.m,
                                         narrowed, static_cast<float*>(ptrs.back()), nullptr);
             });
  return out;
}

void repetition_penalty_launch(const device_address& logits, const device_address& token_ids,
                               const device_address& out, int32_size n, int32_size m,
                               float penalty, stream_handle stream) {
  // Separate statements fix the conversion order as output, ids, logits, and then the stream;
  // written inside the call's argument list, the order would be unspecified in C++.
  float* out_ptr = device_ptr<float>(out);
  const std::int64_t* ids_ptr = device_ptr<const std::int64_t>(token_ids);
  const float* logits_ptr = device_ptr<const float>(logits);
  launch_repetition_penalty(logits_ptr, ids_ptr, n, m, penalty, out_ptr, to_stream(stream));
}

// Only repetition has a rule to meet. A negative presence or frequency is accepted and raises the
// logit: presence -0.5 turns 1.0 into 1.5.
py::array_t<float> logit_penalties_cpu(const f32_array& logits, const sequence& token_ids,
                                       double repetition, double presence, double frequency) {
  check_single_row(logits);
  check_repetition(repetition);
  const std::vector<std::int64_t> ids = ids_from_sequence(token_ids);
  return to_numpy_f32(logit_penalties_reference(to_vector_f32(logits), ids,
                                                static_cast<float>(repetition),
                                                static_cast<float>(presence),
                                                static_cast<float>(frequency)),
                      shape_of(logits));
}

py::array_t<float> logit_penalties_staged(const f32_array& logits, const sequence& token_ids,
                                          double repetition, double presence, double frequency) {
  check_single_row(logits);
  // Tests the float64 value. A repetition of 1e-50 is positive here but becomes 0 as float32, and
  // it is then the launcher that refuses it.
  check_repetition(repetition);
  const std::vector<std::int64_t> ids = ids_from_sequence(token_ids);
  const single_row row = row_of(logits, ids);
  // Duplicates are accepted, since the number of occurrences feeds the frequency term; only the
  // range matters.
  check_token_ids_in_range(ids, row.n);
  py::array_t<float> out(static_cast<py::ssize_t>(row.n));
  if (row.n == 0) return out;
  // The launcher checks the narrowed repetition, after the buffers exist.
  run_staged({{logits.data(), row.logit_bytes()}, {ids.data(), row.id_bytes()}}, out,
             "logit_penalties kernel", [&](const std::vector<void*>& ptrs) {
               launch_logit_penalties(static_cast<const float*>(ptrs[0]),
                                      static_cast<const std::int64_t*>(ptrs[1]), row.n, row.m,
                                      static_cast<float>(repetition), static_cast<float>(presence),
                                      static_cast<float>(frequency),
                                      static_cast<float*>(ptrs.back()), nullptr);
             });
  return out;
}

void logit_penalties_launch(const device_address& logits, const device_address& token_ids,
                            const device_address& out, int32_size n, int32_size m,
                            float repetition, float presence, float frequency,
                            stream_handle stream) {
  // Same fixed order as in repetition_penalty_launch: output, ids, logits, stream. The scalars are
  // already float32 parameters, so no float64 check takes place on this path.
  float* out_ptr = device_ptr<float>(out);
  const std::int64_t* ids_ptr = device_ptr<const std::int64_t>(token_ids);
  const float* logits_ptr = device_ptr<const float>(logits);
  launch_logit_penalties(logits_ptr, ids_ptr, n, m, repetition, presence, frequency, out_ptr,
                         to_stream(stream));
}

// Shared by the CPU and staged batch calls so that both refuse the same input in the same order.
// The launcher takes the offsets on trust, so the staged call needs this to run before anything is
// copied to the device.
void check_batched(const f32_array& logits, int32_size rows, int32_size n, const i64_array& ids,
                   const i64_array& offs, double repetition) {
  check_logits(logits, rows, n);
  check_id_lists(ids, offs, rows, n, "token_ids");
  check_repetition(repetition);
}

py::array_t<float> logit_penalties_batched_cpu(const f32_array& logits, int32_size rows,
                                               int32_size n, const i64_array& ids,
                                               const i64_array& offs, double repetition,
                                               double presence, double frequency) {
  check_batched(logits, rows, n, ids, offs, repetition);
  const std::vector<std::int64_t> offsets = to_vector_i64(offs);
  const std::vector<std::int64_t> id_list = to_vector_i64(ids);
  // The reference repeats the offset and id checks on the host vectors and tests repetition again
  // after narrowing. It returns the rows one after another in a flat vector of rows x n values.
  const std::vector<float> result = logit_penalties_batched_reference(
      to_vector_f32(logits), rows, n, id_list, offsets, static_cast<float>(repetition),
      static_cast<float>(presence), static_cast<float>(frequency));
  py::array_t<float> out({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(n)});
  // With rows = 0 or n = 0 there is nothing to copy, and the array of that shape is returned as it
  // is. Otherwise the flat result matches the row-major layout of a newly created array.
  if (!result.empty())
    std::copy(result.begin(), result.end(), static_cast<float*>(writable_data(out)));
  return out;
}

// The staged protocol with the order of the batched operands: logits (buffer, copy), the ids and
// the offsets (buffers, then copies), then the output.
py::array_t<float> logit_penalties_batched_staged(const f32_array& logits, int32_size rows,
                                                  int32_size n, const i64_array& ids,
                                                  const i64_array& offs, double repetition,
                                                  double presence, double frequency) {
  check_batched(logits, rows, n, ids, offs, repetition);
  py::array_t<float> out({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(n)});
  // Both factors widen before the product: 70,000 rows of 50,000 logits are 3.5e9 elements, beyond
  // int32, and 14e9 bytes.
  const std::size_t logit_bytes = static_cast<std::size_t>(rows) * static_cast<std::size_t>(n) *
                                  sizeof(float);
  // Zero covers both rows = 0 and n = 0, so an empty batch leaves before any device buffer is
  // requested.
  if (logit_bytes == 0) return out;
  const std::size_t id_bytes = static_cast<std::size_t>(ids.size()) * sizeof(std::int64_t);
  // One more offset than rows, because row r ends where row r + 1 starts: 3 rows need 4 offsets,
  // or 32 bytes.
  const std::size_t offset_bytes = static_cast<std::size_t>(rows + 1) * sizeof(std::int64_t);
  // Declared ahead of the launch and in scope until the return, so the stack outlives the kernel,
  // the copy back and the final check.
  buffer_stack buffers;
  void* dlogits = buffers.push(logit_bytes);
  copy_to_device(dlogits, logits.data(), logit_bytes);
  // id_bytes is 0 when no row has any history; the push still happens, so the sequence of buffers
  // does not depend on the data.
  void* dids = buffers.push(id_bytes);
  void* doffsets = buffers.push(offset_bytes);
  copy_to_device(dids, ids.data(), id_bytes);
  copy_to_device(doffsets, offs.data(), offset_bytes);
  void* dout = buffers.push(logit_bytes);
  launch_logit_penalties_batched(static_cast<const float*>(dlogits),
                                 static_cast<const std::int64_t*>(dids),
                                 static_cast<const std::int64_t*>(doffsets), rows, n,
                                 static_cast<float>(repetition), static_cast<float>(presence),
                                 static_cast<float>(frequency), static_cast<float*>(dout), nullptr);
  void* host = writable_data(out);
  copy_to_host(host, dout, logit_bytes);
  // Comes after the copy and before the return, so the array reaches Python only once this call
  // has come back without raising.
  sync_and_check("logit_penalties_batched kernel");
  return out;
}

void logit_penalties_batched_launch(const device_address& logits, const device_address& token_ids,
                                    const device_address& ids_offsets, const device_address& out,
                                    int32_size rows, int32_size n, float repetition,
                                    float presence, float frequency, stream_handle stream) {
  // Output, offsets, ids, logits, then the stream: again one statement each to keep the order of
  // conversion defined. The offsets are device memory here, so this function does not examine
  // them.
  float* out_ptr = device_ptr<float>(out);
  const std::int64_t* offsets_ptr = device_ptr<const std::int64_t>(ids_offsets);
  const std::int64_t* ids_ptr = device_ptr<const std::int64_t>(token_ids);
  const float* logits_ptr = device_ptr<const float>(logits);
  launch_logit_penalties_batched(logits_ptr, ids_ptr, offsets_ptr, rows, n, repetition, presence,
                                 frequency, out_ptr, to_stream(stream));
}

}  // namespace

// Each py::arg names a parameter by position, so the lists must follow the C++ signatures exactly.
// Swapping presence and frequency would still compile and would silently bind each keyword to the
// other value.
void register_penalty_functions(function_table& table) {
  register_dry_functions(table);
  table.add("repetition_penalty_cpu", &repetition_penalty_cpu, py::arg("logits"),
            py::arg("token_ids"), py::arg("penalty"));
  // The name without a suffix is the staged call; _cpu marks the reference and _launch the
  // function that takes device addresses.
  table.add("repetition_penalty", &repetition_penalty_staged, py::arg("logits"),
            py::arg("token_ids"), py::arg("penalty"));
  table.add("repetition_penalty_launch", &repetition_penalty_launch, py::arg("logits"),
            py::arg("token_ids"), py::arg("out"), py::arg("n"), py::arg("m"), py::arg("penalty"),
            py::arg("stream") = 0);
  table.add("logit_penalties_cpu", &logit_penalties_cpu, py::arg("logits"), py::arg("token_ids"),
            py::arg("repetition"), py::arg("presence"), py::arg("frequency"));
  table.add("logit_penalties", &logit_penalties_staged, py::arg("logits"), py::arg("token_ids"),
            py::arg("repetition"), py::arg("presence"), py::arg("frequency"));
  table.add("logit_penalties_launch", &logit_penalties_launch, py::arg("logits"),
            py::arg("token_ids"), py::arg("out"), py::arg("n"), py::arg("m"),
            py::arg("repetition"), py::arg("presence"), py::arg("frequency"),
            py::arg("stream") = 0);
  // The defaults are the neutral values, for which penalised_logit skips all three steps, so a
  // call without penalties returns the logits unchanged. The single-row functions have no such
  // defaults.
  table.add("logit_penalties_batched_cpu", &logit_penalties_batched_cpu, py::arg("logits"),
            py::arg("rows"), py::arg("n"), py::arg("ids"), py::arg("offs"),
            py::arg("repetition") = 1.0, py::arg("presence") = 0.0, py::arg("frequency") = 0.0);
  table.add("logit_penalties_batched", &logit_penalties_batched_staged, py::arg("logits"),
            py::arg("rows"), py::arg("n"), py::arg("ids"), py::arg("offs"),
            py::arg("repetition") = 1.0, py::arg("presence") = 0.0, py::arg("frequency") = 0.0);
  // The keywords differ from those of the two calls above: token_ids and ids_offsets here, ids and
  // offs there. Python callers may pass them by name, so renaming either set breaks them.
  table.add("logit_penalties_batched_launch", &logit_penalties_batched_launch, py::arg("logits"),
            py::arg("token_ids"), py::arg("ids_offsets"), py::arg("out"), py::arg("rows"),
            py::arg("n"), py::arg("repetition"), py::arg("presence"), py::arg("frequency"),
            py::arg("stream") = 0);
}

}  // namespace quandrel

// A test-only extension module over the DRY rewrite: the rewritten logits of the launchers' own
// scan and rewrite step, read back before any sampling, and the two grow-only buffers, so that the
// penalties can be compared with an independent model element by element.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "frame/args.h"
#include "frame/staging.h"
#include "sampling/penalties/dry.h"

namespace py = pybind11;
using namespace quandrel;

namespace {

// The rewritten copy of one row (1-D logits) or of up to 32 rows (2-D logits with offsets).
py::array_t<float> rewrite(const f32_array& logits, const i64_array& ids, const py::object& offs,
                           int allowed_length, float multiplier) {
  const bool rows_given = !offs.is_none();
  const int rows = rows_given ? static_cast<int>(logits.shape(0)) : 1;
  const int n = static_cast<int>(logits.shape(logits.ndim() - 1));
  const std::size_t logit_bytes = static_cast<std::size_t>(logits.size()) * sizeof(float);
  py::array_t<float> out(std::vector<py::ssize_t>(logits.shape(), logits.shape() + logits.ndim()));
  buffer_stack buffers;
  void* dx = buffers.push(logit_bytes);
  void* dids = buffers.push(static_cast<std::size_t>(ids.size()) * sizeof(std::int64_t));
  copy_to_device(dx, logits.data(), logit_bytes);
  copy_to_device(dids, ids.data(), static_cast<std::size_t>(ids.size()) * sizeof(std::int64_t));
  const float* x = static_cast<const float*>(dx);
  const std::int64_t* history = static_cast<const std::int64_t*>(dids);
  float* scratch = nullptr;
  if (rows_given) {
    std::vector<std::int32_t> narrowed;
    for (const std::int64_t o : to_vector_i64(py::cast<i64_array>(offs)))
      narrowed.push_back(static_cast<std::int32_t>(o));
    void* doffs = buffers.push(narrowed.size() * sizeof(std::int32_t));
    copy_to_device(doffs, narrowed.data(), narrowed.size() * sizeof(std::int32_t));
    scratch = enqueue_dry_rewrite_rows(x, rows, n, history, static_cast<const std::int32_t*>(doffs),
                                       allowed_length, multiplier, nullptr);
  } else {
    scratch = enqueue_dry_rewrite(x, n, history, static_cast<int>(ids.size()), allowed_length,
                                  multiplier, nullptr);
  }
  copy_to_host(writable_data(out), scratch, logit_bytes);
  sync_and_check("dry probe");
  return out;
}

}  // namespace

PYBIND11_MODULE(quandrel_dry_probe, m) {
  m.def("rewrite", &rewrite, py::arg("logits"), py::arg("ids"), py::arg("offs") = py::none(),
        py::arg("allowed_length"), py::arg("multiplier"));
  m.def("pairs_buffer", [](std::uint64_t rows) {
    return reinterpret_cast<std::uintptr_t>(dry_pairs_buffer(rows));
  });
  m.def("scratch_buffer", [](std::uint64_t count) {
    return reinterpret_cast<std::uintptr_t>(dry_scratch_buffer(count));
  });
}

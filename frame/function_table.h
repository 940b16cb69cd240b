// The module's function table: each family adds its functions by name, and the module body defines
// them in the one fixed registration order, whatever order the families were added in.
#pragma once

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "frame/registration_order.h"

namespace quandrel {
namespace py = pybind11;

class function_table {
 public:
  // `name` must be a string literal; `extra` are pybind11 attributes (py::arg, defaults, docstring).
  // A name is added once: a second add of it raises std::logic_error (no overloads).
  template <class F, class... Extra>
  void add(const char* name, F&& f, const Extra&... extra) {
    auto fn = std::forward<F>(f);
    auto define = [name, fn, extra...](py::module_& m) { m.def(name, fn, extra...); };
    if (!entries_.emplace(name, std::move(define)).second)
      throw std::logic_error(std::string("function added twice: ") + name);
  }

  // Defines every added function in the fixed order; raises std::logic_error when a family added a
  // name that the order does not know.
  void define_in_order(py::module_& m) const;

 private:
  std::map<std::string, std::function<void(py::module_&)>> entries_;
};

// Each family adds its functions.
void register_frame_functions(function_table& table);
void register_elementwise_functions(function_table& table);  // axpy, activations, add, mul, swiglu
void register_rmsnorm_functions(function_table& table);
void register_layernorm_functions(function_table& table);
void register_softmax_functions(function_table& table);
void register_rope_functions(function_table& table);
void register_selection_functions(function_table& table);    // argmax, topk, topp
void register_sampler_cpu_functions(function_table& table);  // every sampler's _cpu flavour
void register_sampler_device_functions(function_table& table);  // sample_*, sample_*_launch
void register_batched_functions(function_table& table);     // batched samplers, decode step
void register_penalty_functions(function_table& table);      // logit penalties, DRY
void register_int8_functions(function_table& table);
void register_attention_functions(function_table& table);

}  // namespace quandrel

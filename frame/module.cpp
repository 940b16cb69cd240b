#include <pybind11/pybind11.h>

#include "frame/function_table.h"

namespace quandrel {
void add_family_functions(function_table& table);
}

PYBIND11_MODULE(_quandrel, m) {
  m.doc() = "quandrel native module: CPU reference, staged CUDA, and raw device-pointer launchers";
  quandrel::function_table table;
  quandrel::add_family_functions(table);
  table.define_in_order(m);
}

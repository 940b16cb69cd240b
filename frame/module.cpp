// Module entry. The binding library provides the multi-phase definition (creation slot, execution
// slot with its interpreter-wide module cache); the exported initialisation function is ours so that
// the interpreter test in front of it is the one frame/version_check.h states and tests.
#include <pybind11/pybind11.h>

#include "frame/function_table.h"
#include "frame/version_check.h"

namespace quandrel {
void add_family_functions(function_table& table);
}

// The binding library's initialisation function under an internal, unexported name.
#pragma push_macro("PYBIND11_EXPORT")
#undef PYBIND11_EXPORT
#define PYBIND11_EXPORT
#define PyInit__quandrel quandrel_binding_init
PYBIND11_MODULE(_quandrel, m) {
  m.doc() = "quandrel native module: CPU reference, staged CUDA, and raw device-pointer launchers";
  quandrel::function_table table;
  quandrel::add_family_functions(table);
  table.define_in_order(m);
}
#undef PyInit__quandrel
#pragma pop_macro("PYBIND11_EXPORT")

extern "C" PYBIND11_EXPORT PyObject* PyInit__quandrel() {
  static const char compiled[] = PYBIND11_TOSTRING(PY_MAJOR_VERSION) "." PYBIND11_TOSTRING(
      PY_MINOR_VERSION);
  const char* runtime = Py_GetVersion();
  if (!quandrel::interpreter_version_accepted(runtime, compiled)) {
    PyErr_SetString(PyExc_ImportError, quandrel::version_mismatch_message(runtime, compiled).c_str());
    return nullptr;
  }
  return quandrel_binding_init();
}

// Hybrid-graphics drivers read this flag to run the process on the discrete NVIDIA GPU.
extern "C" {
PYBIND11_EXPORT unsigned long NvOptimusEnablementCuda = 1;  // a DWORD on Windows
}

// The interpreter test of the module entry: the module is built for one CPython minor version and
// refuses every other, including look-alikes such as "3.110".
#pragma once

#include <cstring>
#include <string>

namespace quandrel {

// True when `runtime_version` (Py_GetVersion()) starts with `compiled` ("3.11") and the next
// character is not a decimal digit.
inline bool interpreter_version_accepted(const char* runtime_version, const char* compiled) {
  const std::size_t n = std::strlen(compiled);
  if (std::strncmp(runtime_version, compiled, n) != 0) return false;
  const char next = runtime_version[n];
  return next < '0' || next > '9';
}

// The ImportError text for a refused interpreter.
inline std::string version_mismatch_message(const char* runtime_version, const char* compiled) {
  return std::string("Python version mismatch: module was compiled for Python ") + compiled +
         ", but the interpreter version is incompatible: " + runtime_version + ".";
}

}  // namespace quandrel

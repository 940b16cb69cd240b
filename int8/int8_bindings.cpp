#include "frame/function_table.h"
#include "int8/int8_bindings.h"

namespace quandrel {

void register_int8_functions(function_table& table) {
  register_quantize_functions(table);
  register_qgemm_functions(table);
}

}  // namespace quandrel

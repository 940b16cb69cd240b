#include "frame/function_table.h"

namespace quandrel {

void register_int8_functions(function_table&) {}

}  // namespace quandrel

#include "frame/function_table.h"

namespace quandrel {

void register_selection_functions(function_table&) {}

}  // namespace quandrel

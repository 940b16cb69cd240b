#include "frame/function_table.h"

namespace quandrel {

void register_rmsnorm_functions(function_table&) {}

}  // namespace quandrel

/*
 * Gathers the argmax and top-k registrations behind one call.
 */
#include "sampling/selection/selection_bindings.h"

namespace quandrel {

void register_selection_functions(function_table& table) {
  register_argmax_functions(table);
  register_topk_functions(table);
}

}  // namespace quandrel

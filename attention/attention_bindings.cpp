/*
 * Gathers the attention family's Python entry points by passing one function table through its
 * four group registrars.
 */
#include "attention/attention_bindings.h"

namespace quandrel {

void register_attention_functions(function_table& table) {
  register_attention_cpu_functions(table);
  register_attention_decode_functions(table);
  register_kv_append_functions(table);
  register_attention_prefill_functions(table);
}

}  // namespace quandrel

#include "frame/function_table.h"

#include <set>

namespace quandrel {

void function_table::define_in_order(py::module_& m) const {
  const auto& order = registration_order();
  const std::set<std::string> known(order.begin(), order.end());
  for (const auto& entry : entries_)
    if (known.count(entry.first) == 0)
      throw std::logic_error("function not in the registration order: " + entry.first);
  for (const char* name : order) {
    auto it = entries_.find(name);
    if (it != entries_.end()) it->second(m);
  }
}

}  // namespace quandrel

// The C++ order table against the test data list, so that a misspelt or misplaced name is caught
// even while its family is not built (the Python test sees only the names that are registered).
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "frame/registration_order.h"

TEST(RegistrationOrder, EqualsTheFullFunctionList) {
  std::ifstream in(QUANDREL_ORDER_DATA);
  ASSERT_TRUE(in) << QUANDREL_ORDER_DATA;
  std::vector<std::string> expected;
  for (std::string name; in >> name;) expected.push_back(name);
  const std::vector<std::string> actual(quandrel::registration_order().begin(),
                                        quandrel::registration_order().end());
  EXPECT_EQ(actual, expected);
}

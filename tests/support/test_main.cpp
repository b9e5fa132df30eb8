// The main of every test program: as root, the tests run in a namespace of
// their own that ends with them (support/isolated_run.h).

#include <gtest/gtest.h>

#include "support/isolated_run.h"

int main(int argc, char **argv) {
  if (test_support::isolation_wanted(argc, argv)) return test_support::run_isolated(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

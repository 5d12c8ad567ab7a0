// main() of every test executable: private environment first, then GoogleTest.
#include <gtest/gtest.h>

#include "testenv.h"

int main(int argc, char** argv) {
  qv::testing::SetUpTestEnvironment();
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
  return RUN_ALL_TESTS();
}

// The entry point of every test binary. Tests write to /etc, /var, /run and
// /dev and start servers on port 443: only the test bed's throwaway namespaces
// make that harmless, so a binary started anywhere else stops before any test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

int main(int argc, char** argv) {
  // tests/testbed/testbed sets this just before it starts the command.
  const char* inside = std::getenv("ZAZ_TESTBED_INSIDE");
  if (inside == nullptr || std::string_view(inside) != "1") {
    std::fputs("run the tests through ctest or tests/testbed/testbed\n", stderr);
    return 2;
  }
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}

// The sign-on, built once for each edition of the library.
#include <gtest/gtest.h>

#include <string>

#include "common/vslassert.h"
#include "tests/support/testos.h"

namespace {

#if defined(QT_BUILD_DRIVER) && QT_BUILD_DRIVER
constexpr const char kEdition[] = "WindowsNT Edition for 386";
#else
constexpr const char kEdition[] = "Win32 Edition for 386";
#endif

class VslSignOnTest : public TestOsTest {};

TEST_F(VslSignOnTest, FourLinesThenAnEmptyLine) {
  VslSignOn();
  std::string out = TestOsOutput();
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out.substr(out.size() - 2), "\n\n");
  // Product line with the version text, then the edition line.
  std::string product = "Quintara File System Version 1.0 Build 1\n";
  ASSERT_EQ(out.substr(0, product.size()), product);
  std::string rest = out.substr(product.size());
  EXPECT_EQ(rest.substr(0, sizeof kEdition), std::string(kEdition) + "\n");
  // Exactly four lines of text.
  int lines = 0;
  for (char c : out.substr(0, out.size() - 1)) {
    lines += c == '\n';
  }
  EXPECT_EQ(lines, 4);
  EXPECT_EQ(out.find("\n\n"), out.size() - 2);  // no empty line before the end
}

}  // namespace

/*
 * Pins down the ASCII-only rules of trimming and case folding at their boundary characters, and
 * the wording of ErrnoText for two error numbers.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/error.h"

namespace qm::base {
namespace {

TEST(Strings, TrimSpaceTakesTheSixAsciiSpacesFromBothEndsOnly) {
  struct Case {
    std::string_view in, want;
  };
  // Literals such as "\x1f" "a" are split because a hex escape would otherwise take the following
  // a as another digit. The last case gives its length, since a NUL would end a plain C string.
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {" \t a b \r\n", "a b"},
      {"\va\f", "a"},
      {"a\tb", "a\tb"},                      // inner whitespace stays
      {"\x1f" "a\x1f", "\x1f" "a\x1f"},      // below \t: not space
      {"\x0e" "a", "\x0e" "a"},              // above \r: not space
      {"\xa0" "a\xa0", "\xa0" "a\xa0"},      // Latin-1 no-break space: not ASCII space
      {std::string_view("\0a\0", 3), std::string_view("\0a\0", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << testing::PrintToString(std::string(c.in));
}

TEST(Strings, LowerAndEqualFoldFoldOnlyAsciiLetters) {
  // The characters @, [, ` and { sit right beside the two letter ranges, so an off-by-one in the
  // fold shows here.
  EXPECT_EQ(Lower("MiXeD-Case_09@[`{"), "mixed-case_09@[`{");
  EXPECT_EQ(Lower("\xc3\x89T\xc3\x89"), "\xc3\x89t\xc3\x89") << "UTF-8 bytes untouched";
  EXPECT_TRUE(EqualFold("Find", "fIND"));
  EXPECT_FALSE(EqualFold("find", "finds"));
  EXPECT_FALSE(EqualFold("@", "`")) << "0x40 and 0x60 differ by the case bit but are not letters";
  EXPECT_FALSE(EqualFold("[", "{"));
}

TEST(Strings, ErrnoTextIsWrittenAsAnErrorText) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EIO), "input/output error");
}

}  // namespace
}  // namespace qm::base

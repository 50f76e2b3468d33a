/*
 * ErrorText tables: a list whose rows are out of order still puts each text at its code, and
 * every kind of broken list is refused.
 */
#include "base/errorTextTable.h"

#include <gtest/gtest.h>

namespace {

constexpr ErrorTextRow kShuffled[] = {{12, 12, "c"}, {10, 10, "a"}, {11, 11, "b"}};
static_assert(ErrorText_RowsComplete(kShuffled, 10));
constexpr auto kPlaced = ErrorText_ByCode(kShuffled, 10);

TEST(ErrorTextTable, RowsOutOfOrderArePlacedByCode)
{
   EXPECT_STREQ(kPlaced[0], "a");
   EXPECT_STREQ(kPlaced[1], "b");
   EXPECT_STREQ(kPlaced[2], "c");
}

TEST(ErrorTextTable, BrokenListsAreRefused)
{
   struct Case {
      const char *what;
      ErrorTextRow rows[3];
   };
   constexpr Case cases[] = {
      {"a repeated code", {{0, 0, "a"}, {1, 1, "b"}, {1, 1, "c"}}},
      {"a gap", {{0, 0, "a"}, {1, 1, "b"}, {3, 3, "c"}}},
      {"a code below the first", {{-1, -1, "a"}, {0, 0, "b"}, {1, 1, "c"}}},
      {"a value the name does not have", {{0, 0, "a"}, {1, 2, "b"}, {2, 2, "c"}}},
   };
   for (const Case &c : cases) {
      EXPECT_FALSE(ErrorText_RowsComplete(c.rows, 0)) << c.what;
   }
   EXPECT_TRUE(ErrorText_RowsComplete(kShuffled, 10));
   EXPECT_FALSE(ErrorText_RowsComplete(kShuffled, 9)) << "the list does not start at 9";
}

} // namespace

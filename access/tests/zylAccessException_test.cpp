/*
 * Checks that a copied exception keeps its code and its text.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "access/zylAccessException.h"

namespace {

TEST(ZylAccessException, CopyKeepsCodeAndText)
{
   const GrixZylAccess::ZylAccessException original(2000, "Cannot get content.");
   const GrixZylAccess::ZylAccessException copy = original;
   EXPECT_EQ(copy.GetCode(), 2000u);
   EXPECT_STREQ(copy.what(), "Cannot get content.");

   try {
      // If the type did not derive from std::logic_error, this would escape the handler and fail
      // the test.
      throw copy;
   } catch (const std::logic_error &e) {
      EXPECT_STREQ(e.what(), "Cannot get content.");
   }
}

} // namespace

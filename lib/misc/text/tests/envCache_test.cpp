#include "misc/text/envCache.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

TEST(UtilGetEnv, UnsetAndUnreadable)
{
   unsetenv("GZA_ENVCACHE_UNSET");
   EXPECT_EQ(Util_GetEnv("GZA_ENVCACHE_UNSET"), nullptr);
   /* Not UTF-8. */
   setenv("GZA_ENVCACHE_BAD", "caf\xE9", 1);
   EXPECT_EQ(Util_GetEnv("GZA_ENVCACHE_BAD"), nullptr);
   setenv("GZA_ENVCACHE_EMPTY", "", 1);
   ASSERT_NE(Util_GetEnv("GZA_ENVCACHE_EMPTY"), nullptr);
   EXPECT_STREQ(Util_GetEnv("GZA_ENVCACHE_EMPTY"), "");
}

/*
 * A pointer survives one change of the variable: p1 is still readable after the change to p2.
 * After the next change p1 is released (ASan would flag a read) and p2 is still readable.
 */
TEST(UtilGetEnv, PointersSurviveOneChange)
{
   setenv("GZA_ENVCACHE_V", "one", 1);
   const char *p1 = Util_GetEnv("GZA_ENVCACHE_V");
   ASSERT_NE(p1, nullptr);
   EXPECT_STREQ(p1, "one");
   /* Same value: the same pointer. */
   EXPECT_EQ(Util_GetEnv("GZA_ENVCACHE_V"), p1);

   setenv("GZA_ENVCACHE_V", "two", 1);
   const char *p2 = Util_GetEnv("GZA_ENVCACHE_V");
   ASSERT_NE(p2, nullptr);
   EXPECT_NE(p2, p1);
   EXPECT_STREQ(p2, "two");
   EXPECT_STREQ(p1, "one");

   setenv("GZA_ENVCACHE_V", "three", 1);
   const char *p3 = Util_GetEnv("GZA_ENVCACHE_V");
   EXPECT_STREQ(p3, "three");
   EXPECT_STREQ(p2, "two");

   /* Unsetting does not touch the cache: the next value is again a change. */
   unsetenv("GZA_ENVCACHE_V");
   EXPECT_EQ(Util_GetEnv("GZA_ENVCACHE_V"), nullptr);
   EXPECT_STREQ(p3, "three");
   setenv("GZA_ENVCACHE_V", "three", 1);
   EXPECT_EQ(Util_GetEnv("GZA_ENVCACHE_V"), p3);
}

/* Names are case-sensitive. */
TEST(UtilGetEnv, NamesAreCaseSensitive)
{
   setenv("GZA_ENVCACHE_CASE", "upper", 1);
   setenv("gza_envcache_case", "lower", 1);
   EXPECT_STREQ(Util_GetEnv("GZA_ENVCACHE_CASE"), "upper");
   EXPECT_STREQ(Util_GetEnv("gza_envcache_case"), "lower");
}

} // namespace

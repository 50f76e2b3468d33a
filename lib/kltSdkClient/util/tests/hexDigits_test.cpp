#include <gtest/gtest.h>

#include "kltSdkClient/util/hexDigits.h"

namespace {

TEST(KeepHexDigits, KeepsTheDigitsInOrderAndTheirCase)
{
   EXPECT_EQ(YoxRuveDodCommon::KeepHexDigits("60 05 D1 7a-0f"), "6005D17a0f");
   EXPECT_EQ(YoxRuveDodCommon::KeepHexDigits("6005d17a-0F"), "6005d17a0F");
   EXPECT_EQ(YoxRuveDodCommon::KeepHexDigits("xyz-\xc3\xa4 g"), "");
}

} // namespace

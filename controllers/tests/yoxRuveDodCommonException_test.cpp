/*
 * The controllers' exceptions: the code travels with a copy of the exception itself, but the
 * core runtime's Copy and Rethrow make a plain Pendrix::Exception of it, which is why the
 * controllers pass exceptions on with `throw;`.
 */
#include <gtest/gtest.h>

#include <memory>
#include <typeinfo>

#include "controllers/yoxRuveDodCommonException.h"

namespace {

using YoxRuveDodCommon::YoxErrorException;
using YoxRuveDodCommon::YoxRuveDodCommonException;

TEST(YoxErrorException, CodeAndTextTravelWithTheExceptionButNotThroughTheRuntimeCopy)
{
   YoxErrorException original(14015, "No NFC ticket available");
   YoxErrorException copy = original;
   EXPECT_EQ(copy.GetCode(), 14015u);
   EXPECT_STREQ(copy.what(), "No NFC ticket available");

   try {
      try {
         throw original;
      } catch (const YoxRuveDodCommonException &) {
         throw;
      }
   } catch (const YoxErrorException &e) {
      EXPECT_EQ(e.GetCode(), 14015u);
   }

   std::unique_ptr<Pendrix::Exception> plain(original.Copy());
   EXPECT_EQ(typeid(*plain), typeid(Pendrix::Exception));
   EXPECT_EQ(plain->GetMessage(), "No NFC ticket available");
   EXPECT_THROW(
      try { original.Rethrow(); } catch (const YoxErrorException &) { ADD_FAILURE(); },
      Pendrix::Exception);
}

} // namespace

/*
 * Kept credentials: encoded, recoverable, replaced and cleared.
 */
#include <gtest/gtest.h>

#include <string>

#include "kltSdkClient/keptSecret.h"

namespace {

// Follows one secret through setting, encoding, revealing, replacing and clearing.
TEST(KeptSecret, KeepsBase64AndRevealsTheTextAgain)
{
   KltSdkClient::KeptSecret secret;
   EXPECT_TRUE(secret.IsEmpty());
   // The length of 11 is explicit because of the embedded zero byte, and \xff checks a byte
   // outside ASCII.
   std::string text("pa\0ss\xff word", 11);
   secret.Set(text);
   EXPECT_FALSE(secret.IsEmpty());
   EXPECT_STREQ(secret.Encoded(), "cGPJq7O/BFninmO=");
   KltSdkClient::SecretText clear;
   secret.Reveal(clear);
   EXPECT_EQ(clear.Get(), text);

   secret.Set("");
   EXPECT_TRUE(secret.IsEmpty());
   // Reuses the same output, so the earlier text must be replaced.
   secret.Reveal(clear);
   EXPECT_EQ(clear.Get(), "");

   secret.Set("x");
   secret.Clear();
   EXPECT_TRUE(secret.IsEmpty());
   EXPECT_STREQ(secret.Encoded(), "");
}

} // namespace

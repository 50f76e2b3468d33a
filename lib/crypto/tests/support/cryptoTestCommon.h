/*
 * Helpers of the crypto library's tests: rows by name, texts handed back by the library, and
 * the output of the independent Python readers and writers under tests/support.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "crypto/cryptoCipher.h"
#include "crypto/cryptoError.h"

namespace CryptoTest {

inline const CryptoCipher *
Cipher(const char *name)
{
   const CryptoCipher *c = nullptr;
   EXPECT_EQ(CryptoCipher_FromName(name, &c), 0) << name;
   return c;
}

/* A text of length bytes and its terminator as a string; the text is wiped and released. */
inline std::string
TakeText(char *text, size_t length)
{
   std::string s(text, length);
   EXPECT_EQ(text[length], '\0');
   Crypto_ZeroFree(text, length + 1);
   return s;
}

/*
 * What a script runs to: its standard output without the last line feeds. The script is a
 * path from the source folder; arguments are quoted for the shell as they stand.
 */
inline std::string
PythonOutput(const std::string &script, const std::string &arguments)
{
   std::string out = testing::TempDir() + "cryptoTestPython." +
                     testing::UnitTest::GetInstance()->current_test_info()->name() + ".out";
   std::string command = std::string("/usr/bin/python3 '") + GZA_SOURCE_DIR + "/" + script +
                         "' " + arguments + " > '" + out + "'";
   EXPECT_EQ(system(command.c_str()), 0) << command;
   std::ifstream in(out);
   std::string text(std::istreambuf_iterator<char>(in), {});
   remove(out.c_str());
   while (!text.empty() && text.back() == '\n') {
      text.pop_back();
   }
   return text;
}

} // namespace CryptoTest

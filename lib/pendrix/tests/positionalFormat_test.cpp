/*
 * Positional formats and the text of typed arguments.
 */
#include "pendrix/positionalFormat.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "pendrix/captureSink.h"
#include "pendrix/logger.h"

namespace {

using Pendrix::FormatPositional;
using Pendrix::LogArgText;

// Checks placeholder replacement on ready-made texts, then the text made from each argument type,
// then both together through a logger. Replacement is a single pass over the format: numbers pick
// arguments in any order and may repeat, a doubled percent sign becomes one, and what cannot be
// resolved stays as written.
TEST(PositionalFormatTest, ReplacesNumberedArguments)
{
   struct Case {
      const char *format;
      std::vector<std::string> args;
      const char *expected;
   };
   // A placeholder is one digit from 1 to 9, so "%10" is "%1" followed by a zero and gives "x0". A
   // number beyond the arguments, such as "%3" with two, is left in the text, and unused arguments
   // are dropped silently.
   const Case cases[] = {
      {"%1: Get file name for %2.\n", {"GrixZylAccess_GetFileName", "[ds1] vm/a.tvdk"},
       "GrixZylAccess_GetFileName: Get file name for [ds1] vm/a.tvdk.\n"},
      {"%2 before %1", {"one", "two"}, "two before one"},
      {"%1%1", {"ab"}, "abab"},
      {"100%% done, %1%%", {"7"}, "100% done, 7%"},
      {"%3 is missing", {"a", "b"}, "%3 is missing"},
      {"%0, %a, %-1 and a trailing %", {"x"}, "%0, %a, %-1 and a trailing %"},
      {"%10", {"x"}, "x0"},
      {"%1 %2", {"%2", "b"}, "%2 b"}, /* argument texts are not expanded again */
      {"%9", {"1", "2", "3", "4", "5", "6", "7", "8", "nine"}, "nine"},
      {"", {"unused"}, ""},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(FormatPositional(c.format, c.args), c.expected) << c.format;
   }
}

// An enum prints as its number, not its name, so Red gives "2".
enum class Color { Red = 2 };

TEST(PositionalFormatTest, ArgumentTextByType)
{
   const char *nullText = nullptr;
   // A null text pointer has its own result, since building a string from it would be undefined.
   EXPECT_EQ(LogArgText(nullText), "(null)");
   EXPECT_EQ(LogArgText("literal"), "literal");
   EXPECT_EQ(LogArgText(std::string("string")), "string");
   EXPECT_EQ(LogArgText(std::string_view("view")), "view");
   EXPECT_EQ(LogArgText('c'), "c");
   EXPECT_EQ(LogArgText(true), "true");
   EXPECT_EQ(LogArgText(false), "false");
   EXPECT_EQ(LogArgText(-5), "-5");
   // The 8-bit integers are character types in C++, and a stream would print them as characters.
   // Here they must come out as numbers, while a plain char stays a character.
   EXPECT_EQ(LogArgText(static_cast<int8_t>(-8)), "-8");
   EXPECT_EQ(LogArgText(static_cast<uint8_t>(200)), "200");
   EXPECT_EQ(LogArgText(42u), "42");
   // This value has no positive counterpart in 64 bits, so code that negates first and prints the
   // digits would overflow.
   EXPECT_EQ(LogArgText(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
   EXPECT_EQ(LogArgText(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
   EXPECT_EQ(LogArgText(0.5), "0.5");
   // The float is widened to double before printing, which brings out the rounding error that 0.1f
   // already has.
   EXPECT_EQ(LogArgText(0.1f), "0.10000000149011612");
   EXPECT_EQ(LogArgText(Color::Red), "2");
   EXPECT_EQ(LogArgText(static_cast<const void *>(nullptr)), "0x0");
   int value = 0;
   // The address differs between runs, so only its prefix can be compared.
   EXPECT_EQ(LogArgText(&value).substr(0, 2), "0x");
}

TEST(PositionalFormatTest, LoggerFormatsTypedArguments)
{
   Pendrix::Ref<Pendrix::Service::Logger> logger =
      Pendrix::Service::Logger::sDefaultLogger->CreateLogger("test.positional");
   logger->SetLevel(Pendrix::Service::kLogTrivia);
   Pendrix::Service::ScopedLogCapture capture;
   logger->Log(5, "%1: Caller level %2 maps to %3 (%4).", std::string("X::Init"), 250u, 7, true);
   // The format is processed even without arguments, so a literal percent sign has to be doubled
   // here too.
   logger->Log(5, "no arguments 100%%");
   EXPECT_EQ(capture->GetLines(),
             (std::vector<std::string>{"X::Init: Caller level 250 maps to 7 (true).",
                                       "no arguments 100%"}));
}

} // namespace

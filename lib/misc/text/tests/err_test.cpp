/*
 * Checks how system error numbers become short UTF-8 texts and how those texts are kept. The tests
 * go through two routes: ErrFormatCode writes a fresh text into the caller's buffer, while
 * Err_ErrorString hands out one stored text per number, which Err_StringToCode maps back by its
 * address. Where a test needs a certain system message, it first installs one for a number of its
 * own and only then asks for the text. Stored texts outlive a change of the system message, so
 * reusing a number in another test could bring back an older text.
 */
#include "misc/text/err.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "misc/win32/win32u.h"
#include "platform/platformError.h"

namespace {

/* Numbers of the application-defined range (bit 29) that no system text has; each test its own. */
constexpr uint32_t kCustomBase = 0x20000000;

class ErrTest : public ::testing::Test {
protected:
   // Runs after each test, even one that a failed ASSERT ended early, so messages installed by one
   // test do not reach the next.
   void TearDown() override { Win32U_ResetSystemMessagesForTest(); }
};

TEST_F(ErrTest, TextsAreTheSystemsWithoutTheirEnding)
{
   // The ERROR_BAD_EXE_FORMAT row keeps its "%1": inserts are left unexpanded, so a text must not
   // be passed on as a format string.
   struct {
      uint32_t number;
      const char *text;
   } cases[] = {
      {ERROR_SUCCESS, "The operation completed successfully"},
      {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified"},
      {ERROR_ACCESS_DENIED, "Access is denied"},
      {ERROR_SHARING_VIOLATION,
       "The process cannot access the file because it is being used by another process"},
      {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists"},
      {ERROR_BAD_EXE_FORMAT, "%1 is not a valid Win32 application"},
      {ERROR_IO_DEVICE, "The request could not be performed because of an I/O device error"},
      {WSAEWOULDBLOCK, "A non-blocking socket operation could not be completed immediately"},
      {WSAECONNREFUSED, "No connection could be made because the target machine actively refused it"},
   };
   for (const auto &c : cases) {
      EXPECT_STREQ(Err_ErrorString(c.number), c.text) << c.number;
   }
}

TEST_F(ErrTest, EveryNumberOfThePlatformLayerHasASystemText)
{
   const uint32_t numbers[] = {
      ERROR_SUCCESS, ERROR_INVALID_FUNCTION, ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND,
      ERROR_TOO_MANY_OPEN_FILES, ERROR_ACCESS_DENIED, ERROR_INVALID_HANDLE, ERROR_NOT_ENOUGH_MEMORY,
      ERROR_NOT_SAME_DEVICE, ERROR_WRITE_PROTECT, ERROR_BAD_UNIT, ERROR_NOT_READY,
      ERROR_GEN_FAILURE, ERROR_SHARING_VIOLATION, ERROR_LOCK_VIOLATION,
      ERROR_SHARING_BUFFER_EXCEEDED, ERROR_NOT_SUPPORTED, ERROR_FILE_EXISTS,
      ERROR_INVALID_PARAMETER, ERROR_BROKEN_PIPE, ERROR_DISK_FULL, ERROR_INSUFFICIENT_BUFFER,
      ERROR_WAIT_NO_CHILDREN, ERROR_SEEK_ON_DEVICE, ERROR_DIR_NOT_EMPTY, ERROR_BUSY,
      ERROR_ALREADY_EXISTS, ERROR_BAD_EXE_FORMAT, ERROR_FILENAME_EXCED_RANGE, ERROR_FILE_TOO_LARGE,
      ERROR_INVALID_ADDRESS, ERROR_OPERATION_ABORTED, ERROR_FILE_INVALID,
      ERROR_NO_UNICODE_TRANSLATION, ERROR_IO_DEVICE, ERROR_POSSIBLE_DEADLOCK,
      ERROR_TOO_MANY_LINKS, ERROR_RETRY, ERROR_TIMEOUT, ERROR_NOT_ENOUGH_QUOTA,
      ERROR_CANT_RESOLVE_FILENAME, WSAEINTR, WSAEBADF, WSAEACCES, WSAEFAULT, WSAEINVAL, WSAEMFILE,
      WSAEWOULDBLOCK, WSAEALREADY, WSAENOTSOCK, WSAEDESTADDRREQ, WSAEMSGSIZE, WSAEPROTOTYPE,
      WSAENOPROTOOPT, WSAEPROTONOSUPPORT, WSAESOCKTNOSUPPORT, WSAEOPNOTSUPP, WSAEPFNOSUPPORT,
      WSAEAFNOSUPPORT, WSAEADDRINUSE, WSAEADDRNOTAVAIL, WSAENETDOWN, WSAENETUNREACH,
      WSAENETRESET, WSAECONNABORTED, WSAECONNRESET, WSAENOBUFS, WSAEISCONN, WSAENOTCONN,
      WSAESHUTDOWN, WSAETIMEDOUT, WSAECONNREFUSED, WSAENAMETOOLONG, WSAEHOSTDOWN,
      WSAEHOSTUNREACH,
      /* and those the Win32U layer reports */
      13, 18, 123, 126, 127, 234, 267, 317,
   };
   for (uint32_t number : numbers) {
      std::string text = Err_ErrorString(number);
      // Searching backwards from position 0 can match only at the very start, so npos means the
      // text does not begin with the fallback wording.
      EXPECT_EQ(text.rfind("Unknown error", 0), std::string::npos) << number;
      // This must be an ASSERT: back() below is undefined on an empty string.
      ASSERT_FALSE(text.empty()) << number;
      // Looks at the whole text, so a line break inside the message would fail here too, not just
      // one at its end.
      EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << number;
      EXPECT_NE(text.back(), '.') << number;
   }
}

TEST_F(ErrTest, OneStablePointerPerNumberThatMapsBack)
{
   const char *first = Err_ErrorString(ERROR_DISK_FULL);
   EXPECT_EQ(Err_ErrorString(ERROR_DISK_FULL), first);
   EXPECT_EQ(Err_StringToCode(first), ERROR_DISK_FULL);

   // The copy has equal bytes at a different address. The lookup compares addresses, so it yields
   // -1, which no 32-bit number held in an int64_t can equal.
   std::string copy(first);
   EXPECT_EQ(Err_StringToCode(copy.c_str()), -1) << "an equal text elsewhere is not ours";
   EXPECT_EQ(Err_StringToCode("There is not enough space on the disk"), -1);
   EXPECT_EQ(Err_StringToCode(nullptr), -1);
}

TEST_F(ErrTest, NumbersWithoutATextAreUnknownAndCachedToo)
{
   // The decimal part is signed and the hexadecimal part is not: 0xDEADBEEF is 3735928559, and
   // less 2^32 that gives -559038737.
   struct {
      uint32_t number;
      const char *text;
   } cases[] = {
      {kCustomBase + 1, "Unknown error 536870913 (0x20000001)"},
      {0xDEADBEEF, "Unknown error -559038737 (0xdeadbeef)"},
      {99999, "Unknown error 99999 (0x1869f)"},
   };
   for (const auto &c : cases) {
      const char *text = Err_ErrorString(c.number);
      EXPECT_STREQ(text, c.text);
      EXPECT_EQ(Err_ErrorString(c.number), text);
      // The way back gives the unsigned value, 3735928559 for the second row, not the negative
      // number shown in its text.
      EXPECT_EQ(Err_StringToCode(text), static_cast<int64_t>(c.number));
   }
}

TEST_F(ErrTest, AskingLeavesTheLastErrorAndErrnoAsTheyWere)
{
   /* Both the first request (formatting, allocating) and a cached one. */
   for (int round = 0; round < 2; round++) {
      Platform_SetLastError(kCustomBase + 2);
      errno = EXDEV;
      const char *text = Err_LastErrorString();
      EXPECT_STREQ(text, "Unknown error 536870914 (0x20000002)");
      EXPECT_EQ(Platform_GetLastError(), kCustomBase + 2);
      EXPECT_EQ(errno, EXDEV);

      // Both values differ from those of the first half, so leftovers from there cannot satisfy
      // the checks below.
      Platform_SetLastError(ERROR_LOCK_VIOLATION);
      errno = ENOSPC;
      EXPECT_NE(Err_ErrorString(kCustomBase + 3), nullptr);
      EXPECT_EQ(Platform_GetLastError(), ERROR_LOCK_VIOLATION);
      EXPECT_EQ(errno, ENOSPC);
   }
}

TEST_F(ErrTest, SuffixesAreStrippedInListOrderUntilNoneEnds)
{
   // Endings are removed repeatedly: "Mixed\r\n.\n\r" loses its last line break characters, then
   // the period, then the line break before it. A period or line break inside the text stays. A
   // message that is nothing but endings, or empty from the start, gives an empty text and not the
   // "Unknown error" fallback.
   struct {
      const char16_t *system;
      const char *text;
   } cases[] = {
      {u"Plain.\r\n", "Plain"},
      {u"Period, return and feed.\r\n", "Period, return and feed"},
      {u"Mixed\r\n.\n\r", "Mixed"},
      {u"Full stop\u3002\r\n", "Full stop"},
      {u"Both.\u3002.", "Both"},
      {u"Inner. dot", "Inner. dot"},
      {u"Ellipsis...", "Ellipsis"},
      {u".\r\n", ""},
      {u"", ""},
      {u"Two lines\r\nsecond.\r\n", "Two lines\r\nsecond"},
   };
   uint32_t number = kCustomBase + 0x100;
   for (const auto &c : cases) {
      Win32U_SetSystemMessageForTest(number, c.system);
      char buffer[64];
      EXPECT_STREQ(ErrFormatCode(number, buffer, sizeof buffer), c.text);
      number++;
   }
}

TEST_F(ErrTest, TextsAreCutOnACharacterBoundary)
{
   /* "abc" and a two-byte character: six bytes with the NUL. */
   Win32U_SetSystemMessageForTest(kCustomBase + 0x200, u"abc\u00FC");
   // Five bytes leave four for text. "abc" takes three and the next character needs two, so it is
   // dropped whole instead of being split.
   char small[5];
   EXPECT_STREQ(ErrFormatCode(kCustomBase + 0x200, small, sizeof small), "abc");
   char exact[6];
   EXPECT_STREQ(ErrFormatCode(kCustomBase + 0x200, exact, sizeof exact), "abc\xC3\xBC");

   /* A cached text longer than the 2048-byte buffer ends on a whole character. */
   std::u16string longText(2046, u'a');
   // The buffer holds 2047 bytes and the NUL. After 2046 letters one byte is left, too little for
   // the two-byte character, so the text ends at the letters.
   longText += u"\u00FC and more";
   Win32U_SetSystemMessageForTest(kCustomBase + 0x201, longText.c_str());
   std::string cached = Err_ErrorString(kCustomBase + 0x201);
   EXPECT_EQ(cached, std::string(2046, 'a'));
}

TEST_F(ErrTest, TheFirstTextOfANumberIsTheOneKept)
{
   uint32_t number = kCustomBase + 0x300;
   Win32U_SetSystemMessageForTest(number, u"First text.\r\n");
   const char *first = Err_ErrorString(number);
   EXPECT_STREQ(first, "First text");

   Win32U_SetSystemMessageForTest(number, u"Second text.\r\n");
   // Compares addresses: the stored text is neither replaced nor rebuilt when the system message
   // changes.
   EXPECT_EQ(Err_ErrorString(number), first);
   EXPECT_STREQ(Err_ErrorString(number), "First text");
   char buffer[64];
   EXPECT_STREQ(ErrFormatCode(number, buffer, sizeof buffer), "Second text")
      << "formatting itself is not cached";
}

} // namespace

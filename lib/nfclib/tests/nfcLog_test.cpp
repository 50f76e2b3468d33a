/*
 * NFC log sink: level filter, prefixes and where each level goes.
 */
#include "nfclib/nfcLog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pendrix/captureSink.h"

namespace {

using Pendrix::Service::LogRecord;
using Pendrix::Service::ScopedLogCapture;

// Six calls pass the filter between the first and last level change and two are dropped. With the
// level at 2 the info and verbose calls leave no record, so the record after the warning is the
// next level line. The trailing newline of each format is not part of the recorded text.
TEST(NfcLogTest, LevelFiltersAndRoutesLines) {
   ScopedLogCapture capture;
   int32_t previous = Nfc_SetLogLevel(NFC_LOG_WARNING);
   NfcLogError("%s: failed %d\n", "Op", 3);
   NfcLogWarning("%s: careful\n", "Op");
   NfcLogInfo("%s: dropped\n", "Op");
   NfcLogVerbose("dropped\n");
   EXPECT_EQ(Nfc_SetLogLevel(NFC_LOG_TRIVIA), NFC_LOG_WARNING);
   // 1 << 40 does not fit in 32 bits, so printing 1099511627776 shows that %I64u takes a full
   // 64-bit argument.
   NfcLogInfo("%s: info %I64u\n", "Op", static_cast<uint64_t>(1) << 40);
   NfcLogTrivia("trivia\n");
   Nfc_SetLogLevel(previous);

   std::vector<LogRecord> records = capture->GetRecords();
   // The seventh record is the level line from restoring the previous level, which is why the
   // restore comes before the records are read.
   ASSERT_EQ(records.size(), 7u);
   EXPECT_EQ(records[0].text, "Setting NFC log level to 2");
   EXPECT_EQ(records[1].text, "[NFC ERROR]Op: failed 3");
   EXPECT_EQ(records[2].text, "[NFC WARNING]Op: careful");
   EXPECT_EQ(records[3].text, "Setting NFC log level to 5");
   EXPECT_EQ(records[4].text, "[NFC INFO]Op: info 1099511627776");
   EXPECT_EQ(records[5].text, "[NFC TRIVIA]trivia");
   /* Errors and warnings go out as Warning, the rest as Log. */
   EXPECT_EQ(records[1].level, records[2].level);
   EXPECT_EQ(records[4].level, records[5].level);
   EXPECT_NE(records[1].level, records[4].level);
   EXPECT_EQ(records[4].level, records[0].level);
}

TEST(NfcLogTest, NothingAtLevelNoneAndLongLinesAreCut) {
   ScopedLogCapture capture;
   int32_t previous = Nfc_SetLogLevel(NFC_LOG_NONE);
   NfcLogError("never\n");
   // Level changes are logged even at NFC_LOG_NONE, so the error kept from this point is lines[2],
   // after two level lines.
   Nfc_SetLogLevel(NFC_LOG_ERROR);
   NfcLogError("%s", std::string(3000, 'a').c_str());
   Nfc_SetLogLevel(previous);
   std::vector<std::string> lines = capture->GetLines();
   ASSERT_EQ(lines.size(), 4u); /* three level lines and the cut error */
   // The cut counts the prefix: 11 characters of "[NFC ERROR]" and 1012 of the 3000 letters make a
   // line of 1023.
   EXPECT_EQ(lines[2], "[NFC ERROR]" + std::string(1023 - 11, 'a'));
}

} // namespace

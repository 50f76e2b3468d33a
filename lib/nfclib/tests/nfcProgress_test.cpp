/*
 * Progress adapters: percentages, a zero total, and missing callbacks.
 */
#include "nfclib/nfcProgress.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "nfclib/nfcLog.h"
#include "pendrix/captureSink.h"

namespace {

// Drives the two progress adapters with a recording callback and checks both what reaches the
// callback and what the adapter returns. Seen is passed as the client data: Record appends each
// percentage to it and returns its answer, so a test can make the callback ask for a stop. A
// missing callback counts as "continue", while a total of zero returns false without calling back.
struct Seen {
   std::vector<int> percents;
   bool answer = true;
};

bool
Record(void *clientData, int percent)
{
   Seen *seen = static_cast<Seen *>(clientData);
   seen->percents.push_back(percent);
   return seen->answer;
}

TEST(NfcProgressTest, PairAdapterReportsPercentages) {
   Seen seen;
   NfcProgressPair pair{&Record, &seen};
   EXPECT_TRUE(NfcProgressCbWrapper(&pair, 0, 200));
   // 199 of 200 is 99.5 percent and is reported as 99: the value is cut, not rounded, so 100
   // appears only at the end.
   EXPECT_TRUE(NfcProgressCbWrapper(&pair, 199, 200));
   // Multiplying this value by 100 first would not fit in 64 bits.
   EXPECT_TRUE(NfcProgressCbWrapper(&pair, UINT64_MAX, UINT64_MAX)); /* no overflow */
   seen.answer = false;
   EXPECT_FALSE(NfcProgressCbWrapper(&pair, 1, 2));
   EXPECT_EQ(seen.percents, (std::vector<int>{0, 99, 100, 50}));

   NfcProgressPair empty{nullptr, nullptr};
   EXPECT_TRUE(NfcProgressCbWrapper(&empty, 1, 2));
   EXPECT_TRUE(NfcProgressCbWrapper(nullptr, 1, 2));
}

TEST(NfcProgressTest, ZeroTotalStopsWithALine) {
   Pendrix::Service::ScopedLogCapture capture;
   int32_t previous = Nfc_SetLogLevel(NFC_LOG_TRIVIA);
   Seen seen;
   NfcProgressPair pair{&Record, &seen};
   EXPECT_FALSE(NfcProgressCbWrapper(&pair, 1, 0));
   NfcObjProgressRecord record{&pair, 1, 0};
   EXPECT_FALSE(NfcObjProgressCbWrapper(&record));
   // The level is restored before the captured lines are read, so anything logged by this call is
   // part of the count of four below.
   Nfc_SetLogLevel(previous);
   EXPECT_TRUE(seen.percents.empty());
   std::vector<std::string> lines = capture->GetLines();
   ASSERT_EQ(lines.size(), 4u);
   EXPECT_EQ(lines[1], "[NFC TRIVIA]NfcProgressCbWrapper: max is 0!");
   EXPECT_EQ(lines[2], "[NFC ERROR]NfcObjProgressCbWrapper: Total bytes is 0!");
}

TEST(NfcProgressTest, RecordAdapterReportsPercentages) {
   Seen seen;
   NfcProgressPair pair{&Record, &seen};
   NfcObjProgressRecord record{&pair, 25, 100};
   EXPECT_TRUE(NfcObjProgressCbWrapper(&record));
   record.pair = nullptr;
   EXPECT_TRUE(NfcObjProgressCbWrapper(&record));
   EXPECT_EQ(seen.percents, std::vector<int>{25});
}

} // namespace

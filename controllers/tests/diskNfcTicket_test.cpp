/*
 * The NFC ticket object and the crypto key its construction pushes: when it pushes, with
 * which texts, that its release removes with the same texts, and that a failing removal
 * stays inside the destructor. The disk here never reaches a server.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "controllers/datastoreDiskSpec.h"
#include "controllers/diskNfcTicket.h"
#include "pendrix/app.h"
#include "pendrix/captureSink.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using YoxRuveDodCommon::DiskNfcTicket;

// A disk that records what the ticket asks of it and can be told to fail. It is built on null
// connection and datastore references, which works because the overridden methods answer without
// them.
class KeyDisk : public YoxRuveDodCommon::Controller::DatastoreDiskSpec {
public:
   explicit KeyDisk(bool encrypted)
      : DatastoreDiskSpec(nullptr, true, nullptr, "[ds1] a.tvdk"), mEncrypted(encrypted)
   {
   }

   bool IsEncrypted() override
   {
      // The question itself is recorded, so a test can tell "not encrypted" from "never asked".
      calls.push_back("IsEncrypted");
      return mEncrypted;
   }
   void PushCryptoKeyToHost(const std::string &host, const std::string &thumbprint,
                            const std::string &tag) override
   {
      // Recorded before the possible throw, so a refused push still shows up in the list.
      calls.push_back("push " + host + " " + thumbprint);
      // Kept apart from `calls` because the tag is random; the call texts can then be compared
      // with fixed strings.
      tags.push_back(tag);
      if (failPush) {
         throw std::runtime_error("push refused");
      }
   }
   void RemoveCryptoKeyFromHost(const std::string &host, const std::string &thumbprint,
                                const std::string &tag) override
   {
      calls.push_back("remove " + host + " " + thumbprint);
      tags.push_back(tag);
      if (failRemove) {
         throw std::runtime_error("host gone");
      }
   }

   std::vector<std::string> calls;
   std::vector<std::string> tags;
   bool failPush = false;
   bool failRemove = false;

private:
   bool mEncrypted;
};

// The ticket keeps a raw pointer to `disk` and calls it again from its destructor when a key was
// pushed, so the disk must outlive the ticket.
std::unique_ptr<DiskNfcTicket> Ticket(KeyDisk &disk, bool pushKey)
{
   return std::make_unique<DiskNfcTicket>("hyx01", "10.0.0.7", 902, 0, "qela-nfcssl",
                                          "qela-nfc", "1.0", "session-1", "aa:bb", pushKey,
                                          &disk);
}

// The text and number arguments all differ, so two of them swapped on the way into the ticket
// would be noticed, even the similar "qela-nfcssl" and "qela-nfc".
TEST(DiskNfcTicket, KeepsWhatItWasMadeFrom)
{
   KeyDisk disk(false);
   std::unique_ptr<DiskNfcTicket> ticket = Ticket(disk, false);
   EXPECT_EQ(ticket->GetHostName(), "hyx01");
   EXPECT_EQ(ticket->GetBackupNfcAddress(), "10.0.0.7");
   EXPECT_EQ(ticket->GetPort(), 902u);
   EXPECT_EQ(ticket->GetAgentKind(), 0u);
   EXPECT_EQ(ticket->GetServiceName(), "qela-nfcssl");
   EXPECT_EQ(ticket->GetTicketService(), "qela-nfc");
   EXPECT_EQ(ticket->GetTicketText(), "1.0");
   EXPECT_EQ(ticket->GetSessionId(), "session-1");
   EXPECT_EQ(ticket->GetSslThumbprint(), "aa:bb");
   EXPECT_FALSE(ticket->IsKeyPushed());
   EXPECT_EQ(ticket->GetClientTag(), "");
}

TEST(DiskNfcTicket, PushesOnlyForAnEncryptedDiskAskedToAndRemovesWithTheSameTexts)
{
   // The flag is tested before the disk is asked: with pushKey false not even IsEncrypted is
   // called, although that disk is encrypted.
   struct Case {
      bool pushKey;
      bool encrypted;
      std::vector<std::string> calls;
   } cases[] = {
      {false, true, {}},
      {true, false, {"IsEncrypted"}},
      {true, true, {"IsEncrypted", "push hyx01 aa:bb", "remove hyx01 aa:bb"}},
   };
   for (const Case &c : cases) {
      KeyDisk disk(c.encrypted);
      std::string tag;
      {
         // The inner scope ends the ticket's life before the calls are compared, as the removal
         // happens in its destructor.
         std::unique_ptr<DiskNfcTicket> ticket = Ticket(disk, c.pushKey);
         EXPECT_EQ(ticket->IsKeyPushed(), c.pushKey && c.encrypted);
         // Copied out because the tag is still needed after the ticket is gone.
         tag = ticket->GetClientTag();
      }
      EXPECT_EQ(disk.calls, c.calls) << c.pushKey << c.encrypted;
      if (c.pushKey && c.encrypted) {
         /* "Grix-" and the 47-character spaced text of a random UUID. */
         EXPECT_THAT(tag, ::testing::MatchesRegex("Grix-[0-9a-f]{2}( [0-9a-f]{2}){7}-[0-9a-f]{2}"
                                                  "( [0-9a-f]{2}){7}"));
         // One entry from the push and one from the removal, both equal to the tag the ticket
         // reported.
         EXPECT_THAT(disk.tags, ElementsAre(tag, tag));
      } else {
         EXPECT_EQ(tag, "");
      }
   }
   KeyDisk disk(true);
   // The temporary ticket lives until the end of this statement, so its key is already removed
   // when the next ticket is made. The second tag must still be a new one.
   std::string first = Ticket(disk, true)->GetClientTag();
   EXPECT_NE(Ticket(disk, true)->GetClientTag(), first);
}

TEST(DiskNfcTicket, FailedPushLeavesNoTicketAndNothingToRemove)
{
   KeyDisk disk(true);
   disk.failPush = true;
   // The push runs inside the constructor. When that throws, no object exists and its destructor
   // never runs, so no removal may follow in the recorded calls.
   EXPECT_THROW(Ticket(disk, true), std::runtime_error);
   EXPECT_THAT(disk.calls, ElementsAre("IsEncrypted", "push hyx01 aa:bb"));
}

TEST(DiskNfcTicket, FailedRemovalIsLoggedAtLevel4AndStaysInside)
{
   KeyDisk disk(true);
   disk.failRemove = true;
   Pendrix::Ref<Pendrix::Service::Logger> logger = Pendrix::Service::GetApp()->GetLogger();
   // The logger belongs to the application and is shared with other tests, so its level is saved
   // here and put back below.
   const int32_t level = logger->GetLevel();
   logger->SetLevel(Pendrix::Service::kLogNotice);
   Pendrix::Service::ScopedLogCapture capture;
   std::unique_ptr<DiskNfcTicket> ticket = Ticket(disk, true);
   std::string tag = ticket->GetClientTag();
   // A destructor is noexcept by default, so an exception leaving it would end the process; the
   // ticket has to catch the disk's error itself.
   EXPECT_NO_THROW(ticket.reset());
   // Restored before the assertions, since a failing ASSERT leaves the test at once and would skip
   // it.
   logger->SetLevel(level);
   std::vector<Pendrix::Service::LogRecord> records = capture->GetRecords();
   // Exactly one record: neither making the ticket nor pushing the key may log at this level. It
   // also guards the access to records[0].
   ASSERT_EQ(records.size(), 1u);
   EXPECT_EQ(records[0].level, Pendrix::Service::kLogNotice);
   EXPECT_EQ(records[0].text,
             "Fail to remove the crypto key of tag " + tag + " from host hyx01: host gone");
}

} // namespace

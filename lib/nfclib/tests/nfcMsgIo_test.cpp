/*
 * Message exchange on a session: NFC_ERROR decoding with its text, the receive rules for
 * announced texts, and the reply checks of the request/reply exchange.
 */
#include "nfclib/nfcMsgIo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "nfclib/nfcLog.h"
#include "nfclib/nfcSession.h"
#include "pendrix/captureSink.h"
#include "support/nfcFakePeer.h"

namespace {

using NfcTest::FakePeer;
using Pendrix::Service::ScopedLogCapture;

class NfcMsgIoTest : public ::testing::Test {
protected:
   void SetUp() override { previousLevel = Nfc_SetLogLevel(NFC_LOG_TRIVIA); }
   void TearDown() override { Nfc_SetLogLevel(previousLevel); }

   /* The peer answers with an NFC_ERROR and its announced text bytes. */
   NfcMsg ErrorReply(uint32_t errorClass, uint32_t code, const std::string &text,
                     uint32_t announced)
   {
      // The header is returned to the caller while the text goes straight into the peer's stream.
      // A caller that feeds the returned header as well gets it after the text, so that use works
      // with an empty text.
      NfcMsg msg;
      NfcMsgError fields{errorClass, code, announced};
      NfcMsg_BuildError(&msg, &fields);
      peer.Feed(text);
      return msg;
   }

   FakePeer peer;
   int32_t previousLevel = 0;
};

// The error class selects how the code is read. For the NFC class the code itself becomes the
// result, as 13 becomes NFC_FILE_LOCKED, while the ruveDod and fileIO classes give one fixed
// result and pass the code on as the sub error. In the other cases the sub error keeps its preset
// 0xAAAA.
TEST_F(NfcMsgIoTest, ErrorClassesDecideTheResult) {
   struct {
      uint32_t errorClass;
      uint32_t code;
      NfcErrorCode result;
      uint32_t subError;
   } cases[] = {
      {NFC_ERROR_CLASS_RUVEDOD, 7, NFC_RUVEDOD_ERROR, 7},
      {NFC_ERROR_CLASS_NFC, 13, NFC_FILE_LOCKED, 0xAAAA},
      {NFC_ERROR_CLASS_FILEIO, 6, NFC_FILE_ERROR, 6},
      {5, 1, NFC_SESSION_ERROR, 0xAAAA},
      /* An error message claiming success is not a success. */
      {NFC_ERROR_CLASS_NFC, 0, NFC_SESSION_ERROR, 0xAAAA},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.errorClass * 100 + c.code);
      // The explicit length of 2 keeps the NUL in the string; it is part of the announced text.
      NfcMsg msg = ErrorReply(c.errorClass, c.code, std::string("x\0", 2), 2);
      uint32_t subError = 0xAAAA;
      EXPECT_EQ(NfcFssrvrProcessErrorMsg(peer.Session(), &msg, &subError), c.result);
      EXPECT_EQ(subError, c.subError);
      // The text must be consumed whatever the class, even an unknown one, or the next message on
      // this session would start in the middle of it.
      EXPECT_EQ(peer.Unread(), 0u);
   }
}

// The announced length counts the NUL: "disk gone" is 9 characters and is announced as 10. The
// second call passes no sub error pointer, which the decoder accepts.
TEST_F(NfcMsgIoTest, ErrorLinesCarryTheReceivedText) {
   ScopedLogCapture capture;
   NfcMsg msg = ErrorReply(NFC_ERROR_CLASS_RUVEDOD, 7, std::string("disk gone\0", 10), 10);
   uint32_t subError = 0;
   NfcFssrvrProcessErrorMsg(peer.Session(), &msg, &subError);
   msg = ErrorReply(NFC_ERROR_CLASS_FILEIO, 6, std::string("nf\0", 3), 3);
   NfcFssrvrProcessErrorMsg(peer.Session(), &msg, nullptr);
   EXPECT_EQ(capture->GetLines(), (std::vector<std::string>{
      "[NFC ERROR]NfcFssrvrProcessErrorMsg: received ruveDod error 7 from server: disk gone",
      "[NFC ERROR]Received fileIO error 6 from server: nf",
   }));
}

// Whatever is wrong with the text, the result stays the error code from the header, and the final
// log line ends with an empty text.
TEST_F(NfcMsgIoTest, ABadErrorTextDoesNotHideTheError) {
   struct {
      std::string text;
      uint32_t announced;
      size_t leftUnread;
   } cases[] = {
      {"", 0, 0},                               /* no text announced */
      {std::string(10, 'x'), 65537, 10},        /* refused before any byte is read */
      {"abc", 3, 0},                            /* no NUL at all */
      {std::string("\xC3\x28\0", 3), 3, 0},     /* invalid UTF-8 before the NUL */
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.announced);
      // Each case needs its own peer, because the refused size leaves 10 bytes unread that would
      // be taken as the start of the next case's text.
      FakePeer fresh;
      NfcMsg msg;
      NfcMsgError fields{NFC_ERROR_CLASS_NFC, NFC_NO_DISKSPACE, c.announced};
      NfcMsg_BuildError(&msg, &fields);
      fresh.Feed(c.text);
      ScopedLogCapture capture;
      EXPECT_EQ(NfcFssrvrProcessErrorMsg(fresh.Session(), &msg, nullptr),
                NFC_NO_DISKSPACE);
      EXPECT_EQ(fresh.Unread(), c.leftUnread);
      std::vector<std::string> lines = capture->GetLines();
      ASSERT_FALSE(lines.empty());
      // Only the last line is compared, since a rejected text may have logged its own complaint
      // before it.
      EXPECT_EQ(lines.back(), "[NFC ERROR]NfcFssrvrProcessErrorMsg: received NFC error 14 from "
                              "server: ");
   }
}

// The message type is checked before any field is used. A wrong type gives a session error, leaves
// the sub error alone and reads none of the three waiting bytes.
TEST_F(NfcMsgIoTest, OnlyAnErrorMessageIsDecodedAsOne) {
   NfcMsg msg;
   NfcMsg_BuildValue(&msg, NFC_FSSRVR_DDBGET, 3); /* +4 would read as error class 3 */
   peer.Feed(std::string("ab\0", 3));
   uint32_t subError = 0xAAAA;
   EXPECT_EQ(NfcFssrvrProcessErrorMsg(peer.Session(), &msg, &subError), NFC_SESSION_ERROR);
   EXPECT_EQ(subError, 0xAAAAu);
   EXPECT_EQ(peer.Unread(), 3u);
}

// A size of zero is an error only when the text is required; otherwise it succeeds with a null
// text. Sizes above 65536 are refused as an argument error, bytes that arrive but are not
// NUL-terminated UTF-8 as a bad request, and a stream that ends after 2 of 4 bytes as a network
// error.
TEST_F(NfcMsgIoTest, AnnouncedTextRules) {
   struct {
      std::string bytes;
      uint32_t size;
      bool required;
      NfcErrorCode result;
      const char *text; /* NULL: no text */
   } cases[] = {
      {std::string("name\0", 5), 5, true, NFC_SUCCESS, "name"},
      {std::string("a\0bc", 4), 4, true, NFC_SUCCESS, "a"},     /* any NUL will do */
      {"", 0, false, NFC_SUCCESS, nullptr},
      {"", 0, true, NFC_INVALID_ARGUMENT, nullptr},
      {"", 65537, true, NFC_INVALID_ARGUMENT, nullptr},
      {"abcd", 4, true, NFC_INVALID_REQUEST, nullptr},
      {std::string("\xFF\0", 2), 2, true, NFC_INVALID_REQUEST, nullptr},
      {std::string("ab", 2), 4, true, NFC_NETWORK_ERROR, nullptr}, /* peer closes early */
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.bytes + "/" + std::to_string(c.size));
      FakePeer fresh;
      fresh.Feed(c.bytes);
      // A non-null starting value shows that the function itself sets the pointer to null when
      // there is no text.
      char *text = reinterpret_cast<char *>(1);
      ScopedLogCapture capture;
      EXPECT_EQ(NfcRecvStringAlloc(fresh.Session(), c.size, c.required, &text, "file name",
                                   "Caller"),
                c.result);
      if (c.text == nullptr) {
         EXPECT_EQ(text, nullptr);
      } else {
         ASSERT_NE(text, nullptr);
         EXPECT_STREQ(text, c.text);
      }
      // The received text belongs to the caller and is released with free, which accepts the null
      // of the cases without text.
      free(text);
   }
}

// One peer serves all three calls. The first two are refused on size alone, so the three bytes fed
// later are there for the last call to read.
TEST_F(NfcMsgIoTest, RefusedTextSizesAreLogged) {
   ScopedLogCapture capture;
   char *text = nullptr;
   NfcRecvStringAllocRequired(peer.Session(), 0, &text, "error message", "Op");
   NfcRecvStringAllocRequired(peer.Session(), 65537, &text, "error message", "Op");
   peer.Feed("abc");
   NfcRecvStringAllocRequired(peer.Session(), 3, &text, "error message", "Op");
   EXPECT_EQ(capture->GetLines(), (std::vector<std::string>{
      "[NFC ERROR]Op: Specified error message size is 0.",
      "[NFC ERROR]Received message size: 65537 exceeds the limit: 65536 ",
      "[NFC ERROR]Op: Received error message not NULL-terminated.",
   }));
}

// The reply is queued before the call because the exchange sends and then reads within this one
// thread. The request goes out as a 264-byte record followed directly by the data, with the four
// bytes of "key" and its NUL at the end.
TEST_F(NfcMsgIoTest, ExchangeSendsRequestAndDataThenChecksTheReplyType) {
   NfcMsg reply;
   NfcMsg_BuildValue(&reply, NFC_FSSRVR_DDBGET, 6);
   peer.Feed(reply);
   NfcMsg request;
   NfcMsg_BuildValue(&request, NFC_FSSRVR_DDBGET, 4);
   NfcMsg got;
   uint32_t subError = 0;
   EXPECT_EQ(NfcMsgExchange(peer.Session(), "Op", &request, "key", 4, NFC_FSSRVR_DDBGET, &got,
                            &subError),
             NFC_SUCCESS);
   // The reply value of 6 arrives with no bytes behind it and the exchange still succeeds, so
   // reading a payload that follows a reply is left to the caller.
   EXPECT_EQ(NfcMsg_GetValue(&got), 6u);
   ASSERT_EQ(peer.Sent().size(), NFC_MSG_SIZE + 4);
   EXPECT_EQ(NfcMsg_GetType(&request), NfcMsg_GetType(&got));
   EXPECT_EQ(std::string(peer.Sent().end() - 4, peer.Sent().end()), std::string("key", 4));
}

// A reply of another type is a session error even though it was received intact. Null data with
// length 0 is a valid request without a payload.
TEST_F(NfcMsgIoTest, ExchangeRefusesAnUnexpectedReply) {
   NfcMsg reply;
   NfcInitMsg(&reply, NFC_FSSRVR_CLOSE);
   peer.Feed(reply);
   NfcMsg request;
   NfcMsg_BuildValue(&request, NFC_FSSRVR_DDBENUM, 0);
   NfcMsg got;
   ScopedLogCapture capture;
   EXPECT_EQ(NfcMsgExchange(peer.Session(), "Op", &request, nullptr, 0, NFC_FSSRVR_DDBENUM, &got,
                            nullptr),
             NFC_SESSION_ERROR);
   EXPECT_EQ(capture->GetLines(), std::vector<std::string>{
      "[NFC ERROR]Op: Received unexpected message: NFC_FSSRVR_CLOSE from server. Expected "
      "message: NFC_FSSRVR_DDBENUM"});
}

TEST_F(NfcMsgIoTest, ExchangeDecodesAnErrorReply) {
   // ErrorReply queues its text before this outer call queues the header. The text is empty, so
   // the stream holds just the header.
   peer.Feed(ErrorReply(NFC_ERROR_CLASS_RUVEDOD, 40, "", 0));
   NfcMsg request;
   NfcMsgFssrvrOpen open{5, 0, 0, 0, 0, 0, 0};
   NfcMsg_BuildFssrvrOpen(&request, &open);
   NfcMsg got;
   uint32_t subError = 0;
   ScopedLogCapture capture;
   // An error message in place of the expected type is decoded instead of being reported as
   // unexpected, so the caller gets the server's code 40 through subError.
   EXPECT_EQ(NfcMsgExchange(peer.Session(), "Op", &request, "disk", 5, NFC_FSSRVR_DISKGEO, &got,
                            &subError),
             NFC_RUVEDOD_ERROR);
   EXPECT_EQ(subError, 40u);
}

// A failed send or receive is returned to the caller and also recorded in the session, whose text
// joins the general description of the error with the detail from the transport.
TEST_F(NfcMsgIoTest, TransportFailuresBecomeNetworkErrorsWithTheSessionText) {
   peer.FailWrites("Connection reset");
   NfcMsg request;
   NfcInitMsg(&request, NFC_PING);
   ScopedLogCapture capture;
   EXPECT_EQ(NfcSendMessage(peer.Session(), &request), NFC_NETWORK_ERROR);
   EXPECT_EQ(peer.Session()->lastError, NFC_NETWORK_ERROR);
   EXPECT_STREQ(peer.Session()->lastErrorText, "The operation experienced a network error -- "
                                               "Failed to send complete message: Connection reset");
   EXPECT_EQ(capture->GetLines().back(),
             "[NFC ERROR]NfcSendMessage: NfcNet_Send failed: NFC_NETWORK_ERROR");

   NfcMsg got;
   // Nothing was fed to the peer, so the read meets the end of the stream at once, and the new
   // text replaces the one from the failed send.
   EXPECT_EQ(NfcGetMessage(peer.Session(), &got), NFC_NETWORK_ERROR);
   EXPECT_STREQ(peer.Session()->lastErrorText, "The operation experienced a network error -- "
                                               "Failed to receive requested message: Unexpected EOF");
}

} // namespace

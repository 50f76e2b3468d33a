/*
 * The message state: localisation lookups, the calling thread's message list and the console
 * defaults of the callback table.
 */
#include "user/msg.h"

#include <gtest/gtest.h>

#include "base/utilMem.h"
#include "file/file.h"
#include "user/msgInt.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

TEST(MsgTest, StateStartsWithTheDefaultCallbacksAndNoDictionary) {
   MsgState *state = MsgGetState();
   ASSERT_NE(state, nullptr);
   // Repeated calls must return the same state, otherwise callbacks set through one pointer would
   // be missed by readers of another.
   EXPECT_EQ(state, MsgGetState());
   EXPECT_EQ(state->callbacks.post, &MsgDefaultPost);
   EXPECT_EQ(state->callbacks.question, &MsgDefaultQuestion);
   EXPECT_EQ(state->callbacks.progress, &MsgDefaultProgress);
   EXPECT_EQ(state->callbacks.hint, &MsgDefaultHint);
   EXPECT_EQ(state->dictionary, nullptr);
}

TEST(MsgTest, LocalizeCopy) {
   struct Case {
      const char *in;
      const char *out;
   };
   // The id in parentheses is cut off and the text after it is the default, which may be empty.
   // Text without the prefix, or with an id that is never closed, comes back unchanged.
   const Case cases[] = {
      {"@&!*@*@(msg.a.b)Default %s text", "Default %s text"},
      {"@&!*@*@(msg.a.b)", ""},
      {"plain", "plain"},
      {"@&!*@*@(msg.unclosed", "@&!*@*@(msg.unclosed"},
      {"", ""},
   };
   for (const Case &c : cases) {
      char *copy = Msg_LocalizeCopy(c.in);
      ASSERT_NE(copy, nullptr);
      // Even text that needs no change is copied, so the caller can free every non-null result the
      // same way.
      EXPECT_NE(copy, c.in);
      EXPECT_STREQ(copy, c.out);
      Mem_Free(copy);
   }
   // Null is passed through as null and not turned into an empty string.
   EXPECT_EQ(Msg_LocalizeCopy(nullptr), nullptr);
}

// Builds an id string with an id of exactly the given length; IdString(2) gives "@&!*@*@(ii)text".
std::string IdString(size_t idLength) {
   return "@&!*@*@(" + std::string(idLength, 'i') + ")text";
}

TEST(MsgTest, LookupCopiesIdsUpTo127Characters) {
   // With a buffer the id is copied out and needs room for its terminator: 127 characters are
   // accepted, 128 end the process.
   char buffer[MSG_MAX_ID];
   std::string id127 = IdString(127);
   EXPECT_STREQ(MsgLookupLocalized(id127.c_str(), nullptr, buffer), "text");
   EXPECT_EQ(std::string(buffer), std::string(127, 'i'));
   std::string id128 = IdString(128);
   /* Without a dictionary and a buffer the id is not needed at all. */
   EXPECT_STREQ(MsgLookupLocalized(id128.c_str(), nullptr, nullptr), "text");
   // The statement runs in a child process, so the failed check does not end this test. The
   // expected text includes the check's location, so it has to change together with that check.
   EXPECT_DEATH(MsgLookupLocalized(id128.c_str(), nullptr, buffer), "VERIFY lib/user/msg:2661\n");
}

/* Empties the calling thread's message list. */
void ClearThreadList() {
   // Passing false may give null for a thread that has no record yet, hence the test below.
   MsgThreadList *record = MsgGetThreadList(false);
   if (record != nullptr) {
      MsgList_Free(record->head);
      record->head = nullptr;
      // The tail holds the address of the link the next append fills. On an empty list that is the
      // head; left alone it would point into an entry that was just freed.
      record->tail = &record->head;
   }
}

TEST(MsgTest, AppendMessageKeepsArrivalOrderPerThread) {
   // The tests run one after another on the same thread, so messages of earlier tests could still
   // be in its list.
   ClearThreadList();
   Msg_AppendMessage("@&!*@*@(t.first)first %d", 1);
   // Text without an id prefix is kept as well, under the id "msg.literal".
   Msg_AppendMessage("not an id string");
   Msg_AppendMessage("@&!*@*@(t.third)third %s", "x");
   MsgThreadList *record = MsgGetThreadList(false);
   ASSERT_NE(record, nullptr);
   // Asking with true must find the existing record and not replace it, or the messages so far
   // would be lost.
   EXPECT_EQ(record, MsgGetThreadList(true));
   std::vector<std::string> ids;
   for (MsgListEntry *e = record->head; e != nullptr; e = e->next) {
      ids.push_back(e->id);
   }
   EXPECT_EQ(ids, (std::vector<std::string>{"t.first", "msg.literal", "t.third"}));
   EXPECT_EQ(*record->tail, nullptr);
   // After three appends the tail is the address of the third entry's next link, which is still
   // null.
   EXPECT_EQ(record->tail, &record->head->next->next->next);
}

TEST(MsgTest, TheFileLibrarysMessagesJoinTheThreadsList) {
   ClearThreadList();
   // The source does not exist, so the copy fails on opening it. The list is in arrival order,
   // which makes the head the first message the library reported.
   EXPECT_FALSE(File_Copy("/nonexistent/source", "/nonexistent/target", true));
   MsgThreadList *record = MsgGetThreadList(false);
   ASSERT_NE(record, nullptr);
   ASSERT_NE(record->head, nullptr);
   EXPECT_STREQ(record->head->id, "msg.File.Copy.open.failure");
}

/* Standard input replaced by a pipe holding the given text, then its end. */
class ConsoleTest : public testing::Test {
protected:
   // Keeps a second descriptor for the real standard input, because Input replaces descriptor 0.
   void SetUp() override { mSavedStdin = dup(STDIN_FILENO); }
   void TearDown() override {
      dup2(mSavedStdin, STDIN_FILENO);
      close(mSavedStdin);
      // End of file is remembered in the stream and not in the descriptor, so it must be cleared
      // after the real input is back.
      clearerr(stdin);
   }

   void Input(const std::string &text) {
      int fds[2];
      ASSERT_EQ(pipe(fds), 0);
      // The text is written before anyone reads, so it has to fit into the pipe's own buffer or
      // this call would block.
      ASSERT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
      // Once the last write end is closed, a reader gets end of file after the text instead of
      // waiting for more.
      close(fds[1]);
      dup2(fds[0], STDIN_FILENO);
      close(fds[0]);
      // Drops the end-of-file flag a previous case may have left, which could hide the new input.
      clearerr(stdin);
   }

   /* Whatever the callback left unread, so the next case starts clean. */
   std::string Rest() {
      std::string rest;
      // An int, so that EOF stays distinct from every byte value.
      int c;
      while ((c = getchar()) != EOF) {
         rest += static_cast<char>(c);
      }
      clearerr(stdin);
      return rest;
   }

   int mSavedStdin = -1;
};

TEST_F(ConsoleTest, QuestionAcceptsANumberBelowTheChoiceCount) {
   const char *choices[] = {"Yes", "No", "Maybe", nullptr};
   struct Case {
      const char *input;
      int answer;
      const char *rest;
   };
   // With three choices the valid answers are 0 to 2. White space after the number is accepted,
   // other text is not, and input that ends without an answer yields the last index, 2. In the
   // first case "extra" must stay unread, since only the answered line is consumed.
   const Case cases[] = {
      {"1\nextra", 1, "extra"},
      {"2 \t\r\n", 2, ""},
      {"7\n0\n", 0, ""},         /* out of range, asked again */
      {"1x\n\n-1\n2\n", 2, ""},  /* trailing text, empty line and a sign are refused */
      {"x\n", 2, ""},            /* the input ends: the last choice */
      {"", 2, ""},
      {"1", 2, ""},              /* a number without its line break is not an answer */
   };
   for (const Case &c : cases) {
      Input(c.input);
      // Captured only to keep the prompts out of the test output; QuestionOutput checks the text
      // itself.
      testing::internal::CaptureStdout();
      int answer = MsgDefaultQuestion(choices, nullptr, nullptr, "Proceed?");
      testing::internal::GetCapturedStdout();
      EXPECT_EQ(answer, c.answer) << c.input;
      EXPECT_EQ(Rest(), c.rest) << c.input;
   }
}

TEST_F(ConsoleTest, QuestionOutput) {
   const char *choices[] = {"a", "b", nullptr};
   // 5 is outside 0-1, so the prompt is printed a second time while the list of choices is not;
   // then 1 is accepted.
   Input("5\n1\n");
   testing::internal::CaptureStdout();
   EXPECT_EQ(MsgDefaultQuestion(choices, nullptr, nullptr, "Pick one"), 1);
   EXPECT_EQ(testing::internal::GetCapturedStdout(),
             "\n\nTarnex Palvorn Question:\nPick one\n0) a\n1) b\n\n"
             "Select a number from 0-1: \nSelect a number from 0-1: \n");

   // With no choices there is nothing to ask: the title and text are shown, no prompt follows and
   // the answer is -1.
   const char *none[] = {nullptr};
   Input("0\n");
   testing::internal::CaptureStdout();
   EXPECT_EQ(MsgDefaultQuestion(none, nullptr, nullptr, "Nothing"), -1);
   EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n\nTarnex Palvorn Question:\nNothing\n\n");
   Rest();
}

TEST_F(ConsoleTest, HintOffersOkAndCancel) {
   struct Case {
      int kind;
      const char *input;
      int answer;
   };
   // Unlike the question, a hint accepts text after the number: "1 and more" is Cancel. Refused
   // lines are asked again, so "x", "2", "0" ends in OK. When the input runs out, the last offered
   // button answers, which is OK if it is the only one.
   const Case cases[] = {
      {MSG_HINT_OK, "0\n", MSG_HINT_ANSWER_OK},
      {MSG_HINT_OK, "1\n", MSG_HINT_ANSWER_OK},         /* not offered; then the input ends */
      {MSG_HINT_OK, "", MSG_HINT_ANSWER_OK},
      {MSG_HINT_OK_CANCEL, "1 and more\n", MSG_HINT_ANSWER_CANCEL},
      {MSG_HINT_OK_CANCEL, "x\n2\n0\n", MSG_HINT_ANSWER_OK},
      {MSG_HINT_OK_CANCEL, "", MSG_HINT_ANSWER_CANCEL}, /* the input ends: Cancel */
      {MSG_HINT_OK_CANCEL, "5", MSG_HINT_ANSWER_CANCEL},
      {7, "1\n", MSG_HINT_ANSWER_OK},                   /* other kinds offer OK only */
   };
   for (const Case &c : cases) {
      Input(c.input);
      testing::internal::CaptureStdout();
      int answer = MsgDefaultHint(c.kind, nullptr, "Note this");
      testing::internal::GetCapturedStdout();
      EXPECT_EQ(answer, c.answer) << c.kind << " " << c.input;
      // The remainder of an answered line must be consumed too, or " and more" would be taken as
      // input by the next question.
      EXPECT_EQ(Rest(), "") << c.input;
   }

   Input("1\n");
   testing::internal::CaptureStdout();
   EXPECT_EQ(MsgDefaultHint(MSG_HINT_OK_CANCEL, nullptr, "Note this"), MSG_HINT_ANSWER_CANCEL);
   EXPECT_EQ(testing::internal::GetCapturedStdout(),
             "\n\nTarnex Palvorn Hint:\nNote this\n0) OK\n1) Cancel\nSelect a number from 0-1: ");
}

TEST(MsgConsoleTest, PostShowsTitleAndText) {
   struct Case {
      MsgSeverity severity;
      const char *caption;
   };
   // The last case casts a number without a caption of its own; it falls back to "Information".
   const Case cases[] = {
      {MSG_INFO, "Information"},
      {MSG_INFO_ALT, "Information"},
      {MSG_WARNING, "Warning"},
      {MSG_ERROR, "Error"},
      {MSG_CONFIG_EDITOR, "Configuration editor"},
      {MSG_HOME_PAGE_INFO, "Home page information"},
      {static_cast<MsgSeverity>(6), "Information"},
   };
   for (const Case &c : cases) {
      testing::internal::CaptureStdout();
      MsgDefaultPost(c.severity, nullptr, "Disk full");
      EXPECT_EQ(testing::internal::GetCapturedStdout(),
                std::string("\n\nTarnex Palvorn ") + c.caption + ":\nDisk full\n");
   }
}

TEST(MsgConsoleTest, ProgressLine) {
   // Every progress update fills 79 columns, so a shorter text fully covers a longer one printed
   // before it.
   std::string pad = std::string(79, ' ');
   auto line = [&](const std::string &text) {
      // The carriage return goes back to the start of the same line. "Copying (50%)" has 13
      // characters and gets 66 spaces. The text must not exceed 79 characters, or the unsigned
      // subtraction would wrap.
      return "\r" + text + pad.substr(0, 79 - text.size());
   };
   testing::internal::CaptureStdout();
   // The text of the -1 call is kept for the calls that follow: "ignored" is never shown and the
   // last call can pass null. The call with 101 still prints the line and then ends it with a line
   // break, so these three calls depend on their order.
   EXPECT_EQ(MsgDefaultProgress(nullptr, "Copying", -1), 0);
   EXPECT_EQ(MsgDefaultProgress(nullptr, "ignored", 50), 0);
   EXPECT_EQ(MsgDefaultProgress(nullptr, nullptr, 101), 0);
   EXPECT_EQ(testing::internal::GetCapturedStdout(),
             line("Copying (-1%)") + line("Copying (50%)") + line("Copying (101%)") + "\n");

   // A long text is cut to 64 characters so that the percentage still fits: 64 plus the 6 of "
   // (-5%)" makes 70, and 9 spaces fill the line.
   std::string longText(100, 'x');
   testing::internal::CaptureStdout();
   MsgDefaultProgress(nullptr, longText.c_str(), -5);
   EXPECT_EQ(testing::internal::GetCapturedStdout(), line(std::string(64, 'x') + " (-5%)"));
}

} // namespace

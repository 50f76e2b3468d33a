/*
 * Message lists: entries, their order, literal texts, logging and the capture stop.
 */
#include "misc/text/msgfmtList.h"

#include <gtest/gtest.h>

#include "misc/text/msgfmtId.h"
#include "pendrix/captureSink.h"

#include <string>
#include <vector>

namespace {

using Pendrix::Service::ScopedLogCapture;

// Copies the IDs from head to tail, so the result shows the order of the links and stays valid
// after the list is freed.
std::vector<std::string> Ids(MsgList list) {
   std::vector<std::string> ids;
   for (MsgListEntry *e = list; e != nullptr; e = e->next) {
      ids.push_back(e->id);
   }
   return ids;
}

// The capture lives only for this call, so the lines returned are those logged while MsgList_Log
// ran.
std::vector<std::string> Logged(MsgList list) {
   ScopedLogCapture capture;
   MsgList_Log(list);
   return capture->GetLines();
}

TEST(MsgIdTest, RecognisesIdStrings) {
   struct Case {
      const char *text;
      bool isId;
      const char *defaultText;
   };
   // An ID string needs the full prefix, the opening parenthesis and a closing one. The first
   // closing parenthesis ends the ID, so "(a.b)(c)" leaves "(c)" as text. An empty ID is accepted.
   // Anything else is returned whole as its own default text.
   const Case cases[] = {
      {"@&!*@*@(a.b)x=%d", true, "x=%d"},
      {"@&!*@*@()empty id", true, "empty id"},
      {"@&!*@*@(a.b)(c)", true, "(c)"},
      {"@&!*@*@(no.close", false, "@&!*@*@(no.close"},
      {"@&!*@*@[a.b)x", false, "@&!*@*@[a.b)x"},
      {"@&!*@*(a.b)x", false, "@&!*@*(a.b)x"},
      {"plain", false, "plain"},
      {"", false, ""},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(MsgId_IsIdString(c.text), c.isId) << c.text;
      EXPECT_STREQ(MsgId_DefaultText(c.text), c.defaultText) << c.text;
   }
   EXPECT_FALSE(MsgId_IsIdString(nullptr));
   EXPECT_EQ(MsgId_DefaultText(nullptr), nullptr);
}

TEST(MsgListTest, AppendCapturesIdFormatAndArguments) {
   MsgList list = nullptr;
   MsgList_Append(&list, "@&!*@*@(a.b)x=%d", 5);
   ASSERT_NE(list, nullptr);
   EXPECT_EQ(list->next, nullptr);
   EXPECT_STREQ(list->id, "a.b");
   EXPECT_STREQ(list->format, "x=%d");
   // Checked with ASSERT because the next lines index the argument array.
   ASSERT_EQ(list->numArgs, 1);
   EXPECT_EQ(list->args[0].type, MSGFMT_ARG_INT32);
   EXPECT_EQ(list->args[0].v.signed32, 5);
   EXPECT_EQ(Logged(list), std::vector<std::string>{"[a.b] x=5"});
   MsgList_Free(list);
}

TEST(MsgListTest, TextsThatAreNotIdStringsBecomeLiterals) {
   // The conversions in these texts have no matching arguments. They do no harm because the text
   // itself becomes the argument of a "%s" format and is never read as a format.
   const char *texts[] = {"plain %d text", "@&!*@*@(no.close %s", nullptr};
   for (const char *text : texts) {
      MsgList list = nullptr;
      MsgList_Append(&list, text);
      ASSERT_NE(list, nullptr);
      EXPECT_STREQ(list->id, "msg.literal");
      EXPECT_STREQ(list->format, "%s");
      ASSERT_EQ(list->numArgs, 1);
      EXPECT_EQ(list->args[0].type, MSGFMT_ARG_STRING8);
      if (text != nullptr) {
         EXPECT_STREQ(list->args[0].v.string8, text);
      } else {
         // The null is stored as it is; "(null)" appears only when the entry is formatted.
         EXPECT_EQ(list->args[0].v.string8, nullptr);
      }
      std::string shown = text != nullptr ? text : "(null)";
      EXPECT_EQ(Logged(list), std::vector<std::string>{"[msg.literal] " + shown});
      MsgList_Free(list);
   }
}

TEST(MsgListTest, NewestFirstAndWholeListsInFront) {
   MsgList list = nullptr;
   MsgList_Append(&list, "@&!*@*@(m.one)one %s", "A");
   MsgList_Append(&list, "@&!*@*@(m.two)two %d\n", 2);
   // Each append puts the new entry at the head, so a list reads from newest to oldest.
   EXPECT_EQ(Ids(list), (std::vector<std::string>{"m.two", "m.one"}));

   MsgList other = nullptr;
   MsgList_Append(&other, "@&!*@*@(o.y)y");
   MsgList_Append(&other, "@&!*@*@(o.x)x");
   MsgList single = nullptr;
   MsgList_Append(&single, "@&!*@*@(s.z)z");
   // The entries of other now belong to single, so other must not be freed separately. They go in
   // front and keep their own order.
   MsgList_AppendList(&single, other);
   EXPECT_EQ(Ids(single), (std::vector<std::string>{"o.x", "o.y", "s.z"}));

   MsgList_AppendList(&list, single);
   /* A text that ends in a line break gets no second one. */
   EXPECT_EQ(Logged(list), (std::vector<std::string>{"[o.x] x", "[o.y] y", "[s.z] z", "[m.two] two 2",
                                                     "[m.one] one A"}));
   // Appending an empty list changes nothing: the two own entries and the three taken over make
   // five.
   MsgList_AppendList(&list, nullptr);
   EXPECT_EQ(Ids(list).size(), 5u);
   // Releases all five entries, including those that came from the other two lists.
   MsgList_Free(list);
}

TEST(MsgListTest, NullListAddresses) {
   MsgList_Append(nullptr, "@&!*@*@(a.b)x=%d", 5); /* nothing happens */
   MsgList other = nullptr;
   MsgList_Append(&other, "@&!*@*@(a.b)x");
   MsgList_AppendList(nullptr, other); /* freed (the leak checker would tell) */
   MsgList_Free(nullptr);
   EXPECT_EQ(Logged(nullptr), std::vector<std::string>{});
}

// MsgList_VCreate takes a va_list, so this wrapper supplies one from ordinary arguments.
MsgList Create(const char *idFmt, ...) {
   va_list va;
   va_start(va, idFmt);
   MsgList list = MsgList_VCreate(idFmt, va);
   va_end(va);
   return list;
}

TEST(MsgListTest, CreateMakesOneEntry) {
   // The arguments are passed in the order of their positions, 4 then "four", while the format
   // prints position 2 first.
   MsgList list = Create("@&!*@*@(c.d)%2$s-%1$d", 4, "four");
   ASSERT_NE(list, nullptr);
   EXPECT_EQ(list->next, nullptr);
   EXPECT_EQ(Logged(list), std::vector<std::string>{"[c.d] four-4"});
   MsgList_Free(list);
}

TEST(MsgListDeathTest, UncapturableFormatStops) {
   MsgList list = nullptr;
   // The statement runs in a child process that is expected to die, so list stays null here and
   // needs no freeing. The pattern is a regular expression searched for in the child's error
   // output.
   EXPECT_DEATH(MsgList_Append(&list, "@&!*@*@(bad.fmt)count%n", nullptr),
                "MsgList_VAppend error: MsgFmtGetArg1: %n not supported, pos \"1\", type \"n\"\n"
                "format <count%n>");
   EXPECT_DEATH(MsgList_Append(&list, "@&!*@*@(bad.gap)%1$d %3$d", 1, 3),
                "MsgList_VAppend error: MsgFmt_GetArgs: gap in arguments at position 2");
}

} // namespace

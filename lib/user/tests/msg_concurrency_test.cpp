/*
 * Threads report messages at the same time: each gets its own list, in its own order.
 */
#include "user/msg.h"

#include <gtest/gtest.h>

#include "base/utilMem.h"
#include "user/msgInt.h"

#include <barrier>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(MsgConcurrencyTest, EachThreadKeepsItsOwnMessages) {
   constexpr int kThreads = 8;
   constexpr int kMessages = 50;
   std::barrier start(kThreads);
   std::vector<std::vector<std::string>> seen(kThreads);
   // Ints rather than bools, because vector<bool> packs its elements into shared words and threads
   // writing neighbouring flags would race.
   std::vector<int> emptyBefore(kThreads);
   std::barrier done(kThreads); /* all alive until every list is read: thread ids stay distinct */
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
         start.arrive_and_wait();
         MsgThreadList *before = MsgGetThreadList(false);
         // A thread that has reported nothing may have no record at all or one with an empty list;
         // both count as empty.
         emptyBefore[t] = before == nullptr || before->head == nullptr;
         for (int i = 0; i < kMessages; i++) {
            Msg_AppendMessage("@&!*@*@(t.msg)thread %d message %d", t, i);
            // The lookup runs between the appends, so it competes with the other threads' appends
            // and lookups; the copy belongs to the caller.
            char *text = Msg_LocalizeCopy("@&!*@*@(t.loc)localised");
            EXPECT_STREQ(text, "localised");
            Mem_Free(text);
         }
         MsgThreadList *record = MsgGetThreadList(false);
         for (MsgListEntry *e = record->head; e != nullptr; e = e->next) {
            // The arguments are stored in format order, so thread 3's fifth message becomes "3/4".
            seen[t].push_back(std::to_string(e->args[0].v.signed32) + "/" +
                              std::to_string(e->args[1].v.signed32));
         }
         done.arrive_and_wait();
      });
   }
   for (std::thread &th : threads) {
      th.join();
   }
   for (int t = 0; t < kThreads; t++) {
      EXPECT_TRUE(emptyBefore[t]) << t;
      // The size is asserted first, because the loop below indexes all kMessages entries.
      ASSERT_EQ(seen[t].size(), static_cast<size_t>(kMessages)) << t;
      for (int i = 0; i < kMessages; i++) {
         EXPECT_EQ(seen[t][i], std::to_string(t) + "/" + std::to_string(i));
      }
   }
}

} // namespace

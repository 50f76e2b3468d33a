/*
 * Eight threads opening, writing, reading, queueing and closing their own handles at once:
 * every handle keeps its own data, every queued callback runs once, and every object is closed.
 */
#include "objlib/objLib.h"
#include "objlib/tests/support/objLibTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(ObjLibHandlesConcurrency, ThreadsUseTheirOwnHandles) {
   ObjLib_SetTestBackend(OBJLIB_TYPE_DREEN, &objlibtest::memBackend);
   ObjLib_Init();
   objlibtest::memCloses = 0;
   const int kThreads = 8;
   const int kRounds = 200;
   std::atomic<int> callbacks{0};
   std::atomic<int> failures{0};
   std::vector<std::thread> threads;
   for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
         for (int round = 0; round < kRounds; round++) {
            ObjLibOpenParams params = {};
            params.path = "dreen://shared";
            uint32_t id = 0;
            if (ObjLib_Open(&params, &id) != 0) {
               failures++;
               continue;
            }
            const uint64_t mine = static_cast<uint64_t>(t) << 32 | static_cast<uint32_t>(round);
            uint64_t back = 0;
            if (ObjLib_Write(id, &mine, sizeof mine, 8 * t) != 0 ||
                ObjLib_Read(id, &back, sizeof back, 8 * t) != 0 || back != mine) {
               failures++;
            }
            /* The callback runs after the wrapper let go of the handle: wait for it, then close. */
            struct Done {
               std::atomic<int> *callbacks;
               std::atomic<bool> seen{false};
            } done{&callbacks};
            ObjLibIOVec vec = {&back, sizeof back};
            ObjLibIORequest request = {
               &vec, 1, 0, 0, sizeof back, 0,
               [](void *data, uint32_t, uint64_t, ObjLibError) {
                  Done *d = static_cast<Done *>(data);
                  d->callbacks->fetch_add(1);
                  d->seen = true; /* the last touch of `done` */
               },
               &done};
            if (ObjLib_Queue(id, &request) != OBJLIB_QUEUED) {
               failures++;
            } else {
               while (!done.seen) {
                  std::this_thread::yield();
               }
            }
            if (ObjLib_Close(&id) != 0) {
               failures++;
            }
         }
      });
   }
   for (std::thread &thread : threads) {
      thread.join();
   }
   objlibtest::JoinCompletions();
   EXPECT_EQ(failures, 0);
   EXPECT_EQ(callbacks, kThreads * kRounds);
   EXPECT_EQ(objlibtest::memCloses, kThreads * kRounds);
   ObjLib_Exit();
   ObjLib_SetTestBackend(OBJLIB_TYPE_DREEN, nullptr);
}

} // namespace

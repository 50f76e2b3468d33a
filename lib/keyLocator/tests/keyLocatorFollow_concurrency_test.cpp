/*
 * Threads following locators through one state: the cache is shared, its lock taken only
 * inside cache operations, and every thread gets the key its locator leads to.
 */
#include "keyLocator/keyLocator.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "keyLocator/tests/support/keyLocatorTestSupport.h"

namespace {

using KeyLocatorTest::Answer;
using KeyLocatorTest::AnswerCallback;
using KeyLocatorTest::Export;
using KeyLocatorTest::KeyBytes;

TEST(KeyLocatorFollowConcurrency, ThreadsShareOneStateCache)
{
   const int threads = 8;
   const int rounds = 20;
   KeyLocatorState *state = nullptr;
   Answer answer;
   answer.text = "shared phrase";
   ASSERT_EQ(KeyLocatorState_Create(true, AnswerCallback, &answer, &state), 0);

   /* One shared phrase locator and one per thread, each as a text every thread reads itself. */
   std::vector<std::string> texts;
   std::vector<std::string> expected;
   for (int i = 0; i <= threads; i++) {
      KeyLocator *phrase = nullptr;
      ASSERT_EQ(KeyLocator_CreatePhrase("AES-128", &phrase), 0);
      texts.push_back(Export(phrase));
      CryptoKey *key = nullptr;
      ASSERT_EQ(KeyLocator_FollowExtract(nullptr, phrase, false, AnswerCallback, &answer, &key),
                0);
      expected.push_back(KeyBytes(key));
      CryptoKey_Free(key);
      KeyLocator_Destroy(phrase);
   }

   std::vector<int> failures(threads, 0);
   std::vector<std::thread> workers;
   for (int t = 0; t < threads; t++) {
      workers.emplace_back([&, t] {
         KeyLocator *shared = nullptr;
         KeyLocator *own = nullptr;
         if (KeyLocator_Import(texts[0].c_str(), &shared) != 0 ||
             KeyLocator_Import(texts[t + 1].c_str(), &own) != 0) {
            failures[t]++;
         }
         for (int r = 0; r < rounds && failures[t] == 0; r++) {
            for (int which : {0, t + 1}) {
               CryptoKey *key = nullptr;
               KeyLocatorError err = KeyLocator_FollowExtract(
                  state, which == 0 ? shared : own, true, nullptr, nullptr, &key);
               if (err != 0 || KeyBytes(key) != expected[which]) {
                  failures[t]++;
               }
               CryptoKey_Free(key);
            }
         }
         KeyLocator_Destroy(shared);
         KeyLocator_Destroy(own);
      });
   }
   for (std::thread &w : workers) {
      w.join();
   }
   for (int t = 0; t < threads; t++) {
      EXPECT_EQ(failures[t], 0) << t;
   }
   /*
    * Beyond the derivations made for the expected keys, each thread misses the cache at most
    * on its first follow of each of its two locators; every later follow is a hit.
    */
   EXPECT_LE(answer.calls.load(), (threads + 1) + 2 * threads);
   KeyLocatorState_Destroy(state);
}

} // namespace

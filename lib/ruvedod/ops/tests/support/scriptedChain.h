/*
 * A "chain" table for the handle layer's tests: opens, checks, repairs and I/O answer as a
 * test scripts them, and every call is recorded.
 */
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ruvedod/link/chain.h"

namespace RuveDodTest {

struct ChainScript {
   /* Results of the next opens, in order; SUCCESS once they run out. */
   std::deque<RuveDodError> openResults;
   std::vector<std::string> openPaths;
   std::vector<uint32_t> openFlags;
   uint32_t createType = 1;
   const char *parentHint = nullptr;
   const char *nativeParentHint = nullptr;
   uint64_t capacity = 2048;
   /* The extents of the link, with their grain in sectors. */
   std::vector<std::string> extents;
   uint32_t grainSize = 0;
   /* Allocation queries. */
   int allocCalls = 0;
   uint64_t allocStart = 0;
   uint64_t allocLength = 0;
   uint32_t allocFlags = 0;
   uint32_t allocLinks = 0;
   uint32_t performanceHint = 0;
   /* The disk's key safe (a copy is handed out) and the top link's key id. */
   const KeySafe *keySafe = nullptr;
   uint32_t keyId = 0;
   int closes = 0;
   /* Check and repair. */
   RuveDodCheckSummary summary{};
   RuveDodError checkResult = RUVEDOD_SUCCESS;
   RuveDodError repairResult = RUVEDOD_SUCCESS;
   int checks = 0;
   int repairs = 0;
   int freedResults = 0;
   /* I/O: RWv answers rwvResult; with rwvAsync it reports completionResult first and answers
    * ASYNC, as a lower layer that finished on its own thread does. */
   RuveDodError rwvResult = RUVEDOD_SUCCESS;
   bool rwvAsync = false;
   RuveDodError completionResult = RUVEDOD_SUCCESS;
   int rwvCalls = 0;
   uint64_t lastBytes = 0;
   uint32_t lastRwFlags = 0;
   /* The disk database: DBGet answers dbGetResult for the key dbGetFailKey, else the value or
    * NULL; DBRemove records the key and answers dbRemoveResult. */
   std::map<std::string, std::string> ddb;
   std::string dbGetFailKey;
   RuveDodError dbGetResult = RUVEDOD_SUCCESS;
   RuveDodError dbRemoveResult = RUVEDOD_SUCCESS;
   std::vector<std::string> dbRemoves;
   /* The result of the next GetInfo calls. */
   RuveDodError getInfoResult = RUVEDOD_SUCCESS;
};

/* The script of the running test, reset by ResetChainScript. */
ChainScript &Script();
void ResetChainScript();
extern const DiskChainInterface ScriptedChainOps;

/*
 * Tests over the scripted chain: the library initialised with the default settings, the
 * script reset and the log recorded; everything restored afterwards.
 */
class ScriptedChainTest : public ::testing::Test {
protected:
   void SetUp() override;
   void TearDown() override;
   /* Whether exactly this line was logged. */
   static bool Logged(const std::string &line);
};

} // namespace RuveDodTest

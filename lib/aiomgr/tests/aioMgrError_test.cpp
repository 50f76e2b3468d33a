/*
 * I/O manager results: the normalising constructor and the texts in both forms.
 */
#include "aiomgr/aioMgrError.h"

#include "misc/text/err.h"
#include "platform/platformError.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(AIOMgrError, MakeErrorNormalises) {
   // A row sets the last error, calls with type and detail, and names the packed result: the
   // detail in the high 16 bits, the type in the low ones. Type 2 with detail 5 gives 5 << 16 | 2
   // = 0x50002.
   struct Case {
      uint32_t lastError;
      uint32_t type;
      uint64_t detail;
      AIOMgrError want;
   };
   const Case cases[] = {
      {0, 2, 0, 0},        {0, 2, 38, 9},         {0, 2, 5, 0x50002},
      {0, 3, 0, 0},        {0, 3, 2, 0x45D0002},  {38, 3, 2, 9},
      {32, 3, 2, 0x200002}, {0, 3, 5, 9},         {0, 3, 4, 0x40003},
      {0, 13, 404, (404u << 16) | 13}, {0, 5, 0, 5},
   };
   for (const Case &c : cases) {
      // This must precede the call, because type 3 with detail 2 takes its answer from the last
      // error: 38 gives 9, 32 gives 0x200002 and 0 gives 0x45D0002.
      Platform_SetLastError(c.lastError);
      EXPECT_EQ(AIOMgr_MakeError(c.type, c.detail), c.want) << c.type << " " << c.detail;
   }
   Platform_SetLastError(0);
}

TEST(AIOMgrError, Texts) {
   EXPECT_STREQ(AIOMgr_ErrorMessage(9), "Read beyond the end of file");
   EXPECT_STREQ(AIOMgr_ErrorMessage(7), "Invalid IO Manager error");
   EXPECT_STREQ(AIOMgr_ErrorMessage(14), "Operation not supported");
   EXPECT_STREQ(AIOMgr_ErrorMessageWithId(1),
                "@&!*@*@(msg.aiomgr.async)Command completes asynchronously");
   EXPECT_EQ(std::string(AIOMgr_ErrorMessageWithId(0x20002)), Err_ErrorString(2));
}

} // namespace

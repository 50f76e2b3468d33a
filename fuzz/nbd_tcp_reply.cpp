/*
 * NBD TCP replies from arbitrary bytes: a peer that sends the input (after a 4-byte plan) as
 * its open reply and the replies to a run of reads, writes and syncs that the plan picks. The
 * peer closes or stalls at the end of the input. Every call must end with a code and never
 * write past its buffer; a read reaching past the disk's capacity never succeeds; and once a
 * call has failed the connection, no later call succeeds or takes another byte from the peer,
 * since those bytes could belong to an earlier request.
 */
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/fuzzNbdPeer.h"
#include "nbdclient/nbdClientInt.h"
#include "ssl/sslSock.h"

namespace {

constexpr int kFakeFd = 1000;

/* One call of the plan; 2 bits each. */
enum PlanStep : uint32_t { STEP_READ = 0, STEP_LONG_READ = 1, STEP_WRITE = 2, STEP_SYNC = 3 };

struct Outcome {
   NBDErrorCode code;
   bool pastCapacity;
};

Outcome
RunStep(NBD_Context *ctx, uint32_t step, uint32_t where, const NbdDiskInfo &info)
{
   uint32_t err = 0;
   /* The last sector of the disk or an early one, so that reads also reach past the end. */
   uint64_t sector = (where & 1) != 0 && info.capacitySectors > 0 ? info.capacitySectors - 1
                                                                  : where;
   if (step == STEP_SYNC) {
      return {ctx->sync(ctx, &err, nullptr, nullptr), false};
   }
   size_t length = step == STEP_LONG_READ ? 25000 : step == STEP_WRITE ? 1024 : 4096;
   std::vector<uint8_t> buffer(length, 0x5A);
   struct iovec entry = {buffer.data(), buffer.size()};
   if (step == STEP_WRITE) {
      return {ctx->write(ctx, sector, &entry, &err, nullptr, nullptr), false};
   }
   NBDErrorCode code = ctx->read(ctx, sector, &entry, &err, nullptr, nullptr);
   return {code, length > info.capacity || sector * 512 > info.capacity - length};
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size < 4) {
      return 0;
   }
   uint32_t plan = 0;
   for (int i = 3; i >= 0; i--) {
      plan = (plan << 8) | data[i];
   }
   FuzzNbdInput input{data + 4, size - 4, 0, (plan & 1) != 0};
   FuzzNbdPeer::Install(&input);

   NBD_Context *ctx = static_cast<NBD_Context *>(calloc(1, sizeof(NBD_Context)));
   NbdTcpFillOps(ctx);
   ctx->sock = SSLSock_New(kFakeFd, false);
   NbdDiskInfo info{};
   uint32_t err = 0;
   if (ctx->open(ctx, "disk", 0, &info, &err) == NBD_ERR_SUCCESS) {
      for (int i = 0; i < 7; i++) {
         uint32_t bits = plan >> (2 + 4 * i);
         bool failedBefore = ctx->failed != 0;
         size_t posBefore = input.pos;
         Outcome outcome = RunStep(ctx, bits & 3, (bits >> 2) & 3, info);
         bool succeeded = outcome.code == NBD_ERR_SUCCESS;
         if (succeeded && outcome.pastCapacity) {
            abort();
         }
         if (failedBefore && (succeeded || input.pos != posBefore)) {
            abort();
         }
      }
      (void)ctx->close(ctx, &err);
   }
   ctx->disconnect(ctx);
   free(ctx);
   return 0;
}

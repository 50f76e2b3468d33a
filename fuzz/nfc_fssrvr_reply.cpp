/*
 * File-server replies from arbitrary bytes: a session whose peer sends the input runs the
 * key enumeration, a value read, a compressed data read and an allocated-chunk query until the
 * input is used up. Every operation must end with a code, release what it reserved and
 * never write past the buffers it was given.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzzNfcPeer.h"
#include "misc/container/bitvector.h"
#include "nfclib/nfcFssrvr.h"
#include "nfclib/nfcMem.h"
#include "nfclib/nfcNet.h"
#include "nfclib/nfcSession.h"
#include "nfclib/nfcSessionSetup.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size < 1) {
      return 0;
   }
   FuzzNfcInput input{data + 1, size - 1, 0};
   NfcSession *session = nullptr;
   NfcAllocSession(&session);
   session->ops = &FuzzNfcPeer::kOps;
   session->net = reinterpret_cast<NfcNetHandle *>(&input);
   uint64_t inUse = NfcMemGetInUse();
   uint32_t subError = 0;

   NfcDDBKeyList keys{};
   (void)NfcFssrvr_DDBEnum(session, &keys);
   NfcFssrvr_FreeDDBKeys(&keys);

   char *value = nullptr;
   (void)NfcFssrvr_DDBGet(session, "k", &value, &subError);
   free(value);

   const uint32_t length = 4096;
   std::vector<uint8_t> buffer(length);
   NfcIoReadInfo info{};
   uint16_t flags = (data[0] & 4) ? NFC_IO_FLAG_CALLER_COMPRESSED : 0;
   (void)NfcFssrvr_IOEx(session, NFC_IO_READ, flags, data[0] & 3, 0, length, buffer.data(),
                        &info, &subError);

   BitVector *bits = BitVector_AllocOrPanic(256);
   uint32_t chunks = 256;
   (void)NfcFssrvr_GetAllocatedSectorChunksInRange(session, 0, 0, 128, 0, &chunks, bits,
                                                   &subError);
   if (chunks > 256) {
      abort();
   }
   free(bits);

   if (NfcMemGetInUse() != inUse) {
      abort();
   }
   Nfc_CloseSession(session);
   return 0;
}

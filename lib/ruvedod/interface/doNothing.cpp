/*
 * The default extent operations of doNothing.h.
 */
#include "ruvedod/interface/doNothing.h"

#include <cstring>

#include "base/utilMem.h"
#include "ruvedod/interface/linkInterface.h"

// Fallback operations for extent table slots that a format does not implement. Some give a fixed
// answer, some stop the process through NOT_REACHED or NOT_IMPLEMENTED, and the read/write default
// passes its request back to the link. Defaults that finish a completion themselves report bytes
// through DiskLinkIOCompletionDone and return RUVEDOD_ASYNC, so the outcome travels in the
// completion and not in the return value.
uint8_t ExtentDefaultNothingOutstanding(Extent *)
{
   return 0;
}

RuveDodError ExtentDefaultOpen(ExtentOpenParams *, const char *, const char *, uint32_t,
                               CryptoKeyedData *, Extent **)
{
   NOT_REACHED();
}

RuveDodError ExtentDefaultRWv(Extent *extent, DiskLink *link, DiskChain *chain, IOVector *iov,
                              RuveDodIOCompletion *completion, ChainIOHook *hook,
                              uint32_t rwFlags)
{
   return link->ops->ParentRWv(link, chain, extent, iov, completion, LINK_RUN_IN_EXTENT, hook,
                               rwFlags);
}

RuveDodError ExtentDefaultFits(ExtentCreateParam *, RuveDodFsUsage **, uint8_t *fits)
{
   *fits = 1;
   return RUVEDOD_SUCCESS;
}

RuveDodError ExtentDefaultComposeExtentLine(ExtentCreateParam *, const char *, char **)
{
   NOT_REACHED();
}

char *ExtentDefaultEmptyFileName(Extent *)
{
   // A heap copy and not the literal, so the result can be released with Mem_Free.
   return Mem_StrdupOrPanic("");
}

uint64_t ExtentDefaultEmbeddedDescriptorSector(const ExtentCreateParam *)
{
   NOT_REACHED();
}

RuveDodError ExtentDefaultNoFragmentation(Extent *, uint32_t *fragmented, uint32_t *total)
{
   *fragmented = 0;
   *total = 0;
   return RUVEDOD_SUCCESS;
}

RuveDodError ExtentDefaultCompleteWithSizeOf(Extent *extent, RuveDodIOCompletion *completion)
{
   ExtentInfo *info = nullptr;
   // GetInfo has no default, so its slot may be empty; that counts as RUVEDOD_NOTSUPPORTED.
   RuveDodError error = extent->ops->GetInfo != nullptr ? extent->ops->GetInfo(extent, &info)
                                                        : RUVEDOD_NOTSUPPORTED;
   uint64_t sectors = extent->params.numSectors;
   if (RuveDod_ErrorCode(error) == RUVEDOD_SUCCESS && info != nullptr) {
      sectors = info->numSectors;
   }
   ExtentFreeInfo(info);
   // The full size is reported even with an error, because the callback runs only once
   // bytesRemaining reaches zero. An extent of 2048 sectors reports 1048576 bytes.
   DiskLinkIOCompletionDone(completion, sectors * 512, error);
   return RUVEDOD_ASYNC;
}

uint8_t ExtentDefaultNothingReclaimable(uint32_t, Extent *, uint64_t, uint64_t,
                                        uint64_t *reclaimable)
{
   *reclaimable = 0;
   return 1;
}

RuveDodError ExtentDefaultGetLegacyInfo(Extent *, LegacyDiskInfo *)
{
   NOT_REACHED();
}

RuveDodError ExtentDefaultSetLegacyInfo(Extent *, const LegacyDiskInfo *)
{
   NOT_REACHED();
}

namespace {

RuveDodError SetAllChunks(uint64_t chunkSectors, uint64_t numSectors, BitVector *chunks)
{
   if (chunkSectors == 0 || chunks == nullptr) {
      return RUVEDOD_INVAL;
   }
   // Rounds up without a sum that could wrap: 1000 sectors in chunks of 128 give 7 full chunks and
   // a rest of 104, so 8 bits.
   uint64_t count = numSectors / chunkSectors + (numSectors % chunkSectors != 0 ? 1 : 0);
   // Checked before any bit is set, so a vector that is too short stays unchanged.
   if (count > chunks->numBits) {
      return RUVEDOD_INVAL;
   }
   BitVector_SetRange(chunks, 0, count);
   return RUVEDOD_SUCCESS;
}

} // namespace

RuveDodError ExtentDefaultAllChunks(Extent *, uint64_t chunkSectors, uint64_t, uint64_t numSectors,
                                    uint32_t, void *, BitVector *chunks)
{
   // The start sector plays no part: bit 0 stands for the first chunk of the requested range.
   return SetAllChunks(chunkSectors, numSectors, chunks);
}

RuveDodError ExtentDefaultAllChunksNative(Extent *, Extent *, uint64_t chunkSectors, uint64_t,
                                          uint64_t numSectors, BitVector *chunks)
{
   return SetAllChunks(chunkSectors, numSectors, chunks);
}

RuveDodError ExtentDefaultNotImplemented(Extent *, Extent *, uint8_t, uint8_t, uint32_t,
                                         uint64_t, uint64_t)
{
   NOT_IMPLEMENTED();
}

RuveDodError ExtentDefaultStartOp(Extent *, RuveDodIOCompletion *completion)
{
   // A zero-byte report runs the callback only if no bytes remain outstanding in the completion.
   DiskLinkIOCompletionDone(completion, 0, RUVEDOD_SUCCESS);
   return RUVEDOD_ASYNC;
}

RuveDodError ExtentDefaultUnmap(Extent *, uint64_t, uint64_t numSectors, RuveDodProgressRecord *,
                                RuveDodIOCompletion *completion)
{
   DiskLinkIOCompletionDone(completion, numSectors * 512, RUVEDOD_SUCCESS);
   return RUVEDOD_ASYNC;
}

RuveDodError ExtentDefaultGetOpaqueInfo(Extent *, ExtentOpaqueInfo *info)
{
   memset(info, 0, sizeof *info);
   return RUVEDOD_SUCCESS;
}

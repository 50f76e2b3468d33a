/*
 * The default extent operations: what a table holds in a slot its format does not implement.
 *
 * Several defaults serve slots of different shapes (SUCCESS, NOTSUPPORTED, INVAL, nothing
 * done); those are function templates, instantiated at each slot's own type, so that no slot
 * is called through a pointer of another function type. Defaults that must never be reached
 * stop the process: every caller of this system reaches those slots only for formats that
 * fill them, and checks a type taken from outside before it picks a table.
 */
#pragma once

#include "ruvedod/interface/extent.h"

template <typename... Args>
RuveDodError ExtentDefaultReturnSuccess(Args...)
{
   return RUVEDOD_SUCCESS;
}

template <typename... Args>
RuveDodError ExtentDefaultNotSupported(Args...)
{
   return RUVEDOD_NOTSUPPORTED;
}

template <typename... Args>
RuveDodError ExtentDefaultInval(Args...)
{
   return RUVEDOD_INVAL;
}

/* Slots 19 and 24: nothing to do. */
template <typename... Args>
void ExtentDefaultNothing(Args...)
{
}

/* Slot 22 of formats without asynchronous I/O of their own: nothing outstanding. */
uint8_t ExtentDefaultNothingOutstanding(Extent *extent);

RuveDodError ExtentDefaultOpen(ExtentOpenParams *params, const char *extentLineRest,
                               const char *descriptorDir, uint32_t extraSize,
                               CryptoKeyedData *crypto, Extent **out);
RuveDodError ExtentDefaultRWv(Extent *extent, DiskLink *link, DiskChain *chain, IOVector *iov,
                              RuveDodIOCompletion *completion, ChainIOHook *hook,
                              uint32_t rwFlags);
RuveDodError ExtentDefaultFits(ExtentCreateParam *param, RuveDodFsUsage **fsList,
                               uint8_t *fits);
RuveDodError ExtentDefaultComposeExtentLine(ExtentCreateParam *param, const char *descriptorDir,
                                            char **line);
char *ExtentDefaultEmptyFileName(Extent *extent);
uint64_t ExtentDefaultEmbeddedDescriptorSector(const ExtentCreateParam *param);
RuveDodError ExtentDefaultNoFragmentation(Extent *extent, uint32_t *fragmented,
                                          uint32_t *total);

/*
 * Defragment and Shrink of formats that cannot: the extent's size in bytes is reported into
 * the completion as done. When the extent's GetInfo fails, its own sector count counts as
 * done with GetInfo's error, so the caller's operation still finishes.
 */
RuveDodError ExtentDefaultCompleteWithSizeOf(Extent *extent, RuveDodIOCompletion *completion);
template <typename... Rest>
RuveDodError ExtentDefaultCompleteWithSize(Extent *extent, RuveDodIOCompletion *completion,
                                           RuveDodProgressRecord *, Rest...)
{
   return ExtentDefaultCompleteWithSizeOf(extent, completion);
}

uint8_t ExtentDefaultNothingReclaimable(uint32_t purpose, Extent *extent, uint64_t startSector,
                                        uint64_t numSectors, uint64_t *reclaimable);
RuveDodError ExtentDefaultGetLegacyInfo(Extent *extent, LegacyDiskInfo *info);
RuveDodError ExtentDefaultSetLegacyInfo(Extent *extent, const LegacyDiskInfo *info);
RuveDodError ExtentDefaultAllChunks(Extent *extent, uint64_t chunkSectors, uint64_t startSector,
                                    uint64_t numSectors, uint32_t flags, void *arg,
                                    BitVector *chunks);
RuveDodError ExtentDefaultAllChunksNative(Extent *extent, Extent *nativeParent,
                                          uint64_t chunkSectors, uint64_t startSector,
                                          uint64_t numSectors, BitVector *chunks);
RuveDodError ExtentDefaultNotImplemented(Extent *source, Extent *destination, uint8_t arg1,
                                         uint8_t arg2, uint32_t arg3, uint64_t arg4,
                                         uint64_t arg5);
RuveDodError ExtentDefaultStartOp(Extent *extent, RuveDodIOCompletion *completion);
RuveDodError ExtentDefaultUnmap(Extent *extent, uint64_t startSector, uint64_t numSectors,
                                RuveDodProgressRecord *progress,
                                RuveDodIOCompletion *completion);
RuveDodError ExtentDefaultGetOpaqueInfo(Extent *extent, ExtentOpaqueInfo *info);

/*
 * A table of the formats outside the kravo family with the default in every slot that has
 * one; each format then puts its own operations in and empties the slots it leaves empty.
 * GetSizeInfo, Close, DoRWv, GetInfo, GetSpaceUsed and the native slots have no default.
 */
constexpr ExtentInterface ExtentTableWithDefaults(const char *name)
{
   return ExtentInterface{
      .typeName = name,
      .RWv = ExtentDefaultRWv,
      .CheckCreateParams = ExtentDefaultReturnSuccess<ExtentCreateParam *>,
      .CheckFileSystemLimits = ExtentDefaultFits,
      .Create = ExtentDefaultReturnSuccess<ExtentCreateParam *, CryptoKeyedData *, uint64_t,
                                           RuveDodProgressRecord *, uint32_t>,
      .ComposeExtentLine = ExtentDefaultComposeExtentLine,
      .ComposeFileName = ExtentDefaultEmptyFileName,
      .EmbeddedDescriptorSector = ExtentDefaultEmbeddedDescriptorSector,
      .SetInfo = ExtentDefaultReturnSuccess<Extent *, const ExtentInfo *>,
      .GetFragmentation = ExtentDefaultNoFragmentation,
      .Defragment = ExtentDefaultCompleteWithSize<const char *>,
      .Shrink = ExtentDefaultCompleteWithSize<uint8_t, uint32_t, const char *>,
      .GetReclaimableSectors = ExtentDefaultNothingReclaimable,
      .Check = ExtentDefaultReturnSuccess<Extent *, void *, ExtentCheckResult **>,
      .Repair = ExtentDefaultReturnSuccess<Extent *, ExtentCheckResult *>,
      .FreeCheckResult = ExtentDefaultNothing<ExtentCheckResult *>,
      .GetLegacyInfo = ExtentDefaultGetLegacyInfo,
      .SetLegacyInfo = ExtentDefaultSetLegacyInfo,
      .WaitForIO = ExtentDefaultNothingOutstanding,
      .SetPerformanceHint = ExtentDefaultReturnSuccess<Extent *, uint32_t>,
      .Poll = ExtentDefaultNothing<Extent *>,
      .InvalidateGrains = ExtentDefaultInval<Extent *, uint64_t, RuveDodProgressRecord *,
                                             BitVector *>,
      .GetAllocatedSectorChunks = ExtentDefaultAllChunks,
      .GetAllocatedSectorChunksNative = ExtentDefaultAllChunksNative,
      .Sync = ExtentDefaultReturnSuccess<Extent *>,
      .CloneFileCopy = ExtentDefaultNotImplemented,
      .StartOp = ExtentDefaultStartOp,
      .Unmap = ExtentDefaultUnmap,
      .GetOpaqueInfo = ExtentDefaultGetOpaqueInfo,
   };
}

/*
 * Stand-ins for the own operations of extent formats that are not built yet. No extent of
 * such a format can be opened (its Open answers NOTSUPPORTED), so the slots that take an open
 * extent are never reached; the slots that need none (the create path) refuse, so nothing is
 * created in a format that cannot be read back. Each format replaces its stand-ins when it
 * comes.
 */
#pragma once

#include <cstdint>
#include <initializer_list>

#include "ruvedod/doNothing.h"

template <typename... Args>
RuveDodError ExtentNotYetSupported(Args...)
{
   return RUVEDOD_NOTSUPPORTED;
}

template <typename... Args>
uint8_t ExtentNotYetFalse(Args...)
{
   return 0;
}

template <typename... Args>
char *ExtentNotYetNoText(Args...)
{
   return nullptr;
}

constexpr uint64_t ExtentSlot(unsigned slot)
{
   return uint64_t{1} << slot;
}

/* Puts the stand-in into every slot of `ownSlots` (bit n for slot n). */
constexpr ExtentInterface ExtentWithStandIns(ExtentInterface t, uint64_t ownSlots)
{
   auto own = [ownSlots](unsigned slot) { return (ownSlots & ExtentSlot(slot)) != 0; };
   if (own(1)) t.Open = ExtentNotYetSupported<ExtentOpenParams *, const char *, const char *,
                                              uint32_t, CryptoKeyedData *, Extent **>;
   if (own(2)) t.Close = ExtentNotYetSupported<Extent *>;
   if (own(3)) t.RWv = ExtentNotYetSupported<Extent *, DiskLink *, DiskChain *, IOVector *,
                                             RuveDodIOCompletion *, ChainIOHook *, uint32_t>;
   if (own(4)) t.DoRWv = ExtentNotYetSupported<Extent *, DiskChain *, IOVector *,
                                               RuveDodIOCompletion *, uint32_t>;
   if (own(5)) t.CheckCreateParams = ExtentNotYetSupported<ExtentCreateParam *>;
   if (own(6)) t.CheckFileSystemLimits =
      ExtentNotYetSupported<ExtentCreateParam *, RuveDodFsUsage **, uint8_t *>;
   if (own(7)) t.Create = ExtentNotYetSupported<ExtentCreateParam *, CryptoKeyedData *, uint64_t,
                                                RuveDodProgressRecord *, uint32_t>;
   if (own(8)) t.ComposeExtentLine =
      ExtentNotYetSupported<ExtentCreateParam *, const char *, char **>;
   if (own(9)) t.ComposeFileName = ExtentNotYetNoText<Extent *>;
   if (own(11)) t.GetInfo = ExtentNotYetSupported<Extent *, ExtentInfo **>;
   if (own(12)) t.SetInfo = ExtentNotYetSupported<Extent *, const ExtentInfo *>;
   if (own(13)) t.GetFragmentation = ExtentNotYetSupported<Extent *, uint32_t *, uint32_t *>;
   if (own(14)) t.Defragment = ExtentNotYetSupported<Extent *, RuveDodIOCompletion *,
                                                     RuveDodProgressRecord *, const char *>;
   if (own(15)) t.Shrink =
      ExtentNotYetSupported<Extent *, RuveDodIOCompletion *, RuveDodProgressRecord *, uint8_t,
                            uint32_t, const char *>;
   if (own(16)) t.GetReclaimableSectors =
      ExtentNotYetFalse<uint32_t, Extent *, uint64_t, uint64_t, uint64_t *>;
   if (own(17)) t.Check = ExtentNotYetSupported<Extent *, void *, ExtentCheckResult **>;
   if (own(18)) t.Repair = ExtentNotYetSupported<Extent *, ExtentCheckResult *>;
   if (own(19)) t.FreeCheckResult = ExtentDefaultNothing<ExtentCheckResult *>;
   if (own(20)) t.GetLegacyInfo = ExtentNotYetSupported<Extent *, LegacyDiskInfo *>;
   if (own(21)) t.SetLegacyInfo = ExtentNotYetSupported<Extent *, const LegacyDiskInfo *>;
   if (own(22)) t.WaitForIO = ExtentNotYetFalse<Extent *>;
   if (own(23)) t.SetPerformanceHint = ExtentNotYetSupported<Extent *, uint32_t>;
   if (own(24)) t.Poll = ExtentDefaultNothing<Extent *>;
   if (own(25)) t.InvalidateGrains =
      ExtentNotYetSupported<Extent *, uint64_t, RuveDodProgressRecord *, BitVector *>;
   if (own(26)) t.GetAllocatedSectorChunks =
      ExtentNotYetSupported<Extent *, uint64_t, uint64_t, uint64_t, uint32_t, void *,
                            BitVector *>;
   if (own(28)) t.Sync = ExtentNotYetSupported<Extent *>;
   if (own(29)) t.GetSizeInfo = ExtentNotYetSupported<Extent *, ExtentSizeInfo *>;
   if (own(30)) t.GetSpaceUsed = ExtentNotYetSupported<Extent *, ExtentSpaceUsed **>;
   if (own(42)) t.SetCallback = ExtentNotYetSupported<Extent *, uint32_t, uint64_t>;
   return t;
}

/* A slot mask of ExtentWithStandIns from a list of slot numbers. */
constexpr uint64_t ExtentSlotList(std::initializer_list<unsigned> slots)
{
   uint64_t mask = 0;
   for (unsigned slot : slots) {
      mask |= ExtentSlot(slot);
   }
   return mask;
}

/* The slot masks of ExtentWithStandIns: every slot from `first` to `last`. */
constexpr uint64_t ExtentSlots(unsigned first, unsigned last)
{
   uint64_t mask = 0;
   for (unsigned slot = first; slot <= last; slot++) {
      mask |= ExtentSlot(slot);
   }
   return mask;
}

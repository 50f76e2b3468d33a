/*
 * Consistency check and repair of hosted sparse extents: the legacy checker for a legacy
 * header, the sparse checker otherwise. A check result is handed out only when the check
 * produced a report; its presence means the extent is damaged.
 */
#include <cinttypes>

#include "base/hostinfoClock.h"
#include "base/log.h"
#include "base/utilMem.h"
#include "ruvedod/interface/chainInterface.h"
#include "ruvedod/formats/sparse/sparse.h"
#include "ruvedod/formats/sparse/sparseChecker.h"

namespace {

// The two checkers produce reports of different types behind one void pointer, so the flag beside
// it tells which checker's free function the report needs.
struct SparseCheckResult {
   uint8_t legacy;
   void *report;
};

SparseCheckResult *Of(ExtentCheckResult *result)
{
   return reinterpret_cast<SparseCheckResult *>(result);
}

// A null report gets here too, when a check fails or finds nothing; the sparse checker's free
// function returns at once for it.
void FreeReport(bool legacy, void *report)
{
   if (legacy) {
      LegacyChecker_FreeState(report);
   } else {
      SparseChecker_FreeState(report);
   }
}

} // namespace

extern "C" {

RuveDodError SparseExtentCheckInternal(SparseExtent *sparse, bool full, void *checkRecord,
                                       ExtentCheckResult **out)
{
   static const char fn[] = "SparseExtentCheckInternal";
   *out = nullptr;
   RuveDodCheckSummary scratch = {};
   // A caller without a record gets a scratch summary on the stack, so the checkers can write
   // their findings unconditionally. The scratch dies with this call, so a report must not keep a
   // pointer to it.
   RuveDodCheckSummary *summary =
      checkRecord != nullptr ? static_cast<RuveDodCheckSummary *>(checkRecord) : &scratch;
   const bool legacy = sparse->legacyHeader != nullptr;
   const uint64_t start = Hostinfo_MonotonicNanos();
   void *report = nullptr;
   RuveDodError result = legacy ? LegacyChecker_Check(sparse, summary, &report)
                                : SparseChecker_Check(sparse, !full, summary, &report);
   const uint64_t elapsedMs = (Hostinfo_MonotonicNanos() - start) / 1000000;
   Log("RUVEDOD-SPARSE: %s: %s %sChecker_Check took %I64u ms to complete\n", fn,
       full ? "full" : "quick", legacy ? "Legacy" : "Sparse", elapsedMs);
   // Success with no report means an undamaged extent; the output then stays null, as it does when
   // the check itself fails.
   if (result != RUVEDOD_SUCCESS || report == nullptr) {
      FreeReport(legacy, report);
      return result;
   }
   SparseCheckResult *record =
      static_cast<SparseCheckResult *>(Mem_CallocOrPanic(1, sizeof *record));
   record->legacy = legacy ? 1 : 0;
   record->report = report;
   *out = reinterpret_cast<ExtentCheckResult *>(record);
   return RUVEDOD_SUCCESS;
}

RuveDodError SparseExtentCheck(Extent *extent, void *checkRecord, ExtentCheckResult **result)
{
   return SparseExtentCheckInternal(SparseExtentOf(extent), true, checkRecord, result);
}

RuveDodError SparseExtentRepair(Extent *extent, ExtentCheckResult *result)
{
   SparseExtent *sparse = SparseExtentOf(extent);
   void *report = result != nullptr ? Of(result)->report : nullptr;
   // The extent's own header picks the checker here, not the flag in the result, so the result
   // must come from a check of this same extent. A null result passes on a null report, which the
   // sparse repair answers with success.
   return sparse->legacyHeader != nullptr ? LegacyChecker_Repair(sparse, report)
                                          : SparseChecker_Repair(sparse, report);
}

void SparseExtentFreeCheckResult(ExtentCheckResult *result)
{
   if (result == nullptr) {
      return;
   }
   FreeReport(Of(result)->legacy != 0, Of(result)->report);
   Mem_Free(Of(result));
}

} // extern "C"

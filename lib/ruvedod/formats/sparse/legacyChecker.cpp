/*
 * The checker of legacy sparse extents ("COWD"): the header is analysed first; a sound header
 * lets the grain directory and every grain table be read into a list of blocks, which, sorted
 * by offset, shows references that point outside the file, holes between blocks, and blocks
 * that overlap. References outside the file are cleared by the repair and a hole at the end is
 * cut off; overlaps are ambiguous and make the extent unrepairable.
 */
#include "ruvedod/formats/sparse/legacyChecker.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

#include "base/log.h"
#include "base/utilMem.h"
#include "objlib/objLib.h"
#include "public/memaligned.h"
#include "ruvedod/interface/chainInterface.h"
#include "ruvedod/formats/sparse/gtCache.h"
#include "ruvedod/base/ruveDodState.h"
#include "ruvedod/formats/sparse/sparse.h"
#include "ruvedod/formats/sparse/sparseChecker.h"

// The prefix must stay a plain string literal, because the log calls join it to the literal that
// follows at compile time.
#define LEGCHK "RUVEDOD-LEGCHK: "

namespace {

constexpr int kLogLegacyChecker = 7017;

// Carries the findings of LegacyChecker_Check over to LegacyChecker_Repair. It is allocated
// zeroed, so a finding that was not made reads as 0 or null. Sizes and offsets are in sectors.
struct LegacyCheckState {
   // In-memory copy of the grain directory, null until AnalyseBlockMap allocates it. Overlap
   // analysis and repair zero entries here, and the repair writes the directory back from this
   // buffer.
   uint32_t *gd;
   uint32_t gdSectors;
   uint32_t gtSectors;
   uint32_t fileSectors;
   // References that passed the range tests. The hole and overlap scans compare neighbours, so
   // they need this list sorted by offset.
   BlockRefList blocks;
   // References that failed the range tests; these are the entries the repair sets to zero.
   BlockRefList invalid;
   uint8_t headerCorrupt;
   // Counts bad directory entries and bad table entries, plus one for a hole at the end.
   uint32_t unambiguousErrors;
   uint32_t ambiguousErrors;
   uint32_t tailHole;
   // The number of gaps between blocks, not the sectors in them.
   uint32_t holes;
};

void FreeState(LegacyCheckState *s)
{
   if (s == nullptr) {
      return;
   }
   Aligned_Free(s->gd);
   BlockRefList_Free(&s->blocks);
   BlockRefList_Free(&s->invalid);
   Mem_Free(s);
}

// Returns the number of faults that make the header unusable; a result above zero stops the check
// before the block map is read. Findings that are only logged, such as odd flags or a moved
// directory, add nothing to the count.
uint32_t AnalyseHeader(const SparseExtent *sparse, const LegacyCheckState *s)
{
   const LegacySparseHeader *h = sparse->legacyHeader;
   const bool big = sparse->legacyBig != 0;
   Log_Level(kLogLegacyChecker, LEGCHK " Performing header analysis on '%s'...\n",
             sparse->fileName);
   uint32_t count = 0;
   const bool versionOk = h->version != 0 && h->version <= 3;
   if (!versionOk) {
      Log(LEGCHK "Invalid header version %d\n", static_cast<int>(h->version));
      count = 1;
   }
   if (h->flags > 31) {
      Log(LEGCHK "Invalid flags %d found during virtual disk header analysis.\n",
          static_cast<int>(h->flags));
   }
   // Without the root flag the geometry fields are not read, and neither geometry nor root count
   // can fail the header.
   if ((h->flags & LEGACYFLAG_ROOT) != 0) {
      const auto &g = h->u.root;
      if (g.heads >= 256) {
         Log(LEGCHK "Number of heads too large: %d\n", static_cast<int>(g.heads));
      }
      if (g.sectors >= 64) {
         Log(LEGCHK "Number of sectors too large: %d\n", static_cast<int>(g.sectors));
      }
      if (!big) {
         // Widening the first factor makes the whole product 64-bit, so large values cannot wrap
         // into a false match. 1024 cylinders, 16 heads and 63 sectors must give exactly 1032192
         // sectors.
         const uint64_t product = uint64_t{g.cylinders} * g.heads * g.sectors;
         if (product != h->numSectors) {
            Log(LEGCHK "Capacity/Geometry mismatch %d vs. %d (%d/%d/%d)\n",
                static_cast<int>(h->numSectors), static_cast<int>(product),
                static_cast<int>(g.cylinders), static_cast<int>(g.heads),
                static_cast<int>(g.sectors));
            // Same as adding one: at this point the count is 1 if the version was bad and 0
            // otherwise.
            count = versionOk ? 1 : 2;
         }
         const uint64_t perGT = uint64_t{h->grainSize} * LEGACY_GTES_PER_GT;
         // Rounds up, since a partly used table still needs a directory entry: if one table covers
         // 1000 sectors, 2001 sectors need 3 entries. A zero grain size would divide by zero, so
         // it yields 0 here and is counted as a fault further down.
         const uint64_t roots = perGT == 0 ? 0 : (uint64_t{h->numSectors} + perGT - 1) / perGT;
         if (roots != h->numRootEntries) {
            Log(LEGCHK "Invalid number of root entries: %d\n",
                static_cast<int>(h->numRootEntries));
            count++;
         }
      }
   }
   if (h->grainSize > 128) {
      Log(LEGCHK "Cannot handle grainSize: %d\n", static_cast<int>(h->grainSize));
      count++;
   }
   if (h->rootOffset != 4) {
      Log(LEGCHK "Non-default offset to the grain directory: %d -ok\n",
          static_cast<int>(h->rootOffset));
   }
   // For the big variant freeSector is not compared with the file size; AnalyseHoles uses it there
   // as the end of the used area.
   if (!big && h->freeSector != s->fileSectors) {
      Log(LEGCHK "Invalid offset of next sector to allocate: %d (should be %d) -ok\n",
          static_cast<int>(h->freeSector), static_cast<int>(s->fileSectors));
   }
   // One byte more than the header field, so that a field filled to its last byte still ends in a
   // terminator.
   char name[sizeof h->name + 1] = {};
   memcpy(name, h->name, sizeof h->name);
   char description[sizeof h->description + 1] = {};
   memcpy(description, h->description, sizeof h->description);
   if (h->freeSector != 0) {
      if (name[0] != '\0') {
         Log_Level(kLogLegacyChecker, LEGCHK "Non-default node file name in header (%s) -ok\n",
                   name);
      }
      if (description[0] != '\0') {
         Log(LEGCHK "Non-default node description in header (%s) -ok\n", description);
      }
   } else if (strcasecmp(name, "nothing") == 0 && strcasecmp(description, "nothing") == 0) {
      Log_Level(kLogLegacyChecker, LEGCHK "File name and node description set by config wizard -ok\n");
   } else {
      Log(LEGCHK "Invalid freeSector, non-default node file name and\nnode description in "
          "header -ok\n");
   }
   /* Figures the block map needs must be usable even when the header above passed. */
   if (h->grainSize == 0) {
      count++;
   }
   return count;
}

// Takes sectors and hands bytes to the I/O call, whose `true` selects reading. The 64-bit sector
// argument keeps the multiplication from wrapping for 32-bit offsets.
RuveDodError ReadSectors(SparseExtent *sparse, uint64_t sector, void *buffer, uint64_t sectors)
{
   return SparseExtentSyncIO(sparse, true, sector * SPARSE_SECTOR_SIZE, buffer,
                             sectors * SPARSE_SECTOR_SIZE);
}

// Walks the directory and each table it can reach, sorting references into `blocks` or `invalid`.
// Bad references are counted and do not fail the call; an error is returned only when the
// directory or a table cannot be read. The directory stays in the state for the repair, while one
// table buffer is reused for the whole walk.
RuveDodError AnalyseBlockMap(SparseExtent *sparse, LegacyCheckState *s)
{
   const LegacySparseHeader *h = sparse->legacyHeader;
   Log_Level(kLogLegacyChecker, LEGCHK " The size of the file '%s' is %u sectors.\n",
             sparse->fileName, s->fileSectors);
   /* A directory larger than the file cannot be read: it is not allocated for. */
   if (uint64_t{h->rootOffset} + s->gdSectors > s->fileSectors) {
      Warning(LEGCHK "Unable to read the grain directory.\n");
      return RUVEDOD_INVALIDDISK;
   }
   s->gd = static_cast<uint32_t *>(
      Mem_AlignedCallocOrPanic(1, uint64_t{s->gdSectors} * SPARSE_SECTOR_SIZE));
   RuveDodError err = ReadSectors(sparse, h->rootOffset, s->gd, s->gdSectors);
   if (err != RUVEDOD_SUCCESS) {
      Warning(LEGCHK "Unable to read the grain directory.\n");
      return err;
   }
   // Entries are 4 bytes wide, so this is the number of slots in the sectors that make up one
   // table.
   const uint32_t perGT = s->gtSectors * (SPARSE_SECTOR_SIZE / 4);
   uint32_t *gt = static_cast<uint32_t *>(
      Mem_AlignedCallocOrPanic(1, uint64_t{s->gtSectors} * SPARSE_SECTOR_SIZE));
   uint32_t badGTs = 0;
   uint32_t badGDEs = 0;
   for (uint32_t i = 0; i < h->numRootEntries && err == RUVEDOD_SUCCESS; i++) {
      const uint32_t g = s->gd[i];
      // Zero means that no table is allocated for this range, which is not an error.
      if (g == 0) {
         continue;
      }
      BlockRef ref = {g, static_cast<uint16_t>(i), BLOCKREF_GT_ENTRY, 0, 0, 0};
      // A table may not start inside the header area or the directory: with the directory at
      // sector 4 and 2 sectors long, a table at 5 is too low and one at 6 is not. In a file of 100
      // sectors, an 8-sector table at 92 just fits and one at 93 does not. The 64-bit sums cannot
      // wrap.
      const bool low = uint64_t{g} < uint64_t{h->rootOffset} + s->gdSectors;
      const bool beyond = uint64_t{g} + s->gtSectors > s->fileSectors;
      if (low || beyond) {
         Log(low ? LEGCHK " The root offset [%u] points to an invalid block of sectors\n"
                 : LEGCHK " The root offset [%u] points to a block of sectors beyond EOF\n", g);
         Log(LEGCHK "The GDE [%u] is invalid (%u)\n", i, g);
         s->unambiguousErrors++;
         badGDEs++;
         // The table behind a bad entry is not read, so its grains leave no records and the whole
         // loss counts as one error.
         ref.invalid = 1;
         BlockRefList_Append(&s->invalid, &ref);
         continue;
      }
      // Recorded ahead of its grains, which fixes the order the stable sort keeps for equal
      // offsets.
      BlockRefList_Append(&s->blocks, &ref);
      err = ReadSectors(sparse, g, gt, s->gtSectors);
      if (err != RUVEDOD_SUCCESS) {
         Warning(LEGCHK "Unable to read a GT.\n");
         break;
      }
      uint32_t bad = 0;
      for (uint32_t j = 0; j < perGT; j++) {
         const uint32_t v = gt[j];
         if (v == 0) {
            continue;
         }
         BlockRef leaf = {v, static_cast<uint16_t>(i), static_cast<uint16_t>(j), 0, 0, 0};
         // A grain has to lie behind the table that references it. With an 8-sector table at
         // sector 100, a grain at 107 is invalid and one at 108 passes this test.
         const bool leafLow = uint64_t{v} < uint64_t{g} + s->gtSectors;
         const bool leafBeyond = uint64_t{v} + h->grainSize > s->fileSectors;
         if (leafLow || leafBeyond) {
            Log(leafLow ? LEGCHK " The leaf offset [%u] points to an invalid block of sectors\n"
                        : LEGCHK " The leaf offset [%u] points to a block of sectors beyond EOF\n",
                v);
            Log(LEGCHK "The GTE [%u] in GT [%u] is invalid (%u)\n", j, i, v);
            leaf.invalid = 1;
            BlockRefList_Append(&s->invalid, &leaf);
            bad++;
         } else {
            BlockRefList_Append(&s->blocks, &leaf);
         }
      }
      if (bad != 0) {
         s->unambiguousErrors += bad;
         badGTs++;
         Log(LEGCHK "Found %d unambiguous errors in GT [%u]\n", static_cast<int>(bad), i);
      }
   }
   // A failed read leaves the loop by `break` or by its condition, so the buffer is freed on that
   // path too.
   Aligned_Free(gt);
   if (badGTs != 0) {
      Log(LEGCHK "Found unambiguous errors in %d leafBlocks\n", static_cast<int>(badGTs));
   }
   if (badGDEs != 0) {
      Log(LEGCHK "Found %d unambiguous errors in grain directory\n", static_cast<int>(badGDEs));
   }
   return err;
}

// Works only while real entry indexes stay below BLOCKREF_GT_ENTRY, since that value marks a table
// record.
bool IsGT(const BlockRef *ref)
{
   return ref->entry == BLOCKREF_GT_ENTRY;
}

void AnalyseHoles(const SparseExtent *sparse, LegacyCheckState *s)
{
   const LegacySparseHeader *h = sparse->legacyHeader;
   const uint32_t n = BlockRefList_Count(&s->blocks);
   // Written as `k + 1 < n` because `n - 1` would wrap to a huge value for an empty list.
   for (uint32_t k = 0; k + 1 < n; k++) {
      const BlockRef *a = BlockRefList_Get(&s->blocks, k);
      const BlockRef *b = BlockRefList_Get(&s->blocks, k + 1);
      if (a->overlapping || b->overlapping || a->offset == 0 || b->offset == 0) {
         continue;
      }
      if (IsGT(a)) {
         // A block that starts right at the end of its predecessor leaves no hole: after an
         // 8-sector table at sector 6 that is sector 14. A next block at 22 would mean a hole of 8
         // sectors.
         if (b->offset != a->offset + s->gtSectors) {
            s->holes++;
            Log(LEGCHK "There is a hole of %d sectors after GT [%u]\n",
                static_cast<int>(b->offset - a->offset - s->gtSectors), a->gt);
         }
      } else if (b->offset != a->offset + h->grainSize) {
         // Two grains at one offset are only logged here; AnalyseOverlaps counts them as
         // ambiguous.
         if (b->offset == a->offset) {
            Log(LEGCHK "Block [%u][%u] and [%u][%u] point to same offset (%u)\n", a->gt,
                a->entry, b->gt, b->entry, a->offset);
         } else {
            s->holes++;
            Log(LEGCHK "There is a hole of %d sectors after grain [%u][%u]\n",
                static_cast<int>(b->offset - a->offset - h->grainSize), a->gt, a->entry);
         }
      }
   }
   const BlockRef *last = n != 0 ? BlockRefList_Get(&s->blocks, n - 1) : nullptr;
   if (last != nullptr && last->offset != 0) {
      // A table at the end gets no tail hole, so nothing is cut off behind it.
      if (IsGT(last)) {
         Log_Level(kLogLegacyChecker, LEGCHK "The last block is not a grain.\n");
      } else {
         const uint32_t end = sparse->legacyBig ? h->freeSector : s->fileSectors;
         if (uint64_t{end} > uint64_t{last->offset} + h->grainSize) {
            // With the end at sector 1000 and a last grain of 64 sectors at 900, the hole is 1000
            // - 900 - 64 = 36 sectors. The comparison above keeps this unsigned subtraction from
            // wrapping.
            s->tailHole = end - last->offset - h->grainSize;
            Log(LEGCHK "Repairable hole of %d sectors after the last block.\n",
                static_cast<int>(s->tailHole));
            s->unambiguousErrors++;
         }
      }
   }
   if (s->holes > 0) {
      Log(LEGCHK "Found %d hole%s\n", static_cast<int>(s->holes), s->holes > 1 ? "s" : "");
   }
}

// Compares neighbours of the sorted list and counts the records involved, not the pairs. Directory
// entries of tables that overlap are zeroed in the in-memory directory only; nothing is written to
// disk here.
void AnalyseOverlaps(const SparseExtent *sparse, LegacyCheckState *s)
{
   const uint32_t grainSize = sparse->legacyHeader->grainSize;
   const uint32_t n = BlockRefList_Count(&s->blocks);
   uint32_t gteOverlaps = 0;
   uint32_t gdOverlaps = 0;
   for (uint32_t k = 0; k + 1 < n; k++) {
      BlockRef *a = BlockRefList_Get(&s->blocks, k);
      BlockRef *b = BlockRefList_Get(&s->blocks, k + 1);
      // The length depends on what the first block of the pair is: a table or a grain.
      const uint32_t span = IsGT(a) ? s->gtSectors : grainSize;
      if (b->overlapping || uint64_t{b->offset} >= uint64_t{a->offset} + span) {
         continue;
      }
      // A block that was already marked was counted as the second half of the previous pair. Three
      // 16-sector grains at 100, 108 and 116 add 2 for the first pair and 1 for the second, 3 in
      // all.
      const bool wasMarked = a->overlapping != 0;
      if (!IsGT(a) && !IsGT(b)) {
         Log(LEGCHK "The GTE [%u] of block [%u] and GTE [%u] of block [%u] overlap (%u and %u)\n",
             a->entry, a->gt, b->entry, b->gt, a->offset, b->offset);
         gteOverlaps += wasMarked ? 1 : 2;
      } else if (!IsGT(a)) {
         Log(LEGCHK "The GTE [%u] of block [%u] and the GDE [%u] overlap (%u and %u)\n", a->entry,
             a->gt, b->gt, a->offset, b->offset);
         s->gd[b->gt] = 0;
         gdOverlaps++;
         gteOverlaps += wasMarked ? 0 : 1;
      } else if (IsGT(b)) {
         Log(LEGCHK "The GDEs [%u] and [%u] overlap with the same GT (%u and %u)\n", a->gt, b->gt,
             a->offset, b->offset);
         s->gd[a->gt] = 0;
         s->gd[b->gt] = 0;
         gdOverlaps += wasMarked ? 1 : 2;
      } else {
         Log(LEGCHK "The GDE [%u] and the GTE [%u] of block [%u] overlap (%u and %u)\n", a->gt,
             b->entry, b->gt, a->offset, b->offset);
         s->gd[a->gt] = 0;
         gteOverlaps++;
         gdOverlaps += wasMarked ? 0 : 1;
      }
      a->overlapping = 1;
      b->overlapping = 1;
   }
   // One overlap is enough for LegacyChecker_Check to call the extent unrepairable.
   s->ambiguousErrors = gteOverlaps + gdOverlaps;
}

} // namespace

extern "C" {

// Needed before the first append, which reads the count and capacity. It frees nothing, so records
// already held would leak.
void BlockRefList_Init(BlockRefList *list)
{
   *list = {};
}

// Growing may move the array, so pointers from BlockRefList_Get hold only until the next append,
// and `ref` must not point into the same list.
void BlockRefList_Append(BlockRefList *list, const BlockRef *ref)
{
   if (list->count == list->capacity) {
      // The first append raises the capacity from 0 to 32768, and append 32769 raises it to 65536.
      list->capacity += BLOCKREFLIST_GROWTH;
      list->records = static_cast<BlockRef *>(
         Mem_ReallocOrPanic(list->records, sizeof(BlockRef) * list->capacity));
   }
   list->records[list->count++] = *ref;
}

// The pointer leads into the list itself, which lets callers set the overlapping and cleared marks
// in place.
BlockRef *BlockRefList_Get(BlockRefList *list, uint32_t index)
{
   return index < list->count ? &list->records[index] : nullptr;
}

uint32_t BlockRefList_Count(const BlockRefList *list)
{
   return list->count;
}

void BlockRefList_Sort(BlockRefList *list)
{
   std::stable_sort(list->records, list->records + list->count,
             [](const BlockRef &a, const BlockRef &b) { return a.offset < b.offset; });
}

// Leaves an empty list that can be appended to again.
void BlockRefList_Free(BlockRefList *list)
{
   Mem_Free(list->records);
   *list = {};
}

// The return code tells whether the check could run, not whether the extent is sound. `*out` is
// set only when something was found; the caller then owns the state and hands it to
// LegacyChecker_FreeState. A sound extent leaves `*out` null and `result` untouched.
RuveDodError LegacyChecker_Check(SparseExtent *sparse, RuveDodCheckSummary *result, void **out)
{
   *out = nullptr;
   if (sparse->handle == 0 || sparse->legacyHeader == nullptr) {
      return RUVEDOD_INVAL;
   }
   uint64_t size = 0;
   ObjLibError sized = ObjLib_GetSize(sparse->handle, &size);
   if (sized != OBJLIB_SUCCESS) {
      return RuveDod_MakeError(RUVEDOD_OBJLIB, sized);
   }
   const LegacySparseHeader *h = sparse->legacyHeader;
   LegacyCheckState *s = static_cast<LegacyCheckState *>(Mem_CallocOrPanic(1, sizeof *s));
   // A partial last sector is dropped, and the clamp keeps the value within 32 bits.
   s->fileSectors = static_cast<uint32_t>(std::min<uint64_t>(size / SPARSE_SECTOR_SIZE,
                                                             SPARSE_MAX_SECTORS));
   // Rounds up to whole sectors: with 512-byte sectors, 200 entries take 800 bytes and so 2
   // sectors.
   s->gdSectors = static_cast<uint32_t>((uint64_t{h->numRootEntries} * 4 + SPARSE_SECTOR_SIZE - 1) /
                                        SPARSE_SECTOR_SIZE);
   s->gtSectors = sparse->legacyBig ? LEGACY_BIG_GTES_PER_GT * 4 / SPARSE_SECTOR_SIZE
                                    : LEGACY_GTES_PER_GT * 4 / SPARSE_SECTOR_SIZE;
   BlockRefList_Init(&s->blocks);
   BlockRefList_Init(&s->invalid);
   // The header's fields place and size the reads of the block map, so a corrupt one ends the
   // check here.
   if (AnalyseHeader(sparse, s) != 0) {
      Log(LEGCHK "Corrupt legacy header\n");
      SparseUtil_DumpLegacyHeader(sparse->fileName, h);
      result->errorsFound = 1;
      result->unrepairable = 1;
      result->repairLosesData = 1;
      // Makes LegacyChecker_Repair refuse, as there is no block map to repair from.
      s->headerCorrupt = 1;
      *out = s;
      return RUVEDOD_SUCCESS;
   }
   Log_Level(kLogLegacyChecker, LEGCHK " Performing block map analysis on '%s'...\n",
             sparse->fileName);
   RuveDodError err = AnalyseBlockMap(sparse, s);
   if (err != RUVEDOD_SUCCESS) {
      FreeState(s);
      return err;
   }
   BlockRefList_Sort(&s->blocks);
   BlockRefList_Sort(&s->invalid);
   AnalyseHoles(sparse, s);
   AnalyseOverlaps(sparse, s);
   // Dropped before the test for a sound extent, so inner holes alone then go unreported. The hole
   // at the end is kept separately and still counts.
   if (s->holes != 0 && RuveDodLibSettings.legacyCheckerIgnoreHoles) {
      Warning(LEGCHK " Ignoring holes in extent. --Ok\n");
      s->holes = 0;
   }
   if (s->unambiguousErrors == 0 && s->ambiguousErrors == 0 && s->tailHole == 0 &&
       s->holes == 0) {
      FreeState(s);
      return RUVEDOD_SUCCESS;
   }
   result->errorsFound = 1;
   // A hole at the end is also an unambiguous error, so together with an inner hole it makes the
   // extent unrepairable. Inner holes on their own are reported without that mark.
   if (s->unambiguousErrors != 0 && s->holes != 0) {
      Log(LEGCHK "Unrepairable disk due to unambiguous errors with holes\n");
      result->unrepairable = 1;
   }
   if (s->ambiguousErrors != 0) {
      Log(LEGCHK "Unrepairable disk due to ambiguous errors\n");
      result->unrepairable = 1;
   }
   result->sectorsLost += uint64_t{h->grainSize} * s->unambiguousErrors + s->tailHole;
   *out = s;
   return RUVEDOD_SUCCESS;
}

// Writes the repaired tables first, then the directory, then cuts the file and updates the header;
// the first failure ends the work. A null state means that nothing was found. The state is not
// freed here.
RuveDodError LegacyChecker_Repair(SparseExtent *sparse, void *state)
{
   LegacyCheckState *s = static_cast<LegacyCheckState *>(state);
   if (s == nullptr) {
      return RUVEDOD_SUCCESS;
   }
   if (s->headerCorrupt || sparse->handle == 0) {
      return RUVEDOD_NEEDSREPAIR;
   }
   LegacySparseHeader *h = sparse->legacyHeader;
   if (s->holes != 0) {
      Log(LEGCHK "Unable to fix internal holes.  Please run defragment.\n");
   }
   uint32_t gdCleared = 0;
   uint32_t *gt = static_cast<uint32_t *>(
      Mem_AlignedCallocOrPanic(1, uint64_t{s->gtSectors} * SPARSE_SECTOR_SIZE));
   RuveDodError err = RUVEDOD_SUCCESS;
   const uint32_t n = BlockRefList_Count(&s->invalid);
   for (uint32_t k = 0; k < n && err == RUVEDOD_SUCCESS; k++) {
      BlockRef *ref = BlockRefList_Get(&s->invalid, k);
      // An earlier round may have cleared this record together with others of its table.
      if (ref->cleared) {
         continue;
      }
      if (IsGT(ref)) {
         s->gd[ref->gt] = 0;
         Log(LEGCHK "Clearing GDE [%u]\n", ref->gt);
         ref->cleared = 1;
         // Directory entries are collected in memory and written once, after the tables.
         gdCleared++;
         continue;
      }
      const uint32_t at = s->gd[ref->gt];
      err = ReadSectors(sparse, at, gt, s->gtSectors);
      if (err != RUVEDOD_SUCCESS) {
         Warning("RUVEDOD-LEGCHK: Unable to read a GT.\n");
         break;
      }
      // Clears all bad entries of one table between a single read and a single write. For bad
      // entries in tables 2, 5 and 2, the first round handles both of table 2, the second handles
      // table 5, and the third is skipped.
      for (uint32_t m = k; m < n; m++) {
         BlockRef *same = BlockRefList_Get(&s->invalid, m);
         if (!same->cleared && !IsGT(same) && same->gt == ref->gt) {
            gt[same->entry] = 0;
            Log(LEGCHK "Clearing GTE [%u] in GT [%u]\n", same->entry, same->gt);
            same->cleared = 1;
         }
      }
      err = SparseExtentSyncIO(sparse, false, uint64_t{at} * SPARSE_SECTOR_SIZE, gt,
                               uint64_t{s->gtSectors} * SPARSE_SECTOR_SIZE);
      if (err != RUVEDOD_SUCCESS) {
         Warning("RUVEDOD-LEGCHK: Unable to write GT after repairing it.\n");
      }
   }
   Aligned_Free(gt);
   // The directory is written only if an entry was cleared and no table failed.
   if (err == RUVEDOD_SUCCESS && gdCleared != 0) {
      Log(LEGCHK "Repaired %d unambiguous errors in the grain directory.\n",
          static_cast<int>(gdCleared));
      err = SparseExtentSyncIO(sparse, false, uint64_t{h->rootOffset} * SPARSE_SECTOR_SIZE, s->gd,
                               uint64_t{h->numRootEntries} * 4);
      if (err != RUVEDOD_SUCCESS) {
         Warning("RUVEDOD-LEGCHK: Unable to write grain directory after repairing it.\n");
      }
   }
   if (err != RUVEDOD_SUCCESS) {
      return err;
   }
   // The file is shortened only after the writes above succeeded. A 1000-sector file with a
   // 36-sector tail hole is cut to 964 sectors.
   if (s->tailHole != 0) {
      ObjLibError cut = ObjLib_Truncate(
         sparse->handle, uint64_t{s->fileSectors - s->tailHole} * SPARSE_SECTOR_SIZE, 0);
      if (cut != OBJLIB_SUCCESS) {
         return RuveDod_MakeError(RUVEDOD_OBJLIB, cut);
      }
   }
   // Asked again because the cut may have changed the size that the header is about to record.
   uint64_t size = 0;
   ObjLibError sized = ObjLib_GetSize(sparse->handle, &size);
   if (sized != OBJLIB_SUCCESS) {
      return RuveDod_MakeError(RUVEDOD_OBJLIB, sized);
   }
   if (!sparse->legacyBig) {
      h->freeSector = static_cast<uint32_t>(std::min<uint64_t>(size / SPARSE_SECTOR_SIZE,
                                                               SPARSE_MAX_SECTORS));
      sparse->endSector = h->freeSector;
      sparse->headerDirty = 1;
      /* Written here: a repair runs on an extent opened without I/O, whose close writes nothing. */
      return SparseUtil_WriteHeader(sparse);
   }
   return RUVEDOD_SUCCESS;
}

void LegacyChecker_FreeState(void *state)
{
   FreeState(static_cast<LegacyCheckState *>(state));
}

} // extern "C"

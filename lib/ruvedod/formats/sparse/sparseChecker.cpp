/*
 * The checker of current-format sparse extents.
 *
 * A check reads the header, the grain directory and its redundant copy, and every pair of a
 * grain table entry and its redundant entry. Each pair gets a two-letter code from the classes
 * of its values (G a good grain, Z unallocated or zero, E ending past the file, D a grain that
 * several entries claim, X not a grain at all); the code decides whether the pair is fine, can
 * be resolved from one side, competes for a grain with other pairs, or cannot be repaired.
 * Grains that no entry references are orphans, which the repair fills with the file's last
 * grains before cutting the file.
 *
 * The checker assumes the pregenerated layout: table k and its copy lie right behind their
 * directories, at a fixed place each.
 */
#include "ruvedod/formats/sparse/sparseChecker.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "misc/container/bitmap.h"
#include "objlib/objLib.h"
#include "public/memaligned.h"
#include "ruvedod/interface/chainInterface.h"
#include "ruvedod/formats/sparse/gtCache.h"
#include "ruvedod/base/ruveDodState.h"
#include "ruvedod/formats/sparse/sparse.h"

namespace {

constexpr int kLogChecker = 7021;
constexpr uint32_t kGTsPerRead = 32;

// The numbers are used in arithmetic: CodeOf multiplies the GT side's class by 6 and adds the RGT
// side's class, so reordering them would shift the pair codes.
enum PairClass : uint32_t { CLASS_G = 0, CLASS_Z = 1, CLASS_E = 2, CLASS_D = 3, CLASS_X = 4 };

/* Pair codes: 6 x class(GT entry) + class(RGT entry); the "2" variants differ in value. */
enum PairCode : uint32_t {
   // The order must follow the formula: six codes per GT class, with the sixth place for two
   // values of the same class that differ. DZ is 6 x 3 + 1 = 19 and DD2 is 6 x 3 + 5 = 23. The
   // sixth place of the Z row is INVALID_CODE, because CodeOf treats differing Z values as ZZ.
   GG = 0, GZ, GE, GD, GX, GG2, ZG, ZZ, ZE, ZD, ZX, INVALID_CODE, EG, EZ, EE, ED, EX, EE2,
   DG, DZ, DE, DD, DX, DD2, XG, XZ, XE, XD, XX, XX2,
};

const char *const kCodeNames[] = {
   "GG", "GZ", "GE", "GD", "GX", "GG2", "ZG", "ZZ", "ZE", "ZD", "ZX", "INVALID", "EG", "EZ",
   "EE", "ED", "EX", "EE2", "DG", "DZ", "DE", "DD", "DX", "DD2", "XG", "XZ", "XE", "XD", "XX",
   "XX2",
};

// Classify indexes the names by code, so a new code needs its name at the same position; this
// catches a missing name but not a swapped one.
static_assert(sizeof kCodeNames / sizeof kCodeNames[0] == 30, "thirty codes");

// These are indexes into headerFaults. A single one set makes SparseChecker_Repair refuse before
// it writes anything.
enum HeaderFault : uint32_t {
   FAULT_GRAINSIZE, FAULT_DESCRIPTOR, FAULT_GTES, FAULT_RGDOFFSET, FAULT_GDOFFSET, FAULT_TEXTMODE,
   FAULT_COUNT,
};

// A correction found by the check and written later by the repair: the value that the entry is to
// hold, where 0 makes it unallocated.
struct ResolveEntry {
   uint32_t gt;
   uint32_t entry;
   uint32_t value;
};

struct InvalidEntry {
   uint32_t gt;
   uint32_t entry;
   uint8_t value;
};

// FindOrphans appends in rising grain order, so the head is the lowest hole; RemoveOrphans relies
// on this when it decides that no hole below the new end is left.
struct OrphanNode {
   uint32_t grain;
   OrphanNode *next;
};

// One table entry that claims a contested grain. Both of its values are kept, so that the pair can
// be acted on again once the winner of the grain is known.
struct DupEntry {
   uint32_t gt;
   uint32_t entry;
   uint32_t gte;
   uint32_t rgte;
   uint32_t code;
   uint32_t priority;
};

struct DupList {
   uint32_t count;
   DupEntry *entries;
};

/* The repair state; zeroed at start and handed out only when some field is non-zero. */
struct SparseRepairState {
   // Bytes behind the last whole grain unit; the repair cuts them off before anything else.
   uint64_t excessBytes;
   uint8_t clearCompressedFlag;
   uint8_t clearUncleanShutdown;
   uint8_t headerFaults[FAULT_COUNT];
   uint8_t rewriteGD;
   uint8_t zeroAllRGTs;
   uint8_t unrepairable;
   // Set only when no entry is invalid. It fixes the file's new length and so stays unchanged
   // while orphanCount falls with each grain moved.
   uint32_t orphansToRemove;
   ResolveEntry *resolveList;
   uint32_t resolveCount;
   uint32_t resolveCapacity;
   // Points at the caller's summary during the check and is cleared before the state is handed
   // out, because the state can outlive that summary.
   RuveDodCheckSummary *result;
   // Both bitmaps serve the check alone and are destroyed before the state is handed out; the
   // repair works from the lists.
   Bitmap *usedGrains;
   Bitmap *sharedGrains;
   OrphanNode *orphanHead;
   OrphanNode *orphanTail;
   uint32_t orphanCount;
   // Runs parallel to dupLists: the list at an index holds the claims on the grain at the same
   // index here, and dupCount is the length of both.
   uint32_t *dupKeys;    /* the grain of each duplicate list */
   DupList *dupLists;
   InvalidEntry *invalidList;
   uint32_t dupCount;
   uint32_t invalidCount;
};

static_assert(sizeof(SparseRepairState) == 120, "the repair state's size");

/* Grows an array held as pointer and count when the count reaches a power of two. */
template <typename T>
void Append(T **array, uint32_t *count, const T &item)
{
   // The capacity is not stored but follows from the count: at counts 2, 4 and 8 the array is
   // resized to 4, 8 and 16 items. This holds only while the count grows one at a time through
   // this function.
   const uint32_t n = *count;
   if (n == 0 || (n & (n - 1)) == 0) {
      *array = static_cast<T *>(Mem_ReallocOrPanic(*array, sizeof(T) * (n == 0 ? 4 : 2 * n)));
   }
   (*array)[n] = item;
   *count = n + 1;
}

/* The figures of one check. */
struct CheckContext {
   SparseExtent *sparse;
   const SparseExtentHeader *h;
   SparseRepairState *state;
   RuveDodCheckSummary *result;
   // Rounded down to whole grain units during a check, so a partial unit at the end does not count
   // as room for a grain.
   uint64_t fileSectors;
   // The alignment an entry's value must have, and the divisor that turns a sector into a grain
   // number; ContextFor keeps it from being zero.
   uint64_t grainUnit;
   uint64_t numGTs;
   uint64_t gdSectors;
   uint64_t gtSectors;
   // Whether the second set of tables is meant to mirror the first. When it is not, its entries
   // are expected to be unallocated or zero and take no part in the pair codes.
   bool redundant;
   bool unclean;
};

#define CHK_PREFIX "RUVEDOD-SPARSECHK: [%s] "

// For header faults that make the table positions meaningless: stopChecking keeps
// SparseChecker_Check from going on to the tables, while CheckHeader itself continues and records
// further faults.
void AllFour(RuveDodCheckSummary *r)
{
   r->errorsFound = 1;
   r->unrepairable = 1;
   r->repairLosesData = 1;
   r->stopChecking = 1;
}

// Unlike AllFour this leaves stopChecking alone, so classification goes on and the remaining
// damage is still logged and collected.
void MarkUnrepairable(CheckContext *c)
{
   c->state->unrepairable = 1;
   c->result->errorsFound = 1;
   c->result->repairLosesData = 1;
   c->result->unrepairable = 1;
}

bool IsPowerOf2(uint64_t v)
{
   // Zero needs its own test, since 0 & (0 - 1) is 0 and would otherwise pass as a power of two.
   return v != 0 && (v & (v - 1)) == 0;
}

/* Whether [start, start + length] lies in [1, fileSectors). */
bool InsideFile(uint64_t start, uint64_t length, uint64_t fileSectors)
{
   // Comparing with the room left avoids adding two header values that could overflow, and the
   // test before it keeps the subtraction from wrapping. In a file of 100 sectors, start 90 with
   // length 9 passes and with length 10 fails.
   return start >= 1 && start < fileSectors && length < fileSectors - start;
}

void CheckHeader(CheckContext *c)
{
   const SparseExtentHeader *h = c->h;
   const char *name = c->sparse->fileName;
   SparseRepairState *s = c->state;
   RuveDodCheckSummary *r = c->result;
   // Tested first and left at once: newline conversion changes bytes throughout a file, so none of
   // the header's other fields would mean anything.
   if ((h->flags & SPARSEFLAG_VALID_NEWLINE_DETECTOR) != 0 &&
       memcmp(h->newlineTest, SPARSE_NEWLINE_TEST, 4) != 0) {
      Log(CHK_PREFIX "The file appears to have been copied in text mode, with newline "
          "conversion.\n", name);
      s->headerFaults[FAULT_TEXTMODE] = 1;
      r->errorsFound = 1;
      r->unrepairable = 1;
      r->stopChecking = 1;
      return;
   }
   // This block also resets three of the summary's flags, so it has to stay ahead of the checks
   // below, which raise them; placed later it would wipe out their findings.
   if (h->uncleanShutdown == 1) {
      s->clearUncleanShutdown = 1;
      r->errorsFound = 1;
      r->unrepairable = 0;
      r->repairLosesData = 0;
      r->stopChecking = 0;
   }
   if ((h->flags & ~SPARSEFLAG_KNOWN) != 0) {
      Log(CHK_PREFIX "Unknown flags: %08x -ok\n", name, h->flags);
   }
   // Repairable without loss: the repair clears the flag and recomputes the version from the
   // remaining flags, touching no grain.
   if ((h->flags & SPARSEFLAG_COMPRESSED) != 0 && h->compressionAlgorithm == 0) {
      Log(CHK_PREFIX "Compressed flag set but extent not compressed\n", name);
      s->clearCompressedFlag = 1;
      r->errorsFound = 1;
   }
   if (h->capacity > SPARSE_MAX_SECTORS) {
      Log(CHK_PREFIX "Invalid capacity: %I64u\n", name, h->capacity);
      s->unrepairable = 1;
      AllFour(r);
   }
   // At least 8 sectors and a power of two: 8 and 128 pass, while 4 and 24 fail.
   const bool grainOk = h->grainSize >= 8 && IsPowerOf2(h->grainSize);
   if (!grainOk) {
      Log(CHK_PREFIX "Invalid grainsize: %I64u\n", name, h->grainSize);
      s->headerFaults[FAULT_GRAINSIZE] = 1;
      AllFour(r);
   }
   // Both fields zero means that no descriptor is embedded; one zero alone is a fault. A bad
   // descriptor does not stop the check, since the grain tables can be examined without it.
   const bool descOk =
      (h->descriptorOffset == 0 && h->descriptorSize == 0) ||
      (h->descriptorOffset != 0 && h->descriptorSize != 0 &&
       InsideFile(h->descriptorOffset, h->descriptorSize, c->fileSectors));
   if (!descOk) {
      Log(CHK_PREFIX "Invalid descriptor offset (%I64u) or size (%I64u)\n", name,
          h->descriptorOffset, h->descriptorSize);
      s->headerFaults[FAULT_DESCRIPTOR] = 1;
      r->errorsFound = 1;
      r->repairLosesData = 1;
      r->unrepairable = 1;
   }
   const bool gtesOk = IsPowerOf2(h->numGTEsPerGT);
   if (!gtesOk) {
      Log(CHK_PREFIX "Invalid numGTEsPerGT %d\n", name, static_cast<int>(h->numGTEsPerGT));
      s->headerFaults[FAULT_GTES] = 1;
      AllFour(r);
   }
   // The directory offsets of such a file are not judged here, and SparseChecker_Check skips its
   // tables for the same flag.
   if ((h->flags & SPARSEFLAG_EMBEDDED_LBA) != 0) {
      return;
   }
   /* The directory block's size needs a sane grain size and table size. */
   const uint64_t blockSectors =
      grainOk && gtesOk ? c->gdSectors + c->numGTs * c->gtSectors : c->fileSectors;
   // With a bad grain or table size the length passed is the whole file, which cannot fit behind a
   // start of at least 1, so both directory offsets are then recorded as faults as well.
   if (!InsideFile(h->rgdOffset, blockSectors, c->fileSectors)) {
      Log(CHK_PREFIX "Invalid rgdOffset %I64u\n", name, h->rgdOffset);
      s->headerFaults[FAULT_RGDOFFSET] = 1;
      AllFour(r);
   }
   if (!InsideFile(h->gdOffset, blockSectors, c->fileSectors)) {
      Log(CHK_PREFIX "Invalid gdOffset %I64u\n", name, h->gdOffset);
      s->headerFaults[FAULT_GDOFFSET] = 1;
      AllFour(r);
   }
}

// The tables follow their directory back to back. With the directory at sector 21, one directory
// sector and 4 sectors per table, table 0 belongs at 22 and table 1 at 26.
uint32_t ExpectedGDE(const CheckContext *c, uint64_t base, uint64_t i)
{
   return static_cast<uint32_t>(base + c->gdSectors + i * c->gtSectors);
}

// Compares both directories with computed positions. A wrong entry is a finding and not an error,
// because the repair can recreate the directories from the header alone; just a failed read ends
// the check. ClassifyAll computes the table positions too, so a damaged directory does not keep it
// from reading the tables.
RuveDodError CheckGD(CheckContext *c)
{
   const size_t bytes = c->gdSectors * SPARSE_SECTOR_SIZE;
   uint32_t *gd = static_cast<uint32_t *>(Mem_AlignedCallocOrPanic(1, bytes));
   uint32_t *rgd = static_cast<uint32_t *>(Mem_AlignedCallocOrPanic(1, bytes));
   RuveDodError err =
      SparseExtentSyncIO(c->sparse, true, c->h->gdOffset * SPARSE_SECTOR_SIZE, gd, bytes);
   if (err != RUVEDOD_SUCCESS) {
      Warning(CHK_PREFIX "Couldn't read GD\n", c->sparse->fileName);
   } else {
      err = SparseExtentSyncIO(c->sparse, true, c->h->rgdOffset * SPARSE_SECTOR_SIZE, rgd,
                               bytes);
      if (err != RUVEDOD_SUCCESS) {
         Warning(CHK_PREFIX "Couldn't read RGD\n", c->sparse->fileName);
      }
   }
   for (uint64_t i = 0; err == RUVEDOD_SUCCESS && i < c->numGTs; i++) {
      const uint32_t want = ExpectedGDE(c, c->h->gdOffset, i);
      const uint32_t wantR = ExpectedGDE(c, c->h->rgdOffset, i);
      if (gd[i] != want || rgd[i] != wantR) {
         Log(CHK_PREFIX "Invalid GD or RGD [%d]: %u,%u vs. %u,%u\n", c->sparse->fileName,
             static_cast<int>(i), gd[i], rgd[i], want, wantR);
         c->state->rewriteGD = 1;
         c->result->errorsFound = 1;
         c->result->repairLosesData = 1;
      }
   }
   Aligned_Free(gd);
   Aligned_Free(rgd);
   return err;
}

/* ---- Pair classification --------------------------------------------------------------- */

uint32_t GrainOf(const CheckContext *c, uint32_t value)
{
   // The value must not lie below the overhead, or the subtraction wraps; callers pass values of
   // class G, E or D, which ClassOf has tested for that. With overhead 128 and unit 128, sector
   // 384 is grain 2.
   return static_cast<uint32_t>((value - c->h->overhead) / c->grainUnit);
}

// The order of the tests matters: a grain past the end of the file is E even if several entries
// name it, so it is not competed for. knowShared must be false while sharedGrains is still being
// filled, which leaves such grains in class G.
uint32_t ClassOf(const CheckContext *c, uint32_t value, bool knowShared)
{
   if (value == 0 || value == SPARSE_MAGIC_GTE) {
      return CLASS_Z;
   }
   if (value % c->grainUnit != 0 || value < c->h->overhead) {
      return CLASS_X;
   }
   // An entry does not tell how long a compressed grain is, so just its first sector is required
   // to lie inside the file.
   const uint64_t length = c->h->compressionAlgorithm != 0 ? 1 : c->h->grainSize;
   if (value + length > c->fileSectors) {
      return CLASS_E;
   }
   if (knowShared && Bitmap_Test(c->state->sharedGrains, GrainOf(c, value))) {
      return CLASS_D;
   }
   return CLASS_G;
}

// Two good values 256 and 384 give 0 + 5 = GG2, while equal ones give GG. Class Z is exempt, since
// 0 and SPARSE_MAGIC_GTE both mean that no grain data is stored.
uint32_t CodeOf(uint32_t gteClass, uint32_t rgteClass, uint32_t gte, uint32_t rgte)
{
   if (gteClass == rgteClass && gte != rgte && gteClass != CLASS_Z) {
      return 6 * gteClass + 5;
   }
   return 6 * gteClass + rgteClass;
}

// The two bitmaps together count up to two: the first claim sets the used bit and a further one
// sets the shared bit, which turns the grain into class D in the second pass.
void MarkGrain(CheckContext *c, uint32_t value)
{
   const uint32_t grain = GrainOf(c, value);
   if (Bitmap_Test(c->state->usedGrains, grain)) {
      Log(CHK_PREFIX "Grain #%u @%u is pointed to by multiple GTEs\n", c->sparse->fileName, grain,
          value);
      Bitmap_SetBit(c->state->sharedGrains, grain, true);
   } else {
      Log_Level(kLogChecker, CHK_PREFIX "Grain #%u @%u is present\n", c->sparse->fileName, grain,
                value);
      Bitmap_SetBit(c->state->usedGrains, grain, true);
   }
}

// Nothing is written during a check; the decision is queued, and SparseChecker_Repair applies the
// queue in this order.
void Resolve(CheckContext *c, uint32_t gt, uint32_t entry, uint32_t value)
{
   Log(CHK_PREFIX "Resolving      GT[%d][%d] = %u\n", c->sparse->fileName, static_cast<int>(gt),
       static_cast<int>(entry), value);
   SparseRepairState *s = c->state;
   const uint32_t n = s->resolveCount;
   if (n == s->resolveCapacity) {
      s->resolveCapacity = n == 0 ? 16 : 2 * n;
      s->resolveList = static_cast<ResolveEntry *>(
         Mem_ReallocOrPanic(s->resolveList, sizeof(ResolveEntry) * s->resolveCapacity));
   }
   s->resolveList[n] = {gt, entry, value};
   s->resolveCount = n + 1;
}

// Even one entry in this list makes CheckTables mark the extent unrepairable and keeps its orphans
// from being removed.
void AddInvalid(CheckContext *c, uint32_t gt, uint32_t entry, uint8_t value)
{
   Append(&c->state->invalidList, &c->state->invalidCount, InvalidEntry{gt, entry, value});
}

// A lower number is a stronger claim: 0 when both copies name the grain, then rising through an
// unusable, a past-the-end and an unallocated other side. DD2 comes last, as its two copies name
// different contested grains.
uint32_t PriorityOf(uint32_t code)
{
   switch (code) {
   case DD: return 0;
   case DX: case XD: return 1;
   case ED: case DE: return 2;
   case ZD: case DZ: return 3;
   default: return 4; /* DD2 */
   }
}

void AddDuplicate(CheckContext *c, uint32_t grain, const DupEntry &dup)
{
   SparseRepairState *s = c->state;
   // A grain without a list yet gets a new one at the end of both parallel arrays.
   uint32_t list = 0;
   while (list < s->dupCount && s->dupKeys[list] != grain) {
      list++;
   }
   if (list == s->dupCount) {
      // Append advances the count it is given, and both arrays share dupCount. The first call
      // therefore works on a copy, so that the count rises once, after both arrays have their new
      // item.
      uint32_t keys = s->dupCount;
      Append(&s->dupKeys, &keys, grain);
      Append(&s->dupLists, &s->dupCount, DupList{0, nullptr});
   }
   Log_Level(kLogChecker, CHK_PREFIX "Adding GT[%d][%d] = %u / %u to dupList %d (#%u) pri: %d\n",
             c->sparse->fileName, static_cast<int>(dup.gt), static_cast<int>(dup.entry), dup.gte,
             dup.rgte, static_cast<int>(list), grain, static_cast<int>(dup.priority));
   DupList *l = &s->dupLists[list];
   Append(&l->entries, &l->count, dup);
   /* Kept in ascending priority, entries of one priority in arrival order. */
   for (uint32_t i = l->count - 1; i > 0 && l->entries[i - 1].priority > dup.priority; i--) {
      DupEntry swap = l->entries[i - 1];
      l->entries[i - 1] = l->entries[i];
      l->entries[i] = swap;
   }
}

/* The actions of a classified pair (its findings were logged already). */
void Act(CheckContext *c, uint32_t gt, uint32_t entry, uint32_t gte, uint32_t rgte,
         uint32_t code)
{
   switch (code) {
   // The GT side wins: it is good, or it is unallocated while the other side is unusable. For GZ
   // with 256 and 0 the entry is resolved to 256, for ZX to its unallocated value.
   case GZ: case GE: case GD: case GX: case ZE: case ZX:
      Resolve(c, gt, entry, gte);
      break;
   // The mirror image: the RGT side is the one to keep.
   case ZG: case EG: case EZ: case DG: case XG: case XZ:
      Resolve(c, gt, entry, rgte);
      break;
   // Both copies agree on a grain that the file does not fully contain, so there is nothing to
   // keep and the entry becomes unallocated.
   case EE:
      Resolve(c, gt, entry, 0);
      break;
   // Two different good grains, and nothing in the tables tells which one holds the current data.
   case GG2:
      MarkUnrepairable(c);
      break;
   // Filed under the contested side, here the RGT's; the decision waits for ResolveDuplicates,
   // when the other claims on the grain are known.
   case ZD: case ED: case XD:
      AddDuplicate(c, GrainOf(c, rgte), {gt, entry, gte, rgte, code, PriorityOf(code)});
      break;
   case DZ: case DE: case DD: case DX:
      AddDuplicate(c, GrainOf(c, gte), {gt, entry, gte, rgte, code, PriorityOf(code)});
      break;
   // Each side names its own contested grain, so the pair competes in both lists.
   case DD2:
      AddDuplicate(c, GrainOf(c, gte), {gt, entry, gte, rgte, code, PriorityOf(code)});
      AddDuplicate(c, GrainOf(c, rgte), {gt, entry, gte, rgte, code, PriorityOf(code)});
      break;
   case EX: case EE2: case XE:
      AddInvalid(c, gt, entry, c->unclean ? 0 : 1);
      break;
   case XX: case XX2:
      AddInvalid(c, gt, entry, 0);
      break;
   // GG arrives here from ResolveDuplicates when a DD pair wins its grain: both copies are already
   // right.
   default:
      break;
   }
}

// In these pairs at least one side is unallocated, or both name the same grain past the end of the
// file. After an unclean shutdown Classify still reports them as errors, but not as a repair that
// loses data.
bool LosesNoDataAfterCrash(uint32_t code)
{
   return code == GZ || code == ZG || code == ZE || code == EZ || code == EE;
}

// Called twice for each pair: the marking pass just fills the bitmaps, and the second one, which
// can recognise contested grains, logs and acts.
void Classify(CheckContext *c, bool marking, uint32_t gt, uint32_t entry, uint32_t gte,
              uint32_t rgte)
{
   if (marking) {
      // Without redundancy the GT value stands in for its copy, so the pair agrees with itself and
      // its grain is marked once.
      const uint32_t rgteUsed = c->redundant ? rgte : gte;
      const uint32_t gc = ClassOf(c, gte, false);
      const uint32_t rc = ClassOf(c, rgteUsed, false);
      const uint32_t code = CodeOf(gc, rc, gte, rgteUsed);
      if (gc == CLASS_G || gc == CLASS_E) {
         MarkGrain(c, gte);
      }
      // A pair that agrees is one claim, not two; marking its grain for both sides would make
      // every healthy redundant grain look shared.
      if ((rc == CLASS_G || rc == CLASS_E) && code != GG && code != EE) {
         MarkGrain(c, rgteUsed);
      }
      return;
   }
   const char *name = c->sparse->fileName;
   const uint32_t gc = ClassOf(c, gte, true);
   uint32_t code;
   if (!c->redundant) {
      // A single leftover value is enough to have the repair clear all the redundant tables; the
      // entry itself is then judged by its GT side alone.
      if (ClassOf(c, rgte, false) != CLASS_Z) {
         Log(CHK_PREFIX "Non-zero RGTE[%d][%d] = %u\n", name, static_cast<int>(gt),
             static_cast<int>(entry), rgte);
         c->state->zeroAllRGTs = 1;
         c->result->errorsFound = 1;
         c->result->repairLosesData = 1;
      }
      // Equal classes on both sides give 6 x class + class, so G, Z, E, D and X become GG 0, ZZ 7,
      // EE 14, DD 21 and XX 28. Setting the second value to the first keeps the log and Act
      // consistent with that code.
      code = gc * 7;
      rgte = gte;
   } else {
      code = CodeOf(gc, ClassOf(c, rgte, true), gte, rgte);
   }
   if (code == ZZ) {
      return;
   }
   Log_Level(kLogChecker, CHK_PREFIX "gte=%u rgte=%u -> %s\n", name, gte, rgte, kCodeNames[code]);
   if (code == GG) {
      return;
   }
   Log(CHK_PREFIX "GT Error (%s): GT[%d][%d] = %u / %u\n", name, kCodeNames[code],
       static_cast<int>(gt), static_cast<int>(entry), gte, rgte);
   c->result->errorsFound = 1;
   // The summary reports data loss for any faulty pair, except the mild ones on an extent that was
   // not closed properly.
   if (!(c->unclean && LosesNoDataAfterCrash(code))) {
      c->result->repairLosesData = 1;
   }
   Act(c, gt, entry, gte, rgte, code);
}

/* Both passes over every (GT, RGT) entry pair, 32 tables at a time. */
RuveDodError ClassifyAll(CheckContext *c)
{
   const uint32_t perGT = c->h->numGTEsPerGT;
   const uint64_t batchBytes = kGTsPerRead * c->gtSectors * SPARSE_SECTOR_SIZE;
   uint32_t *gts = static_cast<uint32_t *>(Mem_AlignedCallocOrPanic(1, batchBytes));
   uint32_t *rgts = static_cast<uint32_t *>(Mem_AlignedCallocOrPanic(1, batchBytes));
   RuveDodError err = RUVEDOD_SUCCESS;
   // The first pass has to cover all tables before the second begins, since the last table may
   // hold the second claim on a grain seen in the first.
   for (int pass = 0; pass < 2 && err == RUVEDOD_SUCCESS; pass++) {
      for (uint64_t first = 0; first < c->numGTs && err == RUVEDOD_SUCCESS;
           first += kGTsPerRead) {
         // The last batch may be short: 70 tables are read as 32, 32 and 6.
         const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kGTsPerRead,
                                                                     c->numGTs - first));
         err = SparseExtentRWGTs(c->sparse, true, SparseUtil_PregeneratedGTSector(c->sparse, first),
                                 n, gts);
         if (err != RUVEDOD_SUCCESS) {
            Warning(CHK_PREFIX "Couldn't read GT\n", c->sparse->fileName);
            break;
         }
         err = SparseExtentRWGTs(c->sparse, true,
                                 SparseUtil_PregeneratedRGTSector(c->sparse, first), n, rgts);
         if (err != RUVEDOD_SUCCESS) {
            Warning(CHK_PREFIX "Couldn't read RGT\n", c->sparse->fileName);
            break;
         }
         for (uint32_t k = 0; k < n; k++) {
            // Tables are spaced by whole sectors, not by perGT entries, so a table smaller than
            // its sectors does not shift the ones behind it.
            const uint32_t *gt = gts + k * c->gtSectors * (SPARSE_SECTOR_SIZE / 4);
            const uint32_t *rgt = rgts + k * c->gtSectors * (SPARSE_SECTOR_SIZE / 4);
            for (uint32_t i = 0; i < perGT; i++) {
               Classify(c, pass == 0, static_cast<uint32_t>(first + k), i, gt[i], rgt[i]);
            }
         }
      }
   }
   Aligned_Free(gts);
   Aligned_Free(rgts);
   return err;
}

/* A duplicate entry's code with its D sides turned into `to` (X for a loser, G for a winner). */
uint32_t Reclassified(uint32_t code, uint32_t to)
{
   uint32_t gc = code / 6;
   uint32_t rc = code % 6;
   // DZ is 19, split into 3 and 1: as a loser it becomes XZ and takes the unallocated side, as a
   // winner GZ and keeps its grain. DD becomes XX or GG. DD2 must not be passed, as its remainder
   // 5 is not a class; ResolveDuplicates filters it out.
   if (code == DD) {
      return 6 * to + to;
   }
   if (gc == CLASS_D) {
      gc = to;
   }
   if (rc == CLASS_D) {
      rc = to;
   }
   return 6 * gc + rc;
}

// Gives each contested grain to its strongest claim and rejects the rest. If DD and ZD compete, DD
// wins and needs no change, while ZD turns into ZX and is resolved to its unallocated GT side.
// Losers whose other side is also unusable join the invalid list.
void ResolveDuplicates(CheckContext *c)
{
   SparseRepairState *s = c->state;
   const char *name = c->sparse->fileName;
   for (uint32_t l = 0; l < s->dupCount; l++) {
      const DupList *list = &s->dupLists[l];
      const uint32_t grain = s->dupKeys[l];
      const uint32_t headPriority = list->entries[0].priority;
      // A list is created together with its first entry, so a head exists. The run counts the
      // entries that share its priority; they lie together because the list is sorted.
      uint32_t run = 1;
      while (run < list->count && list->entries[run].priority == headPriority) {
         run++;
      }
      for (uint32_t i = run; i < list->count; i++) {
         const DupEntry &d = list->entries[i];
         if (d.code == DD2) {
            MarkUnrepairable(c);
            continue;
         }
         Log_Level(kLogChecker,
                   CHK_PREFIX "GT[%d][%d] = %u / %u is not most-likely match for grain #%u\n",
                   name, static_cast<int>(d.gt), static_cast<int>(d.entry), d.gte, d.rgte, grain);
         Act(c, d.gt, d.entry, d.gte, d.rgte, Reclassified(d.code, CLASS_X));
      }
      const DupEntry &head = list->entries[0];
      // A tie has no winner. A lone DD2 is no better: its copies name different grains, so winning
      // this one would not settle the entry.
      if (run > 1 || head.code == DD2) {
         MarkUnrepairable(c);
         continue;
      }
      Log_Level(kLogChecker, CHK_PREFIX "GT[%d][%d] = %u / %u is most-likely match for grain #%u\n",
                name, static_cast<int>(head.gt), static_cast<int>(head.entry), head.gte, head.rgte,
                grain);
      Act(c, head.gt, head.entry, head.gte, head.rgte, Reclassified(head.code, CLASS_G));
   }
}

// Needs the complete usedGrains of the marking pass. Compressed grains are left out because they
// do not sit in slots of a fixed size; the second test keeps the subtraction below from wrapping.
void FindOrphans(CheckContext *c)
{
   const SparseExtentHeader *h = c->h;
   if (h->compressionAlgorithm != 0 || c->fileSectors <= h->overhead) {
      return;
   }
   // Just whole slots count: 1152 sectors with an overhead of 128 and grains of 128 give 8 grains.
   const uint32_t total = static_cast<uint32_t>((c->fileSectors - h->overhead) / h->grainSize);
   Log_Level(kLogChecker, CHK_PREFIX "Total grains: %u (%I64u sectors)\n", c->sparse->fileName,
             total, c->fileSectors);
   SparseRepairState *s = c->state;
   for (uint32_t g = 0; g < total; g++) {
      if (Bitmap_Test(s->usedGrains, g)) {
         continue;
      }
      Log(CHK_PREFIX "Grain #%u @%I64u is orphaned.\n", c->sparse->fileName, g,
          h->overhead + uint64_t{g} * h->grainSize);
      Log_Level(kLogChecker, CHK_PREFIX "Next orphaned grain: %u\n", c->sparse->fileName, g);
      OrphanNode *node = static_cast<OrphanNode *>(Mem_CallocOrPanic(1, sizeof *node));
      node->grain = g;
      if (s->orphanTail != nullptr) {
         s->orphanTail->next = node;
      } else {
         s->orphanHead = node;
      }
      s->orphanTail = node;
      s->orphanCount++;
      c->result->errorsFound = 1;
      // After an unclean shutdown an unreferenced grain is not counted as lost data; on an extent
      // closed properly it is.
      if (!c->unclean) {
         c->result->repairLosesData = 1;
      }
   }
}

// Decides whether the state is handed out at all. A new kind of finding has to be added here, or
// an extent with nothing else wrong is reported as undamaged. The bitmaps and the summary pointer
// exist in any state at this point and are left out for that reason.
bool AnyField(const SparseRepairState *s)
{
   bool faults = false;
   for (uint8_t f : s->headerFaults) {
      faults = faults || f != 0;
   }
   return faults || s->excessBytes != 0 || s->clearCompressedFlag || s->clearUncleanShutdown ||
          s->rewriteGD || s->zeroAllRGTs || s->unrepairable || s->orphansToRemove != 0 ||
          s->resolveCount != 0 || s->orphanCount != 0 || s->dupCount != 0 ||
          s->invalidCount != 0;
}

// Takes a null state and one that a failed check left partly filled; the counts tell how much
// there is to free.
void FreeState(SparseRepairState *s)
{
   if (s == nullptr) {
      return;
   }
   for (OrphanNode *node = s->orphanHead; node != nullptr;) {
      OrphanNode *next = node->next;
      Mem_Free(node);
      node = next;
   }
   for (uint32_t l = 0; l < s->dupCount; l++) {
      Mem_Free(s->dupLists[l].entries);
   }
   Mem_Free(s->dupLists);
   Mem_Free(s->dupKeys);
   Mem_Free(s->invalidList);
   Mem_Free(s->resolveList);
   Bitmap_Destroy(&s->usedGrains);
   Bitmap_Destroy(&s->sharedGrains);
   Mem_Free(s);
}

// The quick check ends after the directories. In the full one the order matters: orphans and
// duplicates need the finished classification, and resolving duplicates can add invalid entries,
// so invalidCount is tested last.
RuveDodError CheckTables(CheckContext *c, bool quick)
{
   RuveDodError err = CheckGD(c);
   if (err != RUVEDOD_SUCCESS || quick) {
      return err;
   }
   err = ClassifyAll(c);
   if (err != RUVEDOD_SUCCESS) {
      Warning(CHK_PREFIX "Unable to generate bitmaps and classify\n", c->sparse->fileName);
      return err;
   }
   FindOrphans(c);
   ResolveDuplicates(c);
   SparseRepairState *s = c->state;
   if (s->orphanCount != 0) {
      // With invalid entries present, orphansToRemove stays 0, so a repair neither overwrites nor
      // cuts off grains that no entry names.
      if (s->invalidCount != 0) {
         Log(CHK_PREFIX " uncleanShutdown: %d\n", c->sparse->fileName,
             static_cast<int>(c->h->uncleanShutdown));
         MarkUnrepairable(c);
      } else {
         Log(CHK_PREFIX "%u orphan(s) detected\n", c->sparse->fileName, s->orphanCount);
         s->orphansToRemove = s->orphanCount;
      }
   }
   if (s->invalidCount != 0) {
      Log(CHK_PREFIX " This is bug 34624.\n", c->sparse->fileName);
      MarkUnrepairable(c);
   }
   return RUVEDOD_SUCCESS;
}

/* ---- Repair ----------------------------------------------------------------------------- */

RuveDodError WriteGDs(SparseExtent *sparse, const CheckContext *c)
{
   const size_t bytes = c->gdSectors * SPARSE_SECTOR_SIZE;
   uint32_t *gd = static_cast<uint32_t *>(Mem_AlignedCallocOrPanic(1, bytes));
   RuveDodError err = RUVEDOD_SUCCESS;
   const struct {
      uint64_t offset;
      const char *failure;
   } dirs[] = {
      {c->h->gdOffset, CHK_PREFIX "Unable to write out corrected GD\n"},
      {c->h->rgdOffset, CHK_PREFIX "Unable to write out corrected RGD\n"},
   };
   for (const auto &dir : dirs) {
      // One buffer serves both directories: the second round overwrites the same entries, and the
      // rest of the last sector stays zero.
      for (uint64_t i = 0; i < c->numGTs; i++) {
         gd[i] = ExpectedGDE(c, dir.offset, i);
      }
      err = SparseExtentSyncIO(sparse, false, dir.offset * SPARSE_SECTOR_SIZE, gd, bytes);
      if (err != RUVEDOD_SUCCESS) {
         Warning(dir.failure, sparse->fileName);
         break;
      }
   }
   Aligned_Free(gd);
   return err;
}

RuveDodError ZeroRGTs(SparseExtent *sparse, const CheckContext *c)
{
   const uint64_t batchBytes = kGTsPerRead * c->gtSectors * SPARSE_SECTOR_SIZE;
   // A single zeroed batch is written again and again, the last time for the remaining tables
   // only.
   void *zeros = Mem_AlignedCallocOrPanic(1, batchBytes);
   RuveDodError err = RUVEDOD_SUCCESS;
   for (uint64_t first = 0; first < c->numGTs && err == RUVEDOD_SUCCESS; first += kGTsPerRead) {
      const uint32_t n =
         static_cast<uint32_t>(std::min<uint64_t>(kGTsPerRead, c->numGTs - first));
      err = SparseExtentRWGTs(sparse, false, SparseUtil_PregeneratedRGTSector(sparse, first), n,
                              zeros);
      if (err != RUVEDOD_SUCCESS) {
         Warning(CHK_PREFIX "Unable to write out corrected RGT\n", sparse->fileName);
      }
   }
   Aligned_Free(zeros);
   return err;
}

RuveDodError Truncate(SparseExtent *sparse, uint64_t bytes)
{
   ObjLibError result = ObjLib_Truncate(sparse->handle, bytes, 0);
   return result == OBJLIB_SUCCESS ? RUVEDOD_SUCCESS : RuveDod_MakeError(RUVEDOD_OBJLIB, result);
}

/* Moves every grain at or past the new end into an orphan, then cuts the file. */
RuveDodError RemoveOrphans(SparseExtent *sparse, SparseRepairState *s, const CheckContext *c)
{
   const uint64_t grainSize = c->h->grainSize;
   // The length left once the holes are gone: 1152 sectors with two orphans of 128 give 896.
   // Grains at 896 or beyond have to move into the orphans below it.
   const uint64_t newEnd = c->fileSectors - grainSize * s->orphansToRemove;
   const uint32_t perGT = c->h->numGTEsPerGT;
   const uint64_t gtBytes = c->gtSectors * SPARSE_SECTOR_SIZE;
   uint32_t *gt = static_cast<uint32_t *>(Mem_AlignedCallocOrPanic(1, gtBytes));
   void *grain = Mem_AlignedCallocOrPanic(1, grainSize * SPARSE_SECTOR_SIZE);
   RuveDodError err = RUVEDOD_SUCCESS;
   for (uint64_t k = 0; k < c->numGTs && err == RUVEDOD_SUCCESS; k++) {
      // Read back from the file rather than taken from the check, so entries that the repair has
      // just resolved are seen with their new values.
      err = SparseExtentRWGTs(sparse, true, SparseUtil_PregeneratedGTSector(sparse, k), 1, gt);
      for (uint32_t i = 0; i < perGT && err == RUVEDOD_SUCCESS; i++) {
         // Unallocated and zero entries have no grain to move, and a grain below the new end
         // already lies where it may stay.
         if (gt[i] <= SPARSE_MAGIC_GTE || gt[i] < newEnd || s->orphanHead == nullptr) {
            continue;
         }
         OrphanNode *orphan = s->orphanHead;
         const uint64_t to = c->h->overhead + uint64_t{orphan->grain} * grainSize;
         // Orphans come in rising order, so when the first lies beyond the new end the others do
         // too. Those need no filling, as the cut removes them.
         if (to >= newEnd) {
            break;
         }
         Log(CHK_PREFIX "Moving grain GT[%d][%d] = %u to @%I64u to fill hole\n",
             sparse->fileName, static_cast<int>(k), static_cast<int>(i), gt[i], to);
         // The data is copied before the entry is changed. If a step fails, the entry still names
         // the old grain, which is intact because the file has not been cut.
         err = SparseExtentSyncIO(sparse, true, uint64_t{gt[i]} * SPARSE_SECTOR_SIZE, grain,
                                  grainSize * SPARSE_SECTOR_SIZE);
         if (err == RUVEDOD_SUCCESS) {
            err = SparseExtentSyncIO(sparse, false, to * SPARSE_SECTOR_SIZE, grain,
                                     grainSize * SPARSE_SECTOR_SIZE);
         }
         if (err == RUVEDOD_SUCCESS) {
            err = SparseUtil_SetGTE(sparse, k, i, static_cast<uint32_t>(to));
         }
         // The hole leaves the list once its entry is written; nodes that are not used stay with
         // the state and are freed with it.
         if (err == RUVEDOD_SUCCESS) {
            s->orphanHead = orphan->next;
            if (s->orphanHead == nullptr) {
               s->orphanTail = nullptr;
            }
            s->orphanCount--;
            Mem_Free(orphan);
         }
      }
   }
   Aligned_Free(gt);
   Aligned_Free(grain);
   // After a failure the tail may still hold grains that entries refer to, so the file keeps its
   // length.
   if (err != RUVEDOD_SUCCESS) {
      return err;
   }
   Log(CHK_PREFIX "Truncating %d grain(s) for orphan removal\n", sparse->fileName,
       static_cast<int>(s->orphansToRemove));
   return Truncate(sparse, newEnd * SPARSE_SECTOR_SIZE);
}

// Derives the figures from the header for both the check and the repair. The state and result
// pointers stay null until the caller sets them; the repair does not, so the functions that record
// findings must not be given its context.
bool ContextFor(SparseExtent *sparse, CheckContext *c, uint64_t fileBytes)
{
   const SparseExtentHeader *h = sparse->header;
   *c = {};
   c->sparse = sparse;
   c->h = h;
   /* Compressed grains, and the records of a stream-optimised file, are sector-aligned only. */
   c->grainUnit = h->compressionAlgorithm != 0 || (h->flags & SPARSEFLAG_EMBEDDED_LBA) != 0
                     ? 1
                     : h->grainSize;
   if (c->grainUnit == 0 || c->grainUnit > SPARSE_MAX_SECTORS) {
      c->grainUnit = 1;
   }
   c->fileSectors = fileBytes / SPARSE_SECTOR_SIZE;
   c->redundant = (h->flags & SPARSEFLAG_USE_REDUNDANT) != 0;
   c->unclean = h->uncleanShutdown != 0;
   // A damaged header may hold zero in either field; the counts then stay 0 instead of being
   // divided by it.
   if (h->grainSize != 0 && h->numGTEsPerGT != 0) {
      c->numGTs = SparseUtil_NumGTs(h->capacity, h->grainSize, h->numGTEsPerGT);
      c->gdSectors = SparseUtil_GDSectors(c->numGTs);
      c->gtSectors = SparseUtil_GTSectors(h->numGTEsPerGT);
   }
   return true;
}

} // namespace

extern "C" {

RuveDodError SparseChecker_Check(SparseExtent *sparse, bool quick, RuveDodCheckSummary *summary,
                                 void **out)
{
   *out = nullptr;
   if (RuveDodLibSettings.sparseCheckerDisabled) {
      Warning("RUVEDOD-SPARSECHK:  Sparse checker has been disabled\n");
      return RUVEDOD_SUCCESS;
   }
   if (sparse->handle == 0 || sparse->header == nullptr) {
      return RUVEDOD_INVAL;
   }
   uint64_t size = 0;
   ObjLibError sized = ObjLib_GetSize(sparse->handle, &size);
   if (sized != OBJLIB_SUCCESS) {
      return RuveDod_MakeError(RUVEDOD_OBJLIB, sized);
   }
   SparseRepairState *s = static_cast<SparseRepairState *>(Mem_CallocOrPanic(1, sizeof *s));
   s->result = summary;
   s->usedGrains = Bitmap_Create();
   s->sharedGrains = Bitmap_Create();
   CheckContext c;
   // The size is passed as 0 at first because the excess depends on the grain unit, which comes
   // from the header; fileSectors is filled in right after.
   ContextFor(sparse, &c, 0);
   c.state = s;
   c.result = summary;
   const uint64_t unitBytes = c.grainUnit * SPARSE_SECTOR_SIZE;
   // With units of 65536 bytes, a file of 200000 bytes holds 3 whole units and 3392 excess bytes.
   // For compressed extents the unit is one sector, so just a partial sector counts as excess.
   s->excessBytes = size % unitBytes;
   c.fileSectors = (size - s->excessBytes) / SPARSE_SECTOR_SIZE;
   if (s->excessBytes != 0) {
      Log(CHK_PREFIX "%I64u excess bytes at end of file\n", sparse->fileName, s->excessBytes);
      summary->errorsFound = 1;
   }
   CheckHeader(&c);
   RuveDodError err = RUVEDOD_SUCCESS;
   // The table positions are computed from header fields, so the tables are read only when the
   // header gave no reason to stop.
   if (!summary->stopChecking && (sparse->header->flags & SPARSEFLAG_EMBEDDED_LBA) == 0) {
      err = CheckTables(&c, quick);
   }
   // An I/O error discards partial findings, and a check without findings leaves the output null,
   // which SparseExtentCheckInternal takes as undamaged.
   if (err != RUVEDOD_SUCCESS || !AnyField(s)) {
      FreeState(s);
      return err;
   }
   s->result = nullptr;
   Bitmap_Destroy(&s->usedGrains);
   Bitmap_Destroy(&s->sharedGrains);
   *out = s;
   return RUVEDOD_SUCCESS;
}

// Applies the findings in a fixed order: excess bytes, header, directories, redundant tables,
// single entries, orphans. Orphans come last because moving them reads the corrected tables and
// ends by cutting the file. The first failure after the header step stops the rest.
RuveDodError SparseChecker_Repair(SparseExtent *sparse, void *state)
{
   SparseRepairState *s = static_cast<SparseRepairState *>(state);
   if (s == nullptr) {
      return RUVEDOD_SUCCESS;
   }
   if (sparse->handle == 0 || sparse->header == nullptr) {
      return RUVEDOD_INVAL;
   }
   /*
    * A damaged header makes every figure below suspect (a bad grain size gives a bad excess),
    * so nothing is written at all.
    */
   for (uint8_t fault : s->headerFaults) {
      if (fault != 0) {
         return RUVEDOD_NEEDSREPAIR;
      }
   }
   uint64_t size = 0;
   ObjLibError sized = ObjLib_GetSize(sparse->handle, &size);
   if (sized != OBJLIB_SUCCESS) {
      return RuveDod_MakeError(RUVEDOD_OBJLIB, sized);
   }
   // The size is fetched anew, so the comparison keeps the subtraction from wrapping if the file
   // is now shorter than the excess that the check recorded.
   if (s->excessBytes != 0 && s->excessBytes <= size) {
      size -= s->excessBytes;
      Log(CHK_PREFIX "Truncating %I64u bytes from EOF (newsize: %I64u)\n", sparse->fileName,
          s->excessBytes, size);
      RuveDodError err = Truncate(sparse, size);
      if (err != RUVEDOD_SUCCESS) {
         return err;
      }
   }
   SparseExtentHeader *h = sparse->header;
   if (s->clearCompressedFlag) {
      // The version is derived from the flags, so it has to be recomputed whenever they change.
      h->flags &= ~SPARSEFLAG_COMPRESSED;
      h->version = SparseUtil_VersionForFlags(h->flags);
      sparse->headerDirty = 1;
   }
   if (s->clearUncleanShutdown) {
      h->uncleanShutdown = 0;
      sparse->headerDirty = 1;
   }
   /* Written here: a repair runs on an extent opened without I/O, whose close writes nothing. */
   if (sparse->headerDirty) {
      RuveDodError err = SparseUtil_WriteHeader(sparse);
      if (err != RUVEDOD_SUCCESS) {
         Warning("RUVEDOD-SPARSECHK: %s: failed to write out header: %s (%d).\n",
                 "SparseCheckerRepairHeader", RuveDod_Err2String(err), static_cast<int>(err));
      }
   }
   CheckContext c;
   // Built after the excess is cut, so fileSectors matches the file as it is now; RemoveOrphans
   // counts back from that figure.
   ContextFor(sparse, &c, size);
   RuveDodError err = RUVEDOD_SUCCESS;
   if (s->rewriteGD) {
      Log(CHK_PREFIX "Rewriting GD/RGD to pregenerated values\n", sparse->fileName);
      err = WriteGDs(sparse, &c);
   }
   if (err == RUVEDOD_SUCCESS && s->zeroAllRGTs) {
      err = ZeroRGTs(sparse, &c);
   }
   for (uint32_t r = 0; err == RUVEDOD_SUCCESS && r < s->resolveCount; r++) {
      const ResolveEntry &e = s->resolveList[r];
      err = SparseUtil_SetGTE(sparse, e.gt, e.entry, e.value);
   }
   if (err == RUVEDOD_SUCCESS && s->orphansToRemove != 0) {
      err = RemoveOrphans(sparse, s, &c);
   }
   return err;
}

void SparseChecker_FreeState(void *state)
{
   FreeState(static_cast<SparseRepairState *>(state));
}

} // extern "C"

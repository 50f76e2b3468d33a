/*
 * The extent table of an extent type, wherever a table is chosen by type: link create and
 * grow, the checks of custom extent lists, the descriptor's extent opener.
 */
#include <atomic>

#include "base/utilMem.h"
#include "ruvedod/interface/extent.h"

namespace {

/* Indexed by ExtentType; NULL for the types that have no table. */
const ExtentInterface *const extentTables[] = {
   &SparseExtentInterface,            /* 0 SPARSE */
   &FlatExtentInterface,              /* 1 FLAT */
   &ZeroExtentInterface,              /* 2 ZERO */
   &KravoExtentInterface,             /* 3 KRAVO */
   &VpcSparseExtentInterface,         /* 4 VPCSPARSE */
   &VhdxExtentInterface,              /* 5 VHDX */
   &NbdExtentInterface,               /* 6 NBD */
   &VpcFlatExtentInterface,           /* 7 VPCFLAT */
   &KravoLegacyExtentInterface,       /* 8 LEGACYKRAVO */
   &KravoSparseExtentInterface,       /* 9 KRAVOSPARSE */
   nullptr,                           /* 10 EMPTY */
   &KravoRDMExtentInterface,          /* 11 KRAVORDM */
   &KravoRawExtentInterface,          /* 12 KRAVORAW */
   nullptr,                           /* 13 KRAVOFLATDELTA */
   &KravoLegacySparseExtentInterface, /* 14 LEGACYKRAVOSPARSE */
   &KravoLegacyRDMExtentInterface,    /* 15 LEGACYKRAVORDM */
   &ParallelsSparseExtentInterface,   /* 16 PARALLELSSPARSE */
   &ThirdPartyExtentInterface,        /* 17 THIRDPARTY */
   nullptr,                           /* 18 PLUGIN: made by the plug-in opener */
   &SeSparseExtentInterface,          /* 19 SESPARSE */
   &NebbSparseExtentInterface,        /* 20 NEBBSPARSE */
};

constexpr uint32_t kTableCount = sizeof extentTables / sizeof extentTables[0];

/* Tables that tests put in place of a type's own. */
std::atomic<const ExtentInterface *> testTables[kTableCount];

const ExtentInterface *TableOf(uint32_t type)
{
   const ExtentInterface *test = testTables[type].load(std::memory_order_acquire);
   return test != nullptr ? test : extentTables[type];
}

} // namespace

extern "C" bool ExtentTypeHasOps(uint32_t type)
{
   return type < kTableCount && TableOf(type) != nullptr;
}

extern "C" const ExtentInterface *ExtentTypeToOps(uint32_t type)
{
   if (!ExtentTypeHasOps(type)) {
      NOT_REACHED();
   }
   return TableOf(type);
}

extern "C" void ExtentSetTypeOpsForTest(uint32_t type, const ExtentInterface *ops)
{
   VERIFY(type < kTableCount);
   testTables[type].store(ops, std::memory_order_release);
}

/*
 * Parallels sparse images; opened only through their descriptor reader, never by type.
 * The table holds the defaults; the format's own slots hold stand-ins until it is built.
 */
#include "ruvedod/extentNotYet.h"

#include <cstring>

#include "ruvedod/descriptorRead.h"

namespace {

constexpr ExtentInterface Table()
{
   const uint64_t own = ExtentSlotList({2, 3, 4, 11, 20, 21, 22, 26, 28, 29, 30});
   ExtentInterface t = ExtentWithStandIns(ExtentTableWithDefaults("parallelsSprase"), own);
   t.Open = ExtentDefaultOpen;
   return t;
}

} // namespace

const ExtentInterface ParallelsSparseExtentInterface = Table();

/* No file is taken for a Parallels image until the format can be read. */
extern "C" bool ParallelsSparseExtentIs3xBundle(const char *)
{
   return false;
}

extern "C" bool ParallelsSparseExtentIs2xSparse(uint32_t)
{
   return false;
}

extern "C" bool ParallelsSparseExtentIsHddName(const char *)
{
   return false;
}

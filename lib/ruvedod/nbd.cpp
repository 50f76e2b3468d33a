/*
 * The NBD extent: a remote disk served over the NBD protocol.
 * The table holds the defaults; the format's own slots hold stand-ins until it is built.
 */
#include "ruvedod/extentNotYet.h"

#include <cstring>

#include "ruvedod/descriptorRead.h"

namespace {

constexpr ExtentInterface Table()
{
   const uint64_t own = ExtentSlotList({1, 2, 4, 11, 12, 20, 22, 26, 28, 30, 42});
   ExtentInterface t = ExtentWithStandIns(ExtentTableWithDefaults("nbd"), own);
   return t;
}

} // namespace

const ExtentInterface NbdExtentInterface = Table();

/* An NBD connection string: an at sign with a colon somewhere after it. */
extern "C" bool NbdExtentIsNbdName(const char *path)
{
   const char *at = strchr(path, '@');
   return at != nullptr && strchr(at, ':') != nullptr;
}

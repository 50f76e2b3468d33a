/*
 * The disk library's lines follow the level the program asks for: the library keeps a logger
 * of its own, whose level RuveDod_SetLogLevel sets on the access library's scale.
 */
#include "backupLog.h"

#include "ruveDod.h"

namespace Backup {

void SetDiskLibraryLogLevel(unsigned long level)
{
   RuveDod_SetLogLevel(static_cast<uint32_t>(level));
}

} // namespace Backup

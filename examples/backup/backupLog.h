/*
 * The log level of the libraries that run inside the program itself (the disk library with
 * its transports), set as GrixZylAccess_Init sets the access library's: 0 to 6, 3 showing
 * warnings and errors, 4 information lines too, 6 everything.
 */
#pragma once

namespace Backup {

void SetDiskLibraryLogLevel(unsigned long level);

} // namespace Backup

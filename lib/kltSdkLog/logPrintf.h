/*
 * printf-style logging for the library's C modules into the core runtime's default logger.
 *
 * A library of its own right above the logger: the SAN I/O manager and the SCSI scan log
 * through it, and they sit under the disk library, whose link closure must not take in the
 * management-server client and its SOAP runtime for the sake of one function.
 */
#pragma once

#include <cstdint>

namespace KltSdkClient {

/*
 * Formats with the project's printf engine (so "%I64u"-style conversions work) into a
 * 1,024-byte buffer, cutting a longer text after its last complete UTF-8 character, and
 * writes it as one line at the level when the default logger's level allows it. Levels
 * outside 1 to 7 become 6. Safe on any thread.
 */
void LogPrintf(int32_t level, const char *format, ...);

} // namespace KltSdkClient

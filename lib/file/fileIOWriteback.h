/*
 * Inside FileIO: starting the device's writeback while a long buffered write goes on.
 *
 * A program that streams gigabytes into the page cache and syncs once at the end (a clone, the
 * child disk of a backup) otherwise pays for nearly all of the device's work inside that final
 * sync, after the copy itself is done. Telling the kernel to start writing a range as soon as a
 * few MiB of it are dirty lets the device work while the copy goes on, so the final sync waits
 * only for the tail. Durability is unchanged: the hint neither waits nor writes metadata, and
 * what an acknowledged sync promises still comes from that sync alone.
 *
 * Only descriptors opened for writing through the page cache take part: a direct-I/O or a
 * write-through descriptor has nothing dirty to start. The state is kept per descriptor number
 * (the descriptor value is copied freely by its callers, so it cannot own it), and the close
 * forgets it so that the next file to get the number starts afresh.
 */
#pragma once

#include <cstdint>

#include "file/fileIO.h"

/*
 * How many bytes written since the last hint start the writeback of their range. 8 MiB is
 * thousands of pages per call, so the call's cost vanishes beside the writes, and it hands the
 * device requests long enough to stream; yet it is far below the point at which the kernel
 * starts background writeback on its own (a tenth of memory by default), which is the point:
 * without the hint a fast writer fills gigabytes before the device is asked for anything.
 */
inline constexpr uint64_t FILEIO_WRITEBACK_KICK_BYTES = 8u << 20;

/*
 * Notes that a positioned write moved bytes at offset on fd, and starts the writeback of the
 * range written since the last hint once FILEIO_WRITEBACK_KICK_BYTES have come together. The
 * hint's failures are swallowed (the last error and errno are kept); a file or system that has
 * no such call (a pipe, a device) is not asked again until the descriptor is closed. Safe from
 * several threads writing the same descriptor: at worst a hint comes a little late.
 */
void FileIOWritebackNote(const FileIODescriptor *fd, uint64_t offset, uint64_t bytes);

/* Forgets what was noted for the descriptor; called before it is closed. */
void FileIOWritebackForget(const FileIODescriptor *fd);

/*
 * Share modes on POSIX.
 *
 * The code above this layer was written for a system where every open names the access it
 * wants (read, write) and what it allows others (share read, share write), and a conflicting
 * open fails with ERROR_SHARING_VIOLATION (32), which the opens retry. POSIX has no such
 * check, so FileIO builds it from open-file-description byte-range locks (F_OFD_SETLK) on four
 * marker bytes far beyond any real data:
 *
 *    base + 0  held by every opener with read access
 *    base + 1  held by every opener with write access
 *    base + 2  held by every opener that denies read
 *    base + 3  held by every opener that denies write
 *
 * Markers are read locks, so any number of openers hold the same marker. An opener first
 * takes its own markers, then asks (F_OFD_GETLK with a write lock, which reports a lock of any
 * other open file description) whether a marker it conflicts with is held: wanting read
 * conflicts with "denies read", wanting write with "denies write", denying read with "has read
 * access", denying write with "has write access". On a conflict it drops its markers and
 * reports the sharing violation. Taking before looking means that of two openers racing each
 * other at least one sees the other; neither can slip past.
 *
 * Why OFD locks: classic POSIX record locks belong to the process and vanish when any
 * descriptor of the file is closed, even one opened elsewhere in the same process, so two
 * openers in one process could never exclude each other. OFD locks belong to the descriptor,
 * go away with its last close (also when the process dies) and conflict between descriptors of
 * one process. Taking a read lock needs a descriptor opened for reading; FileIO opens
 * write-only requests read-write where the file allows it. A descriptor that can only write
 * still checks for conflicts but cannot announce itself.
 */
#pragma once

#include <cstdint>

struct FileShareRequest {
   bool read;        // the opener reads
   bool write;       // the opener writes
   bool denyRead;    // others may not read
   bool denyWrite;   // others may not write
};

/* The offset of the first marker byte. */
inline constexpr int64_t FILE_SHARE_LOCK_BASE = INT64_MAX - 0xff;

/*
 * Takes the share-mode markers of the request on the open descriptor fd. 0 on success;
 * otherwise the Win32 error (32 for a conflict), also set as last error, with no marker left
 * held. canAnnounce false: only check (the descriptor is write-only).
 */
uint32_t FileShareMode_Acquire(int fd, const FileShareRequest &request, bool canAnnounce);

/*
 * The caller's forms of the session's disk answers: the changed-area record, and the host
 * and port of an NFC ticket's host text. The session's disk methods themselves stand in
 * sessionHandle.h.
 *
 *    uint32_t port = 902;
 *    std::string host = GrixZylAccess::ParseHostAndPort("fe80::1", port);  // "[fe80::1]", 902
 */
#pragma once

#include <cstdint>
#include <string>

#include "GrixZylAccess.h"

namespace GrixZylAccess {

class SessionHandle;

/*
 * The changed areas of the disk as a new record (start, end = start plus the span's length,
 * the areas in the server's order), or null when the span holds none (one level-5 line on
 * the application's logger; a list left out counts as empty). ZylAccessException 1 "Cannot get
 * Disk Change Info" without information.
 */
ChangedDiskAreas *CopyChangedDiskAreas(SessionHandle &session, const char *snapshotRef,
                                       const std::string &diskPath, const std::string &changeId,
                                       uint64_t startOffset);

/*
 * A "host:port" text (a bare host name, a bracketed IPv6 literal with a port, or a bare IPv6
 * literal) gives the host and sets port when the text names one; a bare IPv6 literal comes
 * back between brackets, every other text unchanged (a trailing ":" without digits stays and
 * leaves port alone). A port that is not a number raises std::invalid_argument; one outside 0
 * to 65535 std::out_of_range.
 */
std::string ParseHostAndPort(const std::string &host, uint32_t &port);

} // namespace GrixZylAccess

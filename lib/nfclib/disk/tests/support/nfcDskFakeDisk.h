/*
 * An in-memory disk behind the disk library's wrapper table, for the stream tests and the
 * stream fuzz target: sectors and disk-database entries in memory, every call recorded, and
 * the answers a test wants (a refused key, a missing key list, a key safe, a tracker).
 */
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "nfclib/disk/nfcFileDsk.h"
#include "ruvedod/ops/ruveDodWrap.h"

namespace NfcDskTest {

struct FakeDisk {
   std::vector<uint8_t> sectors;                /* capacity * 512 bytes */
   std::vector<std::string> keys;               /* DBEnum's order */
   std::map<std::string, std::string> values;   /* DBGet's answers; DBSet stores here */
   bool noKeyList = false;                      /* DBEnum answers NULL */
   std::string failGetKey;                      /* DBGet refuses this key */
   std::string failSetKey;                      /* DBSet refuses this key */
   std::string tracker;                         /* BlockTrackFileName; "" none */
   std::string keySafe;                         /* GetEncryptionKey; "" none */
   uint32_t keyId = 0;
   RuveDodError keyResult = RUVEDOD_SUCCESS;
   /* What was called. */
   std::vector<std::pair<uint64_t, uint64_t>> writes; /* start, count */
   std::vector<std::pair<std::string, std::string>> sets;
   int trackerSets = 0;
   int sidecarUpdates = 0;
   std::string setKeySafe;
   uint32_t setKeyId = 0;
   uint64_t writeFailsAt = UINT64_MAX;          /* a Write at or past this sector fails */

   /* A handle of `capacity` sectors over this disk, as an open would make it. */
   NfcFileDskHandle *Open(uint64_t capacity, uint32_t convFlags);
};

/* Binds a table over `disk` (one at a time); Unbind restores the disk library's. */
void Bind(FakeDisk *disk);
void Unbind();
/* Frees a handle from FakeDisk::Open through the back-end's Close. */
void Close(NfcFileDskHandle *h);

} // namespace NfcDskTest

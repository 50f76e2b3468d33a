/*
 * The in-memory disk of nfcDskFakeDisk.h.
 */
#include "nfcDskFakeDisk.h"

#include <cstring>

#include "base/utilMem.h"
#include "nfclib/disk/nfcRuveDod.h"

namespace NfcDskTest {
namespace {

// Serves the disk library's wrapper calls from whichever FakeDisk gDisk points to; the table
// entries are captureless lambdas that ignore the handle, so this one global is how they find
// their data. Bind must come before a table entry runs, because the entries use gDisk unchecked.
// FakeDisk::Open sizes the sectors and builds the handle but does not bind. Writes and key sets
// are recorded before they can be refused, so a test sees the failed calls too.
FakeDisk *gDisk = nullptr;
DiskHandle const kHandle = reinterpret_cast<DiskHandle>(0x51);

RuveDodWrapTable
MakeTable()
{
   // Entries not replaced below keep the default table's functions.
   RuveDodWrapTable t = RuveDodWrapTableDefault;
   t.Read = [](DiskHandle, uint64_t start, uint64_t n, void *buffer, RuveDodCallback, void *) {
      if ((start + n) * 512 > gDisk->sectors.size()) {
         return RuveDodError{RUVEDOD_INVAL};
      }
      memcpy(buffer, gDisk->sectors.data() + start * 512, n * 512);
      return RuveDodError{RUVEDOD_SUCCESS};
   };
   t.Write = [](DiskHandle, uint64_t start, uint64_t n, const void *buffer, RuveDodCallback,
                void *) {
      gDisk->writes.emplace_back(start, n);
      // With 8 sectors and writeFailsAt 6, a write of 2 sectors at 4 ends at 6 and succeeds; 3
      // sectors at 4 end at 7, so the whole write is refused and nothing is stored.
      if ((start + n) * 512 > gDisk->sectors.size() || start + n > gDisk->writeFailsAt) {
         return RuveDodError{RUVEDOD_NOSPACE};
      }
      memcpy(gDisk->sectors.data() + start * 512, buffer, n * 512);
      return RuveDodError{RUVEDOD_SUCCESS};
   };
   t.DBEnum = [](DiskHandle) -> char ** {
      if (gDisk->noKeyList) {
         return nullptr;
      }
      // The extra zeroed slot is the NULL that ends the list; the strings and the array are the
      // caller's to free.
      auto **keys =
         static_cast<char **>(Mem_CallocOrPanic(gDisk->keys.size() + 1, sizeof(char *)));
      for (size_t i = 0; i < gDisk->keys.size(); i++) {
         keys[i] = Mem_StrdupOrPanic(gDisk->keys[i].c_str());
      }
      return keys;
   };
   t.DBGet = [](DiskHandle, const char *key, char **value) {
      *value = nullptr;
      if (gDisk->failGetKey == key) {
         return RuveDodError{RUVEDOD_INVAL};
      }
      const auto it = gDisk->values.find(key);
      if (it != gDisk->values.end()) {
         *value = Mem_StrdupOrPanic(it->second.c_str());
      }
      // An absent key is a success too; only the null value tells it apart.
      return RuveDodError{RUVEDOD_SUCCESS};
   };
   t.DBSet = [](DiskHandle, const char *key, const char *value) {
      gDisk->sets.emplace_back(key, value);
      if (gDisk->failSetKey == key) {
         return RuveDodError{RUVEDOD_INVAL};
      }
      gDisk->values[key] = value;
      return RuveDodError{RUVEDOD_SUCCESS};
   };
   t.BlockTrackFileName = [](DiskHandle) -> char * {
      return gDisk->tracker.empty() ? nullptr : Mem_StrdupOrPanic(gDisk->tracker.c_str());
   };
   t.BlockTrackSetFileName = [](DiskHandle) {
      gDisk->trackerSets++;
      return RuveDodError{RUVEDOD_SUCCESS};
   };
   t.SidecarUpdateDDB = [](DiskHandle) {
      gDisk->sidecarUpdates++;
      return RuveDodError{RUVEDOD_SUCCESS};
   };
   t.GetEncryptionKey = [](DiskHandle, char **keySafe, uint32_t *keyId) {
      *keySafe = nullptr;
      // In the other cases *keyId keeps what the caller had in it.
      if (gDisk->keyResult == RUVEDOD_SUCCESS && !gDisk->keySafe.empty()) {
         *keySafe = Mem_StrdupOrPanic(gDisk->keySafe.c_str());
         *keyId = gDisk->keyId;
      }
      return gDisk->keyResult;
   };
   t.SetEncryptionKey = [](DiskHandle, const char *keySafe, uint32_t keyId) {
      gDisk->setKeySafe = keySafe;
      gDisk->setKeyId = keyId;
      return RuveDodError{RUVEDOD_SUCCESS};
   };
   t.Close = [](DiskHandle) { return RuveDodError{RUVEDOD_SUCCESS}; };
   t.SetContentID = [](DiskHandle, uint32_t) { return RuveDodError{RUVEDOD_SUCCESS}; };
   t.GetParentContentID = [](DiskHandle, uint32_t *cid) {
      *cid = 0;
      return RuveDodError{RUVEDOD_SUCCESS};
   };
   return t;
}

const RuveDodWrapTable kTable = MakeTable();

} // namespace

NfcFileDskHandle *
FakeDisk::Open(uint64_t capacity, uint32_t convFlags)
{
   // Opening again wipes earlier contents: a capacity of 8 gives 4096 zero bytes.
   sectors.assign(capacity * 512, 0);
   auto *h = static_cast<NfcFileDskHandle *>(Mem_CallocOrPanic(1, sizeof(NfcFileDskHandle)));
   h->info = static_cast<NfcFileDskInfo *>(Mem_CallocOrPanic(1, sizeof(NfcFileDskInfo)));
   h->info->capacity = capacity;
   h->info->cid = kNfcFileDskNone;
   h->info->parentCid = kNfcFileDskNone;
   h->info->hwVersion = kNfcFileDskNone;
   h->info->path = Mem_StrdupOrPanic("fake.tvdk");
   h->disk = kHandle;
   h->opened = 1;
   h->convFlags = convFlags;
   h->bufSectors = kNfcFileDskBufSectors;
   return h;
}

void
Bind(FakeDisk *disk)
{
   // Set before the table is bound, so no entry can run with a null gDisk; Unbind undoes the two
   // steps in reverse.
   gDisk = disk;
   NfcRuveDodBindTable(&kTable);
}

void
Unbind()
{
   NfcRuveDodBindTable(nullptr);
   gDisk = nullptr;
}

void
Close(NfcFileDskHandle *h)
{
   NfcFileDskClose(h, nullptr);
}

} // namespace NfcDskTest

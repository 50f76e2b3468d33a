/*
 * Serves objects from an in-memory table of ids and sizes, so descriptor code can create, open,
 * clone and unlink them with no real storage behind it. The library enters through the operations
 * in storeBackend, while tests prepare and inspect the same table through the free functions. One
 * mutex guards the table, the id counter and the preset answers. The fixture resets this state and
 * registers the back-end before the library starts, and undoes it in reverse. The remaining
 * helpers turn parameter lists into maps and back, and wrap composing and reading a descriptor so
 * that tests handle only values.
 */
#include "objlib/tests/support/objDescTestBackend.h"

#include "base/utilMem.h"
#include "objlib/objDescLibInt.h"
#include "tools/testsupport/log_recorder.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

namespace objdesctest {

namespace {

// Not recursive: a function that already holds it must not call one that locks, which is why
// NewIdLocked leaves locking to its callers.
std::mutex storeLock;
std::map<std::string, uint64_t> objects;
unsigned nextObject = 1;
Recorded recorded;
ObjLibError unlinkAnswer = 0;
std::string idSuffix;

const char kLegacyPrefix[] = "dreen://legacy/";

struct StoreObject {
   // Must come first, because the library hands back a pointer to it that is cast to the whole
   // StoreObject.
   ObjLibObject head;
   char id[256];
};

/* A new id in the table (the caller holds the lock). */
std::string NewIdLocked(uint64_t size) {
   std::string id = "dreen://obj-" + std::to_string(nextObject++) + idSuffix;
   objects[id] = size;
   return id;
}

ObjLibError StoreCreate(ObjLibCreateParams *params) {
   std::lock_guard<std::mutex> guard(storeLock);
   recorded.createClass = params->extParams->objClass;
   // The id goes back as a heap copy that takes the place of the pointer in the request.
   params->objID = Mem_StrdupOrPanic(NewIdLocked(params->size).c_str());
   return 0;
}

ObjLibError StoreOpen(ObjLibOpenParams *params, uint32_t handleSize, ObjLibObject **object) {
   std::lock_guard<std::mutex> guard(storeLock);
   // The length test keeps the copy below within its 256 bytes, terminator included, so 255
   // characters are the most an id may have. A refused open leaves the record as it was.
   if (objects.count(params->path) == 0 || strlen(params->path) >= sizeof(StoreObject::id)) {
      return OBJLIB_INVALOBJID;
   }
   recorded.openFlags = params->flags;
   recorded.openClass = params->objClass;
   recorded.openBaseDir = params->baseDir != nullptr ? params->baseDir : "";
   // Object and handle record share one zeroed block, with the handle's bytes directly behind the
   // object. The single free in StoreClose therefore releases both.
   StoreObject *obj = static_cast<StoreObject *>(calloc(1, sizeof(StoreObject) + handleSize));
   obj->head.backend = &storeBackend;
   obj->head.handle = reinterpret_cast<ObjLibHandleRecord *>(obj + 1);
   obj->head.handle->object = &obj->head;
   strcpy(obj->id, params->path);
   *object = &obj->head;
   return 0;
}

ObjLibError StoreClose(ObjLibObject *object) {
   free(object);
   return 0;
}

uint32_t StoreGetOpenFlags(ObjLibObject *) {
   return 0;
}

ObjLibError StoreUnlink(const char *path, uint32_t flags, const char *baseDir) {
   std::lock_guard<std::mutex> guard(storeLock);
   // Recorded before the answer is chosen, so a test can see the request even when the unlink is
   // made to fail. In that case the object stays in the table.
   recorded.unlinkFlags = flags;
   recorded.unlinkBaseDir = baseDir != nullptr ? baseDir : "";
   if (unlinkAnswer != 0) {
      return unlinkAnswer;
   }
   return objects.erase(path) == 1 ? 0 : OBJLIB_INVALOBJID;
}

ObjLibError StoreGetAllocSizeByPath(const char *path, uint32_t, ObjLibSizeInfo *size) {
   std::lock_guard<std::mutex> guard(storeLock);
   auto found = objects.find(path);
   if (found == objects.end()) {
      return OBJLIB_INVALOBJID;
   }
   size->logicalSize = found->second;
   size->allocatedSize = found->second;
   return 0;
}

ObjLibError StoreClone(ObjLibObject *object, ObjLibCloneRequest *request) {
   std::lock_guard<std::mutex> guard(storeLock);
   const char *source = reinterpret_cast<StoreObject *>(object)->id;
   recorded.cloneFlags = request->flags;
   // Copies the whole argument array, not only the bytes a caller filled in.
   recorded.cloneArgs.assign(request->args, request->args + sizeof request->args);
   request->objID = Mem_StrdupOrPanic(NewIdLocked(objects[source]).c_str());
   return 0;
}

ObjLibError StoreIsLegacyURI(const char *uri, bool *legacy) {
   *legacy = strncmp(uri, kLegacyPrefix, sizeof kLegacyPrefix - 1) == 0;
   return 0;
}

ObjLibError StoreUpgradeLegacyURI(const char *, const char *uri, char **newURI) {
   std::lock_guard<std::mutex> guard(storeLock);
   std::string id = std::string("dreen://obj-upgraded-") + (uri + sizeof kLegacyPrefix - 1);
   objects[id] = 0;
   *newURI = Mem_StrdupOrPanic(id.c_str());
   return 0;
}

const ObjLibBackendOps kStoreOps = {
   .Create = StoreCreate,
   .Open = StoreOpen,
   .Close = StoreClose,
   .GetOpenFlags = StoreGetOpenFlags,
   .Unlink = StoreUnlink,
   .GetAllocSizeByPath = StoreGetAllocSizeByPath,
   .Clone = StoreClone,
   .IsLegacyURI = StoreIsLegacyURI,
   .UpgradeLegacyURI = StoreUpgradeLegacyURI,
};

// Holds just the terminator, so the back-end announces no capabilities.
const char *const kStoreCapabilities[] = {nullptr};

} // namespace

const ObjLibBackendDesc storeBackend = {"dreen", &kStoreOps, kStoreCapabilities};

void ResetStore() {
   std::lock_guard<std::mutex> guard(storeLock);
   objects.clear();
   // Restarting the counter lets every test rely on its first created object being number 1.
   nextObject = 1;
   recorded = Recorded();
   unlinkAnswer = 0;
   idSuffix.clear();
}

void SetIdSuffix(const std::string &suffix) {
   std::lock_guard<std::mutex> guard(storeLock);
   idSuffix = suffix;
}

void AddObject(const std::string &id, uint64_t size) {
   std::lock_guard<std::mutex> guard(storeLock);
   objects[id] = size;
}

bool HasObject(const std::string &id) {
   std::lock_guard<std::mutex> guard(storeLock);
   return objects.count(id) == 1;
}

uint64_t ObjectSize(const std::string &id) {
   std::lock_guard<std::mutex> guard(storeLock);
   // An unknown id throws std::out_of_range instead of being added with size 0, as the index
   // operator would do.
   return objects.at(id);
}

size_t ObjectCount() {
   std::lock_guard<std::mutex> guard(storeLock);
   return objects.size();
}

// Returns a reference without taking the lock, so read it once the operations of interest have
// finished.
Recorded &Record() {
   return recorded;
}

void FailUnlinks(ObjLibError result) {
   std::lock_guard<std::mutex> guard(storeLock);
   unlinkAnswer = result;
}

size_t CountLogged(const std::string &text) {
   size_t count = 0;
   for (const std::string &line : GzaTest::LoggedLines()) {
      // Counts lines, not occurrences: a line containing the text twice adds 1.
      count += line.find(text) != std::string::npos ? 1 : 0;
   }
   return count;
}

bool Exists(const std::string &path) {
   return std::filesystem::exists(path);
}

// A null list gives an empty map, and of pairs with the same key the last one remains.
Pairs PairsOf(const DDB *ddb) {
   Pairs pairs;
   for (const DDBPair *p = ddb != nullptr ? ddb->first : nullptr; p != nullptr; p = p->next) {
      pairs[p->key] = p->value;
   }
   return pairs;
}

DDB *DdbOf(const Pairs &pairs) {
   DDB *ddb = DDB_Create();
   for (const auto &[key, value] : pairs) {
      // The value goes through "%s" so that a percent sign in it is stored as it is, not read as a
      // format.
      DDB_Set(ddb, key.c_str(), "%s", value.c_str());
   }
   return ddb;
}

std::string Composed(const char *objID, uint32_t objClass, const Pairs &pairs,
                     ObjLibError *result) {
   DDB *ddb = DdbOf(pairs);
   char *text = nullptr;
   size_t length = 0;
   const ObjLibError composed = ObjDescLibComposeDescriptor(objID, objClass, ddb, &text, &length);
   DDB_Destroy(ddb);
   if (result != nullptr) {
      *result = composed;
   }
   // Built from the returned length, so the text does not have to end in a terminator.
   std::string out = text != nullptr ? std::string(text, length) : "";
   Mem_Free(text);
   return out;
}

ReadDescriptor ReadBack(const std::string &path) {
   ReadDescriptor read;
   char *id = nullptr;
   char *className = nullptr;
   DDB *params = nullptr;
   read.result = ObjDescLibReadDescriptor(path.c_str(), &id, &className, &params);
   read.id = id != nullptr ? id : "";
   read.className = className != nullptr ? className : "";
   // Tells a missing parameter list from an empty one, since both leave the pairs empty.
   read.hadParams = params != nullptr;
   read.pairs = PairsOf(params);
   Mem_Free(id);
   Mem_Free(className);
   DDB_Destroy(params);
   return read;
}

void DescriptorTest::SetUp() {
   ResetStore();
   GzaTest::StartLogRecording();
   // Registered before the library is initialised, and withdrawn in TearDown only after it has
   // shut down.
   ObjLib_SetTestBackend(OBJLIB_TYPE_DREEN, &storeBackend);
   ObjLib_Init();
   mScratch = std::make_unique<GzaTest::ScratchDir>("gza-objdesc");
   mDir = mScratch->Path();
}

void DescriptorTest::TearDown() {
   ObjLib_SetTestStorageKind(0);
   ObjLib_Exit();
   ObjLib_SetTestBackend(OBJLIB_TYPE_DREEN, nullptr);
   GzaTest::StopLogRecording();
   mScratch.reset();
}

std::string DescriptorTest::Path(const std::string &name) const {
   return mDir + "/" + name;
}

} // namespace objdesctest

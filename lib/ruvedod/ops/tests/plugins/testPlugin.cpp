/*
 * The plug-in libraries of the tests, one source for several descriptor sets chosen at build
 * time (TEST_PLUGIN_SET):
 *   1 transport: "test" (type 0) serving files with a disk database in memory, and "dual" as
 *     a type-0 and a type-2 plug-in;
 *   2 duplicate: another type-0 "test";
 *   3 broken: one descriptor for each registration refusal;
 *   4 one good: a failing init and one good transport plug-in;
 *   5 no entry point;
 *   6 NAS: "nasA" and "nasB", whose clone copies the source file to the destination.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ruvedod/ops/tests/plugins/testPluginControl.h"

namespace {

// A set of callbacks over ordinary files stands in for real transport and NAS plug-ins, and the
// build picks which descriptors offer them. The control block is the shared state: a test sets the
// answers it wants there, and the callbacks record what they were called with. A transport disk
// lives from Open to Close, with transfers done either at once or on threads that WaitForIO joins.
// A static object fills the exported descriptor list while the library is being loaded, so the
// list is ready before a test can look the symbols up.
TestPluginControl gControl;

// The state behind one open disk. The host holds a pointer to record and Disk() casts it back to
// the whole object, so record must stay the first member.
struct TestDisk {
   RuveDodPluginDisk record;
   int fd;
   std::map<std::string, std::string> ddb;
   // Guards the queued threads only; the disk database is used without it.
   std::mutex lock;
   std::vector<std::thread> queued;
};

// Keeps the host's three log functions for TestPluginLog. The transport descriptors of a library
// share this function, so the last call decides which functions are kept.
RuveDodPluginError Init(RuveDodPluginLogFn log, RuveDodPluginLogFn warning,
                        RuveDodPluginLogFn panic)
{
   gControl.log = log;
   gControl.warning = warning;
   gControl.panic = panic;
   return RUVEDOD_PLUGIN_OK;
}

RuveDodPluginError FailingInit(RuveDodPluginLogFn, RuveDodPluginLogFn, RuveDodPluginLogFn)
{
   return RUVEDOD_PLUGIN_NOTSUPPORTED;
}

/* Copies text into the caller's buffer the way the contract asks: 24 without room. */
RuveDodPluginError Answer(const std::string &text, char *buffer, size_t size, size_t *needed)
{
   *needed = text.size() + 1;
   // A null buffer is a question about the size. The needed size is already stored at this point,
   // so the refusal tells the caller what to allocate: "disk" needs 5 bytes with its terminator.
   if (buffer == nullptr || size < text.size() + 1) {
      return RUVEDOD_PLUGIN_BUFFER_TOO_SMALL;
   }
   memcpy(buffer, text.c_str(), text.size() + 1);
   return RUVEDOD_PLUGIN_OK;
}

RuveDodPluginError Open(const char *rest, uint32_t mode, RuveDodPluginDisk **out)
{
   // The mode is stored before the forced result is looked at, so a test can check it even for an
   // open that was told to fail.
   gControl.lastMode = mode;
   if (gControl.openResult != RUVEDOD_PLUGIN_OK) {
      return gControl.openResult;
   }
   std::string path = std::string(gControl.directory) + "/" + rest;
   int fd = open(path.c_str(), (mode & RUVEDOD_PLUGIN_MODE_RDONLY) ? O_RDONLY : O_RDWR);
   if (fd < 0) {
      return 25; /* file not found */
   }
   auto *disk = new TestDisk;
   // The disk gets its own copy of the record the test prepared, so later changes to the control
   // block do not reach disks already open.
   disk->record = gControl.record;
   disk->fd = fd;
   // Gives each new disk one key whose value is its own name. The database is not written to the
   // file and is lost on Close.
   disk->ddb["owner"] = rest;
   *out = &disk->record;
   return RUVEDOD_PLUGIN_OK;
}

TestDisk *Disk(RuveDodPluginDisk *record)
{
   return reinterpret_cast<TestDisk *>(record);
}

uint8_t WaitForIO(RuveDodPluginDisk *record)
{
   TestDisk *disk = Disk(record);
   std::vector<std::thread> queued;
   {
      // The threads are taken out under the lock but joined without it. A completion that starts
      // another transfer on this disk needs the lock, and would never finish if it were held
      // during the join.
      std::lock_guard<std::mutex> guard(disk->lock);
      queued.swap(disk->queued);
   }
   for (std::thread &t : queued) {
      t.join();
   }
   // Joining does not remove the threads from the local vector, so its size still tells whether
   // there was anything to wait for: 1 if so, 0 if not.
   return queued.empty() ? 0 : 1;
}

// Waiting comes first because queued transfers still use the descriptor and the disk object.
// Destroying a thread that has not been joined would also end the process.
RuveDodPluginError Close(RuveDodPluginDisk *record)
{
   (void)WaitForIO(record);
   TestDisk *disk = Disk(record);
   close(disk->fd);
   delete disk;
   return RUVEDOD_PLUGIN_OK;
}

// Sectors are 512 bytes: start 8 with 2 sectors moves 1024 bytes at offset 4096. A short transfer
// counts as a failure like any other, so reading past the end of the file answers 9.
uint32_t Transfer(TestDisk *disk, uint8_t read, uint64_t start, uint64_t sectors, void *buffer)
{
   const off_t offset = static_cast<off_t>(start * 512);
   const size_t bytes = static_cast<size_t>(sectors * 512);
   const ssize_t done = read ? pread(disk->fd, buffer, bytes, offset)
                             : pwrite(disk->fd, buffer, bytes, offset);
   return done == static_cast<ssize_t>(bytes) ? RUVEDOD_PLUGIN_OK : 9;
}

RuveDodPluginError IO(RuveDodPluginDisk *record, uint8_t read, uint64_t start, uint64_t sectors,
                      void *buffer, RuveDodPluginIODoneFn done, void *doneData)
{
   TestDisk *disk = Disk(record);
   gControl.ioCalls++;
   gControl.lastStart = start;
   gControl.lastSectors = sectors;
   // Without queueing the result is returned directly and done is not called.
   if (!gControl.queueIO) {
      return Transfer(disk, read, start, sectors, buffer);
   }
   std::lock_guard<std::mutex> guard(disk->lock);
   // The pointers are copied into the thread, not what they point at, so the buffer and doneData
   // must live until done has run. The thread may call done even before this function has returned
   // its queued answer.
   disk->queued.emplace_back([=] { done(doneData, Transfer(disk, read, start, sectors, buffer)); });
   return RUVEDOD_PLUGIN_QUEUED;
}

RuveDodPluginError DisplayName(const char *rest, char *buffer, size_t size, size_t *needed)
{
   // Only the size question, made with a null buffer, can be given a forced answer. With the
   // default value the call goes on to Answer, which gives that same code together with the size.
   if (buffer == nullptr && gControl.displayNameFirst != RUVEDOD_PLUGIN_BUFFER_TOO_SMALL) {
      return gControl.displayNameFirst;
   }
   return Answer(std::string("shown-") + rest, buffer, size, needed);
}

RuveDodPluginError ListKeys(RuveDodPluginDisk *record, char *buffer, size_t size, size_t *needed)
{
   if (buffer == nullptr && gControl.listKeysFirst != RUVEDOD_PLUGIN_BUFFER_TOO_SMALL) {
      return gControl.listKeysFirst;
   }
   TestDisk *disk = Disk(record);
   std::string names;
   // Each name is followed by its own zero byte. With just "owner" the text is 6 bytes and the
   // needed size 7, the last byte being the empty name. Without any keys the answer is that single
   // byte.
   for (const auto &pair : disk->ddb) {
      names += pair.first;
      names += '\0';
   }
   /* Answer adds the empty name that ends the list. */
   return Answer(names, buffer, size, needed);
}

RuveDodPluginError GetValue(RuveDodPluginDisk *record, const char *key, char *buffer,
                            size_t size, size_t *needed)
{
   TestDisk *disk = Disk(record);
   // The forced answer comes before the lookup, so it also applies to a key that does not exist.
   // Otherwise an unknown key is reported as such whatever the buffer.
   if (buffer == nullptr && gControl.getValueFirst != RUVEDOD_PLUGIN_BUFFER_TOO_SMALL) {
      return gControl.getValueFirst;
   }
   auto found = disk->ddb.find(key);
   if (found == disk->ddb.end()) {
      return RUVEDOD_PLUGIN_KEY_NOT_FOUND;
   }
   return Answer(found->second, buffer, size, needed);
}

RuveDodPluginError SetValue(RuveDodPluginDisk *record, const char *key, const char *value)
{
   // The copies for the test are cut to 63 and 255 characters; the database keeps the full key and
   // value, adding the key if it is new.
   snprintf(gControl.lastSetKey, sizeof gControl.lastSetKey, "%s", key);
   snprintf(gControl.lastSetValue, sizeof gControl.lastSetValue, "%s", value);
   Disk(record)->ddb[key] = value;
   return RUVEDOD_PLUGIN_OK;
}

RuveDodPluginError SetGeometry(RuveDodPluginDisk *, uint32_t adapter,
                               RuveDodPluginGeometry *geometry, RuveDodPluginGeometry *)
{
   gControl.lastAdapter = adapter;
   gControl.lastGeometry = *geometry;
   return gControl.setGeometryResult;
}

/* ---- NAS ---- */

template <int N>
RuveDodPluginError StartSession(const RuveDodNasMountInfo *, uint32_t, uint64_t *session)
{
   gControl.startSessions[N]++;
   if (gControl.startSessionResult[N] != RUVEDOD_PLUGIN_OK) {
      return gControl.startSessionResult[N];
   }
   *session = 0x100 + N;
   return RUVEDOD_PLUGIN_OK;
}

template <int N>
RuveDodPluginError EndSession(uint64_t)
{
   gControl.endSessions[N]++;
   return RUVEDOD_PLUGIN_OK;
}

bool CopyFile(const char *from, const char *to)
{
   int in = open(from, O_RDONLY);
   if (in < 0) {
      return false;
   }
   // An existing destination makes the open fail, so a clone never overwrites a file.
   int out = open(to, O_WRONLY | O_CREAT | O_EXCL, 0600);
   bool ok = out >= 0;
   char block[65536];
   ssize_t n = 0;
   while (ok && (n = read(in, block, sizeof block)) > 0) {
      ok = write(out, block, static_cast<size_t>(n)) == n;
   }
   close(in);
   if (out >= 0) {
      close(out);
   }
   // The loop also ends on a read error, which leaves n negative. Only n == 0, the end of the
   // source, counts as a complete copy.
   return ok && n == 0;
}

template <int N>
RuveDodPluginError ExecPrimitive(uint64_t, void *request)
{
   auto *clone = static_cast<NasCloneRequest *>(request);
   gControl.clones[N]++;
   gControl.lastCloneFlags = clone->cloneFlags;
   gControl.lastHadSourceMount = clone->sourceMount != nullptr;
   uint64_t result = gControl.cloneResult[N];
   // The number runs over both plug-ins, starting at 1. With failCloneAt at 3, two clones by index
   // 0 followed by one by index 1 make that last one fail.
   const uint32_t number = gControl.clones[0] + gControl.clones[1];
   if (gControl.failCloneAt != 0 && number == gControl.failCloneAt) {
      result = 8;
   }
   // A result set by the test, or by the failing number, skips the copy. With bit 0x8 set nothing
   // is copied either, but the clone still reports success.
   if (result == 0 && (clone->cloneFlags & 0x8) == 0 &&
       !CopyFile(clone->sourcePath, clone->destinationPath)) {
      result = 12; /* file exists, or the copy failed */
   }
   // Progress is reported once, after a successful clone and with a fixed 1 MiB whatever the
   // file's size. The answer of the progress function is ignored, so it cannot stop the clone.
   if (result == 0 && clone->progress != nullptr && clone->progress->progressFn != nullptr) {
      clone->progress->bytesDone = 1024 * 1024;
      (void)clone->progress->progressFn(clone->progress);
   }
   *clone->result = result;
   // The call itself always succeeds; how the clone went is told only through the request's result
   // field.
   return RUVEDOD_PLUGIN_OK;
}

RuveDodPluginError SupportStatus(uint64_t, void *)
{
   return RUVEDOD_PLUGIN_OK;
}

RuveDodPluginDescriptor Transport(uint32_t type, const char *name)
{
   RuveDodPluginDescriptor d = {};
   d.version = RUVEDOD_PLUGIN_VERSION;
   d.type = type;
   d.name = name;
   d.init = Init;
   // The functions are assigned by position, so their order must follow the members of the
   // transport operations.
   d.ops.transport = {Open,     Close,    IO,       DisplayName, WaitForIO,
                      ListKeys, GetValue, SetValue, SetGeometry};
   return d;
}

// Leaves init null, so a library with only these descriptors never receives the log functions.
template <int N>
RuveDodPluginDescriptor Nas(const char *name)
{
   RuveDodPluginDescriptor d = {};
   d.version = RUVEDOD_PLUGIN_VERSION;
   d.type = RUVEDOD_PLUGIN_TYPE_NAS;
   d.name = name;
   d.ops.nas.StartSession = StartSession<N>;
   d.ops.nas.EndSession = EndSession<N>;
   d.ops.nas.ExecPrimitive = ExecPrimitive<N>;
   d.ops.nas.SupportStatus = SupportStatus;
   return d;
}

#if TEST_PLUGIN_SET == 1
RuveDodPluginDescriptor gDescriptors[] = {
   Transport(RUVEDOD_PLUGIN_TYPE_TRANSPORT_2, "dual"),
   Transport(RUVEDOD_PLUGIN_TYPE_TRANSPORT, "dual"),
   Transport(RUVEDOD_PLUGIN_TYPE_TRANSPORT, "test"),
};
#elif TEST_PLUGIN_SET == 2
RuveDodPluginDescriptor gDescriptors[] = {Transport(RUVEDOD_PLUGIN_TYPE_TRANSPORT, "test")};
#elif TEST_PLUGIN_SET == 3
// Starts from a complete descriptor and spoils one property for each number, 0 to 6. Apart from
// the one with a null name, each has a name of its own by which a refusal can be recognised.
RuveDodPluginDescriptor Broken(int which)
{
   RuveDodPluginDescriptor d = Transport(RUVEDOD_PLUGIN_TYPE_TRANSPORT, "broken");
   switch (which) {
   case 0: d.version = 2; d.name = "v2"; break;
   case 1: d.minorVersion = -1; d.name = "minor"; break;
   case 2: d.name = nullptr; break;
   case 3: d.ops.transport.IO = nullptr; d.name = "noio"; break;
   case 4: d = Nas<0>("nosupport"); d.ops.nas.SupportStatus = nullptr; break;
   case 5: d.init = FailingInit; d.name = "badinit"; break;
   default: d.type = 7; d.name = "odd"; break;
   }
   return d;
}
RuveDodPluginDescriptor gDescriptors[] = {Broken(0), Broken(1), Broken(2), Broken(3),
                                          Broken(4), Broken(5), Broken(6)};
#elif TEST_PLUGIN_SET == 4
RuveDodPluginDescriptor BadInit()
{
   RuveDodPluginDescriptor d = Transport(RUVEDOD_PLUGIN_TYPE_TRANSPORT, "badinit");
   d.init = FailingInit;
   return d;
}
// The failing descriptor comes first, so the good one is reached only if the host goes on after a
// refusal.
RuveDodPluginDescriptor gDescriptors[] = {BadInit(),
                                          Transport(RUVEDOD_PLUGIN_TYPE_TRANSPORT, "good")};
#elif TEST_PLUGIN_SET == 5
// The array is still needed for the code below to compile, but in this set no entry point is
// exported that leads to it.
RuveDodPluginDescriptor gDescriptors[] = {Transport(RUVEDOD_PLUGIN_TYPE_TRANSPORT, "hidden")};
#elif TEST_PLUGIN_SET == 6
RuveDodPluginDescriptor gDescriptors[] = {Nas<0>("nasA"), Nas<1>("nasB")};
#endif

constexpr size_t kCount = sizeof gDescriptors / sizeof gDescriptors[0];
// The extra element is never assigned and stays null, which marks the end of the list.
RuveDodPluginDescriptor *gList[kCount + 1];
// Untouched copies of the descriptors, from which TestPluginSetEntry restores an entry it has
// cleared.
RuveDodPluginDescriptor gFull[kCount];

// Its constructor copies gDescriptors, so the object must be defined after that array: objects in
// one source file are initialised in the order of their definitions. It also sets the forced first
// answers to the code that means no override.
struct ListMaker {
   ListMaker()
   {
      for (size_t i = 0; i < kCount; i++) {
         gList[i] = &gDescriptors[i];
         gFull[i] = gDescriptors[i];
      }
      gControl.setGeometryResult = RUVEDOD_PLUGIN_OK;
      gControl.getValueFirst = RUVEDOD_PLUGIN_BUFFER_TOO_SMALL;
      gControl.listKeysFirst = RUVEDOD_PLUGIN_BUFFER_TOO_SMALL;
      gControl.displayNameFirst = RUVEDOD_PLUGIN_BUFFER_TOO_SMALL;
   }
} gListMaker;

} // namespace

extern "C" {

// The exported symbol is a pointer variable, so a test that looks it up gets the address of the
// pointer and has to read through it once to reach the control block.
__attribute__((visibility("default"))) TestPluginControl *TestPluginControlBlock = &gControl;

#if TEST_PLUGIN_SET != 5
__attribute__((visibility("default"))) RuveDodPluginDescriptor **YoxRuveDodPlugin_EntryPoint =
   gList;
#endif

/* Switches an entry of every transport descriptor of the library off (NULL) or back on. */
__attribute__((visibility("default"))) void TestPluginSetEntry(uint32_t entry, bool on)
{
   for (size_t i = 0; i < kCount; i++) {
      // Changes the descriptors in place, the same ones the exported list points at. The index is
      // not checked and has to lie within the entries array.
      gDescriptors[i].ops.entries[entry] = on ? gFull[i].ops.entries[entry] : nullptr;
   }
}

/* Logs through the functions the plug-in's init was given. */
__attribute__((visibility("default"))) void TestPluginLog(int which, const char *format, ...)
{
   va_list args;
   va_start(args, format);
   // 0 selects log, 1 warning and any other number panic. Init must have run before, since the
   // three pointers are null until then.
   RuveDodPluginLogFn fn = which == 0 ? gControl.log : which == 1 ? gControl.warning
                                                                  : gControl.panic;
   fn(format, args);
   va_end(args);
}

} // extern "C"

/*
 * What the disk library does with a transport plug-in's disk: recognising its path, opening
 * it into a descriptor record and an extent, its disk database and geometry, and its name.
 *
 * A plug-in answers "buffer too small" (24) with the size it needs; every two-call exchange
 * below asks once without a buffer and once with one of that size, and never trusts the second
 * answer to stay inside the buffer it was given: the text is cut at the buffer's end.
 */
#include "ruvedod/plugins/ruveDodPlugin.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/utilMem.h"
#include "misc/container/ddb.h"
#include "ruvedod/descriptor/descriptor.h"
#include "ruvedod/descriptor/descriptorRead.h"
#include "ruvedod/interface/extent.h"
#include "ruvedod/formats/plugin/pluginExtent.h"
#include "ruveDod.h"

namespace {

// Turns a disk served by a transport plug-in into the library's own records and keeps the two in
// step. RuveDodPluginClaims must succeed first, because it stores in desc->plugin the handle that
// RuveDodPluginOpen works on; the open then stores the plug-in's disk in handle->disk, which the
// geometry and key functions use. Geometry travels both ways: the open writes it from the disk
// record to the disk database, and RuveDodPluginSetGeometry sends the database's values to the
// plug-in before writing back what the record then holds. ListKeys, SetGeometry, GetValue and
// SetValue are optional in a plug-in, so each is tested for null before it is called.
constexpr int kLogInfo = 1547;
constexpr int kLogError = 1546;
constexpr uint32_t kNoParent = 0xFFFFFFFFu;
/* An adapter value no plug-in disk record holds, written as the default without a warning. */
constexpr uint32_t kQuietAdapter = 256;

const RuveDodPluginTransportOps &Ops(const RuveDodPluginHandle *handle)
{
   return handle->node->descriptor->ops.transport;
}

// Gives the database spelling of an adapter value. A value outside the named ones becomes
// "buslogic", so the caller has a string to write even for an adapter it has just warned about.
const char *AdapterName(uint32_t adapter)
{
   switch (adapter) {
   case RUVEDOD_PLUGIN_ADAPTER_IDE:
      return "ide";
   case RUVEDOD_PLUGIN_ADAPTER_LSILOGIC:
      return "lsilogic";
   default:
      return "buslogic";
   }
}

// The reverse of AdapterName, with an exact, case-sensitive match. A null name, as from a database
// without the key, and an unknown name both give BUSLOGIC, the same default as in the other
// direction.
uint32_t AdapterFromName(const char *name)
{
   if (name != nullptr && strcmp(name, "lsilogic") == 0) {
      return RUVEDOD_PLUGIN_ADAPTER_LSILOGIC;
   }
   if (name != nullptr && strcmp(name, "ide") == 0) {
      return RUVEDOD_PLUGIN_ADAPTER_IDE;
   }
   return RUVEDOD_PLUGIN_ADAPTER_BUSLOGIC;
}

bool AnyZero(const RuveDodPluginGeometry &g)
{
   return g.cylinders == 0 || g.heads == 0 || g.sectors == 0;
}

// Reads a database entry as an unsigned number, with 0 for a missing entry or one that does not
// start with a number. RuveDodPluginWriteGeometry treats 0 as "not set", so such an entry ends up
// replaced by a default. The string from DDB_Get belongs to this function and is freed here.
uint32_t DecimalKey(const DDB *ddb, const char *key)
{
   char *value = DDB_Get(ddb, key);
   unsigned parsed = 0;
   if (value != nullptr && sscanf(value, "%u", &parsed) != 1) {
      parsed = 0;
   }
   Mem_Free(value);
   return parsed;
}

// The order is shared: the values array in RuveDodPluginWriteGeometry follows it entry by entry,
// and RuveDodPluginSetGeometry reads 0 to 2 as the disk's geometry and 3 to 5 as the BIOS one.
const char *const kGeometryKeys[6] = {
   "geometry.cylinders",     "geometry.heads",     "geometry.sectors",
   "geometry.biosCylinders", "geometry.biosHeads", "geometry.biosSectors",
};

/* A new string of the first `size` bytes of the buffer, ended at its first NUL. */
char *CopyCut(const std::vector<char> &buffer)
{
   // The buffer's size bounds the copy, so a value that fills the buffer without a closing NUL is
   // still read only to its end.
   return Mem_StrndupOrPanic(buffer.data(), buffer.size());
}

} // namespace

extern "C" {

bool RuveDodPluginClaims(Descriptor *desc)
{
   RuveDodPluginHandle *handle = RuveDodPluginFind(desc->path);
   // With no matching plug-in the descriptor keeps the handle it had. An old handle is released
   // only once its replacement has been found.
   if (handle == nullptr) {
      return false;
   }
   Log("RUVEDOD-DSCPTR:Found matching Ruvedod Plugin %s.\n", handle->node->descriptor->name);
   RuveDodPluginRelease(static_cast<RuveDodPluginHandle *>(desc->plugin));
   desc->plugin = handle;
   return true;
}

RuveDodError RuveDodPluginOpen(Descriptor *desc, uint32_t openFlags, Extent **extent)
{
   auto *handle = static_cast<RuveDodPluginHandle *>(desc->plugin);
   // The descriptor must have been claimed and its disk not yet opened; a second open on the same
   // handle would overwrite the disk pointer and lose the first disk.
   VERIFY(handle != nullptr && handle->disk == nullptr);
   Log_Level(kLogInfo, "RUVEDOD-PLUGIN : Sending Open request to plugin.\n");
   // Each flag adds its own mode value at most once. Opening with only RUVEDOD_OPEN_RDONLY gives
   // TOP_ONLY plus RDONLY, since leaving out the parent flag is itself a request for the top disk
   // alone.
   uint32_t mode = 0;
   if ((openFlags & RUVEDOD_OPEN_DIRECT) != 0) {
      mode += RUVEDOD_PLUGIN_MODE_UNBUFFERED;
   }
   if ((openFlags & RUVEDOD_OPEN_PARENT) == 0) {
      mode += RUVEDOD_PLUGIN_MODE_TOP_ONLY;
   }
   if ((openFlags & RUVEDOD_OPEN_RDONLY) != 0) {
      mode += RUVEDOD_PLUGIN_MODE_RDONLY;
   }
   RuveDodPluginDisk *disk = nullptr;
   const RuveDodPluginError result = Ops(handle).Open(handle->rest, mode, &disk);
   // A plug-in that reports OK but hands back no disk is treated as a failure too, and
   // NOTSUPPORTED stands in for the error it did not give.
   if (result != RUVEDOD_PLUGIN_OK || disk == nullptr) {
      const RuveDodError error = RuveDod_MakeErrorFromPlugin(
         result != RUVEDOD_PLUGIN_OK ? result : RUVEDOD_PLUGIN_NOTSUPPORTED);
      Log_Level(kLogError, "RUVEDOD-PLUGIN : : \"%s\" : Failed to open using plugin: %s\n",
                desc->displayName, RuveDod_Err2String(error));
      return error;
   }
   handle->disk = disk;
   DescriptorAddExtent(desc, EXTENT_TYPE_PLUGIN, EXTENT_ACCESS_RW, disk->capacity, nullptr);
   desc->createType = RUVEDOD_CREATE_TRANSPORT_PLUGIN;
   desc->CID = disk->contentID;
   desc->parentCID = kNoParent;
   if (disk->virtualHWVersion != 0) {
      DDB_Set(desc->ddb, "virtualHWVersion", "%d", disk->virtualHWVersion);
   }
   // Reads handle->disk, so it has to come after the assignment above.
   RuveDodPluginWriteGeometry(handle, desc->ddb);
   if (extent != nullptr) {
      *extent = PluginExtentNew(handle, openFlags, sizeof(ExtentListNode));
   }
   return RUVEDOD_SUCCESS;
}

void RuveDodPluginWriteGeometry(RuveDodPluginHandle *handle, DDB *ddb)
{
   RuveDodPluginDisk *disk = handle->disk;
   const uint32_t adapter = disk->adapter;
   // The test relies on IDE being the lowest and LSILOGIC the highest adapter value. It only
   // decides whether to warn; AdapterName picks the default.
   if (adapter < RUVEDOD_PLUGIN_ADAPTER_IDE || adapter > RUVEDOD_PLUGIN_ADAPTER_LSILOGIC) {
      if (adapter != kQuietAdapter) {
         Log_Level(kLogInfo,
                   "RUVEDOD-PLUGIN : Warning: Adapter type %d is unknown, defaulting to "
                   "YOXRUVEDOD_ADAPTER_BUSLOGIC.\n",
                   adapter);
      }
   }
   DDB_Set(ddb, "adapterType", "%s", AdapterName(adapter));
   // One zero field discards the whole geometry. With 8 heads and 64 sectors a cylinder holds 512
   // sectors, so a capacity of 1048576 gives 2048 cylinders. The result is stored in the disk
   // record, not just in the database.
   if (AnyZero(disk->geometry)) {
      disk->geometry.cylinders = static_cast<uint32_t>(disk->capacity / 512);
      disk->geometry.heads = 8;
      disk->geometry.sectors = 64;
   }
   // Comes after the step above so that a missing BIOS geometry copies the completed values.
   if (AnyZero(disk->biosGeometry)) {
      disk->biosGeometry = disk->geometry;
   }
   const uint32_t values[6] = {disk->geometry.cylinders,     disk->geometry.heads,
                               disk->geometry.sectors,       disk->biosGeometry.cylinders,
                               disk->biosGeometry.heads,     disk->biosGeometry.sectors};
   for (int i = 0; i < 6; i++) {
      DDB_Set(ddb, kGeometryKeys[i], "%d", values[i]);
   }
}

RuveDodError RuveDodPluginSetGeometry(RuveDodPluginHandle *handle, DDB *ddb)
{
   RuveDodPluginError result = RUVEDOD_PLUGIN_OK;
   if (Ops(handle).SetGeometry != nullptr) {
      char *name = DDB_Get(ddb, "adapterType");
      const uint32_t adapter = AdapterFromName(name);
      Mem_Free(name);
      RuveDodPluginGeometry geometry = {DecimalKey(ddb, kGeometryKeys[0]),
                                        DecimalKey(ddb, kGeometryKeys[1]),
                                        DecimalKey(ddb, kGeometryKeys[2])};
      RuveDodPluginGeometry bios = {DecimalKey(ddb, kGeometryKeys[3]),
                                    DecimalKey(ddb, kGeometryKeys[4]),
                                    DecimalKey(ddb, kGeometryKeys[5])};
      result = Ops(handle).SetGeometry(handle->disk, adapter, &geometry, &bios);
      // The record changes only when the plug-in accepts. The write below runs in every case, so
      // after a refusal, or with a plug-in that has no SetGeometry, the database goes back to the
      // values in the record.
      if (result == RUVEDOD_PLUGIN_OK) {
         handle->disk->adapter = adapter;
         handle->disk->geometry = geometry;
         handle->disk->biosGeometry = bios;
      }
   }
   RuveDodPluginWriteGeometry(handle, ddb);
   return RuveDod_MakeErrorFromPlugin(result);
}

// Returns a null-terminated array of separately allocated names, which the caller owns. Null means
// the keys could not be listed, whereas a list that starts with a NUL gives an array holding just
// the terminator.
char **RuveDodPluginListKeys(RuveDodPluginHandle *handle)
{
   if (Ops(handle).ListKeys == nullptr) {
      return nullptr;
   }
   size_t needed = 0;
   if (Ops(handle).ListKeys(handle->disk, nullptr, 0, &needed) !=
          RUVEDOD_PLUGIN_BUFFER_TOO_SMALL ||
       needed == 0) {
      return nullptr;
   }
   std::vector<char> buffer(needed, '\0');
   if (Ops(handle).ListKeys(handle->disk, buffer.data(), needed, &needed) != RUVEDOD_PLUGIN_OK) {
      return nullptr;
   }
   // The walk below stops at an empty string. The text "abc" without any NUL becomes "abc", NUL,
   // NUL: one name is taken, then the position is 4 and the walk ends.
   buffer.push_back('\0'); /* an unterminated list ends here */
   buffer.push_back('\0');
   std::vector<char *> names;
   for (size_t at = 0; at < buffer.size() && buffer[at] != '\0';) {
      const size_t length = strlen(buffer.data() + at);
      names.push_back(Mem_StrndupOrPanic(buffer.data() + at, length));
      at += length + 1;
   }
   auto **list = static_cast<char **>(Mem_CallocOrPanic(names.size() + 1, sizeof(char *)));
   for (size_t i = 0; i < names.size(); i++) {
      list[i] = names[i];
   }
   return list;
}

// A missing key, or a plug-in that cannot read values, is a success with *value left null, so
// callers must test the pointer as well as the result. A value that is returned belongs to the
// caller.
RuveDodError RuveDodPluginGetValue(RuveDodPluginHandle *handle, const char *key, char **value)
{
   *value = nullptr;
   if (Ops(handle).GetValue == nullptr) {
      return RUVEDOD_SUCCESS;
   }
   size_t needed = 0;
   RuveDodPluginError result = Ops(handle).GetValue(handle->disk, key, nullptr, 0, &needed);
   if (result == RUVEDOD_PLUGIN_KEY_NOT_FOUND) {
      return RUVEDOD_SUCCESS;
   }
   if (result != RUVEDOD_PLUGIN_BUFFER_TOO_SMALL) {
      return RuveDod_MakeErrorFromPlugin(result);
   }
   // At least one byte, so that a reported size of 0 still gives the second call a real buffer and
   // yields an empty string.
   std::vector<char> buffer(needed > 0 ? needed : 1, '\0');
   result = Ops(handle).GetValue(handle->disk, key, buffer.data(), buffer.size(), &needed);
   if (result != RUVEDOD_PLUGIN_OK) {
      return RuveDod_MakeErrorFromPlugin(result);
   }
   *value = CopyCut(buffer);
   return RUVEDOD_SUCCESS;
}

RuveDodError RuveDodPluginSetValue(RuveDodPluginHandle *handle, const char *key,
                                   const char *value)
{
   const RuveDodPluginError result =
      Ops(handle).SetValue != nullptr ? Ops(handle).SetValue(handle->disk, key, value)
                                      : RUVEDOD_PLUGIN_NOTSUPPORTED;
   return RuveDod_MakeErrorFromPlugin(result);
}

} // extern "C"

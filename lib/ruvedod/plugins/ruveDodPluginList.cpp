/*
 * The registered plug-ins: the list under pluginListLock, its reference counts, iteration by
 * type and the lookup of the transport plug-in that serves a path.
 */
#include "ruvedod/plugins/ruveDodPlugin.h"

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/utilMem.h"
#include "misc/win32/win32u.h"
#include "pendrix/mxuser.h"

namespace {

// Keeps the registered plug-ins in a linked list and counts who holds each node. Lookups and
// iterators take a reference under the lock and go on using the node after unlocking; that count
// is what stops RuveDodPluginUnloadAll from freeing the node or unloading its library meanwhile. A
// successful path lookup yields a handle that owns one reference, a copy of the path's rest and,
// once opened, the disk.
std::atomic<MXUserExclLock *> gListLock{nullptr};
RuveDodPluginNode *gList = nullptr;

MXUserExclLock *ListLock()
{
   // Creates the lock on first use, so locking works even before RuveDodPluginListInit has run.
   return MXUser_CreateSingletonExclLockInt(&gListLock, "pluginListLock", RANK_UNRANKED);
}

/* From `from` on, the first node of the type; under the lock. */
RuveDodPluginNode *FirstOfType(RuveDodPluginNode *from, uint32_t type)
{
   while (from != nullptr && from->descriptor->type != type) {
      from = from->next;
   }
   return from;
}

/* Moves the iterator to `next`, taking its reference and dropping the one left; under the lock. */
RuveDodPluginNode *MoveTo(RuveDodPluginIter *iter, RuveDodPluginNode *next)
{
   // A null next ends the iteration: the old reference is dropped and the iterator holds none.
   if (next != nullptr) {
      next->refCount++;
   }
   if (iter->node != nullptr) {
      VERIFY(iter->node->refCount > 0);
      iter->node->refCount--;
   }
   iter->node = next;
   return next;
}

/* The first node of the type named exactly `name` (length bytes); under the lock. */
RuveDodPluginNode *Named(uint32_t type, const char *name, size_t length)
{
   for (RuveDodPluginNode *node = FirstOfType(gList, type); node != nullptr;
        node = FirstOfType(node->next, type)) {
      const char *own = node->descriptor->name;
      if (strlen(own) == length && memcmp(own, name, length) == 0) {
         return node;
      }
   }
   return nullptr;
}

} // namespace

extern "C" {

void RuveDodPluginListInit(void)
{
   (void)ListLock();
}

void RuveDodPluginLock(void)
{
   MXUser_AcquireExclLock(ListLock());
}

void RuveDodPluginUnlock(void)
{
   MXUser_ReleaseExclLock(ListLock());
}

RuveDodPluginNode *RuveDodPluginListHead(void)
{
   return gList;
}

void RuveDodPluginListPush(RuveDodPluginNode *node)
{
   // Of two plug-ins with the same type and name, Named therefore finds the one pushed later.
   node->next = gList;
   gList = node;
}

void RuveDodPluginUnloadAll(void)
{
   RuveDodPluginLock();
   // link addresses the pointer that leads to the current node, so the head and a middle node are
   // unlinked alike. After a removal it stays put, since *link is already the next node.
   RuveDodPluginNode **link = &gList;
   while (*link != nullptr) {
      RuveDodPluginNode *node = *link;
      if (node->refCount != 0) {
         Warning("RUVEDOD-PLUGIN : Plugin %s is still in use (%u references); keeping it.\n",
                 node->descriptor->name, node->refCount);
         link = &node->next;
         continue;
      }
      *link = node->next;
      RuveDodPluginLibrary *library = node->library;
      Mem_Free(node);
      // With two plug-ins in a library, removing the first leaves the module loaded and removing
      // the second unloads it. Plug-ins without a library only lose their node.
      if (library != nullptr && --library->numPlugins == 0) {
         (void)Win32U_FreeLibrary(library->module);
         Mem_Free(library);
      }
   }
   RuveDodPluginUnlock();
}

RuveDodPluginNode *RuveDodPluginIterFirst(RuveDodPluginIter *iter, uint32_t type)
{
   RuveDodPluginLock();
   iter->type = type;
   iter->node = nullptr;
   RuveDodPluginNode *node = MoveTo(iter, FirstOfType(gList, type));
   RuveDodPluginUnlock();
   return node;
}

RuveDodPluginNode *RuveDodPluginIterNext(RuveDodPluginIter *iter)
{
   RuveDodPluginLock();
   // The reference held keeps this node in the list, so its next is valid. A finished iterator
   // stays finished instead of starting over.
   RuveDodPluginNode *from = iter->node != nullptr ? iter->node->next : nullptr;
   RuveDodPluginNode *node = MoveTo(iter, FirstOfType(from, iter->type));
   RuveDodPluginUnlock();
   return node;
}

void RuveDodPluginIterRelease(RuveDodPluginIter *iter, bool dropReference)
{
   // Without dropReference the reference passes to the caller, who must release the node later.
   if (dropReference && iter->node != nullptr) {
      RuveDodPluginNodeRelease(iter->node);
   }
   iter->node = nullptr;
}

void RuveDodPluginNodeRelease(RuveDodPluginNode *node)
{
   if (node == nullptr) {
      return;
   }
   RuveDodPluginLock();
   VERIFY(node->refCount > 0);
   node->refCount--;
   RuveDodPluginUnlock();
}

RuveDodPluginHandle *RuveDodPluginFind(const char *path)
{
   const char *separator = path != nullptr ? strstr(path, "://") : nullptr;
   if (separator == nullptr) {
      return nullptr;
   }
   const size_t length = static_cast<size_t>(separator - path);
   RuveDodPluginLock();
   RuveDodPluginNode *node = Named(RUVEDOD_PLUGIN_TYPE_TRANSPORT, path, length);
   // The first transport type wins over the second, whatever the order of registration.
   if (node == nullptr) {
      node = Named(RUVEDOD_PLUGIN_TYPE_TRANSPORT_2, path, length);
   }
   if (node != nullptr) {
      // Counted before unlocking, or the node could be unloaded before the handle is built.
      node->refCount++;
   }
   RuveDodPluginUnlock();
   if (node == nullptr) {
      return nullptr;
   }
   auto *handle =
      static_cast<RuveDodPluginHandle *>(Mem_CallocOrPanic(1, sizeof(RuveDodPluginHandle)));
   handle->node = node;
   handle->rest = Mem_StrdupOrPanic(separator + 3);
   return handle;
}

void RuveDodPluginRelease(RuveDodPluginHandle *handle)
{
   if (handle == nullptr) {
      return;
   }
   /* A disk opened without an extent (a descriptor read again) has nothing else to close it. */
   if (handle->disk != nullptr) {
      (void)handle->node->descriptor->ops.transport.Close(handle->disk);
      handle->disk = nullptr;
   }
   // Dropped only after Close has run, because the reference keeps the plug-in's code loaded.
   RuveDodPluginNodeRelease(handle->node);
   Mem_Free(handle->rest);
   Mem_Free(handle);
}

char *RuveDodPluginDisplayName(RuveDodPluginHandle *handle, const char *path)
{
   if (handle->node->descriptor->ops.transport.DisplayName == nullptr) {
      return Mem_StrdupOrPanic(path);
   }
   const char *separator = strstr(path, "://");
   VERIFY(separator != nullptr);
   std::string name(path, static_cast<size_t>(separator - path) + 3);
   size_t needed = 0;
   if (handle->node->descriptor->ops.transport.DisplayName(handle->rest, nullptr, 0, &needed) ==
          RUVEDOD_PLUGIN_BUFFER_TOO_SMALL &&
       needed > 0) {
      std::vector<char> buffer(needed, '\0');
      if (handle->node->descriptor->ops.transport.DisplayName(handle->rest, buffer.data(), needed, &needed) ==
          RUVEDOD_PLUGIN_OK) {
         // strnlen keeps the read inside the buffer even when the plug-in wrote no NUL.
         name.append(buffer.data(), strnlen(buffer.data(), buffer.size()));
         return Mem_StrdupOrPanic(name.c_str());
      }
   }
   name += "???";
   return Mem_StrdupOrPanic(name.c_str());
}

} // extern "C"

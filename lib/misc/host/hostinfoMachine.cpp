/*
 * The identity of the machine: its host name and the machine id (a hash of the host name and
 * a hardware address).
 *
 * The hardware id is the 6-byte address of the first real network interface. Interfaces are
 * read from the kernel's interface directory (/sys/class/net), one directory per interface
 * with its index, flags, address length, address and description (ifalias), and are taken in
 * index order, which is the order in which the system brought them up; the loopback and the
 * maker's own virtual adapters (a description naming "Tarnex") do not identify the machine.
 *
 * Both parts of the machine id are computed once and published with a compare-and-swap; a
 * thread that loses the race releases its copy.
 */
#include "file/small/fileSmall.h"
#include "misc/host/hostinfo.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/log.h"
#include "base/utilMem.h"
#include "file/file.h"
#include "misc/host/hostinfoFile.h"
#include "misc/win32/win32u.h"
#include "platform/platformError.h"
#include "string/str.h"

namespace {

const uint32_t iffLoopback = 0x8;

std::atomic<uint32_t *> hostNameHashCache{nullptr};
std::atomic<uint64_t *> hardwareIdCache{nullptr};

/* Publishes value in cache unless another thread did first; returns the published one. */
template <typename T>
T
PublishOnce(std::atomic<T *> *cache, T value)
{
   T *mine = static_cast<T *>(Mem_MallocOrPanic(sizeof(T)));
   *mine = value;
   T *expected = nullptr;
   if (!cache->compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) {
      Mem_Free(mine);
      return *expected;
   }
   return value;
}

/* The text of an interface's attribute file, trimmed; NULL when it cannot be read. */
char *
ReadInterfaceFile(const char *dir, const char *name, const char *file)
{
   char *path = Str_AllocPrintfOrPanic(nullptr, "%s/%s/%s", dir, name, file);
   uint8_t *data;
   size_t length;
   uint32_t error = File_ReadSmall(path, 1024, &data, &length);

   Mem_Free(path);
   if (error != 0) {
      return nullptr;
   }
   char *text = reinterpret_cast<char *>(data);
   HostinfoTrimTrailingSpace(text);
   return text;
}

/* A number of an attribute file (decimal, or hexadecimal with "0x"); false when unreadable. */
bool
ReadInterfaceNumber(const char *dir, const char *name, const char *file, unsigned long *value)
{
   char *text = ReadInterfaceFile(dir, name, file);
   bool ok = false;

   if (text != nullptr && text[0] != '\0') {
      char *end;
      errno = 0;
      *value = strtoul(text, &end, 0);
      ok = errno == 0 && *end == '\0';
   }
   Mem_Free(text);
   return ok;
}

struct Adapter {
   unsigned long index;
   uint64_t id;
};

/* The id of one interface when it qualifies as the machine's hardware address. */
bool
AdapterId(const char *dir, const char *name, Adapter *adapter)
{
   unsigned long flags;
   unsigned long addrLen;
   unsigned int b[6];
   char tail;

   if (!ReadInterfaceNumber(dir, name, "ifindex", &adapter->index) ||
       !ReadInterfaceNumber(dir, name, "flags", &flags) || (flags & iffLoopback) != 0 ||
       !ReadInterfaceNumber(dir, name, "addr_len", &addrLen) || addrLen != 6) {
      return false;
   }

   char *address = ReadInterfaceFile(dir, name, "address");
   bool ok = address != nullptr &&
             sscanf(address, "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4],
                    &b[5], &tail) == 6;
   Mem_Free(address);
   if (!ok) {
      return false;
   }

   char *description = ReadInterfaceFile(dir, name, "ifalias");
   bool ours = description != nullptr && strstr(description, "Tarnex") != nullptr;
   Mem_Free(description);
   if (ours) {
      return false;
   }

   adapter->id = 0;
   for (int i = 5; i >= 0; i--) {
      adapter->id = (adapter->id << 8) | b[i];
   }
   return true;
}

} // namespace

extern "C" char *
Hostinfo_HostName(void)
{
   char *name = Win32U_GetComputerNameEx(ComputerNamePhysicalDnsFullyQualified);

   if (name == nullptr) {
      Warning("%s GetComputerNameEx failed: %d\n", "Hostinfo_HostName",
              static_cast<int>(Platform_GetLastError()));
   }
   return name;
}

extern "C" int
ObtainHardwareID(uint64_t *hardwareId)
{
   static const char fn[] = "ObtainHardwareID";
   const char *dir = HostinfoPathFromEnv(HOSTINFO_NET_CLASS_DIR_ENV, HOSTINFO_NET_CLASS_DIR_PATH);

   *hardwareId = 0;
   if (!File_IsDirectory(dir)) {
      return 0;  // no network interfaces at all: no id, and no failure
   }

   char **names = nullptr;
   int count = File_ListDirectory(dir, &names);
   if (count < 0) {
      Warning("%s GetAdaptersInfo failure %d: %d.\n", fn, 178,
              static_cast<int>(Platform_GetLastError()));
      return EINVAL;
   }

   std::vector<Adapter> adapters;
   for (int i = 0; i < count; i++) {
      Adapter adapter;
      if (AdapterId(dir, names[i], &adapter)) {
         adapters.push_back(adapter);
      }
   }
   File_FreeNameList(names, count);

   auto first = std::min_element(adapters.begin(), adapters.end(),
                                 [](const Adapter &a, const Adapter &b) { return a.index < b.index; });
   if (first != adapters.end()) {
      *hardwareId = first->id;
   }
   return 0;
}

extern "C" void
Hostinfo_MachineID(uint32_t *hostNameHash, uint64_t *hardwareId)
{
   uint32_t *hash = hostNameHashCache.load(std::memory_order_acquire);
   uint32_t hashValue;

   if (hash != nullptr) {
      hashValue = *hash;
   } else {
      char *name = Hostinfo_HostName();
      hashValue = 0;
      if (name == nullptr) {
         Warning("%s Hostinfo_HostName failure; providing default.\n", "Hostinfo_MachineID");
      } else {
         hashValue = 5381;
         for (const unsigned char *p = reinterpret_cast<unsigned char *>(name); *p != 0; p++) {
            hashValue = hashValue * 33 + *p;
         }
         Mem_Free(name);
      }
      hashValue = PublishOnce(&hostNameHashCache, hashValue);
   }

   uint64_t *id = hardwareIdCache.load(std::memory_order_acquire);
   uint64_t idValue;
   if (id != nullptr) {
      idValue = *id;
   } else {
      int error = ObtainHardwareID(&idValue);
      if (error != 0) {
         Warning("%s ObtainHardwareID failure (%s); providing default.\n", "Hostinfo_MachineID",
                 strerror(error));
         idValue = 0;
      }
      idValue = PublishOnce(&hardwareIdCache, idValue);
   }

   if (hostNameHash != nullptr) {
      *hostNameHash = hashValue;
   }
   if (hardwareId != nullptr) {
      *hardwareId = idValue;
   }
}

extern "C" void
Hostinfo_ResetMachineIDForTest(void)
{
   Mem_Free(hostNameHashCache.exchange(nullptr));
   Mem_Free(hardwareIdCache.exchange(nullptr));
}

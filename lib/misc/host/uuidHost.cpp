/*
 * The host UUID: the identity of the physical or virtual machine, read from its firmware.
 *
 * Sources, in order:
 *  1. the volatile registry cache "UUIDHost", written by an earlier process of this boot that
 *     had to ask the instrumentation layer;
 *  2. the raw SMBIOS table: the system UUID of the system information structure (type 1);
 *  3. the instrumentation layer's product UUID (the firmware's own text of the same value);
 *  4. none of them: the machine id of the installed system, as stored, and the host UUID
 *     stays unknown so that a later call asks the firmware again.
 * The firmware files are readable by root only, so an unprivileged process normally gets its
 * answer from the cache that a privileged one left, or from the machine id.
 *
 * A source that answers with nothing that identifies a machine (an empty text, sixteen equal
 * bytes, which firmware uses for "not set") counts as no answer: an empty or placeholder id
 * shared by every such machine would make them all look like one host to whoever compares
 * host ids, the lock files above all.
 *
 * The answers are published once per process with a compare-and-swap on a pointer to a heap
 * copy, so that racing first callers never write the same buffer; the loser frees its copy.
 */
#include "file/small/fileSmall.h"
#include "misc/codec/uuid.h"
#include "misc/host/uuidHost.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "misc/host/hostinfoFile.h"
#include "misc/host/win32uRegistry.h"
#include "misc/host/wmi.h"

namespace {

/* The host UUID text is kept in the 48 bytes of a spaced text, so at most 47 characters. */
const size_t hostUuidMax = sizeof(UUIDSpacedText::text) - 1;
/* The machine id is kept in at most 46 characters and its NUL. */
const size_t machineGuidMax = 46;
/* SMBIOS 3 tables may be large; anything beyond this is not a firmware table. */
const size_t smbiosTableMax = 16u << 20;

/* The volatile cache of the host UUID, below HKEY_LOCAL_MACHINE. */
const char makerKey[] = "SOFTWARE\\Tarnex, Inc.";
const char volatileKey[] = "volatile";
const char hostUuidValue[] = "UUIDHost";

std::atomic<char *> hostUuidCache{nullptr};
std::atomic<char *> machineGuidCache{nullptr};
std::atomic<bool> smbiosLogged{false};

/* Publishes a new copy of text unless another thread did first; returns the published one. */
const char *
PublishText(std::atomic<char *> *cache, const char *text)
{
   char *mine = Mem_StrdupOrPanic(text);
   char *expected = nullptr;

   if (!cache->compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) {
      Mem_Free(mine);
      return expected;
   }
   return mine;
}

bool
AllBytesEqual(const uint8_t bytes[16])
{
   for (int i = 1; i < 16; i++) {
      if (bytes[i] != bytes[0]) {
         return false;
      }
   }
   return true;
}

/* True when a text identifies nothing: empty or only white space. */
bool
IsBlank(const char *text)
{
   for (; *text != '\0'; text++) {
      if (!isspace(static_cast<unsigned char>(*text))) {
         return false;
      }
   }
   return true;
}

/* Step 1: the host UUID that an earlier process of this boot stored; false when none. */
bool
UUIDReadVolatileHostUuid(char *out, size_t outSize)
{
   char key[sizeof makerKey + sizeof volatileKey];
   HKEY hkey;
   uint32_t type = REG_NONE;
   uint32_t size = static_cast<uint32_t>(outSize);

   snprintf(key, sizeof key, "%s\\%s", makerKey, volatileKey);
   if (Win32U_RegOpenKeyEx(HKEY_LOCAL_MACHINE, key, 0, KEY_READ | KEY_WOW64_32KEY, &hkey) != 0) {
      return false;
   }
   uint32_t error = Win32U_RegQueryValueEx(hkey, hostUuidValue, nullptr, &type, out, &size);
   Win32U_RegCloseKey(hkey);
   /* A value of length zero gives no text: it counts as absent. */
   return error == 0 && type == REG_SZ && size > 0;
}

/* Step 6: keeps a host UUID that needed the instrumentation layer until the next boot. */
void
UUIDWriteVolatileHostUuid(const char *text)
{
   HKEY maker;
   HKEY hkey;

   if (Win32U_RegCreateKeyEx(HKEY_LOCAL_MACHINE, makerKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                             KEY_WRITE | KEY_WOW64_32KEY, nullptr, &maker, nullptr) != 0) {
      return;
   }
   if (Win32U_RegCreateKeyEx(maker, volatileKey, 0, nullptr, REG_OPTION_VOLATILE,
                             KEY_WRITE | KEY_WOW64_32KEY, nullptr, &hkey, nullptr) == 0) {
      Win32U_RegSetValueEx(hkey, hostUuidValue, 0, REG_SZ, text,
                           static_cast<uint32_t>(strlen(text) + 1));
      Win32U_RegCloseKey(hkey);
   }
   Win32U_RegCloseKey(maker);
}

/* Step 2: the system UUID of the raw SMBIOS table, as spaced text. */
bool
HostUuidFromSmbios(char *out, size_t outSize)
{
   const char *path = HostinfoPathFromEnv(UUID_SMBIOS_TABLE_ENV, UUID_SMBIOS_TABLE_PATH);
   uint8_t *table;
   size_t length;
   uint8_t bytes[16];
   bool found = false;

   if (File_ReadSmall(path, smbiosTableMax, &table, &length) == 0) {
      found = UUIDFindSmbiosSystemUuid(table, length, bytes);
      Mem_Free(table);
   }
   if (found) {
      snprintf(out, outSize, "%s", UUIDFormatSpacedText(bytes).text);
   }

   bool expected = false;
   if (smbiosLogged.compare_exchange_strong(expected, true)) {
      if (found) {
         Log("UUID: SMBIOS UUID is reported as '%s'.\n", out);
      } else {
         Log("UUID: SMBIOS UUID could not be located.\n");
      }
   }
   return found;
}

/* Step 3: the product UUID of the instrumentation layer, as it reports it. */
bool
HostUuidFromWmi(char *out, size_t outSize)
{
   char *uuid = nullptr;
   bool found = false;

   if (WMI_GetComputerSystemProduct(nullptr, &uuid, nullptr) && !IsBlank(uuid)) {
      uint8_t bytes[16];
      found = !UUID_ParseCanonical(bytes, uuid) || !AllBytesEqual(bytes);
      if (found) {
         snprintf(out, outSize, "%s", uuid);
      }
   }
   Mem_Free(uuid);
   return found;
}

/* Step 4: the machine id of the installed system, read once it is found; "" when none. */
const char *
MachineGuid(void)
{
   const char *cached = machineGuidCache.load(std::memory_order_acquire);
   if (cached != nullptr) {
      return cached;
   }

   const char *path = HostinfoPathFromEnv(UUID_MACHINE_ID_ENV, UUID_MACHINE_ID_PATH);
   uint8_t *data;
   size_t length;
   if (File_ReadSmall(path, machineGuidMax, &data, &length) != 0) {
      return "";
   }
   char *text = reinterpret_cast<char *>(data);
   HostinfoTrimTrailingSpace(text);
   /* A system that has not finished its first boot has no id yet. */
   bool usable = !IsBlank(text) && strcmp(text, "uninitialized") != 0;
   const char *answer = usable ? PublishText(&machineGuidCache, text) : "";
   Mem_Free(data);
   return answer;
}

/* Step 5: the stored form: a canonical text becomes spaced, anything else is kept, cut. */
void
StoredForm(const char *text, char *out, size_t outSize)
{
   uint8_t bytes[16];

   if (UUID_ParseCanonical(bytes, text)) {
      snprintf(out, outSize, "%s", UUIDFormatSpacedText(bytes).text);
   } else {
      snprintf(out, outSize, "%.*s", static_cast<int>(hostUuidMax), text);
   }
}

/* The host UUID text of this process; never NULL, "" when nothing identifies the host. */
const char *
UUIDGetHostUUIDCached(void)
{
   const char *cached = hostUuidCache.load(std::memory_order_acquire);
   if (cached != nullptr) {
      return cached;
   }

   char found[hostUuidMax + 1];
   if (UUIDReadVolatileHostUuid(found, sizeof found) && !IsBlank(found)) {
      return PublishText(&hostUuidCache, found);
   }

   bool fromWmi = false;
   if (!HostUuidFromSmbios(found, sizeof found)) {
      fromWmi = HostUuidFromWmi(found, sizeof found);
      if (!fromWmi) {
         Log("UUID: Failed to obtain host UUID\n");
         return MachineGuid();
      }
   }

   char stored[hostUuidMax + 1];
   StoredForm(found, stored, sizeof stored);
   const char *answer = PublishText(&hostUuidCache, stored);
   if (fromWmi) {
      UUIDWriteVolatileHostUuid(answer);
   }
   return answer;
}

} // namespace

extern "C" bool
UUIDFindSmbiosSystemUuid(const uint8_t *table, size_t length, uint8_t uuid[16])
{
   const size_t headerSize = 4;  // type, formatted length, 16-bit handle
   size_t offset = 0;

   while (length - offset >= headerSize) {
      uint8_t type = table[offset];
      size_t formatted = table[offset + 1];

      if (formatted < headerSize || formatted > length - offset) {
         return false;  // a broken structure: nothing after it can be trusted
      }
      if (type == 1 && formatted >= 24) {
         const uint8_t *candidate = table + offset + 8;
         if (AllBytesEqual(candidate)) {
            return false;
         }
         memcpy(uuid, candidate, 16);
         return true;
      }

      /* The string set follows the formatted area and ends with two zero bytes. */
      size_t p = offset + formatted;
      while (p + 1 < length && (table[p] != 0 || table[p + 1] != 0)) {
         p++;
      }
      if (p + 1 >= length) {
         return false;
      }
      offset = p + 2;
   }
   return false;
}

extern "C" char *
UUID_GetHostUUID(void)
{
   return Mem_StrdupOrPanic(UUIDGetHostUUIDCached());
}

extern "C" void
UUID_ResetHostUUIDCacheForTest(void)
{
   Mem_Free(hostUuidCache.exchange(nullptr));
   Mem_Free(machineGuidCache.exchange(nullptr));
   smbiosLogged.store(false);
}

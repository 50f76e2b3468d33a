/*
 * The walk of the SCSI hosts in sysfs and the probe of every disk below them.
 *
 * A host's disks are the entries H:C:T:L of bus/scsi/devices with its host number H, of
 * peripheral type 0, that have a block device; C, T and L are the path id, target and LUN.
 */
#include "blockListFerun/scsiScanInt.h"

#include "base/utilMem.h"
#include "file/small/fileSmall.h"
#include "platform/platformError.h"
#include "platform/platformSyscall.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

namespace {

struct Unit {
   uint32_t host, channel, target, lun;
   std::string name;
   bool operator<(const Unit &o) const {
      return std::tie(host, channel, target, lun) < std::tie(o.host, o.channel, o.target, o.lun);
   }
};

std::string Root(const char *variable, const char *fallback) {
   const char *value = getenv(variable);
   return value != nullptr && value[0] != '\0' ? value : fallback;
}

/* The names in a directory, without "." and ".."; 0 or the Win32 error of the listing. */
uint32_t ListDirectory(const std::string &path, std::vector<std::string> *names) {
   DIR *dir = Platform_Opendir(path.c_str());
   if (dir == nullptr) {
      return Platform_GetLastError();
   }
   uint32_t error = 0;
   for (;;) {
      struct dirent *entry = Platform_Readdir(dir);
      if (entry == nullptr) {
         if (errno != 0) {
            error = Platform_GetLastError();
         }
         break;
      }
      if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
         names->push_back(entry->d_name);
      }
   }
   Platform_Closedir(dir);
   return error;
}

/* A decimal number that fills the text from at up to the stop character. */
bool ParseNumber(const char **at, char stop, uint32_t *value) {
   const char *p = *at;
   uint64_t n = 0;
   if (*p < '0' || *p > '9') {
      return false;
   }
   while (*p >= '0' && *p <= '9') {
      n = n * 10 + static_cast<uint64_t>(*p - '0');
      if (n > UINT32_MAX) {
         return false;
      }
      p++;
   }
   if (*p != stop) {
      return false;
   }
   *value = static_cast<uint32_t>(n);
   *at = stop == '\0' ? p : p + 1;
   return true;
}

bool ParseUnit(const std::string &name, Unit *unit) {
   const char *p = name.c_str();
   unit->name = name;
   return ParseNumber(&p, ':', &unit->host) && ParseNumber(&p, ':', &unit->channel) &&
          ParseNumber(&p, ':', &unit->target) && ParseNumber(&p, '\0', &unit->lun);
}

/* True when the unit's peripheral type is 0 (a direct-access block device). */
bool IsDisk(const std::string &unitDir) {
   uint8_t *data = nullptr;
   size_t length = 0;
   if (File_ReadSmall((unitDir + "/type").c_str(), 16, &data, &length) != 0) {
      return false;
   }
   const char *text = reinterpret_cast<const char *>(data);
   const bool disk = text[0] == '0' && (text[1] == '\0' || text[1] == '\n');
   Mem_Free(data);
   return disk;
}

} // namespace

uint32_t ScsiScanAdapters(ScsiProbeEntry **probes) {
   const std::string sysfs = Root("GZA_SYSFS_ROOT", "/sys");
   const std::string dev = Root("GZA_DEV_ROOT", "/dev");

   struct stat st;
   if (Platform_Stat((sysfs + "/bus/scsi").c_str(), &st) != 0) {
      const uint32_t error = Platform_GetLastError();
      /* No SCSI bus at all (a container, a machine without SCSI): nothing to find. */
      return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? 0 : error;
   }

   std::vector<std::string> hostNames;
   uint32_t error = ListDirectory(sysfs + "/class/scsi_host", &hostNames);
   if (error != 0) {
      return error;
   }
   std::vector<uint32_t> hosts;
   for (const std::string &name : hostNames) {
      uint32_t host;
      const char *p = name.c_str();
      if (name.rfind("host", 0) == 0 && (p += 4, ParseNumber(&p, '\0', &host))) {
         hosts.push_back(host);
      }
   }
   std::sort(hosts.begin(), hosts.end());

   std::vector<std::string> unitNames;
   error = ListDirectory(sysfs + "/bus/scsi/devices", &unitNames);
   if (error != 0) {
      return error;
   }
   std::vector<Unit> units;
   for (const std::string &name : unitNames) {
      Unit unit;
      if (ParseUnit(name, &unit)) {
         units.push_back(unit);
      }
   }
   std::sort(units.begin(), units.end());

   for (uint32_t host : hosts) {
      for (const Unit &unit : units) {
         if (unit.host != host) {
            continue;
         }
         const std::string unitDir = sysfs + "/bus/scsi/devices/" + unit.name;
         std::vector<std::string> blocks;
         if (!IsDisk(unitDir) || ListDirectory(unitDir + "/block", &blocks) != 0 ||
             blocks.empty()) {
            continue;
         }
         std::sort(blocks.begin(), blocks.end());
         ScsiProbeDevice((dev + "/" + blocks[0]).c_str(), unit.channel, unit.target, unit.lun,
                         probes);
      }
   }
   return 0;
}

void ScsiProbeDevice(const char *devicePath, uint32_t pathId, uint32_t targetId, uint32_t lun,
                     ScsiProbeEntry **probes) {
   const int fd = Platform_Open(devicePath, O_RDWR, 0);
   if (fd < 0) {
      return;
   }
   uint8_t standard[SCSI_INQUIRY_SIZE] = {};
   uint8_t vpd00[SCSI_INQUIRY_SIZE] = {};
   uint8_t vpd83[SCSI_INQUIRY_SIZE] = {};
   uint8_t vpd80[SCSI_INQUIRY_SIZE] = {};
   const bool ok =
      ScsiInquiry(fd, standard, SCSI_INQUIRY_SIZE, 0, 0, pathId, targetId, lun);
   if (ok) {
      /* A page that cannot be read stays zeroed, which reads as "not supported". */
      if (!ScsiInquiry(fd, vpd00, SCSI_INQUIRY_SIZE, 1, 0x00, pathId, targetId, lun)) {
         memset(vpd00, 0, sizeof vpd00);
      }
      if (!ScsiInquiry(fd, vpd83, SCSI_INQUIRY_SIZE, 1, 0x83, pathId, targetId, lun)) {
         memset(vpd83, 0, sizeof vpd83);
      }
      if (!ScsiInquiry(fd, vpd80, SCSI_INQUIRY_SIZE, 1, 0x80, pathId, targetId, lun)) {
         memset(vpd80, 0, sizeof vpd80);
      }
   }
   Platform_Close(fd);
   if (!ok) {
      return;
   }
   uint8_t id[SCSI_DISK_ID_MAX];
   uint32_t length = 0;
   const uint32_t type = ScsiGetDiskId(devicePath, standard, vpd00, vpd83, vpd80, id, &length);
   ScsiProbeEntry *entry =
      static_cast<ScsiProbeEntry *>(Mem_CallocOrPanic(1, sizeof(ScsiProbeEntry)));
   if (ScsiFormatDeviceName(type, length, id, lun, entry->identity) == nullptr) {
      Mem_Free(entry);
      return;
   }
   entry->pathId = pathId;
   entry->targetId = targetId;
   entry->lun = lun;
   entry->devicePath = Mem_StrdupOrPanic(devicePath);
   entry->next = *probes;
   *probes = entry;
}

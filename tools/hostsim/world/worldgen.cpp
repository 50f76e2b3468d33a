/*
 * worldgen: the datastore and inventory of the test world that zylsim and the host's NFC server
 * read together, made through the disk library's own calls.
 *
 *    worldgen make DIR --nfc-port N --thumbprint T [--nfc-host H] [--session-id S]
 *                      [--thin-gib G]
 *    worldgen generation2 DIR
 *    worldgen sum DISK...
 *    worldgen allocated DISK...
 *
 * make: DIR/datastores/ds1/<machine>/<disk>.tvdk (hosted sparse disks, change tracking on, a
 * few MiB of known bytes each; DIR/datastores/"[ds1] <machine>" links to each machine's
 * folder, so the datastore-path form names the disks under the host's root),
 * DIR/inventory.json (zylsim's fixture: datacenter "dc1", host "hyx-1", datastore "ds1",
 * machines "vm-alpha" and "vm-beta" with a snapshot each, tickets naming the host's NFC
 * daemon) and DIR/world.json (what was written where, the change ids). --thin-gib makes the
 * thin disk that many GiB (2 by default; its last MiB of data moves to its end), as a test of a
 * large thin disk wants.
 * generation2: writes the second generation's patterns into chosen areas of the disks; their
 * change-tracking files record the writes.
 * sum: the SHA-256 of each disk's whole content, read through the disk library (a chain
 * through its links), one "<hex>  <path>" line each. allocated: the bytes each disk's own (top)
 * link holds, in 64 KiB chunks, one "<bytes>  <path>" line each.
 *
 * The bytes of a sector depend only on (generation, disk, sector), so anyone can tell which
 * generation wrote a sector. Exit status 0, 1 on a failure (with a message), 2 for bad usage.
 */
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "crypto/hashWin32.h"
#include "misc/container/bitvector.h"
#include "ruvedod/tracking/changeTracker.h"
#include "ruveDod.h"
#include "ruvedod/tracking/ruveDodBlockTrack.h"
#include "ruvedod/ops/ruveDodChild.h"
#include "ruvedod/base/ruveDodCreate.h"
#include "ruvedod/ops/ruveDodInfo.h"
#include "ruvedod/ops/ruveDodMisc.h"

namespace {

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kSector = 512;
/*
 * With the parent links: a child's reads show its parents' data, and a write of part of a grain
 * keeps the rest of that grain as the parents hold it instead of zeroing it.
 */
constexpr uint32_t kWrite = RUVEDOD_OPEN_LOCK | RUVEDOD_OPEN_NO_LOCK_RETRIES | RUVEDOD_OPEN_PARENT;
constexpr uint32_t kRead = kWrite | RUVEDOD_OPEN_RDONLY;
constexpr uint64_t kChunkSectors = kMiB / kSector;

struct Area {
   uint64_t start;  /* bytes, sector-aligned */
   uint64_t length;
};

/* One link of a disk: its file and the areas each generation writes into it. */
struct Link {
   const char *file;
   std::vector<Area> gen1;
   std::vector<Area> gen2;
};

struct Disk {
   const char *machine;
   int key;
   const char *label;
   uint64_t capacity;  /* bytes */
   bool thin;
   std::vector<Link> links;  /* base first; the last is the disk the machine uses */
};

std::vector<Disk> &
MutableWorld()
{
   static std::vector<Disk> disks = {
      {"vm-alpha", 2000, "Hard disk 1", 64 * kMiB, false,
       {{"vm-alpha.tvdk", {{0, 4 * kMiB}}, {}},
        {"vm-alpha-000001.tvdk", {{kMiB, kMiB / 2}, {8 * kMiB, 2 * kMiB}},
         {{2 * kMiB + 4096, 64 * 1024}, {30 * kMiB, kMiB}}}}},
      {"vm-alpha", 2001, "Hard disk 2", 32 * kMiB, false,
       {{"vm-alpha_1.tvdk", {{0, 3 * kMiB}}, {}}}},
      {"vm-beta", 2000, "Hard disk 1", 48 * kMiB, false,
       {{"vm-beta.tvdk", {{0, 2 * kMiB}, {20 * kMiB, 2 * kMiB}}, {{512 * 1024, 128 * 1024}}}}},
      {"vm-beta", 2001, "Hard disk 2", 2048 * kMiB, true,
       {{"vm-beta_1.tvdk",
         {{0, kMiB}, {1024 * kMiB, kMiB}, {2047 * kMiB, kMiB}},
         {{1024 * kMiB + 512 * 1024, kMiB}, {1536 * kMiB, 256 * 1024}}}}},
      {"vm-beta", 2002, "Hard disk 3", 16 * kMiB, false,
       {{"vm-beta_2.tvdk", {{4 * kMiB, 3 * kMiB}}, {{0, 64 * 1024}}}}},
   };
   return disks;
}

const std::vector<Disk> &
World()
{
   return MutableWorld();
}

/* Another size of the thin disk (at least 2 GiB): its last data stays in its last MiB. */
void
SetThinCapacity(uint64_t bytes)
{
   for (Disk &d : MutableWorld()) {
      if (d.thin) {
         d.capacity = bytes;
         d.links.back().gen1.back().start = bytes - kMiB;
      }
   }
}

/* The thin disk's size as made: the generations after the first keep it. */
RuveDodError
ReadThinCapacity(const std::string &dir)
{
   for (const Disk &d : World()) {
      if (!d.thin) {
         continue;
      }
      DiskHandle h = nullptr;
      const std::string path = dir + "/datastores/ds1/" + d.machine + "/" + d.links.back().file;
      RuveDodError err = RuveDod_Open(path.c_str(), kRead, nullptr, &h);
      if (!RuveDod_IsSuccess(err)) {
         return err;
      }
      RuveDodInfo *info = nullptr;
      err = RuveDod_GetInfo(h, &info);
      if (RuveDod_IsSuccess(err)) {
         SetThinCapacity(info->capacity * kSector);
         RuveDod_FreeInfo(info);
      }
      RuveDodError closed = RuveDod_Close(h);
      return RuveDod_IsSuccess(err) ? closed : err;
   }
   return RUVEDOD_SUCCESS;
}

int
Fail(const std::string &what, RuveDodError err)
{
   fprintf(stderr, "worldgen: %s: %s\n", what.c_str(), RuveDod_Err2String(err));
   return 1;
}

uint64_t
Mix(uint64_t x)
{
   x += 0x9E3779B97F4A7C15ull;
   x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
   x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
   return x ^ (x >> 31);
}

/* The bytes of sectors [first, first + count) of disk `disk` as generation `gen` writes them. */
void
Pattern(uint32_t gen, uint32_t disk, uint64_t first, uint64_t count, uint8_t *out)
{
   for (uint64_t s = 0; s < count; s++) {
      uint64_t seed = Mix((static_cast<uint64_t>(gen) << 56) ^
                          (static_cast<uint64_t>(disk) << 48) ^ (first + s));
      for (uint64_t i = 0; i < kSector; i += 8) {
         seed = Mix(seed);
         memcpy(out + s * kSector + i, &seed, 8);
      }
   }
}

/* Whether sector s lies in one of the areas. */
bool
Covers(const std::vector<Area> &areas, uint64_t s)
{
   for (const Area &a : areas) {
      if (s >= a.start / kSector && s < (a.start + a.length) / kSector) {
         return true;
      }
   }
   return false;
}

/*
 * The SHA-256 of what disk `diskIndex` holds after generation `gen`, from the pattern alone:
 * a sector holds the pattern of the last generation that wrote it, zeros when none did. It
 * never reads a disk, so a check against it does not rest on the disk library's reading.
 */
std::string
ExpectedSum(uint32_t gen, uint32_t diskIndex)
{
   const Disk &d = World()[diskIndex];
   std::vector<std::vector<Area>> written(gen + 1);
   for (const Link &l : d.links) {
      written[1].insert(written[1].end(), l.gen1.begin(), l.gen1.end());
      if (gen >= 2) {
         written[2].insert(written[2].end(), l.gen2.begin(), l.gen2.end());
      }
   }
   std::vector<uint8_t> sector(kSector);
   std::vector<uint8_t> zeros(kChunkSectors * kSector, 0);
   CryptoHashState state;
   CryptoHash_Init(&state, 2);
   const uint64_t capacity = d.capacity / kSector;
   for (uint64_t first = 0; first < capacity; first += kChunkSectors) {
      const uint64_t n = std::min(kChunkSectors, capacity - first);
      bool any = false;
      for (uint32_t g = 1; g <= gen && !any; g++) {
         for (const Area &a : written[g]) {
            any = any || (a.start / kSector < first + n && (a.start + a.length) / kSector > first);
         }
      }
      if (!any) {
         CryptoHash_Update(&state, zeros.data(), n * kSector);
         continue;
      }
      for (uint64_t s = first; s < first + n; s++) {
         uint32_t last = 0;
         for (uint32_t g = gen; g >= 1 && last == 0; g--) {
            last = Covers(written[g], s) ? g : 0;
         }
         if (last == 0) {
            std::fill(sector.begin(), sector.end(), 0);
         } else {
            Pattern(last, diskIndex, s, 1, sector.data());
         }
         CryptoHash_Update(&state, sector.data(), kSector);
      }
   }
   uint8_t digest[32];
   CryptoHash_Finish(&state, digest, sizeof digest);
   std::string hex;
   char part[3];
   for (uint8_t b : digest) {
      snprintf(part, sizeof part, "%02x", b);
      hex += part;
   }
   return hex;
}

RuveDodError
WriteAreas(const std::string &path, uint32_t gen, uint32_t diskIndex,
           const std::vector<Area> &areas)
{
   DiskHandle h = nullptr;
   RuveDodError err = RuveDod_Open(path.c_str(), kWrite, nullptr, &h);
   if (!RuveDod_IsSuccess(err)) {
      return err;
   }
   std::vector<uint8_t> buffer(kChunkSectors * kSector);
   for (const Area &a : areas) {
      for (uint64_t s = a.start / kSector; s < (a.start + a.length) / kSector && RuveDod_IsSuccess(err);) {
         uint64_t n = std::min(kChunkSectors, (a.start + a.length) / kSector - s);
         Pattern(gen, diskIndex, s, n, buffer.data());
         err = RuveDod_Write(h, s, n, buffer.data(), nullptr, nullptr);
         s += n;
      }
   }
   RuveDodError closed = RuveDod_Close(h);
   return RuveDod_IsSuccess(err) ? closed : err;
}

/* A new hosted sparse disk whose descriptor names its change-tracking file. */
RuveDodError
CreateTracked(const std::string &path, uint64_t capacity)
{
   RuveDodCreateParam param = {};
   param.createType = RUVEDOD_CREATE_SPARSE_SINGLE;
   param.adapterType = RUVEDOD_ADAPTER_LSILOGIC;
   param.fileName = const_cast<char *>(path.c_str());
   param.u.sparse.capacity = capacity / kSector;
   param.u.sparse.grainSize = 128;
   RuveDodError err = RuveDod_Create(&param, nullptr, nullptr);
   if (!RuveDod_IsSuccess(err)) {
      return err;
   }
   DiskHandle h = nullptr;
   err = RuveDod_Open(path.c_str(), kWrite, nullptr, &h);
   if (!RuveDod_IsSuccess(err)) {
      return err;
   }
   err = RuveDod_BlockTrackSetFileName(h);
   RuveDodError closed = RuveDod_Close(h);
   return RuveDod_IsSuccess(err) ? closed : err;
}

/* A child of the disk at parentPath; it carries the parent's change tracking over. */
RuveDodError
CreateChild(const std::string &parentPath, const std::string &path)
{
   DiskHandle parent = nullptr;
   RuveDodError err = RuveDod_Open(parentPath.c_str(), RUVEDOD_OPEN_NOIO | RUVEDOD_OPEN_RDONLY,
                                   nullptr, &parent);
   if (!RuveDod_IsSuccess(err)) {
      return err;
   }
   RuveDodCreateParam param = {};
   param.createType = RUVEDOD_CREATE_SPARSE_SINGLE;
   param.fileName = const_cast<char *>(path.c_str());
   err = RuveDod_CreateChild(parent, &param, nullptr, nullptr);
   RuveDodError closed = RuveDod_Close(parent);
   return RuveDod_IsSuccess(err) ? closed : err;
}

/* The change id of a tracked disk now: "<change UUID>/<epoch>" from its change-tracking file. */
std::string
ChangeId(const std::string &diskPath)
{
   char *name = ChangeTracker_FileName(diskPath.c_str());
   std::ifstream in(name, std::ios::binary);
   free(name);
   ChangeTrackingFileHeader header = {};
   if (!in.read(reinterpret_cast<char *>(&header), sizeof header) || header.magic != CTK_MAGIC) {
      return "";
   }
   std::string text;
   char part[8];
   for (int i = 0; i < 16; i++) {
      snprintf(part, sizeof part, i == 0 ? "%02x" : i == 8 ? "-%02x" : " %02x",
               header.changeUuid[i]);
      text += part;
   }
   return text + "/" + std::to_string(header.epoch);
}

std::string
Quote(const std::string &text)
{
   std::string out = "\"";
   for (char c : text) {
      if (c == '"' || c == '\\') {
         out += '\\';
      }
      out += c;
   }
   return out + "\"";
}

std::string
AreasJson(const std::vector<Area> &areas)
{
   std::string out = "[";
   for (size_t i = 0; i < areas.size(); i++) {
      out += (i ? ", " : "") + std::string("{\"start\": ") + std::to_string(areas[i].start) +
             ", \"length\": " + std::to_string(areas[i].length) + "}";
   }
   return out + "]";
}

std::string
DatastorePath(const Disk &d, const Link &l)
{
   return std::string("[ds1] ") + d.machine + "/" + l.file;
}

std::string
HostPath(const std::string &dir, const Disk &d, const Link &l)
{
   return dir + "/datastores/ds1/" + d.machine + "/" + l.file;
}

std::string
CtkRelative(const Disk &d, const Link &l)
{
   char *name = ChangeTracker_FileName(l.file);
   std::string out = std::string("datastores/ds1/") + d.machine + "/" + name;
   free(name);
   return out;
}

/* The "[ds1] <machine>/<file>" backing of a link with its parents. */
std::string
BackingJson(const Disk &d, size_t link)
{
   std::string out = "{\"fileName\": " + Quote(DatastorePath(d, d.links[link])) +
                     ", \"thinProvisioned\": " + (d.thin ? "true" : "false");
   if (link > 0) {
      out += ", \"parent\": " + BackingJson(d, link - 1);
   }
   return out + "}";
}

struct TicketSettings {
   std::string host = "127.0.0.1";
   std::string port;
   std::string thumbprint;
   std::string sessionId = "hyx-world-session";
};

std::string
MachineJson(const char *machine, int number)
{
   std::string disks;
   for (const Disk &d : World()) {
      if (strcmp(d.machine, machine) != 0) {
         continue;
      }
      const Link &top = d.links.back();
      disks += std::string(disks.empty() ? "" : ",\n") + "        {\"key\": " +
               std::to_string(d.key) + ", \"label\": " + Quote(d.label) +
               ", \"controllerKey\": 1000, \"unit\": " + std::to_string(d.key - 2000) +
               ", \"capacityInBytes\": " + std::to_string(d.capacity) +
               ", \"changeTrackingFile\": " + Quote(CtkRelative(d, top)) +
               ",\n         \"backing\": " + BackingJson(d, d.links.size() - 1) + "}";
   }
   std::string n = std::to_string(number);
   return std::string("      {\"kind\": \"vm\", \"id\": \"vm-") + n + "\", \"name\": " +
          Quote(machine) + ", \"host\": \"host-1\", \"powerState\": \"poweredOn\",\n" +
          "       \"controllers\": [{\"kind\": \"scsi\", \"key\": 1000, \"bus\": 0}],\n" +
          "       \"disks\": [\n" + disks + "],\n" +
          "       \"snapshots\": [{\"id\": \"snapshot-" + n + "\", \"name\": \"backup\"," +
          " \"description\": \"taken for the backup\"}]}";
}

std::string
InventoryJson(const TicketSettings &ticket)
{
   return "{\n"
          "  \"server\": {\"apiType\": \"Morhallen\"},\n"
          "  \"users\": [{\"name\": \"backup@zyl.local\", \"password\": \"world-only-Pass1\","
          " \"fullName\": \"World backup operator\"}],\n"
          "  \"rootFolder\": {\"id\": \"group-d1\", \"name\": \"Datacenters\", \"children\": [\n"
          "   {\"kind\": \"datacenter\", \"id\": \"datacenter-1\", \"name\": \"dc1\",\n"
          "    \"datastoreFolder\": {\"id\": \"group-s1\", \"children\": [\n"
          "      {\"kind\": \"datastore\", \"id\": \"datastore-1\", \"name\": \"ds1\","
          " \"type\": \"NEBB\", \"capacity\": 1099511627776, \"freeSpace\": 549755813888}]},\n"
          "    \"hostFolder\": {\"id\": \"group-h1\", \"children\": [\n"
          "      {\"kind\": \"host\", \"id\": \"host-1\", \"name\": \"hyx-1\","
          " \"datastores\": [\"datastore-1\"], \"ipAddress\": \"127.0.0.1\", \"thumbprint\": " +
          Quote(ticket.thumbprint) + "}]},\n"
          "    \"vmFolder\": {\"id\": \"group-v1\", \"children\": [\n" +
          MachineJson("vm-alpha", 1) + ",\n" + MachineJson("vm-beta", 2) + "]}}]},\n" +
          "  \"nfcTicket\": {\"host\": " + Quote(ticket.host) + ", \"port\": " + ticket.port +
          ", \"sslThumbprint\": " + Quote(ticket.thumbprint) + ", \"sessionId\": " +
          Quote(ticket.sessionId) + "}\n}\n";
}

/*
 * world.json: per disk its names, capacity, the areas of each generation, its change ids and,
 * per generation, the SHA-256 of the bytes meant to be on it (from the pattern, never read).
 */
std::string
ManifestJson(const std::string &dir, const std::vector<std::vector<std::string>> &changeIds)
{
   std::string out = "{\"generation\": " + std::to_string(changeIds.at(0).size()) +
                     ", \"datastoreRoot\": " + Quote(dir + "/datastores") + ",\n \"disks\": [";
   for (size_t i = 0; i < World().size(); i++) {
      const Disk &d = World()[i];
      const Link &top = d.links.back();
      std::string links;
      for (size_t l = 0; l < d.links.size(); l++) {
         links += std::string(l ? ", " : "") + "{\"fileName\": " +
                  Quote(DatastorePath(d, d.links[l])) + ", \"path\": " +
                  Quote(HostPath(dir, d, d.links[l])) + ", \"generation1\": " +
                  AreasJson(d.links[l].gen1) + ", \"generation2\": " +
                  AreasJson(d.links[l].gen2) + "}";
      }
      std::string ids;
      std::string sums;
      for (size_t g = 0; g < changeIds[i].size(); g++) {
         ids += std::string(g ? ", " : "") + Quote(changeIds[i][g]);
         sums += std::string(g ? ", " : "") +
                 Quote(ExpectedSum(static_cast<uint32_t>(g + 1), static_cast<uint32_t>(i)));
      }
      out += std::string(i ? "," : "") + "\n  {\"vm\": " + Quote(d.machine) +
             ", \"key\": " + std::to_string(d.key) + ", \"fileName\": " +
             Quote(DatastorePath(d, top)) + ", \"path\": " + Quote(HostPath(dir, d, top)) +
             ", \"capacity\": " + std::to_string(d.capacity) + ", \"thin\": " +
             (d.thin ? "true" : "false") + ",\n   \"changeTrackingFile\": " +
             Quote(dir + "/" + CtkRelative(d, top)) + ", \"changeIds\": [" + ids +
             "],\n   \"expectedSha256\": [" + sums + "],\n   \"links\": [" + links + "]}";
   }
   return out + "]}\n";
}

bool
WriteText(const std::string &path, const std::string &text)
{
   std::string tmp = path + ".tmp";
   {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << text;
      if (!out.flush()) {
         return false;
      }
   }
   std::error_code ec;
   std::filesystem::rename(tmp, path, ec);
   return !ec;
}

/* The generation world.json records, 0 when there is no manifest. */
int
ManifestGeneration(const std::string &dir)
{
   std::ifstream in(dir + "/world.json");
   std::string head;
   std::getline(in, head);
   const std::string key = "\"generation\": ";
   size_t at = head.find(key);
   return at == std::string::npos ? 0 : atoi(head.c_str() + at + key.size());
}

int
Make(const std::string &dir, const TicketSettings &ticket)
{
   std::error_code ec;
   for (const char *machine : {"vm-alpha", "vm-beta"}) {
      std::filesystem::create_directories(dir + "/datastores/ds1/" + machine, ec);
      /* The host's names in the datastore-path form: "[ds1] vm-alpha/..." under the root. */
      const std::string link = dir + "/datastores/[ds1] " + machine;
      if (!ec && !std::filesystem::is_symlink(link)) {
         std::filesystem::create_directory_symlink(std::string("ds1/") + machine, link, ec);
      }
      if (ec) {
         fprintf(stderr, "worldgen: cannot make %s: %s\n", dir.c_str(), ec.message().c_str());
         return 1;
      }
   }
   std::vector<std::vector<std::string>> changeIds;
   for (size_t i = 0; i < World().size(); i++) {
      const Disk &d = World()[i];
      for (size_t l = 0; l < d.links.size(); l++) {
         const std::string path = HostPath(dir, d, d.links[l]);
         if (std::filesystem::exists(path)) {
            fprintf(stderr, "worldgen: %s exists already\n", path.c_str());
            return 1;
         }
         RuveDodError err = l == 0 ? CreateTracked(path, d.capacity)
                                   : CreateChild(HostPath(dir, d, d.links[l - 1]), path);
         if (!RuveDod_IsSuccess(err)) {
            return Fail("create " + path, err);
         }
         err = WriteAreas(path, 1, static_cast<uint32_t>(i), d.links[l].gen1);
         if (!RuveDod_IsSuccess(err)) {
            return Fail("write " + path, err);
         }
      }
      changeIds.push_back({ChangeId(HostPath(dir, d, d.links.back()))});
   }
   if (!WriteText(dir + "/inventory.json", InventoryJson(ticket)) ||
       !WriteText(dir + "/world.json", ManifestJson(dir, changeIds))) {
      fprintf(stderr, "worldgen: cannot write the inventory into %s\n", dir.c_str());
      return 1;
   }
   return 0;
}

int
Generation2(const std::string &dir)
{
   const int generation = ManifestGeneration(dir);
   if (generation != 1) {
      fprintf(stderr, generation == 0 ? "worldgen: %s holds no world\n"
                                      : "worldgen: %s has its second generation already\n",
              dir.c_str());
      return 1;
   }
   RuveDodError err = ReadThinCapacity(dir);
   if (!RuveDod_IsSuccess(err)) {
      return Fail("open the thin disk of " + dir, err);
   }
   std::vector<std::vector<std::string>> changeIds;
   for (size_t i = 0; i < World().size(); i++) {
      const Disk &d = World()[i];
      const std::string top = HostPath(dir, d, d.links.back());
      changeIds.push_back({ChangeId(top)});
      /* The machine writes into its top link; areas of older links land there too. */
      std::vector<Area> areas;
      for (const Link &l : d.links) {
         areas.insert(areas.end(), l.gen2.begin(), l.gen2.end());
      }
      if (!areas.empty()) {
         RuveDodError err = WriteAreas(top, 2, static_cast<uint32_t>(i), areas);
         if (!RuveDod_IsSuccess(err)) {
            return Fail("write " + top, err);
         }
      }
      changeIds[i].push_back(ChangeId(top));
   }
   return WriteText(dir + "/world.json", ManifestJson(dir, changeIds)) ? 0 : 1;
}

/* A disk opened for reading, with its capacity; NULL, the failure said and *status 1, if not. */
DiskHandle
OpenForReading(const std::string &path, uint64_t *capacity, int *status)
{
   DiskHandle h = nullptr;
   RuveDodError err = RuveDod_Open(path.c_str(), kRead, nullptr, &h);
   if (!RuveDod_IsSuccess(err)) {
      *status = Fail("open " + path, err);
      return nullptr;
   }
   RuveDodInfo *info = nullptr;
   err = RuveDod_GetInfo(h, &info);
   if (!RuveDod_IsSuccess(err)) {
      (void)RuveDod_Close(h);
      *status = Fail("query " + path, err);
      return nullptr;
   }
   *capacity = info->capacity;
   RuveDod_FreeInfo(info);
   return h;
}

int
Sum(const std::vector<std::string> &paths)
{
   int status = 0;
   std::vector<uint8_t> buffer(kChunkSectors * kSector);
   for (const std::string &path : paths) {
      uint64_t capacity = 0;
      DiskHandle h = OpenForReading(path, &capacity, &status);
      if (h == nullptr) {
         continue;
      }
      RuveDodError err = RUVEDOD_SUCCESS;
      CryptoHashState state;
      CryptoHash_Init(&state, 2);
      for (uint64_t s = 0; s < capacity && RuveDod_IsSuccess(err);) {
         uint64_t n = std::min(kChunkSectors, capacity - s);
         err = RuveDod_Read(h, s, n, buffer.data(), nullptr, nullptr);
         CryptoHash_Update(&state, buffer.data(), n * kSector);
         s += n;
      }
      uint8_t digest[32];
      CryptoHash_Finish(&state, digest, sizeof digest);
      (void)RuveDod_Close(h);
      if (!RuveDod_IsSuccess(err)) {
         status = Fail("read " + path, err);
         continue;
      }
      for (uint8_t b : digest) {
         printf("%02x", b);
      }
      printf("  %s\n", path.c_str());
   }
   return status;
}

/* The bytes that each disk's top link holds, in 64 KiB chunks: what a child really stores. */
int
Allocated(const std::vector<std::string> &paths)
{
   int status = 0;
   for (const std::string &path : paths) {
      uint64_t capacity = 0;
      DiskHandle h = OpenForReading(path, &capacity, &status);
      if (h == nullptr) {
         continue;
      }
      BitVector *bits = nullptr;
      uint64_t count = (capacity + 127) / 128;
      RuveDodError err = RuveDod_GetAllocatedSectorChunksInRange(h, 0, 1, 128, 0, 0, nullptr,
                                                                 nullptr, &count, &bits);
      (void)RuveDod_Close(h);
      if (!RuveDod_IsSuccess(err) || bits == nullptr) {
         free(bits);
         status = Fail("query " + path, err);
         continue;
      }
      printf("%" PRIu64 "  %s\n", BitVector_PopCount(bits) * 128 * kSector, path.c_str());
      free(bits);
   }
   return status;
}

int
Usage()
{
   fprintf(stderr, "usage: worldgen make DIR --nfc-port N --thumbprint T [--nfc-host H] "
                   "[--session-id S] [--thin-gib G]\n"
                   "       worldgen generation2 DIR\n"
                   "       worldgen sum DISK...\n"
                   "       worldgen allocated DISK...\n");
   return 2;
}

} // namespace

int
main(int argc, char **argv)
{
   if (argc < 3) {
      return Usage();
   }
   const std::string mode = argv[1];
   TicketSettings ticket;
   std::vector<std::string> rest;
   for (int i = 2; i < argc; i++) {
      std::string arg = argv[i];
      if (mode == "make" && i + 1 < argc && arg.rfind("--", 0) == 0) {
         std::string value = argv[++i];
         if (arg == "--nfc-port") {
            ticket.port = value;
         } else if (arg == "--thumbprint") {
            ticket.thumbprint = value;
         } else if (arg == "--nfc-host") {
            ticket.host = value;
         } else if (arg == "--session-id") {
            ticket.sessionId = value;
         } else if (arg == "--thin-gib" && value.find_first_not_of("0123456789") ==
                                                  std::string::npos &&
                    value.size() < 6 && atoi(value.c_str()) >= 2) {
            SetThinCapacity(static_cast<uint64_t>(atoi(value.c_str())) << 30);
         } else {
            return Usage();
         }
      } else {
         rest.push_back(arg);
      }
   }
   if (mode == "make" && (rest.size() != 1 || ticket.thumbprint.empty() ||
                          ticket.port.empty() ||
                          ticket.port.find_first_not_of("0123456789") != std::string::npos)) {
      return Usage();
   }
   if ((mode == "generation2" && rest.size() != 1) ||
       (mode != "make" && mode != "generation2" && mode != "sum" && mode != "allocated")) {
      return Usage();
   }
   RuveDodError err = RuveDod_Init();
   if (!RuveDod_IsSuccess(err)) {
      return Fail("init", err);
   }
   int status = mode == "make" ? Make(rest[0], ticket)
                : mode == "generation2" ? Generation2(rest[0])
                : mode == "sum"         ? Sum(rest)
                                        : Allocated(rest);
   RuveDod_Exit();
   return status;
}

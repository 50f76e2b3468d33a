/*
 * The test world (tools/hostsim/world) for a test: zylsim and the host's NFC server behind its
 * daemon over one datastore made by the disk library, started by tools/hostsim/world/run in a
 * directory of the test's own and stopped with the value.
 *
 *    GzaTest::WorldProcess world;
 *    params.port = world.ZylsimPort();       // user, password, thumbprint: Value(...)
 *    ... a full backup, then world.Generation2(), then an incremental ...
 *    world.Sum(world.DiskPath("[ds1] vm-beta/vm-beta_1.tvdk"))  // the host's SHA-256
 *
 * The world's names and settings are in tools/hostsim/world/README.md. The programs it runs
 * (worldgen, nfc_aio_server) must be built: a test program that uses it depends on them.
 */
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "tools/testsupport/server_process.h"

namespace GzaTest {

struct WorldOptions {
   /* The daemon shuts a spliced NFC connection after this many bytes to the client (0: never). */
   uint64_t dropAfter = 0;
   /* The size of vm-beta's thin disk in GiB (at least 2). */
   int thinGib = 2;
};

class WorldProcess {
public:
   explicit WorldProcess(WorldOptions options = {});
   ~WorldProcess();
   WorldProcess(const WorldProcess &) = delete;
   WorldProcess &operator=(const WorldProcess &) = delete;

   int ZylsimPort() const { return mServer->Port(); }
   const std::string &Dir() const { return mDir.Path(); }
   /* A setting of world.env ("GZA_WORLD_USER", "GRIXZYL_SECRET", ...); "" when unset. */
   std::string Value(const std::string &name) const;
   std::string User() const { return Value("GZA_WORLD_USER"); }
   std::string Password() const { return Value("GRIXZYL_SECRET"); }
   /* SHA-1 thumbprints ("aa:bb:..."): zylsim's certificate, the host's (the tickets'). */
   std::string ZylsimThumbprint() const { return Value("GZA_WORLD_ZYLSIM_THUMBPRINT"); }
   std::string HostThumbprint() const { return Value("GZA_WORLD_HOST_THUMBPRINT"); }
   /* The host's file of a datastore path "[ds1] vm/disk.tvdk". */
   std::string DiskPath(const std::string &datastorePath) const;
   /* Writes the second generation; raises std::runtime_error when worldgen fails. */
   void Generation2() const;
   /* The SHA-256 (lower-case hex) of a disk's content read through the disk library. */
   std::string Sum(const std::string &diskPath) const;
   /* The bytes a disk's own (top) link holds, in 64 KiB chunks. */
   uint64_t Allocated(const std::string &diskPath) const;
   /* zylsim's control file (tools/zylsim/README.md), applied when it changes. */
   std::string ControlFile() const { return mDir.File("control.json"); }

private:
   TempDir mDir;
   std::unique_ptr<ServerProcess> mServer;
   std::map<std::string, std::string> mValues;
};

} // namespace GzaTest

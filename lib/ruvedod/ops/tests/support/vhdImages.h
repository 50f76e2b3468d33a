/*
 * What the tests of the VHD and VHDX extents share: images made by qemu-img and qemu-io,
 * files read and written whole, an extent opened from its extent line, requests driven
 * through DoRWv, and a stand-in link whose ParentRWv serves each run as its mode says (the
 * extent's own DoRWv, a parent buffer, or zeros) and records the runs.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ruvedod/interface/extent.h"
#include "ruvedod/link/link.h"
#include "tools/testsupport/scratch_dir.h"

namespace RuveDodTest {

/* Runs a shell command; false when it does not exit with 0. */
bool Shell(const std::string &command);
/* The standard output of a shell command. */
std::string ShellOutput(const std::string &command);
using Bytes = std::vector<uint8_t>;
std::vector<uint8_t> ReadWholeFile(const std::string &path);
/* Little-endian numbers in a byte image. */
uint32_t Le32(const Bytes &b, size_t at);
uint64_t Le64(const Bytes &b, size_t at);
void Put32(Bytes &b, size_t at, uint32_t v);
void Put64(Bytes &b, size_t at, uint64_t v);
void WriteWholeFile(const std::string &path, const std::vector<uint8_t> &bytes);
/* The raw image qemu-img converts the file of that format into (empty when it fails). */
Bytes QemuRawImage(const std::string &image, const char *format);

/*
 * In dir: "parent.vhd" made by qemu (8 MiB, 0x51 in its first 3 MiB and qemuWrites, qemu-io
 * commands), its raw image "parent.raw", and "child.vhd", a differencing disk over it that
 * names it ".\parent.vhd" and holds `blocks` (the fixture script's JSON) with its model
 * "child.vhd.model". False when a tool fails.
 */
bool MakeDifferencingVhd(const std::string &dir, const std::string &qemuWrites,
                         const std::string &blocks);

/* A run as the stand-in link saw it. */
struct LinkRun {
   uint32_t mode;
   uint64_t startSector;
   uint64_t numSectors;
};

/*
 * The link that the extent under test sits in, serving runs as the chain does: mode 0 and
 * writes go to the extent's DoRWv, except zero writes without parent or in mode 2, which
 * complete at once; reads of mode 1 read `parent` when hasParent (sectors beyond it read as
 * zeros), other reads read zeros. It frees each run's vector.
 */
struct StandInLink {
   DiskLink link{};
   bool hasParent = false;
   std::vector<uint8_t> parent;
   std::vector<LinkRun> runs;
   Extent *extent = nullptr;
};
extern const DiskLinkInterface StandInLinkOps;

class VhdExtentTest : public ::testing::Test {
protected:
   void SetUp() override;
   void TearDown() override;
   /* Opens the extent of a table from "\"<name>\"" with the given open flags; extraSize 16. */
   RuveDodError Open(const ExtentInterface &table, const std::string &name, uint32_t openFlags,
                     Extent **extent, uint64_t sectors = 0,
                     uint32_t access = EXTENT_ACCESS_RW);
   /* One request through the extent's RWv over the stand-in link; the result of its
    * completion. */
   RuveDodError Transfer(Extent *extent, uint64_t sector, std::vector<uint8_t> &buffer,
                         bool read);
   /* The extent's first `sectors` sectors, read in requests of `chunk` sectors. */
   std::vector<uint8_t> ReadAll(Extent *extent, uint64_t sectors, uint64_t chunk = 2048);
   /* The raw image qemu-img converts the file into. */
   std::vector<uint8_t> QemuRaw(const std::string &image, const char *format);
   std::string Path(const std::string &name) const { return mDir.File(name); }

   GzaTest::ScratchDir mDir{"ruvedod-vhd"};
   StandInLink mLink;
};

} // namespace RuveDodTest

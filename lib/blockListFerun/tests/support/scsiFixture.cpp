/*
 * Sets up a throwaway directory tree and hooks the platform's "ioctl" entry, so that code which
 * scans sysfs and sends INQUIRY commands runs against made-up disks. A test creates a Fixture,
 * adds hosts and disks, and registers a Unit under a device file's name. When the tested code
 * issues SG_IO, FakeIoctl turns the descriptor back into that file name and builds the reply from
 * the Unit. The answers, the hook and the environment variables are process-wide, so only one
 * Fixture may live at a time.
 */
#include "blockListFerun/tests/support/scsiFixture.h"

#include "pendrix/logger.h"
#include "platform/platformSyscall.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <scsi/sg.h>
#include <unistd.h>

namespace scsitest {

namespace {

std::mutex answersLock;
// Keyed by the bare file name, such as "sda". It is global because FakeIoctl receives no context
// pointer; hold answersLock for every access.
std::map<std::string, Unit> answers;

// Takes the page by value so it can pad or cut its own copy, then writes exactly size bytes: a
// 6-byte page asked for with 255 is followed by 249 zeros.
void Fill(std::vector<uint8_t> page, uint8_t *out, size_t size) {
   page.resize(size, 0);
   memcpy(out, page.data(), size);
}

int FakeIoctl(int fd, unsigned long request, void *arg) {
   if (request != SG_IO) {
      errno = ENOTTY;
      return -1;
   }
   char link[64];
   char target[4096];
   // The descriptor's link gives the path it was opened by, and the last component is the key.
   // readlink adds no terminator, hence the byte kept free for it.
   snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
   const ssize_t n = readlink(link, target, sizeof target - 1);
   if (n < 0) {
      errno = EBADF;
      return -1;
   }
   target[n] = '\0';
   const std::string name = std::filesystem::path(target).filename().string();
   sg_io_hdr_t *io = static_cast<sg_io_hdr_t *>(arg);
   const uint8_t *cdb = io->cmdp;
   // These checks record a test failure but do not stop the call, so an answer is still given.
   EXPECT_EQ(io->cmd_len, 6u);
   EXPECT_EQ(io->timeout, 2000u);
   EXPECT_EQ(io->dxfer_direction, SG_DXFER_FROM_DEV);
   EXPECT_EQ(cdb[0], 0x12);
   EXPECT_EQ(cdb[3], 0x00);
   EXPECT_EQ(cdb[4], 0xFF);
   EXPECT_EQ(cdb[5], 0x00);
   // Held until return, because unit below refers into the map.
   std::lock_guard<std::mutex> guard(answersLock);
   auto it = answers.find(name);
   if (it == answers.end()) {
      errno = ENOTTY;
      return -1;
   }
   const Unit &unit = it->second;
   uint8_t *out = static_cast<uint8_t *>(io->dxferp);
   io->info = SG_INFO_OK;
   if (cdb[1] == 0) {
      if (unit.standardFails) {
         errno = EIO;
         return -1;
      }
      std::vector<uint8_t> page(255, 0);
      page[2] = unit.version;
      // Counts the bytes after byte 4: 255 - 5 = 250.
      page[4] = 250;
      memcpy(page.data() + 8, unit.vendor.data(), std::min<size_t>(8, unit.vendor.size()));
      memcpy(page.data() + 16, unit.product.data(), std::min<size_t>(16, unit.product.size()));
      // Applied last, so these bytes can override the version, the length or the names. Offsets
      // must stay below 255.
      for (const auto &[at, value] : unit.standardBytes) {
         page[at] = value;
      }
      Fill(page, out, io->dxfer_len);
      return 0;
   }
   const std::vector<uint8_t> *page = cdb[2] == 0x00   ? &unit.vpd00
                                      : cdb[2] == 0x83 ? &unit.vpd83
                                      : cdb[2] == 0x80 ? &unit.vpd80
                                                       : nullptr;
   // The ioctl itself succeeds here; the caller learns of the refusal only from info and status.
   if (page == nullptr || page->empty()) {
      io->info = SG_INFO_CHECK;
      io->status = 2;
      return 0;
   }
   Fill(*page, out, io->dxfer_len);
   return 0;
}

/* A VPD page: its code in byte 1, the body's length in byte 3, the body from byte 4. */
std::vector<uint8_t> Page(uint8_t code, const std::vector<uint8_t> &body) {
   // The length has one byte, so a body may hold at most 255 bytes. SupportedPages({0x00, 0x80})
   // gives 00 00 00 02 00 80.
   std::vector<uint8_t> page(4 + body.size(), 0);
   page[1] = code;
   page[3] = static_cast<uint8_t>(body.size());
   for (size_t i = 0; i < body.size(); i++) {
      page[4 + i] = body[i];
   }
   return page;
}

} // namespace

std::vector<uint8_t> SupportedPages(const std::vector<uint8_t> &pages) {
   return Page(0x00, pages);
}

std::vector<uint8_t> SerialPage(const std::vector<uint8_t> &serial) {
   return Page(0x80, serial);
}

std::vector<uint8_t> IdPage(const std::vector<std::pair<uint8_t, std::vector<uint8_t>>> &descriptors) {
   std::vector<uint8_t> body;
   for (const auto &[kind, designator] : descriptors) {
      body.push_back(1);
      body.push_back(kind);
      body.push_back(0);
      // Each descriptor takes 4 bytes plus its designator, so an 8-byte designator adds 12 to the
      // body.
      body.push_back(static_cast<uint8_t>(designator.size()));
      for (uint8_t byte : designator) {
         body.push_back(byte);
      }
   }
   return Page(0x83, body);
}

// Leaves vpd83 empty, so an inquiry for page 0x83 gets a check condition.
Unit SerialUnit(const std::string &serial) {
   Unit unit;
   unit.vpd00 = SupportedPages({0x00, 0x80});
   unit.vpd80 = SerialPage(std::vector<uint8_t>(serial.begin(), serial.end()));
   return unit;
}

Fixture::Fixture() {
   // The process id and test name keep parallel runs apart. current_test_info() is null outside a
   // running test, so a Fixture must be created within one.
   mRoot = std::filesystem::temp_directory_path() /
           ("scsi_fixture_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
   std::filesystem::remove_all(mRoot);
   mSysfs = mRoot / "sys";
   mDev = mRoot / "dev";
   std::filesystem::create_directories(mSysfs / "class/scsi_host");
   std::filesystem::create_directories(mSysfs / "bus/scsi/devices");
   std::filesystem::create_directories(mDev);
   setenv("GZA_SYSFS_ROOT", mSysfs.c_str(), 1);
   setenv("GZA_DEV_ROOT", mDev.c_str(), 1);
   EXPECT_TRUE(Platform_SyscallReplace("ioctl", FakeIoctl));
   mSavedLevel = Pendrix::Service::Logger::sDefaultLogger->GetLevel();
   Pendrix::Service::Logger::sDefaultLogger->SetLevel(7);
}

Fixture::~Fixture() {
   Pendrix::Service::Logger::sDefaultLogger->SetLevel(mSavedLevel);
   Platform_SyscallRestoreAll();
   unsetenv("GZA_SYSFS_ROOT");
   unsetenv("GZA_DEV_ROOT");
   std::lock_guard<std::mutex> guard(answersLock);
   answers.clear();
   std::filesystem::remove_all(mRoot);
}

void Fixture::AddHost(uint32_t host) {
   std::filesystem::create_directories(mSysfs / "class/scsi_host" / ("host" + std::to_string(host)));
}

void Fixture::AddDisk(const std::string &hctl, const std::string &name, uint64_t bytes, int type) {
   const std::filesystem::path unit = mSysfs / "bus/scsi/devices" / hctl;
   std::filesystem::create_directories(unit / "block" / name);
   std::ofstream(unit / "type") << type << "\n";
   const std::filesystem::path image = mDev / name;
   // An existing image keeps its size, so a second address added with the same name shares the
   // first one's file and its bytes argument has no effect.
   if (!std::filesystem::exists(image)) {
      { std::ofstream create(image); }
      std::filesystem::resize_file(image, bytes);
   }
}

void Fixture::Answer(const std::string &name, const Unit &unit) {
   std::lock_guard<std::mutex> guard(answersLock);
   answers[name] = unit;
}

bool Fixture::Logged(const std::string &text) const {
   return Count(text) > 0;
}

// Counts lines, not occurrences: a line holding the text twice counts once, and an empty text
// matches every line.
int Fixture::Count(const std::string &text) const {
   int count = 0;
   for (const std::string &line : Lines()) {
      if (line.find(text) != std::string::npos) {
         count++;
      }
   }
   return count;
}

} // namespace scsitest

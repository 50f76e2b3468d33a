/*
 * A sysfs tree and device files standing for SCSI hosts and disks, and canned INQUIRY answers
 * given through the platform's "ioctl" entry.
 */
#pragma once

#include "pendrix/captureSink.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace scsitest {

/* What a device answers; an empty page is not supported (the inquiry reports a check condition). */
struct Unit {
   std::string vendor = "TARNEX  ";
   std::string product = "DISK            ";
   uint8_t version = 5;
   bool standardFails = false; /* the standard inquiry fails with EIO */
   std::vector<uint8_t> vpd00, vpd83, vpd80;
   std::map<size_t, uint8_t> standardBytes; /* extra bytes of the standard data */
};

/* Page 0x00 listing the pages. */
std::vector<uint8_t> SupportedPages(const std::vector<uint8_t> &pages);
/* Page 0x80 with the serial number. */
std::vector<uint8_t> SerialPage(const std::vector<uint8_t> &serial);
/* Page 0x83 with descriptors {byte 1, designator}. */
std::vector<uint8_t> IdPage(const std::vector<std::pair<uint8_t, std::vector<uint8_t>>> &descriptors);
/* A unit identified by its serial number. */
Unit SerialUnit(const std::string &serial);

class Fixture {
public:
   Fixture();
   ~Fixture();
   void AddHost(uint32_t host);
   /* A unit "H:C:T:L" with block device name, its image of bytes and its peripheral type. */
   void AddDisk(const std::string &hctl, const std::string &name, uint64_t bytes, int type = 0);
   void Answer(const std::string &name, const Unit &unit);
   std::filesystem::path DevPath(const std::string &name) const { return mDev / name; }
   std::filesystem::path Sysfs() const { return mSysfs; }
   std::filesystem::path Root() const { return mRoot; }
   std::vector<std::string> Lines() const { return mCapture->GetLines(); }
   bool Logged(const std::string &text) const;
   int Count(const std::string &text) const;
   void ClearLines() { mCapture->Clear(); }

private:
   std::filesystem::path mRoot, mSysfs, mDev;
   Pendrix::Service::ScopedLogCapture mCapture;
   int32_t mSavedLevel;
};

} // namespace scsitest

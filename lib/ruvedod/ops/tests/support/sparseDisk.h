/*
 * A hosted sparse extent driven as the link and chain layers drive it: a link whose
 * ParentRWv hands runs back to the extent or serves them from an in-memory parent image (or
 * zeros), and a chain that serves parent reads from that image and answers its capacity.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ruvedod/link/chain.h"
#include "ruvedod/interface/extent.h"
#include "ruvedod/link/link.h"

struct CryptoKeyedData;

namespace RuveDodTest {

struct SparseDisk {
   /* The parent's sectors; empty for a disk without parent (parent runs read zeros). */
   std::vector<uint8_t> parent;
   uint64_t capacity = 0;
   Extent *extent = nullptr;
   DiskLink link{};
   DiskChain chain{};
   /* Parent reads the chain served, as (disk sector, sectors). */
   std::vector<std::pair<uint64_t, uint64_t>> parentReads;
   RuveDodError parentReadError = 0;
   /* Parent reads wait for CompleteParentReads instead of completing at once. */
   bool deferParentReads = false;
   std::vector<std::pair<IOVector *, RuveDodIOCompletion *>> deferred;

   /* A request in flight. */
   struct Pending {
      int calls = 0;
      RuveDodError error = RUVEDOD_ASYNC;
      struct iovec entry{};
      RuveDodIOCompletion completion{};
      IOVector iov{};  /* last: its entries array is a flexible member */
   };

   SparseDisk();
   /* Creates a new-kind extent file of `capacity` sectors (the settings say the rest). */
   static RuveDodError Create(const std::string &path, uint64_t capacity, uint64_t grain,
                              uint32_t compress = 0, bool stream = false,
                              uint64_t embeddedDesc = 0);
   /* `rest`: what the extent line holds after the closing quote. */
   /* A legacy root extent of `capacity` sectors whose tables are made on first use. */
   static RuveDodError CreateLegacy(const std::string &path, uint64_t capacity, uint64_t grain);
   /*
    * The full check of an extent file opened without I/O and, when it found something, its
    * repair, as the disk library's repair open does; the summary (optional) receives the check.
    */
   static RuveDodError CheckAndRepair(const std::string &path,
                                      RuveDodCheckSummary *summary = nullptr);
   RuveDodError Open(const std::string &path, uint32_t openFlags = 0, const std::string &rest = "",
                     CryptoKeyedData *key = nullptr);
   RuveDodError Close();
   /* One request through RWv as the chain sends it; the completion's result. */
   RuveDodError IO(bool read, uint64_t sector, uint8_t *buffer, uint64_t sectors);
   /* Starts a request; it completes when pending->calls becomes 1. */
   std::unique_ptr<Pending> Start(bool read, uint64_t sector, uint8_t *buffer, uint64_t sectors);
   void CompleteParentReads();
   RuveDodError Read(uint64_t sector, std::vector<uint8_t> &out, uint64_t sectors);
   RuveDodError Write(uint64_t sector, const std::vector<uint8_t> &data);
};

} // namespace RuveDodTest

/*
 * The IP lookup cache file of arbitrary bytes, as another program or a broken disk may leave
 * it: loading it must never crash, every entry read has a key without white space and a value
 * without a line end, and the entries written back (a flush after one more entry) load again
 * to the same entries.
 */
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/fuzzScratch.h"
#include "kltSdkClient/vmFilter/ipCache.h"
#include "pendrix/captureSink.h"

namespace {

using KltSdkClient::IpCache::IpCache;

bool
HasSpace(const std::string &text)
{
   for (char c : text) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
         return true;
      }
   }
   return false;
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   Pendrix::Service::ScopedLogCapture quiet; /* the log lines of bad input, dropped */
   std::string in = FuzzScratchDirectory() + "/in";
   std::string out = FuzzScratchDirectory() + "/out";
   std::ofstream(in, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));

   auto cache = Pendrix::MakeRef<IpCache>();
   if (cache->Load(in) != 0) {
      abort();
   }
   for (const auto &[key, entry] : cache->GetEntries()) {
      if (key.empty() || HasSpace(key) || entry.GetValue().find('\n') != std::string::npos) {
         abort();
      }
   }

   unlink(out.c_str());
   auto writer = Pendrix::MakeRef<IpCache>();
   writer->Load(out);
   for (const auto &[key, entry] : cache->GetEntries()) {
      writer->Set(key, entry.GetValue());
   }
   writer->Set("ipaddr:fuzz", "uuid:fuzz");
   if (writer->Flush() != 0) {
      abort();
   }
   auto reader = Pendrix::MakeRef<IpCache>();
   if (reader->Load(out) != 0 || reader->GetEntries().size() != writer->GetEntries().size()) {
      abort();
   }
   for (const auto &[key, entry] : writer->GetEntries()) {
      std::string value;
      if (reader->Lookup(key, value) != 0 || value != entry.GetValue() ||
          reader->GetEntries().at(key).GetTimeStamp() != entry.GetTimeStamp()) {
         abort();
      }
   }
   return 0;
}

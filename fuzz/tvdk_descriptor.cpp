/*
 * A disk descriptor's disk database lines of arbitrary bytes, rewritten with arbitrary changes.
 * The input is the descriptor text, a NUL byte, then changes as "key\tvalue" records separated
 * by NUL bytes. Parsing and the rewrite must not crash; a rewrite that is accepted, whose keys
 * have no white space at either end, must parse back to exactly the merged entries.
 */
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "controllers/tvdkDescriptor.h"
#include "kltSdkClient/kltSdkException.h"

namespace {

bool TrimmedAtBothEnds(const std::string &key)
{
   return key.empty() || (!std::isspace(static_cast<unsigned char>(key.front())) &&
                          !std::isspace(static_cast<unsigned char>(key.back())));
}

} // namespace

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   std::string input(reinterpret_cast<const char *>(data), size);
   size_t split = input.find('\0');
   std::string text = input.substr(0, split);
   YoxRuveDodCommon::Controller::DiskDB changes;
   bool trimmed = true;
   for (size_t start = split; start != std::string::npos && start < input.size();) {
      size_t next = input.find('\0', start + 1);
      std::string record = input.substr(start + 1, next == std::string::npos ? next : next - start - 1);
      size_t tab = record.find('\t');
      std::string key = record.substr(0, tab);
      trimmed = trimmed && TrimmedAtBothEnds(key);
      changes[key] = tab == std::string::npos ? std::string() : record.substr(tab + 1);
      start = next;
   }

   YoxRuveDodCommon::Util::TvdkDescriptor descriptor(text);
   descriptor.ParseDDB();
   try {
      descriptor.ApplyDDBChanges(changes);
   } catch (const KltSdkClient::KltSdkException &) {
      return 0;
   }
   if (!trimmed) {
      return 0;
   }
   YoxRuveDodCommon::Util::TvdkDescriptor reread(descriptor.GetText());
   reread.ParseDDB();
   if (reread.GetEntries() != descriptor.GetEntries()) {
      abort();
   }
   return 0;
}

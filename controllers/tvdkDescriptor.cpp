/*
 * Reads the disk database out of a descriptor text and writes it back with changes merged in.
 * ParseDDB has to run before ApplyDDBChanges: the rewrite drops the old database lines and creates
 * new ones from the changes and the parsed entries alone, so entries never parsed would be lost.
 * Text and entries are replaced together at the very end.
 */
#include "controllers/tvdkDescriptor.h"

#include <vector>

#include "controllers/datastoreFileAccess.h"
#include "kltSdkClient/kltSdkException.h"

namespace YoxRuveDodCommon::Util {

namespace {

constexpr char kPrefix[] = "ddb.";
// One less than the array size, which counts the terminating null: 4 characters.
constexpr size_t kPrefixLength = sizeof(kPrefix) - 1;

std::vector<std::string> Lines(const std::string &text)
{
   std::vector<std::string> lines;
   for (size_t start = 0; start < text.size();) {
      size_t feed = text.find('\n', start);
      if (feed == std::string::npos) {
         lines.push_back(text.substr(start));
         break;
      }
      // The line feed itself is left out, and empty lines in between are kept: "a\n\nb" gives "a",
      // "" and "b".
      lines.push_back(text.substr(start, feed - start));
      start = feed + 1;
   }
   return lines;
}

/* The line, trimmed, is a disk database line. */
bool IsDDBLine(std::string line)
{
   TrimSpaces(line);
   return line.compare(0, kPrefixLength, kPrefix) == 0;
}

void CheckChange(const std::string &key, const std::string &value)
{
   if (key.find_first_of("\r\n=") != std::string::npos) {
      throw KltSdkClient::KltSdkException(
         "Invalid disk database key: a key holds no line break and no \"=\".");
   }
   if (value.find_first_of("\r\n") != std::string::npos) {
      throw KltSdkClient::KltSdkException(
         "Invalid disk database value for " + key + ": a value holds no line break.");
   }
}

} // namespace

void TvdkDescriptor::ParseDDB()
{
   for (std::string line : Lines(mText)) {
      TrimSpaces(line);
      if (line.size() < kPrefixLength || line.compare(0, kPrefixLength, kPrefix) != 0) {
         continue;
      }
      size_t equals = line.find('=');
      if (equals == std::string::npos) {
         continue;
      }
      // The prefix holds no "=", so the length cannot go below zero. For `ddb.a = "b=c"` the key
      // is "a" and the value, once unquoted, "b=c".
      std::string key = line.substr(kPrefixLength, equals - kPrefixLength);
      std::string value = line.substr(equals + 1);
      TrimSpaces(key);
      TrimSpaces(value);
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
         value = value.substr(1, value.size() - 2);
      }
      mEntries[key] = value;
   }
}

void TvdkDescriptor::ApplyDDBChanges(const Controller::DiskDB &changes)
{
   for (const auto &[key, value] : changes) {
      CheckChange(key, value);
   }
   std::string text;
   for (const std::string &line : Lines(mText)) {
      if (!IsDDBLine(line)) {
         text += line;
         text += '\n';
      }
   }
   Controller::DiskDB entries = changes;
   // Inserting skips keys that are already present, which is how a change wins over the old entry.
   entries.insert(mEntries.begin(), mEntries.end());
   for (const auto &[key, value] : entries) {
      text += kPrefix;
      text += key;
      text += " = \"";
      text += value;
      text += "\"\n";
   }
   mEntries = std::move(entries);
   mText = std::move(text);
}

} // namespace YoxRuveDodCommon::Util

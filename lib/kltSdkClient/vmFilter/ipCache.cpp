/*
 * The IP lookup cache file.
 *
 * Reading follows the stream extraction the file format was made for: the key is a word
 * (leading white space skipped), then one character is skipped, the time stamp is a signed
 * decimal (leading white space skipped), one character is skipped again, and the rest of the
 * line is the value. The first record that does not read that way ends the load; a file
 * that is not a cache file at all therefore loads as empty (or as its readable head) and is
 * replaced by the next flush after a change.
 *
 * The whole file is read first: it is small, and a hard read error must be told apart from
 * a record that does not parse.
 */
#include "kltSdkClient/vmFilter/ipCache.h"

#include <fcntl.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <ctime>

#include "base/utilMem.h"
#include "file/small/fileSmall.h"
#include "pendrix/app.h"
#include "platform/platformSyscall.h"

namespace KltSdkClient::IpCache {

namespace {

const char kLoggerName[] = "druskVmName:ipCache";

bool IsSpace(char c)
{
   return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

/* The text of a file; false after a hard read error. A file that cannot be opened is empty. */
bool ReadWholeFile(const std::string &path, std::string &text)
{
   text.clear();
   uint8_t *data = nullptr;
   size_t length = 0;
   bool openFailed;
   if (File_ReadSmallOpen(path.c_str(), SIZE_MAX - 1, &data, &length, &openFailed) != 0) {
      return openFailed;
   }
   text.assign(reinterpret_cast<const char *>(data), length);
   Mem_Free(data);
   return true;
}

/* Record reader over the file's text, with the end-of-input and failure states of a stream. */
class RecordReader {
public:
   explicit RecordReader(const std::string &text) : mText(text) {}

   bool Good() const { return !mEof && !mFail; }

   bool ReadWord(std::string &word)
   {
      SkipSpace();
      size_t start = mPos;
      while (mPos < mText.size() && !IsSpace(mText[mPos])) {
         mPos++;
      }
      if (mPos == mText.size()) {
         mEof = true;
      }
      if (mPos == start) {
         mFail = true;
         return false;
      }
      word.assign(mText, start, mPos - start);
      return true;
   }

   bool SkipOne()
   {
      if (mPos >= mText.size()) {
         mEof = mFail = true;
         return false;
      }
      mPos++;
      return true;
   }

   bool ReadInt64(int64_t &value)
   {
      SkipSpace();
      size_t start = mPos;
      size_t p = mPos;
      if (p < mText.size() && (mText[p] == '-' || mText[p] == '+')) {
         p++;
      }
      size_t digits = p;
      while (p < mText.size() && mText[p] >= '0' && mText[p] <= '9') {
         p++;
      }
      if (p == mText.size()) {
         mEof = true;
      }
      if (p == digits) {
         mFail = true;
         return false;
      }
      const char *first = mText.data() + start + (mText[start] == '+' ? 1 : 0);
      auto [end, ec] = std::from_chars(first, mText.data() + p, value);
      mPos = p;
      if (ec != std::errc() || end != mText.data() + p) {
         mFail = true;
         return false;
      }
      return true;
   }

   bool ReadLine(std::string &line)
   {
      if (mPos >= mText.size()) {
         mEof = mFail = true;
         return false;
      }
      size_t nl = mText.find('\n', mPos);
      if (nl == std::string::npos) {
         line.assign(mText, mPos, std::string::npos);
         mPos = mText.size();
         mEof = true;
      } else {
         line.assign(mText, mPos, nl - mPos);
         mPos = nl + 1;
      }
      return true;
   }

private:
   void SkipSpace()
   {
      while (mPos < mText.size() && IsSpace(mText[mPos])) {
         mPos++;
      }
      if (mPos == mText.size()) {
         mEof = true;
      }
   }

   const std::string &mText;
   size_t mPos = 0;
   bool mEof = false;
   bool mFail = false;
};

} // namespace

IpCache::Entry::Entry(std::string value) : Entry(std::move(value), Platform_Time(nullptr)) {}

IpCache::Entry::Entry(std::string value, int64_t timeStamp)
   : mValue(std::move(value)), mTimeStamp(timeStamp)
{
}

IpCache::IpCache() : mLogger(Pendrix::Service::GetApp()->GetLogger()->CreateLogger(kLoggerName))
{
}

int IpCache::Load(const std::string &path)
{
   mFilePath = path;
   std::string text;
   bool readOk = ReadWholeFile(path, text);

   RecordReader reader(text);
   while (reader.Good()) {
      std::string key;
      int64_t timeStamp = 0;
      std::string value;
      if (!reader.ReadWord(key) || !reader.SkipOne() || !reader.ReadInt64(timeStamp) ||
          !reader.SkipOne() || !reader.ReadLine(value)) {
         break;
      }
      mEntries.insert_or_assign(key, Entry(std::move(value), timeStamp));
   }
   return readOk ? 0 : -1;
}

int IpCache::Flush()
{
   if (!mDirty) {
      mLogger->Log(5, "Cache not dirty, flush ignored.");
      return 0;
   }
   std::string text;
   for (const auto &[key, entry] : mEntries) {
      text += key;
      text += ' ';
      text += std::to_string(entry.GetTimeStamp());
      text += ' ';
      text += entry.GetValue();
      text += "\n\n";
   }

   /* The new file is synced before it replaces the old one, and the directory after. */
   std::string temporary = mFilePath + ".new";
   FileSmallWriteStep failed;
   File_WriteSmallAtomic(mFilePath.c_str(), temporary.c_str(), text.data(), text.size(), &failed);
   if (failed == FILE_SMALL_WRITE_TEMPORARY) {
      mLogger->Log(5, "Failed to write cache file.");
      return -1;
   }
   if (failed == FILE_SMALL_WRITE_RENAME) {
      mLogger->Log(5, "Failed to rename cache file.");
      return -2;
   }
   return 0;
}

int IpCache::Set(const std::string &key, const std::string &value)
{
   mDirty = true;
   mEntries.insert_or_assign(key, Entry(value));
   return 0;
}

int IpCache::Lookup(const std::string &key, std::string &value) const
{
   auto it = mEntries.find(key);
   if (it == mEntries.end()) {
      return -1;
   }
   value = it->second.GetValue();
   return 0;
}

void IpCache::Remove(const std::string &key)
{
   if (mEntries.erase(key) != 0) {
      mDirty = true;
   }
}

} // namespace KltSdkClient::IpCache

/*
 * The IP lookup cache: a small persistent map from a search key ("ipaddr:10.1.2.3") to the
 * specifier of the machine that search found last time ("uuid:..."), each entry with the
 * time it was stored.
 *
 * The file holds one record per entry in ascending byte order of the keys: the key, a space,
 * the time stamp in decimal seconds since 1970, a space, the value and a line end, then an
 * empty line. Keys hold no white space; values may hold spaces but no line end. Entries never
 * expire: the time stamps are only carried along.
 *
 * A cache object lives for one search. A flush writes a complete new file "<path>.new" and
 * renames it over the cache file, so a reader sees the old or the new file, never half of one.
 * Neither file is locked against other users.
 */
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "pendrix/logger.h"
#include "pendrix/object.h"

namespace KltSdkClient::IpCache {

class IpCache : public Pendrix::ObjectImpl {
public:
   class Entry {
   public:
      /* An entry stored now. */
      explicit Entry(std::string value);
      Entry(std::string value, int64_t timeStamp);
      virtual ~Entry() = default;
      Entry(const Entry &) = default;
      Entry &operator=(const Entry &) = default;

      const std::string &GetValue() const { return mValue; }
      int64_t GetTimeStamp() const { return mTimeStamp; }

   private:
      std::string mValue;
      int64_t mTimeStamp;
   };

   IpCache();

   /*
    * Remembers the path and merges the file's records into the entries; a missing or
    * unreadable file reads as empty and a malformed record ends the load (the records before
    * it stay). -1 only when reading failed hard, else 0. The dirty flag is not changed.
    */
   int Load(const std::string &path);

   /*
    * Writes the entries when anything changed since the load: 0 on success (or when nothing
    * changed, without touching the file), -1 when the temporary file could not be written
    * (it is deleted again), -2 when it could not be renamed over the cache file (it stays).
    */
   int Flush();

   /* Stores the value with the current time. Always 0. */
   int Set(const std::string &key, const std::string &value);

   /* 0 and the value, or -1 when the key is absent (value untouched). */
   int Lookup(const std::string &key, std::string &value) const;

   void Remove(const std::string &key);

   const std::map<std::string, Entry> &GetEntries() const { return mEntries; }
   bool IsDirty() const { return mDirty; }

private:
   Pendrix::Ref<Pendrix::Service::Logger> mLogger;
   std::map<std::string, Entry> mEntries;
   std::string mFilePath;
   bool mDirty = false;
};

} // namespace KltSdkClient::IpCache

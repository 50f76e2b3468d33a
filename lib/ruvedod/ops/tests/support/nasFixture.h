/*
 * The NAS offload with its test hooks: the test NAS library as the plug-in location, a clock
 * the test moves, and mounts "a" and "b" (directories of the scratch directory, remote IPs
 * 10.1.0.1 and 10.1.0.2).
 */
#pragma once

#include <string>

#include "pluginFixture.h"
#include "ruvedod/plugins/nasPlugin.h"

namespace RuveDodTest {

class NasTest : public PluginTest {
protected:
   void SetUp() override;
   void TearDown() override;

   /* A lookup for a mount of that remote IP; a session found is ended again. */
   uint32_t Lookup(const std::string &ip);
   bool Cached(const std::string &key);
   /* The cached plug-in's name, "NULL" for a negative entry, "" for none. */
   std::string CachedPlugin(const std::string &key);
   uint32_t StartSessions();
   void Advance(int64_t seconds);
   std::string Path(const char *mount, const char *name);
   /* Writes a file of the mount and returns its path. */
   std::string File(const char *mount, const char *name, const std::string &content);
   static std::string Read(const std::string &path);
};

} // namespace RuveDodTest

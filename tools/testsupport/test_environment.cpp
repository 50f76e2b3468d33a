/*
 * The environment of a test program: see test_environment.h.
 */
#include "tools/testsupport/test_environment.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>

namespace GzaTest {

namespace {

std::once_flag appDataOnce;
std::string appDataDir;

void RemoveAppData()
{
   std::error_code ignored;
   std::filesystem::remove_all(appDataDir, ignored);
}

} // namespace

const std::string &UseTemporaryAppData()
{
   std::call_once(appDataOnce, [] {
      /* Not under TMPDIR: tests point that at directories of their own and remove them. */
      std::string pattern = "/tmp/gza-appdata-XXXXXX";
      if (mkdtemp(pattern.data()) == nullptr) {
         throw std::runtime_error("mkdtemp failed");
      }
      appDataDir = pattern;
      setenv("GZA_COMMON_APPDATA", appDataDir.c_str(), 1);
      std::atexit(RemoveAppData);
   });
   return appDataDir;
}

ScopedEnv::ScopedEnv(const char *name, const std::string &value) : mName(name)
{
   const char *old = getenv(name);
   mHadValue = old != nullptr;
   mOldValue = old != nullptr ? old : "";
   if (value.empty()) {
      unsetenv(name);
   } else {
      setenv(name, value.c_str(), 1);
   }
}

ScopedEnv::~ScopedEnv()
{
   if (mHadValue) {
      setenv(mName.c_str(), mOldValue.c_str(), 1);
   } else {
      unsetenv(mName.c_str());
   }
}

} // namespace GzaTest

/*
 * Application configuration values.
 */
#include "pendrix/config.h"

namespace Pendrix::Service {

// Keeps text values by key behind one mutex; a second Set replaces the first, and Get tells an
// unset key (nullopt) from one set to empty text.
void Config::Set(const std::string &key, const std::string &value)
{
   std::lock_guard<std::mutex> guard(mMutex);
   mValues[key] = value;
}

std::optional<std::string> Config::Get(const std::string &key) const
{
   std::lock_guard<std::mutex> guard(mMutex);
   const auto it = mValues.find(key);
   if (it == mValues.end()) {
      return std::nullopt;
   }
   return it->second;
}

Ref<Config> CreateScratchConfig()
{
   return Ref<Config>(new Config());
}

} // namespace Pendrix::Service

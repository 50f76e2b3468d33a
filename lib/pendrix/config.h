/*
 * Configuration of the runtime application: named text values. A scratch configuration is
 * an empty one, for an application that needs no settings.
 */
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "pendrix/object.h"

namespace Pendrix::Service {

class Config : public ObjectImpl {
public:
   void Set(const std::string &key, const std::string &value);
   std::optional<std::string> Get(const std::string &key) const;

private:
   mutable std::mutex mMutex;
   std::map<std::string, std::string> mValues;
};

Ref<Config> CreateScratchConfig();

} // namespace Pendrix::Service

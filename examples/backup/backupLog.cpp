/*
 * The disk library's lines go to the default logger of the runtime linked into the program;
 * every logger of it takes the level, as the access library does with its own.
 */
#include "backupLog.h"

#include <string>

#include "pendrix/logManager.h"
#include "pendrix/logger.h"

namespace Backup {

void SetDiskLibraryLogLevel(unsigned long level)
{
   using Pendrix::Service::Logger;
   using Pendrix::Service::LogManager;
   const int32_t mapped = level >= 6 ? Pendrix::Service::kLogTrivia
                                     : static_cast<int32_t>(level) + 1;
   const std::string name = Logger::GetLevelByName(mapped);
   for (const std::string &logger : LogManager::GetLoggers("")) {
      LogManager::SetLogLevel(logger, name, false);
   }
}

} // namespace Backup

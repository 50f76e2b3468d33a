/*
 * The level of the disk library's own log lines. The library carries its own copy of the
 * runtime's loggers, apart from those of any other library in the process, so the caller's
 * level reaches it only through RuveDod_SetLogLevel. Until then it writes warnings and errors:
 * a program that never asks hears nothing of the library's routine work.
 */
#include "ruveDod.h"

#include "pendrix/logManager.h"

namespace {

/* The caller's scale value for warnings and errors only. */
constexpr uint32_t kDefaultCallerLevel = 2;

/* Before any other static initialiser of the library can write a line. */
__attribute__((constructor(101))) void QuietUntilAsked()
{
   RuveDod_SetLogLevel(kDefaultCallerLevel);
}

} // namespace

extern "C" void RuveDod_SetLogLevel(uint32_t level)
{
   Pendrix::Service::LogManager::SetEveryLevel(Pendrix::Service::LevelFromCallerScale(level));
}

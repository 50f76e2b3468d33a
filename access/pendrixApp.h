/*
 * The core runtime application shared by every user of this library in the process.
 *
 * The first user brings the application up; later ones only count themselves in, and the
 * last one out shuts it down: closes its logger, shuts the worker thread pool down and gives
 * it a second to finish. An application that another component of the process initialised
 * first is foreign: it is counted like our own but never shut down here.
 *
 * Initialisation is not called concurrently with itself or with shutdown (the caller's
 * contract); the count and the flag are plain variables for that reason.
 */
#pragma once

#include <cstdint>
#include <string>

#include "pendrix/config.h"
#include "pendrix/object.h"
#include "pendrix/scheduler.h"

namespace YoxRuveDodCommon {

/* Counts a user in, initialising the application for the first. Releases the configuration. */
void InitPendrixApp(Pendrix::Ref<Pendrix::Service::Config> config, const std::string &name);

/*
 * Sets every logger to the caller's level, under the application lock. The caller's scale
 * is 0 to 6; see MapLogLevel.
 */
void InitLogger(uint32_t callerLevel, const std::string &name);

/* Counts a user out; the last one shuts a non-foreign application down. Releases the scheduler. */
void ShutdownPendrixApp(Pendrix::Ref<Pendrix::System::Scheduler> scheduler,
                        const std::string &name);

/* The runtime logger level for a caller's level: 0..5 give 1..6, 6 and above give 7. */
int32_t MapLogLevel(uint32_t callerLevel);

} // namespace YoxRuveDodCommon

/*
 * The default logger as the sink of the C entry points Log, Warning and Panic (base/log.h).
 */
#pragma once

namespace Pendrix::Service {

/* Installs the sink; the log manager does so before main. */
void InstallCLogSink();

} // namespace Pendrix::Service

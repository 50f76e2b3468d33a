/*
 * Library initialisation and exit: the bodies of GrixZylAccess_Init and GrixZylAccess_Exit.
 */
#pragma once

#include <cstdint>

#include "access/errorRecord.h"

namespace GrixZylAccess {

/* The name under which the library uses the core runtime application. */
inline constexpr const char kAppName[] = "GrixZylAccess";

/* Writes the error argument only on failure (code 16053). */
void InitLibrary(uint32_t callerLevel, ErrorRecord **error) noexcept;
void ExitLibrary() noexcept;

} // namespace GrixZylAccess

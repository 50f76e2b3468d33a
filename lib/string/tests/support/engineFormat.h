/*
 * Small fronts over the printf engine for the tests: format into a std::string (allocating
 * mode) or into a caller buffer (fixed mode) from C varargs.
 */
#pragma once

#include <cstddef>
#include <optional>
#include <string>

/* The engine's text in allocating mode; nullopt when it fails. */
std::optional<std::string> EngineFormat(const char *format, ...);

/* Fixed mode into buffer of size bytes; the engine's result. */
int EngineFixed(char *buffer, size_t size, const char *format, ...);

/* The text as hexadecimal bytes ("61 C3 A9"), for readable failure messages. */
std::string HexBytes(const std::string &text);

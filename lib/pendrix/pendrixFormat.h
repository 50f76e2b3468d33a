/*
 * The one place where the runtime's C entry points (Log, Warning, Panic) turn a printf-style
 * format and its arguments into text.
 */
#pragma once

#include <cstdarg>
#include <string>

/* The formatted text; a null format gives the empty text. args is left untouched. */
std::string PendrixFormatV(const char *fmt, va_list args);

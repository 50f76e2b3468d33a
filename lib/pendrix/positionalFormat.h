/*
 * Positional message formats of the runtime's loggers: "%1" .. "%9" stand for the first to
 * ninth argument, "%%" for a single '%'. Any other '%' stays as it is, and so does a "%N"
 * whose argument was not given, so a missing argument shows in the line instead of
 * vanishing. Arguments are turned into text by type with LogArgText.
 */
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace Pendrix {

std::string FormatPositional(std::string_view format, std::span<const std::string> args);

/* Text of one argument. */
std::string LogArgText(const char *text); /* null gives "(null)" */
std::string LogArgText(std::string_view text);
std::string LogArgText(char c);
std::string LogArgText(bool value); /* "true" / "false" */
std::string LogArgText(long long value);
std::string LogArgText(unsigned long long value);
std::string LogArgText(double value); /* shortest form that reads back the same */
std::string LogArgText(const void *pointer); /* "0x..." */

template <std::signed_integral T>
   requires(!std::same_as<T, char> && !std::same_as<T, bool>)
std::string LogArgText(T value)
{
   return LogArgText(static_cast<long long>(value));
}

template <std::unsigned_integral T>
   requires(!std::same_as<T, char> && !std::same_as<T, bool>)
std::string LogArgText(T value)
{
   return LogArgText(static_cast<unsigned long long>(value));
}

template <std::floating_point T>
std::string LogArgText(T value)
{
   return LogArgText(static_cast<double>(value));
}

template <class T>
   requires std::is_enum_v<T>
std::string LogArgText(T value)
{
   return LogArgText(static_cast<std::underlying_type_t<T>>(value));
}

} // namespace Pendrix

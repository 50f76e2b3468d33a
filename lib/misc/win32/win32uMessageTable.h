/*
 * The system message table behind Win32U_FormatMessage: the US English text of each Win32
 * number the system reports, as Windows words it, UTF-16 and ending in "\r\n".
 */
#pragma once

#include <cstdint>

/* The text of messageId, or NULL when the table has none. */
const char16_t *Win32UMessageTableLookup(uint32_t messageId);

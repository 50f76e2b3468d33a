/*
 * Error texts: a Win32 error number as a one-line English text for logs and messages.
 *
 * The contract that makes the texts usable everywhere: the text is owned by this module,
 * lives until the process ends, is the same pointer for the same number every time, and
 * asking for it never changes the caller's last error (nor errno). Callers hand it straight to
 * log calls and messages without copying or releasing it.
 *
 * A number without a system text reads "Unknown error <decimal> (0x<hex>)". Texts are the
 * system's with their final line break and period removed: "The system cannot find the file
 * specified" for 2.
 */
#pragma once

#include <cstddef>
#include <cstdint>

/* One cached text; made once, never released while the process runs. */
struct ErrCacheEntry {
   uint32_t number;
   char *text; /* UTF-8 */
};

extern "C" {
/* The text of the calling thread's current Win32 last error. */
const char *Err_LastErrorString(void);
/* The text of errorNumber. */
const char *Err_ErrorString(uint32_t errorNumber);
/*
 * The number whose text this pointer is, or -1 when the pointer did not come from this module
 * (an equal text at another address is not recognised).
 */
int64_t Err_StringToCode(const char *text);

/*
 * Writes the text of errorNumber into buffer (cut after a complete UTF-8 character when it
 * does not fit) and returns buffer. The two functions above use it with a 2048-byte buffer.
 */
char *ErrFormatCode(uint32_t errorNumber, char *buffer, size_t bufferSize);
/* Releases an entry and its text: the number cache's value release. */
void ErrFreeCacheEntry(void *entry);
}

/*
 * Line reader. Characters go straight into the free space of a ByteBuffer, which grows by its
 * own rule when full, so a long line costs a few reallocations and no copy per character.
 * The stream is locked once for the line, not once for each character.
 */
#include "misc/container/lineInput.h"

#include <cerrno>

#include "misc/container/dynbuf.h"

namespace {

/* The line into buffer (emptied first); the buffer keeps whatever it holds on a failure. */
int
ReadLineLocked(FILE *stream, ByteBuffer *buffer, size_t maxLength)
{
   bool stored = false;
   int c = EOF;

   buffer->size = 0;
   if (buffer->allocated == 0 && !ByteBuffer_Enlarge(buffer, 0)) {
      errno = ENOMEM;
      return STDIO_READ_ERROR;
   }

   for (;;) {
      while (buffer->size < buffer->allocated) {
         c = getc_unlocked(stream);
         if (c == EOF || c == '\n' || c == '\r') {
            break;
         }
         if (maxLength != 0 && buffer->size >= maxLength) {
            errno = E2BIG;
            return STDIO_READ_ERROR;
         }
         buffer->data[buffer->size++] = static_cast<char>(c);
         stored = true;
      }
      if (buffer->size < buffer->allocated) {
         break; /* ended by a line end or the end of the stream */
      }
      if (!ByteBuffer_Enlarge(buffer, 0)) {
         errno = ENOMEM;
         return STDIO_READ_ERROR;
      }
   }

   if (c == EOF && ferror(stream)) {
      int err = errno != 0 ? errno : EIO;
      errno = err;
      return STDIO_READ_ERROR;
   }
   if (c == EOF && !stored) {
      return STDIO_READ_EOF;
   }
   if (!ByteBuffer_Append(buffer, "", 1)) {
      errno = ENOMEM;
      return STDIO_READ_ERROR;
   }
   buffer->size--;
   return STDIO_READ_LINE;
}

} // namespace

extern "C" int
StdIO_ReadNextLineInto(FILE *stream, ByteBuffer *buffer, size_t maxLength)
{
   flockfile(stream);
   int result = ReadLineLocked(stream, buffer, maxLength);
   funlockfile(stream);
   return result;
}

extern "C" int
StdIO_ReadNextLine(FILE *stream, char **line, size_t maxLength, size_t *length)
{
   ByteBuffer buffer;
   ByteBuffer_Init(&buffer);
   int result = StdIO_ReadNextLineInto(stream, &buffer, maxLength);
   if (result != STDIO_READ_LINE) {
      int err = errno;
      ByteBuffer_Destroy(&buffer);
      errno = err;
      return result;
   }
   if (length != nullptr) {
      *length = static_cast<size_t>(buffer.size);
   }
   *line = static_cast<char *>(ByteBuffer_Detach(&buffer));
   return STDIO_READ_LINE;
}

/*
 * Line reader. Characters go straight into the free space of a ByteBuffer, which grows by its
 * own rule when full, so a long line costs a few reallocations and no copy per character.
 */
#include "misc/container/lineInput.h"

#include <cerrno>

#include "misc/container/dynbuf.h"

extern "C" int
StdIO_ReadNextLine(FILE *stream, char **line, size_t maxLength, size_t *length)
{
   ByteBuffer buffer;
   bool stored = false;
   int c = EOF;

   ByteBuffer_Init(&buffer);
   if (!ByteBuffer_Enlarge(&buffer, 0)) {
      errno = ENOMEM;
      return STDIO_READ_ERROR;
   }

   for (;;) {
      while (buffer.size < buffer.allocated) {
         c = getc(stream);
         if (c == EOF || c == '\n' || c == '\r') {
            break;
         }
         if (maxLength != 0 && buffer.size >= maxLength) {
            ByteBuffer_Destroy(&buffer);
            errno = E2BIG;
            return STDIO_READ_ERROR;
         }
         buffer.data[buffer.size++] = static_cast<char>(c);
         stored = true;
      }
      if (buffer.size < buffer.allocated) {
         break; /* ended by a line end or the end of the stream */
      }
      if (!ByteBuffer_Enlarge(&buffer, 0)) {
         ByteBuffer_Destroy(&buffer);
         errno = ENOMEM;
         return STDIO_READ_ERROR;
      }
   }

   if (c == EOF && ferror(stream)) {
      int err = errno != 0 ? errno : EIO;
      ByteBuffer_Destroy(&buffer);
      errno = err;
      return STDIO_READ_ERROR;
   }
   if (c == EOF && !stored) {
      ByteBuffer_Destroy(&buffer);
      return STDIO_READ_EOF;
   }
   if (!ByteBuffer_Append(&buffer, "", 1)) {
      ByteBuffer_Destroy(&buffer);
      errno = ENOMEM;
      return STDIO_READ_ERROR;
   }
   if (length != nullptr) {
      *length = static_cast<size_t>(buffer.size - 1);
   }
   *line = static_cast<char *>(ByteBuffer_Detach(&buffer));
   return STDIO_READ_LINE;
}

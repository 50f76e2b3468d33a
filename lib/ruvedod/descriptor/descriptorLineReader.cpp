/*
 * The line reader over a descriptor's object: a whole file, or an embedded area of one.
 *
 * Bytes come through the object library 16 KiB at a time. A line ends at LF, CR or CR LF (a CR
 * at the end of one read swallows an LF at the start of the next), a NUL ends the text, and a
 * line longer than 8192 bytes comes out in pieces of 8192.
 */
#include "ruvedod/descriptor/descriptorRead.h"

#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "objlib/objLib.h"

#define DESCRIPTOR_READ_BUFFER 16384

struct DescriptorLineReader {
   // Borrowed, and used for the object and for the name in log lines, so the record must outlive
   // the reader; even the shutdown line reads it.
   Descriptor *desc;
   int64_t bytesLeft;            /* -1: to the end of the object */
   uint64_t nextOffset;
   uint8_t *cursor;
   // Unread bytes at cursor. The zeroed allocation makes the first call for a line start with a
   // refill.
   uint32_t bufferLeft;
   uint32_t state;               /* DescriptorLineState */
   uint8_t swallowLF;            /* the last line ended at a CR */
   uint8_t buffer[DESCRIPTOR_READ_BUFFER];
};

namespace {

struct IODone {
   uint64_t bytes;
   ObjLibError result;
};

void DescriptorGetLineIODone(void *clientData, uint32_t, uint64_t bytes, ObjLibError result)
{
   IODone *done = static_cast<IODone *>(clientData);
   done->bytes = bytes;
   done->result = result;
}

// Reads the next block at nextOffset, or sets a final state. A 20480-byte area takes reads of
// 16384 and 4096 bytes, after which bytesLeft is 0 and the next refill ends the text without
// touching the object.
void DescriptorGetLineRefill(DescriptorLineReader *r)
{
   if (r->bytesLeft == 0) {
      r->state = DESCRIPTOR_LINE_END;
      return;
   }
   uint64_t want = DESCRIPTOR_READ_BUFFER;
   if (r->bytesLeft > 0 && static_cast<uint64_t>(r->bytesLeft) < want) {
      want = static_cast<uint64_t>(r->bytesLeft);
   }
   ObjLibIOVec vec = {r->buffer, want};
   // Lives on this stack frame and is filled by the callback, so the function must not return
   // between a successful queue and the wait.
   IODone done = {0, OBJLIB_SUCCESS};
   ObjLibIORequest request = {};
   request.iov = &vec;
   request.iovCount = 1;
   request.offset = r->nextOffset;
   request.bytes = want;
   request.callback = DescriptorGetLineIODone;
   request.clientData = &done;
   const ObjLibError queued = ObjLib_Queue(r->desc->object, &request);
   if (queued != OBJLIB_QUEUED) {
      r->state = DESCRIPTOR_LINE_ERROR;
      return;
   }
   ObjLib_Wait(r->desc->object, 0, 0);
   // A read that meets the end of the object still delivers the bytes before it; only a read of no
   // bytes ends the text.
   if (ObjLib_ErrorKind(done.result) != OBJLIB_SUCCESS &&
       ObjLib_ErrorKind(done.result) != OBJLIB_READEOF) {
      r->state = DESCRIPTOR_LINE_ERROR;
      return;
   }
   if (done.bytes == 0) {
      r->state = DESCRIPTOR_LINE_END;
      return;
   }
   r->nextOffset += done.bytes;
   // The -1 of an unbounded reader must stay as it is, since 0 would mean a used-up area.
   if (r->bytesLeft > 0) {
      r->bytesLeft -= static_cast<int64_t>(done.bytes);
   }
   r->cursor = r->buffer;
   r->bufferLeft = static_cast<uint32_t>(done.bytes);
}

} // namespace

extern "C" {

DescriptorLineReader *
DescriptorAllocGetLine(Descriptor *desc)
{
   DescriptorLineReader *r =
      static_cast<DescriptorLineReader *>(Mem_CallocOrPanic(1, sizeof(DescriptorLineReader)));
   r->desc = desc;
   r->nextOffset = desc->embeddedOffset;
   // The size is a limit only once the record is known to be normal. Recognition reads before the
   // kind is set, and then runs to the end of the object.
   r->bytesLeft = desc->embeddedSize != 0 && desc->kind == DESCRIPTOR_KIND_NORMAL
                     ? static_cast<int64_t>(desc->embeddedSize)
                     : -1;
   r->state = DESCRIPTOR_LINE_MORE;
   Log_Level(18, "RUVEDOD-DSCPTR: %s %p: Initialized, offset %I64u, size %I64d\n",
             desc->displayName, static_cast<void *>(r), r->nextOffset, r->bytesLeft);
   return r;
}

void
DescriptorFreeGetLine(DescriptorLineReader *r)
{
   if (r != nullptr) {
      Log_Level(18, "RUVEDOD-DSCPTR: %s %p: Shut down\n", r->desc->displayName,
                static_cast<void *>(r));
      Mem_Free(r);
   }
}

// Returns a new string that the caller frees, or NULL once the text has ended or failed. END and
// ERROR are sticky, so later calls return NULL with the same state.
char *
DescriptorFileGetLine(void *source, uint32_t *state)
{
   DescriptorLineReader *r = static_cast<DescriptorLineReader *>(source);
   char *line = static_cast<char *>(Mem_MallocOrPanic(DESCRIPTOR_MAX_LINE + 1));
   size_t n = 0;
   while (r->state == DESCRIPTOR_LINE_MORE) {
      if (r->bufferLeft == 0) {
         DescriptorGetLineRefill(r);
         continue;
      }
      const uint8_t c = *r->cursor;
      // The flag is kept in the reader because the LF may arrive in a later call or buffer. With
      // "a\r\nb" the first call returns "a" and the second drops the LF before collecting "b".
      if (r->swallowLF) {
         r->swallowLF = 0;
         if (c == '\n') {
            r->cursor++;
            r->bufferLeft--;
            continue;
         }
      }
      if (c == '\0') {
         r->state = DESCRIPTOR_LINE_END;
         break;
      }
      r->cursor++;
      r->bufferLeft--;
      if (c == '\n' || c == '\r') {
         r->swallowLF = c == '\r';
         line[n] = '\0';
         Log_Level(18, "RUVEDOD-DSCPTR: %s %p: Found complete line\n", r->desc->displayName,
                   static_cast<void *>(r));
         *state = DESCRIPTOR_LINE_MORE;
         return line;
      }
      line[n++] = static_cast<char>(c);
      // The buffer has one byte more than this limit, for the NUL. The rest of the line stays
      // unread, so a 10000-byte line gives pieces of 8192 and 1808 bytes.
      if (n == DESCRIPTOR_MAX_LINE) {
         line[n] = '\0';
         Log("RUVEDOD-DSCPTR: %s %p: Line too long: %s\n", r->desc->displayName,
             static_cast<void *>(r), line);
         *state = DESCRIPTOR_LINE_MORE;
         return line;
      }
   }
   *state = r->state;
   // Text without a line end is still handed out, together with the final state, so a caller must
   // look at the returned line before acting on the state.
   if (n > 0) {
      line[n] = '\0';
      Log("RUVEDOD-DSCPTR: %s %p: Got %s, but there is partial last line: %s\n",
          r->desc->displayName, static_cast<void *>(r),
          r->state == DESCRIPTOR_LINE_END ? "end" : "error", line);
      return line;
   }
   Mem_Free(line);
   return nullptr;
}

} // extern "C"

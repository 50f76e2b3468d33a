/*
 * The text file back-end: stdio streams read and written one line at a time.
 */
#include "nfclib/nfcFileTxt.h"

#include <cerrno>

#include "base/utilMem.h"
#include "file/file.h"
#include "misc/container/bitvector.h"
#include "misc/text/err.h"
#include "misc/text/fileStdio.h"
#include "nfclib/nfcLog.h"
#include "platform/platformError.h"

namespace {

// The clone's buffer also limits the longest line it can copy. Read holds back two of these 262144
// bytes, so a line of 262142 bytes goes through and one byte more ends the clone with an error.
constexpr uint64_t kCloneBufferSize = 0x40000;

NfcFileTxtHandle *
Txt(void *handle)
{
   return static_cast<NfcFileTxtHandle *>(handle);
}

// Used after File_OpenStdio and File_Remove, whose failures are looked up in the platform's last
// error. The stdio calls made directly here report through errno and go to ErrnoText instead.
const char *
LastErrorText()
{
   return Err_ErrorString(Platform_GetLastError());
}

// Err_ErrorString is given platform error codes, so an errno value is mapped to one first. Callers
// pass errno right after the failing call, before another library call can overwrite it.
const char *
ErrnoText(int err)
{
   return Err_ErrorString(Platform_Win32FromErrno(err));
}

/*
 * The size of the stream by its position: remembered, moved to the end, read, put back. A step
 * that fails is logged under tag and gives false, leaving *size as it was.
 */
bool
MeasureSize(FILE *stream, const char *tag, uint64_t *size)
{
   // Stat can run in the middle of a copy. Without the saved position the next ReadLine would
   // start at the end of the file and take it for finished.
   off_t here = ftello(stream);
   if (here < 0) {
      NfcLogError("%s: Failed to get current position: %s\n", tag, ErrnoText(errno));
      return false;
   }
   if (fseeko(stream, 0, SEEK_END) != 0) {
      NfcLogError("%s: Failed to seek to end: %s\n", tag, ErrnoText(errno));
      return false;
   }
   off_t end = ftello(stream);
   if (end < 0) {
      NfcLogError("%s: Failed to get filesize: %s\n", tag, ErrnoText(errno));
      // The failure is logged before this seek because the seek may change errno. Its own result
      // is not looked at, as the answer is false either way.
      fseeko(stream, here, SEEK_SET);
      return false;
   }
   if (fseeko(stream, here, SEEK_SET) != 0) {
      NfcLogError("%s: Failed to restore file position: %s\n", tag, ErrnoText(errno));
      return false;
   }
   *size = static_cast<uint64_t>(end);
   NfcLogVerbose("%s: Filesize = %I64d\n", tag, static_cast<int64_t>(end));
   return true;
}

/*
 * Reads one line into buffer (room for capacity bytes, without its end) and gives its length.
 * A line ends at LF, at CR, or at a CR LF pair taken as one end, so that a file written with
 * Windows line ends reads as the same lines. NFC_FILE_TXT_EOF when the stream ended before any
 * byte; NFC_FILE_TXT_ERROR on a read error, or with *tooLong when the line does not fit.
 */
uint32_t
ReadLine(FILE *stream, char *buffer, uint64_t capacity, uint64_t *length, bool *tooLong)
{
   uint64_t n = 0;
   *tooLong = false;
   for (;;) {
      int c = getc(stream);
      // getc gives EOF for the end and for an error alike, and ferror tells them apart. Bytes
      // gathered before the end still make a line: "a\nb" reads as "a", then "b", and the third
      // call gives NFC_FILE_TXT_EOF.
      if (c == EOF) {
         if (ferror(stream)) {
            return NFC_FILE_TXT_ERROR;
         }
         if (n == 0) {
            return NFC_FILE_TXT_EOF;
         }
         break;
      }
      if (c == '\n') {
         break;
      }
      // One byte of look-ahead decides whether the CR stands alone. Anything but LF is pushed back
      // for the next line, so "a\r\rb" reads as "a", an empty line and "b".
      if (c == '\r') {
         int next = getc(stream);
         if (next != '\n' && next != EOF) {
            ungetc(next, stream);
         }
         break;
      }
      // The test comes after those for line ends, so a line of exactly capacity bytes passes: with
      // capacity 3, "abc\n" is accepted and "abcd" fails at the d. The bytes taken so far are gone
      // from the stream, so the call cannot be repeated with a larger buffer.
      if (n >= capacity) {
         *tooLong = true;
         return NFC_FILE_TXT_ERROR;
      }
      buffer[n++] = static_cast<char>(c);
   }
   *length = n;
   return NFC_FILE_TXT_LINE;
}

const char *
NfcFileTxtCodeText(uint64_t status)
{
   switch (status) {
   case NFC_FILE_TXT_ERROR:
      return "Generic file IO error";
   case NFC_FILE_TXT_EOF:
      return "End of file";
   default:
      return "Success";
   }
}

NfcErrorCode
NfcFileTxtOpen(const char *path, uint64_t /*reserved*/, const char * /*passphrase*/,
               void **handle, NfcFileOpenParams *params, char **createdPath,
               uint64_t * /*errDetail*/)
{
   static const char *const tag = "NfcFileTxtOpen";
   if (path == nullptr || handle == nullptr || params == nullptr) {
      NfcLogError("%s: Invalid arguments\n", tag);
      return NFC_INVALID_ARGUMENT;
   }
   // The zeroed memory matters: stream stays NULL until the open succeeds, which the other
   // operations test, and lastStatus starts as NFC_FILE_TXT_ERROR, so the error text after a
   // failed open is the generic one.
   auto *txt = static_cast<NfcFileTxtHandle *>(Mem_CallocOrPanic(1, sizeof(NfcFileTxtHandle)));
   *handle = txt;
   txt->size = params->sizeOnCreate;
   // openFlags, when given, is a stdio mode string that overrides the choice made from readOnly.
   // readOnly still decides below between measuring the size and filling createdPath, so the
   // caller must keep the two in agreement.
   const char *mode = params->openFlags != nullptr ? static_cast<const char *>(params->openFlags)
                      : params->readOnly           ? "rb"
                                                   : "wb";
   txt->name = Mem_StrdupOrPanic(path);
   txt->windowsEol = (params->convFlags & NFC_CONV_WINDOWS_EOL) != 0;
   NfcLogVerbose("%s: Converting to %s\n", tag, txt->windowsEol ? "windows" : "unix");
   NfcLogInfo("%s: Opening file %s with openFlags %s\n", tag, path, mode);

   txt->stream = File_OpenStdio(path, mode);
   if (txt->stream == nullptr) {
      NfcLogError("%s: failed to open: %s. Error: %s\n", tag, path, LastErrorText());
      return NFC_FILE_ERROR;
   }
   // createdPath is filled only once the file is open. It is a second copy of the path that
   // belongs to the caller, apart from txt->name, which Close frees.
   if (!params->readOnly) {
      if (createdPath != nullptr) {
         *createdPath = Mem_StrdupOrPanic(path);
      }
   } else {
      /* A size the stream cannot report leaves the one of the parameters. */
      MeasureSize(txt->stream, tag, &txt->size);
   }
   return NFC_SUCCESS;
}

// The handle is freed whatever fclose answers, so it must not be used again even after an error.
// NULL counts as success, which lets Clone close a destination whose Open refused its arguments.
NfcErrorCode
NfcFileTxtClose(void *handle, uint64_t * /*errDetail*/)
{
   static const char *const tag = "NfcFileTxtClose";
   NfcFileTxtHandle *txt = Txt(handle);
   if (txt == nullptr) {
      return NFC_SUCCESS;
   }
   NfcErrorCode err = NFC_SUCCESS;
   if (txt->stream != nullptr) {
      NfcLogInfo("%s: Closing text file %s.\n", tag, txt->name);
      // fclose writes out what stdio still holds, so a full disk may show up only here, after each
      // Write has reported success.
      if (fclose(txt->stream) != 0) {
         NfcLogError("%s: failed to close. Error: %s\n", tag, ErrnoText(errno));
         err = NFC_FILE_ERROR;
      }
   }
   {
      PlatformErrorStateSaver keep;
      Mem_Free(txt->name);
      Mem_Free(txt);
   }
   return err;
}

// Gives one line per call, however large the buffer is. "ab\r\n" leaves "ab\n" in the buffer and
// returns 3; an empty line returns 1, so that 0 can stand for the end of the file.
int64_t
NfcFileTxtRead(void *handle, void *buffer, uint64_t size)
{
   static const char *const tag = "NfcFileTxtRead";
   NfcFileTxtHandle *txt = Txt(handle);
   // Sizes 0 and 1 are refused because size - 2 below is unsigned and would wrap to a huge
   // capacity.
   if (txt == nullptr || txt->stream == nullptr || buffer == nullptr || size < 2) {
      NfcLogError("%s: read failed!. Error: %s\n", tag, "invalid arguments");
      return -1;
   }
   auto *bytes = static_cast<char *>(buffer);
   uint64_t length = 0;
   bool tooLong = false;
   /* A line of size - 1 bytes or more leaves no room for its LF. */
   txt->lastStatus = ReadLine(txt->stream, bytes, size - 2, &length, &tooLong);
   // Tested before lastStatus, since ReadLine answers NFC_FILE_TXT_ERROR for a long line too, and
   // errno would say nothing about that case.
   if (tooLong) {
      NfcLogError("%s: line too long (not a text file?)!\n", tag);
      return -1;
   }
   if (txt->lastStatus == NFC_FILE_TXT_EOF) {
      NfcLogVerbose("%s: got eof!\n", tag);
      return 0;
   }
   if (txt->lastStatus != NFC_FILE_TXT_LINE) {
      NfcLogError("%s: read failed!. Error: %s\n", tag, ErrnoText(errno));
      return -1;
   }
   // Here and in Write only the text is counted, so the count does not depend on which line end is
   // converted to which.
   txt->moved += length;
   bytes[length] = '\n';
   return static_cast<int64_t>(length + 1);
}

// Expects exactly one line with its one-byte end per call: the last byte is dropped unseen, and an
// LF further inside would go out unconverted. With windowsEol, "abc\n" puts the five bytes
// "abc\r\n" in the file and returns 4.
int64_t
NfcFileTxtWrite(void *handle, const void *buffer, uint64_t size, NfcProgressFunc /*progress*/,
                void * /*progressData*/)
{
   static const char *const tag = "NfcFileTxtWrite";
   NfcFileTxtHandle *txt = Txt(handle);
   if (txt == nullptr || txt->stream == nullptr) {
      NfcLogError("%s: File not open\n", tag);
      return -1;
   }
   // Must come before size - 1, which would wrap for an empty buffer. A size of 1 is an empty
   // line: no text is written, only the line end.
   if (size == 0) {
      return 0;
   }
   /* The last byte is the line's end, replaced by the chosen one. */
   uint64_t text = size - 1;
   size_t wrote = fwrite(buffer, 1, text, txt->stream);
   if (wrote != text) {
      NfcLogError("%s: only wrote %I64d of %I64d. Error: %s\n", tag,
                  static_cast<int64_t>(wrote), static_cast<int64_t>(text), ErrnoText(errno));
      return -1;
   }
   if (fputs(txt->windowsEol ? "\r\n" : "\n", txt->stream) == EOF) {
      NfcLogError("%s: error writing eol: %s\n", tag, ErrnoText(errno));
      return -1;
   }
   txt->moved += text;
   // The caller's size is returned rather than the bytes put in the file, so Clone can compare it
   // with what Read gave under either line end.
   return static_cast<int64_t>(size);
}

/* A failed flush loses the lines still buffered, so it must not read as success. */
NfcErrorCode
NfcFileTxtSync(void *handle, uint64_t * /*errDetail*/)
{
   static const char *const tag = "NfcFileTxtSync";
   NfcFileTxtHandle *txt = Txt(handle);
   if (txt == nullptr || txt->stream == nullptr) {
      NfcLogError("%s: File not open\n", tag);
      return NFC_INVALID_ARGUMENT;
   }
   if (fflush(txt->stream) != 0) {
      NfcLogError("%s: Failed to flush text file '%s'. Error: %s\n", tag, txt->name,
                  ErrnoText(errno));
      return NFC_FILE_ERROR;
   }
   return NFC_SUCCESS;
}

// Measures the stream anew on each call, unlike GetFileInfo, which repeats the size kept since
// Open. Both outputs get the same number, either may be NULL, and neither is touched on failure.
NfcErrorCode
NfcFileTxtStat(void *handle, uint64_t *size, uint64_t *second, uint64_t * /*errDetail*/)
{
   static const char *const tag = "NfcFileTxtStat";
   NfcFileTxtHandle *txt = Txt(handle);
   if (txt == nullptr || txt->stream == nullptr) {
      NfcLogError("%s: File not open\n", tag);
      return NFC_FILE_ERROR;
   }
   uint64_t measured = 0;
   if (!MeasureSize(txt->stream, tag, &measured)) {
      return NFC_FILE_ERROR;
   }
   if (size != nullptr) {
      *size = measured;
   }
   if (second != nullptr) {
      *second = measured;
   }
   return NFC_SUCCESS;
}

uint32_t
NfcFileTxtProgress(void *handle)
{
   NfcFileTxtHandle *txt = Txt(handle);
   return txt == nullptr ? 100 : NfcFile_Percent(txt->moved, txt->size);
}

const char *
NfcFileTxtErrorText(void *handle, int64_t *lastError)
{
   NfcFileTxtHandle *txt = Txt(handle);
   if (txt == nullptr) {
      return "File not open";
   }
   if (lastError != nullptr) {
      *lastError = txt->lastStatus;
   }
   return NfcFileTxtCodeText(txt->lastStatus);
}

NfcErrorCode
NfcFileTxtDelete(const char *path, uint64_t * /*errDetail*/)
{
   static const char *const tag = "NfcFileTxtDelete";
   if (path == nullptr || File_Remove(path) != 0) {
      NfcLogError("%s: Failed to delete text file '%s'. Error: %s\n", tag,
                  path != nullptr ? path : "", LastErrorText());
      return NFC_FILE_ERROR;
   }
   return NFC_SUCCESS;
}

NfcErrorCode
NfcFileTxtGetFileInfo(void *handle, NfcFileInfo *info)
{
   NfcFileTxtHandle *txt = Txt(handle);
   if (txt == nullptr || info == nullptr) {
      NfcLogError("%s: File not open\n", "NfcFileTxtGetFileInfo");
      return NFC_INVALID_ARGUMENT;
   }
   info->u.size = txt->size;
   return NFC_SUCCESS;
}

// Copies from the source's current position, not from its start, and leaves the source open. Read
// reduces each line end to one LF and Write then applies the one chosen by destParams, so the
// conversion needs no step of its own.
NfcErrorCode
NfcFileTxtClone(void *handle, const char *destPath, NfcFileOpenParams *destParams,
                NfcProgressFunc progress, void *progressData, uint64_t * /*errDetail*/)
{
   static const char *const tag = "NfcFileTxtClone";
   NfcFileTxtHandle *src = Txt(handle);
   if (src == nullptr || src->stream == nullptr || destPath == nullptr || destParams == nullptr) {
      NfcLogError("%s: Invalid arguments\n", tag);
      return NFC_INVALID_ARGUMENT;
   }
   auto *buffer = static_cast<char *>(Mem_CallocOrPanic(1, kCloneBufferSize));
   NfcLogInfo("%s: Cloning file %s to %s\n", tag, src->name, destPath);

   void *dst = nullptr;
   NfcErrorCode err = NfcFileTxtOpen(destPath, 0, nullptr, &dst, destParams, nullptr, nullptr);
   if (err != NFC_SUCCESS) {
      NfcLogError("%s: Failed to open dst file %s Error: %s\n", tag, destPath,
                  Nfc_ErrCodeText(err));
      // A failed open may still have stored a handle, which has to be released here.
      NfcFileTxtClose(dst, nullptr);
      Mem_Free(buffer);
      return err;
   }
   for (;;) {
      int64_t got = NfcFileTxtRead(src, buffer, kCloneBufferSize);
      if (got < 0) {
         NfcLogError("%s: read failed\n", tag);
         err = NFC_FILE_ERROR;
         break;
      }
      if (got == 0) {
         NfcLogVerbose("%s: got eof with source file\n", tag);
         Mem_Free(buffer);
         // The result of closing becomes the result of the clone, because lines still buffered can
         // fail to reach the disk at this point. The exits through break ignore it, so that the
         // first error is the one reported.
         return NfcFileTxtClose(dst, nullptr);
      }
      int64_t put = NfcFileTxtWrite(dst, buffer, static_cast<uint64_t>(got), nullptr, nullptr);
      if (put != got) {
         NfcLogError("%s: write failed. expected %d, got  %d\n", tag, static_cast<int>(got),
                     static_cast<int>(put));
         err = NFC_FILE_ERROR;
         break;
      }
      // Called after each line with the destination's percentage, measured against its
      // sizeOnCreate. A false answer cancels; the lines already written stay in the destination
      // file, as on any other failure in this loop.
      if (progress != nullptr &&
          !progress(progressData, static_cast<int>(NfcFileTxtProgress(dst)))) {
         err = NFC_CANCELLED;
         break;
      }
   }
   NfcFileTxtClose(dst, nullptr);
   Mem_Free(buffer);
   return err;
}

// The FILE stays owned by the handle: Close will fclose it, so the caller must not.
void *
NfcFileTxtGetNativeHandle(void *handle)
{
   NfcFileTxtHandle *txt = Txt(handle);
   return txt != nullptr ? txt->stream : nullptr;
}

NfcErrorCode
NfcFileTxtLastError(void * /*handle*/)
{
   return NFC_FILE_ERROR;
}

NfcErrorCode
NfcFileTxtGetAllocatedSectorChunksInRange(void *, uint32_t, uint32_t, uint64_t, uint64_t,
                                          uint64_t, uint64_t, uint64_t *, BitVector **,
                                          uint64_t *)
{
   NfcLogVerbose("%s: Get allocated chunks (not supported)\n",
                 "NfcFileTxtGetAllocatedSectorChunksInRange");
   return NFC_NOT_SUPPORTED;
}

NfcErrorCode
NfcFileTxtDiffAllocatedChunks(void * /*handle*/, const char *parentPath, uint64_t /*offset*/,
                              uint64_t length, uint64_t chunkSize, BitVector **bits,
                              uint64_t * /*errDetail*/)
{
   static const char *const tag = "NfcFileTxtDiffAllocatedChunks";
   uint64_t numBits = 0;
   NfcErrorCode err = NfcFile_AllChunksAllocated(tag, parentPath, length, chunkSize, bits,
                                                 &numBits);
   if (err == NFC_NO_MEMORY) {
      NfcLogError("%s: Failed to allocate the bitvector\n", tag);
   }
   return err;
}

} // namespace

// Designated initializers must follow the order in which NfcFileOps declares its members.
// Positioned reads and writes are refused because the stream is handled by lines, whose length in
// the file depends on their ends.
extern "C" const NfcFileOps NfcFileTxtOps = {
   .Open = NfcFileTxtOpen,
   .Close = NfcFileTxtClose,
   .Read = NfcFileTxtRead,
   .Write = NfcFileTxtWrite,
   .Pread = NfcFile_NotSupported,
   .Pwrite = NfcFile_NotSupported,
   .Sync = NfcFileTxtSync,
   .Stat = NfcFileTxtStat,
   .GetProgress = NfcFileTxtProgress,
   .GetErrorText = NfcFileTxtErrorText,
   .Delete = NfcFileTxtDelete,
   .GetFileInfo = NfcFileTxtGetFileInfo,
   .Clone = NfcFileTxtClone,
   .GetNativeHandle = NfcFileTxtGetNativeHandle,
   .ErrorCodeText = NfcFileTxtCodeText,
   .GetLastNfcError = NfcFileTxtLastError,
   .FinalizeCopiedChild = NfcFile_Succeed,
   .PrepareForBindingChange = NfcFile_Succeed,
   .Create = NfcFile_NotSupported,
   .CreateSnapshot = NfcFile_NotSupported,
   .RevertSnapshot = NfcFile_NotSupported,
   .DeleteSnapshot = NfcFile_NotSupported,
   .GetAllocatedSectorChunksInRange = NfcFileTxtGetAllocatedSectorChunksInRange,
   .DBSet = NfcFile_NotSupported,
   .DBGet = NfcFile_NotSupported,
   .DBEnum = NfcFile_NotSupported,
   .DiffAllocatedChunks = NfcFileTxtDiffAllocatedChunks,
};

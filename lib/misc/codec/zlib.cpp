/*
 * The zlib wrapper: deflate at level 1 and inflate, in the zlib stream format.
 */
#include <zlib.h>

#include <climits>

#include "base/log.h"
#include "misc/codec/compress.h"

// Needs the whole output in one buffer, since deflate is called just once. *outputLength is
// written only on success and, unlike in the inflating function, must not be null.
extern "C" bool
NfcFssrvrCompressZlib(const uint8_t *input, size_t inputLength, uint8_t *output,
                      size_t outputSize, size_t *outputLength)
{
   static const char tag[] = "NfcFssrvrCompressZlib";
   if (input == nullptr || inputLength == 0) {
      return false;
   }
   // zlib counts in 32-bit uInt; without this check a size of 0x100000001 would be cast to 1
   // below.
   if (inputLength > UINT_MAX || outputSize > UINT_MAX) {
      CodecLogError("%s: Overly large buffer size(s) inSize=%I64u outMaxSize=%I64u.\n", tag,
                    static_cast<uint64_t>(inputLength), static_cast<uint64_t>(outputSize));
      return false;
   }
   // The zeroed zalloc, zfree and opaque fields make zlib use its default allocator.
   z_stream stream{};
   int result = deflateInit(&stream, 1);
   if (result != Z_OK) {
      CodecLogError("%s: failure in zlib init, error = %d\n", tag, result);
      return false;
   }
   stream.next_in = const_cast<Bytef *>(input);
   stream.avail_in = static_cast<uInt>(inputLength);
   stream.next_out = output;
   stream.avail_out = static_cast<uInt>(outputSize);
   result = deflate(&stream, Z_FINISH);
   // With Z_FINISH, only Z_STREAM_END means that all input and the trailer were written; Z_OK
   // means that output space ran out first.
   bool ok = result == Z_STREAM_END;
   if (ok) {
      *outputLength = stream.total_out;
   } else if (result == Z_OK) {
      CodecLogError("%s: failed to deflate. Output buffer was too small.\n", tag);
   } else {
      CodecLogError("%s: failed to deflate, error = %d\n", tag, result);
   }
   // Reached on success and failure alike, because a successful init always leaves state to free.
   deflateEnd(&stream);
   return ok;
}

extern "C" bool
NfcFssrvrDecompressZlib(const uint8_t *input, size_t inputLength, uint8_t *output,
                        size_t outputSize, size_t *outputLength)
{
   static const char tag[] = "NfcFssrvrDecompressZlib";
   if (inputLength > UINT_MAX || outputSize > UINT_MAX) {
      CodecLogError("%s: Overly large buffer size(s) inSize=%I64u outMaxSize=%I64u.\n", tag,
                    static_cast<uint64_t>(inputLength), static_cast<uint64_t>(outputSize));
      return false;
   }
   z_stream stream{};
   int result = inflateInit(&stream);
   if (result != Z_OK) {
      Log("%s: error in zlib initialization, error = %d\n", tag, result);
      return false;
   }
   stream.next_in = const_cast<Bytef *>(input);
   stream.avail_in = static_cast<uInt>(inputLength);
   stream.next_out = output;
   stream.avail_out = static_cast<uInt>(outputSize);
   result = inflate(&stream, Z_FINISH);
   // Z_BUF_ERROR with no input left counts as success, so a stream cut short yields true and the
   // bytes decoded so far. With input left over, it means the output is full, and the call fails.
   bool ok = result == Z_OK || result == Z_STREAM_END ||
             (result == Z_BUF_ERROR && stream.avail_in == 0);
   if (ok) {
      if (outputLength != nullptr) {
         *outputLength = stream.total_out;
      }
   } else {
      CodecLogError("%s: failed to inflate, error = %d\n", tag, result);
   }
   inflateEnd(&stream);
   return ok;
}

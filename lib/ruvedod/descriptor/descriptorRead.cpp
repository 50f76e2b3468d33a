/*
 * The parser of descriptor texts over a line source, and the line source over memory.
 */
#include "ruvedod/descriptor/descriptorRead.h"

#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "crypto/cryptoError.h"
#include "crypto/cryptoKeyedData.h"
#include "keyLocator/keySafe.h"
#include "ruvedod/interface/extent.h"
#include "ruveDod.h"
#include "ruvedod/base/ruveDodKeyCache.h"
#include "string/str.h"

namespace {

// Drives the parse of a whole descriptor: it pulls lines from any source, passes each to the
// extent and key parsers, and checks and completes the record once the source runs dry. Only then
// does it unlock a key safe, because the key ID it needs may stand on any line. The source
// function itself marks a secret text: when it is DescriptorSecretBufferGetLine, lines are wiped
// on release and kept out of the log. Parsing stops at the first error, and each later step runs
// only if those before it succeeded.
void FreeLine(char *line, bool secret)
{
   if (line != nullptr && secret) {
      Crypto_ZeroFreeText(line);
   } else {
      Mem_Free(line);
   }
}

bool IsSkipped(const char *line)
{
   // Only a hash in the first column starts a comment; with a blank before it the line is parsed
   // like any other.
   if (line[0] == '#') {
      return true;
   }
   return line[strspn(line, " \t")] == '\0';
}

const char *BaseName(const char *path)
{
   const char *slash = strrchr(path, '/');
   return slash != nullptr ? slash + 1 : path;
}

/* Unlocks the record's key safe into the ring and finds the data key of its key ID. */
RuveDodError UnlockKeySafe(Descriptor *desc, uint32_t openFlags, KeySafeUserRing *credentialRing,
                           RuveDodKeyCache *dataKeyRing, CryptoKeyedData **dataKey,
                           const char **reason)
{
   // A temporary ring stands in when the caller gave none, and each way out below frees that one
   // but never the caller's.
   RuveDodKeyCache *ring = dataKeyRing != nullptr ? dataKeyRing : RuveDodKeyCacheNew();
   const KeySafeError unlocked = KeySafe_Unlock(nullptr, desc->keySafe, credentialRing);
   if (unlocked == KEYSAFE_SUCCESS) {
      const uint8_t *data = nullptr;
      size_t size = 0;
      if (KeySafe_GetData(desc->keySafe, &data, &size) == KEYSAFE_SUCCESS &&
          RuveDodKeyCacheFromText(ring, reinterpret_cast<const char *>(data), size) == 0) {
         Log("RUVEDOD-DSCPTR:no keys successfully imported\n");
      }
      // The text has to stay until its keys have been read into the ring.
      KeySafe_FreeData(desc->keySafe);
   } else if (unlocked != KEYSAFE_ERROR_NEED_KEY) {
      if (ring != dataKeyRing) {
         RuveDodKeyCacheFree(ring);
      }
      *reason = " Failed to interpret encryption keys.";
      return RuveDod_MakeError(RUVEDOD_KEYSAFE, unlocked);
   }
   // The key is held by a reference of its own, so the temporary ring can go while the key is
   // still in use.
   CryptoKeyedData *key = RuveDodKeyCacheLookup(ring, desc->keyID);
   if (ring != dataKeyRing) {
      RuveDodKeyCacheFree(ring);
   }
   // An open without I/O can do without the key; the caller then gets a null *dataKey together
   // with success.
   if (key == nullptr && (openFlags & RUVEDOD_OPEN_NOIO) == 0) {
      *reason = " Encryption key not available.";
      return RuveDod_MakeError(RUVEDOD_NEEDKEY, 0);
   }
   if (dataKey != nullptr) {
      *dataKey = key;
   } else if (key != nullptr) {
      // Nobody takes the key here, so the reference from the lookup has to be given back.
      CryptoKeyedData_Release(key);
   }
   return RUVEDOD_SUCCESS;
}

} // namespace

extern "C" {

// Each call returns one line without its break and moves position past it. For "a\r\nb" the first
// call gives "a" and moves to 3, the second gives "b" and moves to 4, and the third returns null
// with the end state. An empty line comes back as an empty string, so null always means the end.
char *
DescriptorBufferGetLine(void *source, uint32_t *state)
{
   DescriptorBufferSource *s = static_cast<DescriptorBufferSource *>(source);
   const char *start = s->text + s->position;
   size_t left = s->length - s->position;
   const void *nul = memchr(start, '\0', left);
   // A NUL before length ends the text, so padding after it is not read as lines.
   if (nul != nullptr) {
      left = static_cast<size_t>(static_cast<const char *>(nul) - start);
   }
   if (left == 0) {
      // Moving to the very end makes any further call report the end as well.
      s->position = s->length;
      *state = DESCRIPTOR_LINE_END;
      return nullptr;
   }
   size_t n = 0;
   while (n < left && start[n] != '\r' && start[n] != '\n') {
      n++;
   }
   char *line = Mem_StrndupOrPanic(start, n);
   // The text ended without a line break; the line is still returned, and position stops at its
   // end.
   if (n == left) {
      Log_Level(18, "RUVEDOD-DSCPTR: Partial last line\n");
      s->position += n;
   } else {
      size_t consumed = n + 1;
      // A carriage return with a line feed counts as one break, and either of them alone also ends
      // a line.
      if (start[n] == '\r' && n + 1 < left && start[n + 1] == '\n') {
         consumed++;
      }
      s->position += consumed;
   }
   *state = DESCRIPTOR_LINE_MORE;
   return line;
}

char *
DescriptorSecretBufferGetLine(void *source, uint32_t *state)
{
   // Reads exactly like the plain source. The parser compares function addresses to spot a secret
   // text, so this function has to be passed itself and not through a wrapper.
   return DescriptorBufferGetLine(source, state);
}

RuveDodError
DescriptorOpenGetLine(DescriptorGetLineFn getLine, void *source, Descriptor *desc,
                      uint32_t openFlags, KeySafeUserRing *credentialRing,
                      RuveDodKeyCache *dataKeyRing, CryptoKeyedData **dataKey)
{
   RuveDodError error = RUVEDOD_SUCCESS;
   const char *reason = nullptr;
   char *lastLine = nullptr;
   uint32_t seen = 0;
   uint32_t state = DESCRIPTOR_LINE_MORE;
   /* The lines of an enciphered descriptor's plain text are wiped and never logged. */
   const bool secret = getLine == DescriptorSecretBufferGetLine;
   char *line;
   while ((line = getLine(source, &state)) != nullptr) {
      if (IsSkipped(line)) {
         FreeLine(line, secret);
         continue;
      }
      FreeLine(lastLine, secret);
      // A copy, cut to the maximum line length, is kept for the error message, because the line
      // itself is freed before the loop knows whether to go on.
      lastLine = Mem_StrndupOrPanic(line, DESCRIPTOR_MAX_LINE - 1);
      uint32_t type;
      uint32_t access;
      uint64_t sectors;
      char *text;
      if (DescriptorParseExtentLine(line, &type, &access, &sectors, &text)) {
         DescriptorAddExtent(desc, type, access, sectors, text);
         // The address is taken afresh after the append, since the array may have moved.
         DescriptorAddThirdPartyPassword(&desc->extents[desc->numExtents - 1], credentialRing);
      } else {
         error = DescriptorParseKeyLine(desc, &seen, line, &reason);
      }
      FreeLine(line, secret);
      if (error != RUVEDOD_SUCCESS) {
         break;
      }
   }
   // A source returns null both at the end and on a read error; without this test a text cut short
   // would pass as complete.
   if (error == RUVEDOD_SUCCESS && state == DESCRIPTOR_LINE_ERROR) {
      reason = "Failed to read the descriptor file.";
      error = RuveDod_MakeError(RUVEDOD_INVALIDDISK, 0);
   }
   if (error == RUVEDOD_SUCCESS) {
      // The encoding key may stand on any line, so this step waits for the last one.
      error = DescriptorReadHandleEncoding(desc);
   }
   if (error == RUVEDOD_SUCCESS && desc->numExtents == 0) {
      reason = "Descriptor file contains no extents.";
      error = RuveDod_MakeError(RUVEDOD_INVALIDDISK, 0);
   }
   if (error == RUVEDOD_SUCCESS && (desc->createType == RUVEDOD_CREATE_SPARSE_SINGLE ||
                                    desc->createType == RUVEDOD_CREATE_STREAM_PACKED)) {
      /* The descriptor lives inside its one extent: the extent is the file itself. */
      Mem_Free(desc->extents[0].text);
      // The check above guarantees that extent 0 exists. Its text becomes the quoted name of the
      // descriptor's own file, so a name stored before the file was renamed does no harm.
      desc->extents[0].text = Str_AllocPrintf(nullptr, "\"%s\"", BaseName(desc->path));
   }
   if (error == RUVEDOD_SUCCESS && desc->keySafe != nullptr) {
      error = UnlockKeySafe(desc, openFlags, credentialRing, dataKeyRing, dataKey, &reason);
   }
   if (error != RUVEDOD_SUCCESS) {
      // The last line of a secret text could show key material, so only the general message below
      // is logged for it.
      if (!secret) {
         Log("RUVEDOD-DSCPTR: Invalid line: %s\n", lastLine != nullptr ? lastLine : "");
      }
      Log("RUVEDOD-DSCPTR:%s: Failed to parse %sdescriptor file in normal mode: %s\n",
          desc->displayName, desc->embeddedOffset != 0 ? "embedded " : "",
          reason != nullptr ? reason : "Possible invalid line in descriptor");
   }
   // The copy of the last line is still held on success too, and for a secret text it has to be
   // wiped like the rest.
   FreeLine(lastLine, secret);
   return error;
}

} // extern "C"

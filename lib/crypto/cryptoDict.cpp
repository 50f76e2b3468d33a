/*
 * The crypto dictionary, its two text forms and its reader.
 */
#include "crypto/cryptoDict.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "misc/codec/base64.h"
#include "string/strutil.h"

namespace {

// Keeps key=value texts in a singly linked list and converts the list to and from one escaped
// string. Additions from the setters and from the parser all end in CryptoDictSetOwned, which
// keeps keys unique; the getters search the list and decode the value's text on demand. Writing
// measures first and then fills one buffer, so EscapedLength and WriteEscaped must agree on
// NeedsEscape. The error flag is set when an addition runs out of memory and is not cleared here,
// so a caller can make several additions and check once.
const char emptyText[] = "";

// A null result may be passed straight to CryptoDictSetOwned, which treats it as out of memory.
char *
TextCopy(const char *text, size_t length)
{
   char *copy = static_cast<char *>(malloc(length + 1));
   if (copy != nullptr) {
      memcpy(copy, text, length);
      copy[length] = '\0';
   }
   return copy;
}

CryptoDictPair *
CryptoDictFind(const CryptoDict *dict, const char *key)
{
   for (CryptoDictPair *p = dict->first; p != nullptr; p = p->next) {
      if (strcmp(p->key, key) == 0) {
         return p;
      }
   }
   return nullptr;
}

/*
 * Adds or replaces, taking ownership of both texts (freed here when the addition fails). A
 * replaced pair gets the new key and value; the old ones are zero-filled and freed.
 */
CryptoError
CryptoDictSetOwned(CryptoDict *dict, char *key, char *value)
{
   // One text may be null while the other is not; the wiping release accepts null, so both can be
   // passed to it.
   if (key == nullptr || value == nullptr) {
      Crypto_ZeroFreeText(key);
      Crypto_ZeroFreeText(value);
      dict->error = 1;
      return CRYPTO_ERROR_NOMEM;
   }
   CryptoDictPair *pair = CryptoDictFind(dict, key);
   if (pair != nullptr) {
      // The old key has the same characters, but it is swapped as well, so that the new key's
      // ownership is settled the same way in both branches.
      Crypto_ZeroFreeText(pair->key);
      Crypto_ZeroFreeText(pair->value);
      pair->key = key;
      pair->value = value;
      return CRYPTO_ERROR_SUCCESS;
   }
   pair = static_cast<CryptoDictPair *>(calloc(1, sizeof *pair));
   if (pair == nullptr) {
      Crypto_ZeroFreeText(key);
      Crypto_ZeroFreeText(value);
      dict->error = 1;
      return CRYPTO_ERROR_NOMEM;
   }
   pair->key = key;
   pair->value = value;
   // Following the address of each link makes the empty list and the append one case. Appending at
   // the end is what keeps the order in which CryptoDict_ToString writes.
   CryptoDictPair **tail = &dict->first;
   while (*tail != nullptr) {
      tail = &(*tail)->next;
   }
   *tail = pair;
   return CRYPTO_ERROR_SUCCESS;
}

bool
NeedsEscape(unsigned char c)
{
   // The argument must be unsigned: a byte such as 0xc3 has to compare above 0x7e, not as a
   // negative number.
   return c < 0x20 || c > 0x7e || c == '%' || c == ':' || c == '=';
}

size_t
EscapedLength(const char *text)
{
   size_t n = 0;
   for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != 0; p++) {
      // "a=b" measures 1 + 3 + 1 = 5, the length of "a%3db".
      n += NeedsEscape(*p) ? 3 : 1;
   }
   return n;
}

// Writes no terminator and returns the next free position, so that calls can be chained. The
// buffer must have room for EscapedLength(text) bytes.
char *
WriteEscaped(char *out, const char *text)
{
   static const char digits[] = "0123456789abcdef";
   for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != 0; p++) {
      if (NeedsEscape(*p)) {
         *out++ = '%';
         *out++ = digits[*p >> 4];
         *out++ = digits[*p & 15];
      } else {
         *out++ = static_cast<char>(*p);
      }
   }
   return out;
}

/*
 * A new text of length bytes with "%" and two hexadecimal digits read as that byte. The text
 * ends at a byte 0 ("%00" or a raw one), so that its wipe, which runs to the terminator, covers
 * every byte written.
 */
char *
CryptoDictUnescape(const char *text, size_t length)
{
   // Unescaping never lengthens a text, so the input length plus a terminator is enough.
   char *out = static_cast<char *>(malloc(length + 1));
   if (out == nullptr) {
      return nullptr;
   }
   size_t n = 0;
   for (size_t i = 0; i < length; i++) {
      int high;
      int low;
      // "%3d" becomes 3 * 16 + 13 = 61, which is "=". A "%" without two hexadecimal digits inside
      // the length is copied as it stands.
      if (text[i] == '%' && i + 2 < length &&
          (high = Str_HexDigitValue(static_cast<unsigned char>(text[i + 1]))) >= 0 &&
          (low = Str_HexDigitValue(static_cast<unsigned char>(text[i + 2]))) >= 0) {
         out[n++] = static_cast<char>(high * 16 + low);
         i += 2;
      } else {
         out[n++] = text[i];
      }
      if (out[n - 1] == '\0') {
         return out;
      }
   }
   out[n] = '\0';
   return out;
}

// Accepts the separators of both text forms, so the parser need not know which one it reads. The
// empty field between a carriage return and a line feed is skipped there.
bool
IsFieldEnd(char c)
{
   return c == '\n' || c == '\r' || c == ':';
}

CryptoError
CryptoDictParse(CryptoDict *dict, const char *text, size_t length)
{
   size_t i = 0;
   while (i < length) {
      size_t start = i;
      while (i < length && !IsFieldEnd(text[i])) {
         i++;
      }
      size_t end = i;
      if (i < length) {
         i++;
      }
      if (end == start) {
         continue;
      }
      // Only the first "=" of the field divides it, so "key=ab==" gives the value "ab==". A field
      // without one becomes a key with an empty value.
      const char *equals = static_cast<const char *>(memchr(text + start, '=', end - start));
      size_t keyEnd = equals != nullptr ? static_cast<size_t>(equals - text) : end;
      size_t valueStart = equals != nullptr ? keyEnd + 1 : end;
      CryptoError err =
         CryptoDictSetOwned(dict, CryptoDictUnescape(text + start, keyEnd - start),
                            CryptoDictUnescape(text + valueStart, end - valueStart));
      if (err != CRYPTO_ERROR_SUCCESS) {
         // Pairs added before the failure stay in the dictionary; CryptoDict_FromString then frees
         // it whole.
         return err;
      }
   }
   return CRYPTO_ERROR_SUCCESS;
}

} // namespace

CryptoError
CryptoDict_Create(CryptoDict **dict)
{
   *dict = static_cast<CryptoDict *>(calloc(1, sizeof **dict));
   return *dict != nullptr ? CRYPTO_ERROR_SUCCESS : CRYPTO_ERROR_NOMEM;
}

void
CryptoDict_Free(CryptoDict *dict)
{
   if (dict == nullptr) {
      return;
   }
   CryptoDictPair *pair = dict->first;
   while (pair != nullptr) {
      // The link is read before its pair is freed.
      CryptoDictPair *next = pair->next;
      Crypto_ZeroFreeText(pair->key);
      Crypto_ZeroFreeText(pair->value);
      free(pair);
      pair = next;
   }
   free(dict);
}

CryptoError
CryptoDict_Set(CryptoDict *dict, const char *key, const char *value)
{
   // Both copies exist before an old value is freed, so value may be a text that CryptoDict_Get
   // returned from this same dictionary.
   return CryptoDictSetOwned(dict, TextCopy(key, strlen(key)), TextCopy(value, strlen(value)));
}

CryptoError
CryptoDict_SetBase64(CryptoDict *dict, const char *key, const uint8_t *bytes, size_t length)
{
   size_t size = Base64_EncodedLength(length);
   char *text = static_cast<char *>(malloc(size));
   if (text == nullptr) {
      dict->error = 1;
      return CRYPTO_ERROR_NOMEM;
   }
   size_t textLength = 0;
   CryptoError err = CRYPTO_ERROR_SUCCESS;
   if (!Base64_Encode(bytes, length, text, size, &textLength)) {
      Log("base-64 encoding failed\n");
      // Unlike a failed allocation, this shows only in the return value and does not set the
      // sticky error.
      err = CRYPTO_ERROR_OPERATION_FAILED;
   } else {
      err = CryptoDict_Set(dict, key, text);
   }
   // The dictionary holds its own copy by now, so the working text is wiped on success and failure
   // alike.
   Crypto_ZeroFree(text, size);
   return err;
}

void
CryptoDict_SetUint(CryptoDict *dict, const char *key, uint32_t value)
{
   char text[16];
   // The largest value, 4294967295, needs 10 digits and a terminator, which fits in 16 bytes.
   snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(value));
   CryptoDict_Set(dict, key, text);
}

const char *
CryptoDict_Get(const CryptoDict *dict, const char *key)
{
   CryptoDictPair *pair = CryptoDictFind(dict, key);
   // The pointer is good only until the key is set again or the dictionary is freed.
   return pair != nullptr ? pair->value : emptyText;
}

CryptoError
CryptoDict_GetBase64(const CryptoDict *dict, const char *key, uint8_t **bytes, size_t *length)
{
   *bytes = nullptr;
   *length = 0;
   CryptoDictPair *pair = CryptoDictFind(dict, key);
   if (pair == nullptr) {
      return CRYPTO_ERROR_NAME_NOT_FOUND;
   }
   size_t size = Base64_DecodedLength(pair->value, strlen(pair->value)) + 1;
   uint8_t *out = static_cast<uint8_t *>(malloc(size));
   if (out == nullptr) {
      return CRYPTO_ERROR_NOMEM;
   }
   size_t n = 0;
   if (!Base64_Decode(pair->value, out, size, &n)) {
      Log("base-64 decoding failed\n");
      // The whole buffer is wiped, since a failed decoding may already have written part of the
      // bytes.
      Crypto_ZeroFree(out, size);
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   *bytes = out;
   *length = n;
   return CRYPTO_ERROR_SUCCESS;
}

CryptoError
CryptoDict_GetUint(const CryptoDict *dict, const char *key, uint32_t *value)
{
   *value = 0;
   CryptoDictPair *pair = CryptoDictFind(dict, key);
   if (pair == nullptr) {
      return CRYPTO_ERROR_NAME_NOT_FOUND;
   }
   const char *text = pair->value;
   /* strtoul would also take leading blanks and a sign, and reads 64 bits. */
   if (text[0] < '0' || text[0] > '9') {
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   char *end = nullptr;
   int savedErrno = errno;
   // strtoul does not clear errno on success, so an old value would look like an overflow. The
   // caller's errno is put back afterwards.
   errno = 0;
   // Base 0 selects the notation by prefix: "10" is 10, "0x10" is 16 and "010" is 8. "12a" stops
   // at the "a" and is refused by the test of *end.
   unsigned long number = strtoul(text, &end, 0);
   bool range = errno == 0 && number <= UINT32_MAX;
   errno = savedErrno;
   if (*end != '\0' || !range) {
      return CRYPTO_ERROR_OPERATION_FAILED;
   }
   *value = static_cast<uint32_t>(number);
   return CRYPTO_ERROR_SUCCESS;
}

uint32_t
CryptoDict_GetError(const CryptoDict *dict)
{
   return dict->error;
}

CryptoError
CryptoDict_ToString(const CryptoDict *dict, bool lineForm, char **text, size_t *length)
{
   *text = nullptr;
   *length = 0;
   size_t n = 0;
   for (const CryptoDictPair *p = dict->first; p != nullptr; p = p->next) {
      // The 2 counts the "=" and the separator.
      n += EscapedLength(p->key) + EscapedLength(p->value) + 2;
   }
   // The last pair has no ":" after it: "a=1" measures 1 + 1 + 2 - 1 = 3. An empty dictionary is
   // left out because 0 would wrap round.
   if (!lineForm && dict->first != nullptr) {
      n--;
   }
   char *out = static_cast<char *>(malloc(n + 1));
   if (out == nullptr) {
      return CRYPTO_ERROR_NOMEM;
   }
   char *w = out;
   for (const CryptoDictPair *p = dict->first; p != nullptr; p = p->next) {
      w = WriteEscaped(w, p->key);
      *w++ = '=';
      w = WriteEscaped(w, p->value);
      if (lineForm) {
         *w++ = '\n';
      } else if (p->next != nullptr) {
         *w++ = ':';
      }
   }
   *w = '\0';
   *text = out;
   *length = n;
   return CRYPTO_ERROR_SUCCESS;
}

CryptoError
CryptoDict_FromString(const char *text, size_t length, CryptoDict **dict)
{
   CryptoError err = CryptoDict_Create(dict);
   if (err != CRYPTO_ERROR_SUCCESS) {
      return err;
   }
   err = CryptoDictParse(*dict, text, length);
   if (err != CRYPTO_ERROR_SUCCESS) {
      CryptoDict_Free(*dict);
      *dict = nullptr;
   }
   return err;
}

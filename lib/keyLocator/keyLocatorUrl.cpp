/*
 * The text form of key locators: "tarnex:key/" and the locator's own text, built from escaped
 * elements and parenthesised groups.
 */
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/utilMem.h"
#include "crypto/cryptoCipher.h"
#include "crypto/cryptoError.h"
#include "crypto/cryptoKeyedHash.h"
#include "keyLocator/keyLocatorInt.h"
#include "misc/codec/base64.h"
#include "misc/container/dynbuf.h"
#include "string/strutil.h"

namespace {

// Writes a locator tree as one line of text and reads it back. Each locator is its type word, "/"
// and its fields; lists and pairs put their parts in parentheses, separated by commas.
// KeyLocatorExportInt and KeyLocatorImportInt pick the routine for the class and recurse through
// the compound ones. Writer and reader must agree on field order, terminators and markers. Raw
// keys pass through the pass phrase from KeyLocatorRawKeyPassPhrase, and buffers that may hold
// secrets are wiped before release.
const char prefix[] = "tarnex:key";
// The markers let an absent value and an empty one be told apart, and they keep elements from
// being empty in the text, which KeyLocatorReadElement refuses.
const char nullMarker[] = "<TARNEX-NULL>";
const char emptyMarker[] = "<TARNEX-EMPTYSTRING>";

/*
 * Groups nest as deep as the texts they come from allow; key-safe texts come from files, so
 * the reader stops at this depth instead of exhausting the stack.
 */
const int maxNesting = 32;

// Only ASCII letters and digits go out unescaped, whatever the locale. The separators "/", ",",
// "(", ")" and "%" are therefore always escaped inside a value, and the reader can split the text
// before unescaping it.
bool
IsPlain(unsigned char c)
{
   return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

/* Appends bytes (NULL: the none marker; length 0: the empty marker) and the terminator. */
KeyLocatorError
KeyLocatorWriteElement(const uint8_t *bytes, size_t length, char terminator, ByteBuffer *out)
{
   bool ok;
   if (bytes == nullptr) {
      ok = ByteBuffer_Append(out, nullMarker, sizeof nullMarker - 1);
   } else if (length == 0) {
      ok = ByteBuffer_Append(out, emptyMarker, sizeof emptyMarker - 1);
   } else {
      static const char digits[] = "0123456789abcdef";
      // Room for the worst case, where each byte becomes three characters. "a b" reserves 9 and
      // uses 5, as "a%20b".
      size_t size = 3 * length;
      char *text = static_cast<char *>(malloc(size));
      if (text == nullptr) {
         return KEYLOCATOR_ERROR_NOMEM;
      }
      size_t n = 0;
      for (size_t i = 0; i < length; i++) {
         if (IsPlain(bytes[i])) {
            text[n++] = static_cast<char>(bytes[i]);
         } else {
            text[n++] = '%';
            // High half first: "/" is 0x2f and becomes "%2f".
            text[n++] = digits[bytes[i] >> 4];
            text[n++] = digits[bytes[i] & 15];
         }
      }
      ok = ByteBuffer_Append(out, text, n);
      // The whole allocation is wiped, as the element may be a pass phrase.
      Crypto_ZeroFree(text, size);
   }
   // A terminator of 0 means none; it is used for the last field, after which the caller adds ","
   // or ")" or nothing.
   if (ok && terminator != '\0') {
      ok = ByteBuffer_Append(out, &terminator, 1);
   }
   return ok ? KEYLOCATOR_SUCCESS : KEYLOCATOR_ERROR_NOMEM;
}

// A NULL text is written as the none marker and an empty one as the empty marker, so strlen is not
// reached with NULL.
KeyLocatorError
WriteText(const char *text, char terminator, ByteBuffer *out)
{
   return KeyLocatorWriteElement(reinterpret_cast<const uint8_t *>(text),
                                 text != nullptr ? strlen(text) : 0, terminator, out);
}

bool
Append(ByteBuffer *out, const char *text)
{
   return ByteBuffer_Append(out, text, strlen(text));
}

/*
 * Reads the element at *cursor up to the terminator or the end of the text, unescaped. The
 * none marker gives *out NULL (only when allowNone), the empty marker an empty text; markers
 * count also when written escaped. A byte 0 ends the unescaped text, so that its wipe covers
 * every byte written. On failure *out is NULL.
 */
bool
KeyLocatorReadElement(bool allowNone, char terminator, const char **cursor, char **out)
{
   *out = nullptr;
   const char *start = *cursor;
   const char *end = start;
   // The search runs over the escaped text, so a terminator that belongs to the value, such as
   // "%2f", does not stop it.
   while (*end != '\0' && *end != terminator) {
      end++;
   }
   size_t length = static_cast<size_t>(end - start);
   if (length == 0) {
      return false;
   }
   // Unescaping never lengthens the text, so its raw length plus the closing zero is enough.
   char *text = static_cast<char *>(malloc(length + 1));
   if (text == nullptr) {
      return false;
   }
   size_t n = 0;
   bool ok = true;
   for (size_t i = 0; i < length && ok; i++) {
      if (start[i] != '%') {
         // Both digits must lie inside the element. For "%41" i + 2 is 2, below length 3, and the
         // result is 4 * 16 + 1 = 65, "A"; for "%4" the length is 2 and the element is refused.
         text[n++] = start[i];
      } else if (i + 2 < length && Str_HexDigitValue(static_cast<unsigned char>(start[i + 1])) >= 0 &&
                 Str_HexDigitValue(static_cast<unsigned char>(start[i + 2])) >= 0) {
         text[n++] = static_cast<char>(
            Str_HexDigitValue(static_cast<unsigned char>(start[i + 1])) * 16 +
            Str_HexDigitValue(static_cast<unsigned char>(start[i + 2])));
         i += 2;
      } else {
         ok = false;
      }
      if (ok && text[n - 1] == '\0') {
         break;
      }
   }
   text[n] = '\0';
   if (ok && strcasecmp(text, nullMarker) == 0) {
      // The marker's text is dropped either way; whether an absent value is acceptable is the
      // caller's choice.
      ok = allowNone;
      Crypto_ZeroFree(text, n + 1);
      text = nullptr;
   } else if (ok && strcasecmp(text, emptyMarker) == 0) {
      text[0] = '\0';
   }
   // *cursor is moved only after this check, so a failed read leaves it where it was.
   if (!ok) {
      Crypto_ZeroFree(text, n + 1);
      return false;
   }
   *cursor = *end == terminator ? end + 1 : end;
   *out = text;
   return true;
}

/*
 * Reads the group at *cursor: "(", text with parentheses counted, ")", then the end of the
 * text or the terminator. *out is the text inside, not unescaped.
 */
bool
KeyLocatorReadGroup(char terminator, const char **cursor, char **out)
{
   *out = nullptr;
   // The parentheses counted are structural ones, because the writer escapes those inside values.
   // In "(a(b)c),x" the depth runs 1, 2, 1, 0, the group is "a(b)c" and the cursor ends at "x".
   const char *p = *cursor;
   if (*p != '(') {
      return false;
   }
   int depth = 0;
   const char *close = p;
   for (;; close++) {
      // The text ended with a parenthesis still open.
      if (*close == '\0') {
         return false;
      }
      if (*close == '(') {
         depth++;
      } else if (*close == ')' && --depth == 0) {
         break;
      }
   }
   // Anything else directly behind the closing parenthesis makes the group malformed.
   if (close[1] != '\0' && close[1] != terminator) {
      return false;
   }
   // Counts the characters between the outer parentheses; "()" gives 0 and an empty text, which is
   // how an empty list is read.
   size_t length = static_cast<size_t>(close - p - 1);
   char *text = static_cast<char *>(malloc(length + 1));
   if (text == nullptr) {
      return false;
   }
   memcpy(text, p + 1, length);
   text[length] = '\0';
   // A group has no absent form, so the none marker is an error here, while the empty marker below
   // stands for an empty group.
   if (strcasecmp(text, nullMarker) == 0) {
      Crypto_ZeroFree(text, length + 1);
      return false;
   }
   if (strcasecmp(text, emptyMarker) == 0) {
      text[0] = '\0';
   }
   *cursor = close[1] == terminator ? close + 2 : close + 1;
   *out = text;
   return true;
}

// Declared ahead because KeyLocatorExportCompound and this function call each other for nested
// locators.
KeyLocatorError KeyLocatorExportInt(const KeyLocator *locator, ByteBuffer *out);

// Writes the id, then the fields of the type. The order must match KeyLocatorImportIndirect, as
// fields are told apart by position only. An fqid locator without id, server "ks1" and key "k7"
// becomes "<TARNEX-NULL>/ks1/k7" after its type word.
KeyLocatorError
KeyLocatorExportIndirect(const KeyLocatorIndirect *r, ByteBuffer *out)
{
   KeyLocatorError err = WriteText(r->id, '/', out);
   if (err != KEYLOCATOR_SUCCESS) {
      return err;
   }
   switch (r->type) {
   case KEYLOCATOR_TYPE_PHRASE:
      return KeyLocatorWriteElement(r->phrase.data, r->phrase.length, '\0', out);
   case KEYLOCATOR_TYPE_LDAP: {
      char number[32];
      snprintf(number, sizeof number, "%u", r->ldap.number);
      // The number and the flag travel as words like the other fields, so the reader needs just
      // one kind of element.
      const char *fields[] = {r->ldap.first, r->ldap.second, number,
                              r->ldap.flag ? "TRUE" : "FALSE"};
      for (const char *f : fields) {
         if ((err = WriteText(f, '/', out)) != KEYLOCATOR_SUCCESS) {
            return err;
         }
      }
      return WriteText(r->ldap.last, '\0', out);
   }
   case KEYLOCATOR_TYPE_SCRIPT:
      err = WriteText(r->script.reference, '/', out);
      return err != KEYLOCATOR_SUCCESS
                ? err
                : KeyLocatorWriteElement(r->script.content, r->script.length, '\0', out);
   case KEYLOCATOR_TYPE_ROLE:
      return WriteText(KeyLocatorRoleWord(r->role.role), '\0', out);
   default:  // fqid
      err = WriteText(r->fqid.keyServerId, '/', out);
      return err != KEYLOCATOR_SUCCESS ? err : WriteText(r->fqid.keyId, '\0', out);
   }
}

// A list becomes "(first,second)" and an empty one "()". A pair becomes "(locator,hash
// name,base64)". On failure the buffer keeps what was written so far, and KeyLocator_Export
// discards it.
KeyLocatorError
KeyLocatorExportCompound(const KeyLocator *locator, ByteBuffer *out)
{
   if (!ByteBuffer_Append(out, "(", 1)) {
      return KEYLOCATOR_ERROR_NOMEM;
   }
   KeyLocatorError err = KEYLOCATOR_SUCCESS;
   if (locator->type == KEYLOCATOR_TYPE_LIST) {
      for (const KeyLocator *e = KeyLocator_ListFirst(locator); e != nullptr && err == 0;
           e = KeyLocator_ListNext(locator, e)) {
         // The comma goes before each element except the first, so none trails the last.
         if (e != KeyLocator_ListFirst(locator) && !ByteBuffer_Append(out, ",", 1)) {
            return KEYLOCATOR_ERROR_NOMEM;
         }
         err = KeyLocatorExportInt(e, out);
      }
   } else {
      const KeyLocatorPair *pair = locator->pair;
      // A pair fresh from KeyLocator_Alloc has neither part; it cannot be written until both are
      // set.
      if (pair->keyedHash == nullptr || pair->locator == nullptr) {
         return KEYLOCATOR_ERROR_CRYPTO;
      }
      err = KeyLocatorExportInt(pair->locator, out);
      if (err == KEYLOCATOR_SUCCESS) {
         err = ByteBuffer_Append(out, ",", 1) ? WriteText(pair->keyedHash->name, ',', out)
                                              : KEYLOCATOR_ERROR_NOMEM;
      }
      if (err == KEYLOCATOR_SUCCESS) {
         char *base64 = nullptr;
         if (!Base64_EncodeAlloc(pair->wrapped, pair->wrappedLength, &base64)) {
            return KEYLOCATOR_ERROR_NOMEM;
         }
         // Base64 may contain "+", "/" and "=", which the element writer escapes as "%2b", "%2f"
         // and "%3d".
         err = WriteText(base64, '\0', out);
         Crypto_ZeroFreeText(base64);
      }
   }
   if (err == KEYLOCATOR_SUCCESS && !ByteBuffer_Append(out, ")", 1)) {
      err = KEYLOCATOR_ERROR_NOMEM;
   }
   return err;
}

// Writes the type word and "/", then the body by class. This level adds no terminator after the
// body, so the same code serves the outermost locator and the nested ones.
KeyLocatorError
KeyLocatorExportInt(const KeyLocator *locator, ByteBuffer *out)
{
   KeyLocatorError err = WriteText(KeyLocatorTypeWord(locator->type), '/', out);
   if (err != KEYLOCATOR_SUCCESS) {
      return err;
   }
   switch (KeyLocatorClassOf(locator->type)) {
   case KEYLOCATOR_CLASS_INDIRECT:
      return KeyLocatorExportIndirect(locator->indirect, out);
   case KEYLOCATOR_CLASS_COMPOUND:
      return KeyLocatorExportCompound(locator, out);
   default:
      break;
   }
   if (locator->type == KEYLOCATOR_TYPE_NULL) {
      // The marker goes through WriteText as ordinary text and comes out as
      // "%3cTARNEX%2dEMPTYSTRING%3e". The reader compares after unescaping, so it still yields the
      // empty text that a null locator must have.
      return WriteText(emptyMarker, '\0', out);
   }
   char *text = nullptr;
   size_t length = 0;
   if (CryptoKey_ExportToText(locator->key, KeyLocatorRawKeyPassPhrase(), &text, &length) !=
       CRYPTO_ERROR_SUCCESS) {
      return KEYLOCATOR_ERROR_CRYPTO;
   }
   err = KeyLocatorWriteElement(reinterpret_cast<const uint8_t *>(text), length, '\0', out);
   Crypto_ZeroFree(text, length + 1);
   return err;
}

/* depth: the groups around the locator; a group deeper than maxNesting is refused. */
KeyLocatorError KeyLocatorImportInt(bool nested, int depth, const char **cursor,
                                    KeyLocator **locator);

// Reads the fields in the order KeyLocatorExportIndirect wrote them; last is the terminator of the
// final field. Reading stops at the first failure, and fields already stored in r are freed when
// KeyLocatorImportInt destroys the locator.
KeyLocatorError
KeyLocatorImportIndirect(KeyLocatorIndirect *r, char last, const char **cursor)
{
   // Only an fqid locator may lack an id; for the other types the id is the cache name.
   bool ok = KeyLocatorReadElement(r->type == KEYLOCATOR_TYPE_FQID, '/', cursor, &r->id);
   char *text = nullptr;
   switch (r->type) {
   case KEYLOCATOR_TYPE_PHRASE:
      ok = ok && KeyLocatorReadElement(false, last, cursor, &text);
      if (ok) {
         // The buffer moves into the locator, which frees it from now on. The length leaves out
         // the closing zero.
         r->phrase.data = reinterpret_cast<uint8_t *>(text);
         r->phrase.length = strlen(text);
      }
      return ok ? KEYLOCATOR_SUCCESS : KEYLOCATOR_ERROR_INVALID_EXPORT;
   case KEYLOCATOR_TYPE_LDAP:
      ok = ok && KeyLocatorReadElement(true, '/', cursor, &r->ldap.first) &&
           KeyLocatorReadElement(true, '/', cursor, &r->ldap.second) && KeyLocatorReadElement(false, '/', cursor, &text);
      if (ok) {
         r->ldap.number = static_cast<uint32_t>(atoi(text));
         Crypto_ZeroFreeText(text);
         text = nullptr;
         ok = KeyLocatorReadElement(false, '/', cursor, &text);
      }
      if (ok) {
         // Either word in any case is accepted; a different word makes the import fail.
         ok = strcasecmp(text, "TRUE") == 0 || strcasecmp(text, "FALSE") == 0;
         r->ldap.flag = strcasecmp(text, "TRUE") == 0 ? 1 : 0;
         Crypto_ZeroFreeText(text);
      }
      ok = ok && KeyLocatorReadElement(false, last, cursor, &r->ldap.last);
      return ok ? KEYLOCATOR_SUCCESS : KEYLOCATOR_ERROR_INVALID_EXPORT;
   case KEYLOCATOR_TYPE_SCRIPT:
      ok = ok && KeyLocatorReadElement(false, '/', cursor, &r->script.reference) &&
           KeyLocatorReadElement(false, last, cursor, &text);
      if (ok) {
         r->script.content = reinterpret_cast<uint8_t *>(text);
         // Unlike a phrase, script content counts its closing zero: "ls" gets length 3. Exported
         // again it is "ls%00", where the reader stops at the zero byte and arrives at length 3
         // once more.
         r->script.length = strlen(text) + 1;
      }
      return ok ? KEYLOCATOR_SUCCESS : KEYLOCATOR_ERROR_INVALID_EXPORT;
   case KEYLOCATOR_TYPE_ROLE:
      ok = ok && KeyLocatorReadElement(false, last, cursor, &text);
      if (ok) {
         // A word missing from the role table fails the whole import.
         ok = KeyLocatorRoleFromWord(text, &r->role.role);
         Crypto_ZeroFreeText(text);
      }
      return ok ? KEYLOCATOR_SUCCESS : KEYLOCATOR_ERROR_INVALID_EXPORT;
   default:  // fqid
      ok = ok && KeyLocatorReadElement(true, '/', cursor, &r->fqid.keyServerId) &&
           KeyLocatorReadElement(false, last, cursor, &r->fqid.keyId);
      return ok ? KEYLOCATOR_SUCCESS : KEYLOCATOR_ERROR_INVALID_EXPORT;
   }
}

// Copies the group out first and parses that copy with its own cursor, so parts inside cannot read
// past the closing parenthesis. The caller's cursor is already behind the group by then.
KeyLocatorError
KeyLocatorImportCompound(KeyLocator *locator, char last, int depth, const char **cursor)
{
   char *group = nullptr;
   // The depth is checked before the group is copied. The outermost locator has depth 0, so 32
   // nested groups pass and the 33rd is refused.
   if (depth >= maxNesting || !KeyLocatorReadGroup(last, cursor, &group)) {
      return KEYLOCATOR_ERROR_INVALID_EXPORT;
   }
   const char *p = group;
   KeyLocatorError err = KEYLOCATOR_SUCCESS;
   if (locator->type == KEYLOCATOR_TYPE_LIST) {
      // Each import consumes its own trailing comma, so the loop ends when the cursor meets the
      // end of the group. An empty group runs it zero times and gives an empty list.
      while (*p != '\0' && err == KEYLOCATOR_SUCCESS) {
         KeyLocator *element = nullptr;
         err = KeyLocatorImportInt(true, depth + 1, &p, &element);
         if (err == KEYLOCATOR_SUCCESS) {
            KeyLocator_ListAppend(locator, element);
         }
      }
   } else {
      KeyLocatorPair *pair = locator->pair;
      char *name = nullptr;
      char *base64 = nullptr;
      // The inner locator is stored straight into the pair, so a failure in a later part frees it
      // with the pair. The steps below run only while err is still success.
      err = KeyLocatorImportInt(true, depth + 1, &p, &pair->locator);
      if (err == KEYLOCATOR_SUCCESS && !KeyLocatorReadElement(false, ',', &p, &name)) {
         err = KEYLOCATOR_ERROR_INVALID_EXPORT;
      }
      if (err == KEYLOCATOR_SUCCESS &&
          CryptoKeyedHash_FromName(name, &pair->keyedHash) != CRYPTO_ERROR_SUCCESS) {
         err = KEYLOCATOR_ERROR_CRYPTO;
      }
      // No comma follows this last part; the reader also accepts the end of the group as its end.
      if (err == KEYLOCATOR_SUCCESS && !KeyLocatorReadElement(false, ',', &p, &base64)) {
         err = KEYLOCATOR_ERROR_INVALID_EXPORT;
      }
      if (err == KEYLOCATOR_SUCCESS) {
         size_t length = 0;
         if (!Base64_DecodeAlloc(base64, &pair->wrapped, &length)) {
            // The pointer is reset so that destroying the half-built pair does not meet a leftover
            // value.
            pair->wrapped = nullptr;
            err = KEYLOCATOR_ERROR_NOMEM;
         }
         pair->wrappedLength = length;
      }
      Crypto_ZeroFreeText(name);
      Crypto_ZeroFreeText(base64);
   }
   // The copy may contain pass phrases of inner locators, so it is wiped on success and failure
   // alike.
   Crypto_ZeroFreeText(group);
   return err;
}

KeyLocatorError
KeyLocatorImportInt(bool nested, int depth, const char **cursor, KeyLocator **locator)
{
   *locator = nullptr;
   // Inside a group a comma separates neighbours, while the outermost locator uses "/". This
   // choice is handed down as the terminator of the locator's final field.
   char last = nested ? ',' : '/';
   char *word = nullptr;
   KeyLocatorType type = 0;
   // The type is looked up only if a word was read, since the lookup needs a non-NULL text.
   bool known = KeyLocatorReadElement(false, '/', cursor, &word) &&
                KeyLocatorTypeFromWord(word, &type);
   Crypto_ZeroFreeText(word);
   if (!known) {
      return KEYLOCATOR_ERROR_INVALID_EXPORT;
   }
   KeyLocatorError err = KeyLocator_Alloc(type, locator);
   if (err != KEYLOCATOR_SUCCESS) {
      return err;
   }
   int klass = KeyLocatorClassOf(type);
   if (klass == KEYLOCATOR_CLASS_INDIRECT) {
      err = KeyLocatorImportIndirect((*locator)->indirect, last, cursor);
   } else if (klass == KEYLOCATOR_CLASS_COMPOUND) {
      err = KeyLocatorImportCompound(*locator, last, depth, cursor);
   } else {
      char *text = nullptr;
      if (!KeyLocatorReadElement(false, last, cursor, &text)) {
         err = KEYLOCATOR_ERROR_INVALID_EXPORT;
      } else if (type == KEYLOCATOR_TYPE_NULL) {
         // The empty marker has already become an empty text here; a null locator with any other
         // content is refused.
         err = text[0] == '\0' ? KEYLOCATOR_SUCCESS : KEYLOCATOR_ERROR_INVALID_EXPORT;
      } else if (CryptoKey_Import(text, strlen(text), KeyLocatorRawKeyPassPhrase(),
                                  &(*locator)->key) != CRYPTO_ERROR_SUCCESS) {
         err = KEYLOCATOR_ERROR_CRYPTO;
      }
      Crypto_ZeroFreeText(text);
   }
   // The single place that cleans up after the import routines: whatever they had attached to the
   // locator, at any depth, goes with it.
   if (err != KEYLOCATOR_SUCCESS) {
      KeyLocator_Destroy(*locator);
      *locator = nullptr;
   }
   return err;
}

} // namespace

// On success the caller owns the text and must free it; on failure *text is NULL.
KeyLocatorError
KeyLocator_Export(const KeyLocator *locator, char **text)
{
   *text = nullptr;
   ByteBuffer out;
   ByteBuffer_Init(&out);
   // The prefix is added unescaped, so its colon stays readable. A null locator gives
   // "tarnex:key/null/%3cTARNEX%2dEMPTYSTRING%3e".
   KeyLocatorError err = Append(&out, prefix) && Append(&out, "/") ? KEYLOCATOR_SUCCESS
                                                                  : KEYLOCATOR_ERROR_NOMEM;
   if (err == KEYLOCATOR_SUCCESS) {
      err = KeyLocatorExportInt(locator, &out);
   }
   // One byte of an empty literal is its zero byte, which closes the text before the buffer is
   // handed over.
   if (err == KEYLOCATOR_SUCCESS && !ByteBuffer_Append(&out, "", 1)) {
      err = KEYLOCATOR_ERROR_NOMEM;
   }
   if (err != KEYLOCATOR_SUCCESS) {
      if (out.data != nullptr) {
         // Wipes the allocated size, not just the part in use, because the partial text may
         // already hold secrets.
         Util_Zero(out.data, out.allocated);
      }
      ByteBuffer_Destroy(&out);
      return err;
   }
   *text = static_cast<char *>(ByteBuffer_Detach(&out));
   return KEYLOCATOR_SUCCESS;
}

// The caller owns the resulting locator and releases it with KeyLocator_Destroy; on failure
// *locator is NULL.
KeyLocatorError
KeyLocator_Import(const char *text, KeyLocator **locator)
{
   *locator = nullptr;
   const char *cursor = text;
   char *head = nullptr;
   // The prefix is compared without regard to case, and only after a successful read, because head
   // is NULL otherwise.
   bool ok = KeyLocatorReadElement(false, '/', &cursor, &head) && strcasecmp(head, prefix) == 0;
   Crypto_ZeroFreeText(head);
   if (!ok) {
      return KEYLOCATOR_ERROR_INVALID_EXPORT;
   }
   return KeyLocatorImportInt(false, 0, &cursor, locator);
}

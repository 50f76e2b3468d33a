/*
 * Parsing of descriptor lines into the record: extent lines and key lines.
 */
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "base/log.h"
#include "base/utilMem.h"
#include "crypto/cryptoError.h"
#include "keyLocator/keySafe.h"
#include "ruvedod/descriptor/descriptor.h"
#include "ruvedod/interface/extent.h"
#include "ruvedod/base/ruveDodSize.h"
#include "unicode/unicodeTypes.h"

namespace {

// Splits one descriptor line at a time into fields and stores them in the record. A line is first
// offered to DescriptorParseExtentLine, and one it declines goes to DescriptorParseKeyLine, which
// cuts out key and value and lets SetHeaderKey choose the field; keys with the "ddb." prefix go on
// to SetDDBKey. Repeats are caught by a field that is already set or, for the hexadecimal keys, by
// the caller's seen bits, so one seen word must serve a whole text. Failures return a code and
// point *reason at a fixed message. The last two functions grow the extent array and add a
// password to an extent's text.
struct Word {
   const char *word;
   uint32_t value;
};

constexpr Word kAccessWords[] = {
   {"RDONLY", EXTENT_ACCESS_RDONLY},
   {"RW", EXTENT_ACCESS_RW},
   {"NOACCESS", EXTENT_ACCESS_NOACCESS},
};

/*
 * The words the reader knows; the writer's table has more, which are never read back, except
 * "THIRDPARTY": the writer's word for the V2I, TIB and SPF extents, read back as theirs, so a
 * rewritten descriptor stays readable.
 */
constexpr Word kReadTypeWords[] = {
   {"SPARSE", EXTENT_TYPE_SPARSE},
   {"FLAT", EXTENT_TYPE_FLAT},
   {"ZERO", EXTENT_TYPE_ZERO},
   {"KRAVO", EXTENT_TYPE_KRAVO},
   {"VPCSPARSE", EXTENT_TYPE_VPCSPARSE},
   {"VHDX", EXTENT_TYPE_VHDX},
   {"VPCFLAT", EXTENT_TYPE_VPCFLAT},
   {"LEGACYKRAVO", EXTENT_TYPE_LEGACYKRAVO},
   {"KRAVOSPARSE", EXTENT_TYPE_KRAVOSPARSE},
   {"KRAVORDM", EXTENT_TYPE_KRAVORDM},
   {"KRAVORAW", EXTENT_TYPE_KRAVORAW},
   {"LEGACYKRAVOSPARSE", EXTENT_TYPE_LEGACYKRAVOSPARSE},
   {"LEGACYKRAVORDM", EXTENT_TYPE_LEGACYKRAVORDM},
   {"PARALLELSSPARSE", EXTENT_TYPE_PARALLELSSPARSE},
   {"SESPARSE", EXTENT_TYPE_SESPARSE},
   {"NEBBSPARSE", EXTENT_TYPE_NEBBSPARSE},
   {"V2I", EXTENT_TYPE_THIRDPARTY},
   {"TIB", EXTENT_TYPE_THIRDPARTY},
   {"SPF", EXTENT_TYPE_THIRDPARTY},
   {"THIRDPARTY", EXTENT_TYPE_THIRDPARTY},
};

bool IsBlank(char c)
{
   return c == ' ' || c == '\t';
}

const char *SkipBlanks(const char *p)
{
   while (IsBlank(*p)) {
      p++;
   }
   return p;
}

/* The word of [start, end) in the table, matched without regard to case. */
template <size_t N>
bool LookUpWord(const Word (&table)[N], const char *start, size_t length, uint32_t *value)
{
   for (const Word &w : table) {
      // The length test comes first because the comparison covers only length characters: without
      // it "KRAVO" could match "KRAVOSPARSE". The word also has no terminator of its own inside
      // the line.
      if (strlen(w.word) == length && strncasecmp(w.word, start, length) == 0) {
         *value = w.value;
         return true;
      }
   }
   return false;
}

/* Reads "%08x": blanks, then one to eight hexadecimal digits. */
bool ScanHex32(const char *text, uint32_t *out)
{
   const char *p = text;
   // These are the characters isspace accepts in the C locale, a wider set than IsBlank takes.
   while (*p == ' ' || (*p >= '\t' && *p <= '\r')) {
      p++;
   }
   uint32_t value = 0;
   int digits = 0;
   // Eight digits fill 32 bits exactly, so value cannot overflow. "1f" gives 1 * 16 + 15 = 31, and
   // reading stops at the first other character or after the eighth digit.
   for (; digits < 8; digits++, p++) {
      int d;
      if (*p >= '0' && *p <= '9') {
         d = *p - '0';
      } else if (*p >= 'a' && *p <= 'f') {
         d = *p - 'a' + 10;
      } else if (*p >= 'A' && *p <= 'F') {
         d = *p - 'A' + 10;
      } else {
         break;
      }
      value = value * 16 + static_cast<uint32_t>(d);
   }
   if (digits == 0) {
      // *out is left untouched on failure, so the field keeps its former value.
      return false;
   }
   *out = value;
   return true;
}

/* Once-only bookkeeping of the header keys, kept in the record's fields where they can tell. */
enum SeenBit : uint32_t {
   // These fields may hold any 32-bit number, 0 included, so their value cannot show whether the
   // key has been read; a bit for each does.
   SEEN_CID = 0x1,
   SEEN_PARENT_CID = 0x2,
   SEEN_KEY_ID = 0x4,
};

// The text is stored by pointer, so it has to outlive the call; the callers pass string literals.
RuveDodError Fail(const char **reason, const char *text, uint32_t code = RUVEDOD_INVALIDDISK)
{
   *reason = text;
   return RuveDod_MakeError(code, 0);
}

RuveDodError SetCreateType(Descriptor *desc, const char *value, const char **reason)
{
   // The header's createType and "ddb.createType" both end up here, so a descriptor that has the
   // two is refused as well.
   if (desc->createType != RUVEDOD_CREATE_NONE) {
      return Fail(reason, "Multiple create types specified.");
   }
   const RuveDodCreateType type = RuveDodCreateTypeFromName(value);
   // NONE is refused along with unknown names because it marks a field not yet set; storing it
   // would let a second createType through.
   if (type == RUVEDOD_CREATE_UNKNOWN || type == RUVEDOD_CREATE_NONE) {
      return Fail(reason, "Invalid create type.");
   }
   desc->createType = type;
   return RUVEDOD_SUCCESS;
}

RuveDodError SetParentHint(Descriptor *desc, const char *value, const char **reason)
{
   if (desc->parentFileNameHint != nullptr) {
      return Fail(reason, "Multiple parents specified.");
   }
   // The caller frees value once the line is done, so the record keeps a copy.
   desc->parentFileNameHint = Mem_StrdupOrPanic(value);
   return RUVEDOD_SUCCESS;
}

RuveDodError SetDDBKey(Descriptor *desc, const char *ddbKey, const char *value,
                       const char **reason)
{
   if (strcasecmp(ddbKey, "createType") == 0) {
      // The value goes to the record's own field and not into the DDB, and the record is marked as
      // changed.
      desc->changed = 1;
      return SetCreateType(desc, value, reason);
   }
   if (strcasecmp(ddbKey, "parentFileName") == 0) {
      desc->changed = 1;
      return SetParentHint(desc, value, reason);
   }
   // These entries make the whole parse fail instead of being dropped, so such a disk is not
   // opened without them.
   if (strcasecmp(ddbKey, "iofilters") == 0 || strcasecmp(ddbKey, "iofilters.copy") == 0 ||
       strcasecmp(ddbKey, "sidecars") == 0) {
      Log("RUVEDOD-DSCPTR: Unsupported ddb entry. ID='%s' Val='%s'\n", ddbKey, value);
      return Fail(reason, "Unsupported ddb entry.");
   }
   // The value goes through "%s" so that a percent sign in it is taken as plain text.
   DDB_Set(desc->ddb, ddbKey, "%s", value);
   return RUVEDOD_SUCCESS;
}

RuveDodError SetHeaderKey(Descriptor *desc, uint32_t *seen, const char *key, const char *value,
                          const char **reason)
{
   if (strcasecmp(key, "version") == 0) {
      // Zero means that no version has been read yet, which works because 0 is refused as a value
      // below.
      if (desc->version != 0) {
         return Fail(reason, "Multiple descriptor versions specified.");
      }
      char *end = nullptr;
      const char *p = SkipBlanks(value);
      // strtoul would accept a sign and turn "-1" into a huge number, so the first character has
      // to be a digit.
      if (*p < '0' || *p > '9') {
         return Fail(reason, "Invalid version string.");
      }
      const unsigned long version = strtoul(p, &end, 10);
      if (version < 1) {
         return Fail(reason, "Invalid version string.");
      }
      // Versions 1 to 6 are accepted. A newer one gets its own code, so that callers can tell it
      // from a damaged file; a number too big for strtoul comes back as its maximum and lands here
      // too.
      if (version > 6) {
         return Fail(reason, "Descriptor version too new.", RUVEDOD_UNSUPPORTEDDISKVERSION);
      }
      desc->version = static_cast<uint32_t>(version);
      return RUVEDOD_SUCCESS;
   }
   struct HexKey {
      const char *name;
      uint32_t bit;
      uint32_t *field;
      const char *multiple;
      const char *invalid;
   };
   // Built on each call because the entries point into this particular record.
   const HexKey hexKeys[] = {
      {"CID", SEEN_CID, &desc->CID, "Multiple CIDs specified.", "CID invalid"},
      {"parentCID", SEEN_PARENT_CID, &desc->parentCID, "Multiple parentCIDs specified.",
       "parent CID invalid"},
      {"keyID", SEEN_KEY_ID, &desc->keyID, "Multiple key IDs specified.", "key ID invalid"},
   };
   for (const HexKey &h : hexKeys) {
      if (strcasecmp(key, h.name) != 0) {
         continue;
      }
      if ((*seen & h.bit) != 0) {
         // A repeat fails even when it gives the same value again.
         return Fail(reason, h.multiple);
      }
      if (!ScanHex32(value, h.field)) {
         return Fail(reason, h.invalid);
      }
      *seen |= h.bit;
      return RUVEDOD_SUCCESS;
   }
   if (strcasecmp(key, "createType") == 0) {
      return SetCreateType(desc, value, reason);
   }
   if (strcasecmp(key, "parentFileNameHint") == 0) {
      return SetParentHint(desc, value, reason);
   }
   if (strcasecmp(key, "encryptionKeys") == 0) {
      if (desc->keySafe != nullptr) {
         return Fail(reason, "Multiple encryption keys specified.");
      }
      // The key safe is only imported here, still locked. Unlocking waits until all lines are
      // read, as keyID may come later.
      const KeySafeError error = KeySafe_Import(value, strlen(value), &desc->keySafe);
      if (error != KEYSAFE_SUCCESS) {
         desc->keySafe = nullptr;
         *reason = "Error parsing encryption keys.";
         return RuveDod_MakeError(RUVEDOD_KEYSAFE, error);
      }
      return RUVEDOD_SUCCESS;
   }
   if (strcasecmp(key, "changeTrackPath") == 0) {
      // Unlike most keys this one may be repeated: the last value wins and the earlier copy is
      // freed.
      Mem_Free(desc->changeTrackPath);
      desc->changeTrackPath = Mem_StrdupOrPanic(value);
      return RUVEDOD_SUCCESS;
   }
   if (strcasecmp(key, "encoding") == 0) {
      const StringEncoding encoding = Unicode_EncodingNameToEnum(value);
      if (encoding == STRING_ENCODING_UNKNOWN) {
         return Fail(reason, "Invalid encoding tag value in descriptor file.",
                     RUVEDOD_ENCODING);
      }
      // A repeated encoding also replaces the earlier one. The flag records that the header named
      // it.
      desc->encoding = encoding;
      desc->encodingInHeader = 1;
      return RUVEDOD_SUCCESS;
   }
   if (strncasecmp(key, "ddb.", 4) == 0) {
      // The four characters of the prefix are cut off, so "ddb.uuid" arrives as "uuid".
      return SetDDBKey(desc, key + 4, value, reason);
   }
   // An unknown key is logged and skipped, so it does not stop the disk from opening.
   Log("RUVEDOD-DSCPTR: Unrecognized ddb entry. ID='%s' Val='%s'\n", key, value);
   return RUVEDOD_SUCCESS;
}

} // namespace

extern "C" {

// False means only that the line is not a usable extent line; the reader then tries it as a key
// line, which settles whether it is an error. The outputs other than *text are set only on
// success. For example, RW 63 FLAT "a.img" 0 gives access RW, 63 sectors, type FLAT and the text
// "a.img" 0 with its quotes.
bool
DescriptorParseExtentLine(const char *line, uint32_t *type, uint32_t *access, uint64_t *sectors,
                          char **text)
{
   *text = nullptr;
   const char *p = SkipBlanks(line);
   const char *wordEnd = p;
   while (*wordEnd != '\0' && !IsBlank(*wordEnd)) {
      wordEnd++;
   }
   uint32_t accessValue;
   // An access word that ends the line is refused, since a count and a type have to follow.
   if (!LookUpWord(kAccessWords, p, static_cast<size_t>(wordEnd - p), &accessValue) ||
       *wordEnd == '\0') {
      return false;
   }
   p = SkipBlanks(wordEnd);
   if (*p < '0' || *p > '9') {
      return false;
   }
   uint64_t count = 0;
   for (; *p >= '0' && *p <= '9'; p++) {
      const uint64_t digit = static_cast<uint64_t>(*p - '0');
      // Tests before multiplying, so count never wraps. At 1844674407370955161 a further 5 still
      // fits and gives UINT64_MAX, while a 6 is refused.
      if (count > (UINT64_MAX - digit) / 10) {
         return false;
      }
      count = count * 10 + digit;
   }
   // The count has to end in a blank, so "63x" or a line that stops after the number is refused.
   if (!IsBlank(*p)) {
      return false;
   }
   if (count > RUVEDOD_MAX_CAPACITY_SECTORS) {
      Log("RUVEDOD-DSCPTR: Extent of %I64u sectors is larger than the largest disk (%I64u "
          "sectors).\n",
          count, RUVEDOD_MAX_CAPACITY_SECTORS);
      return false;
   }
   p = SkipBlanks(p);
   wordEnd = p;
   while (*wordEnd != '\0' && !IsBlank(*wordEnd)) {
      wordEnd++;
   }
   uint32_t typeValue;
   if (!LookUpWord(kReadTypeWords, p, static_cast<size_t>(wordEnd - p), &typeValue)) {
      return false;
   }
   // What follows the type is kept as it stands, for the extent's opener to read. A line that ends
   // after the type, such as RW 63 ZERO, gives a null text.
   const char *rest = SkipBlanks(wordEnd);
   *type = typeValue;
   *access = accessValue;
   *sectors = count;
   *text = *rest != '\0' ? Mem_StrdupOrPanic(rest) : nullptr;
   return true;
}

RuveDodError
DescriptorParseKeyLine(Descriptor *desc, uint32_t *seen, const char *line, const char **reason)
{
   *reason = nullptr;
   // Splits at the first equals sign, so a value may contain more of them.
   const char *equals = strchr(line, '=');
   if (equals == nullptr) {
      return Fail(reason, "Wrong line format.");
   }
   const char *keyStart = SkipBlanks(line);
   const char *keyEnd = equals;
   while (keyEnd > keyStart && IsBlank(keyEnd[-1])) {
      keyEnd--;
   }
   char *key = Mem_StrndupOrPanic(keyStart, static_cast<size_t>(keyEnd - keyStart));

   const char *v = SkipBlanks(equals + 1);
   const char *valueEnd;
   if (*v == '"' || *v == '\'') {
      // The search starts after the opening quote, so that quote cannot close itself, and it runs
      // from the end, so quotes inside the value are kept. Anything after the last quote is
      // ignored.
      const char *close = strrchr(v + 1, *v);
      if (close == nullptr) {
         Mem_Free(key);
         return Fail(reason, "Missing closing quote.");
      }
      v++;
      valueEnd = close;
   } else {
      valueEnd = v + strlen(v);
   }
   // This also trims blanks before a closing quote, while blanks after an opening quote stay in
   // the value.
   while (valueEnd > v && IsBlank(valueEnd[-1])) {
      valueEnd--;
   }
   char *value = Mem_StrndupOrPanic(v, static_cast<size_t>(valueEnd - v));
   const RuveDodError result = SetHeaderKey(desc, seen, key, value, reason);
   // key and value live only for this line, so a setter has to copy what it keeps; *reason stays
   // valid because it points at a literal.
   Mem_Free(key);
   Mem_Free(value);
   return result;
}

void
DescriptorAddExtent(Descriptor *desc, uint32_t type, uint32_t access, uint64_t length, char *text)
{
   // The array may move when it grows, so a pointer to an earlier extent must not be kept across
   // this call.
   desc->extents = static_cast<DescriptorExtent *>(Mem_ReallocOrPanic(
      desc->extents, sizeof(DescriptorExtent) * (static_cast<size_t>(desc->numExtents) + 1)));
   // Takes ownership of text, which may be null; the caller must not free it afterwards.
   desc->extents[desc->numExtents] = {type, access, length, text};
   desc->numExtents++;
}

void
DescriptorAddThirdPartyPassword(DescriptorExtent *extent, const KeySafeUserRing *ring)
{
   // Other types, an extent without text and a missing ring are passed over silently; this is an
   // optional addition.
   if (extent->type != EXTENT_TYPE_THIRDPARTY || extent->text == nullptr ||
       extent->text[0] == '\0' || ring == nullptr) {
      return;
   }
   char *key = nullptr;
   if (KeySafeUserRing_GetSingleKey(ring, &key) != KEYSAFE_SUCCESS || key == nullptr) {
      return;
   }
   const size_t textLength = strlen(extent->text);
   const size_t keyLength = strlen(key);
   // The two extra bytes hold the newline and the final NUL: 7 characters of text and a key of 2
   // need 11.
   char *joined = static_cast<char *>(Mem_MallocOrPanic(textLength + keyLength + 2));
   memcpy(joined, extent->text, textLength);
   joined[textLength] = '\n';
   memcpy(joined + textLength + 1, key, keyLength + 1);
   // The key is wiped as it is freed; the joined text still holds it in the clear, so that text
   // has to be handled as a secret.
   Crypto_ZeroFreeText(key);
   Mem_Free(extent->text);
   extent->text = joined;
}

} // extern "C"

/*
 * Composition of descriptor texts: the normal form of an open record and the creation form of
 * a new link.
 *
 * Values are written without escaping, so the composition refuses every string that the
 * reader would not give back as it was: a line end inside a value, a path or an extent text
 * would come back as lines of its own (an extent line naming any file, for one), and a DDB key
 * holding "=", ending in a blank, or spelling a header key would be read as something else.
 * No string read from a file can be refused: the reader ends lines at CR and LF and the text
 * at NUL, splits at the first "=", trims keys and routes the header aliases to the header.
 */
#include <cstdarg>
#include <cstring>
#include <strings.h>

#include "base/log.h"
#include "base/utilMem.h"
#include "crypto/cryptoError.h"
#include "keyLocator/keySafe.h"
#include "objlib/objLib.h"
#include "ruvedod/descriptor/descriptor.h"
#include "ruvedod/interface/doNothing.h"
#include "ruvedod/interface/extent.h"
#include "string/str.h"
#include "unicode/unicodeBase.h"
#include "unicode/unicodeTypes.h"

namespace {

// Indexed by the extent's access value. Both composers refuse values of 5 and above before they
// index it.
const char *const kAccessWords[5] = {"XXX", "RDONLY", "RW", "NOACCESS", "XXX"};

// Indexed by the extent type, so THIRDPARTY must stay at 17. The bound of 21 in
// DescriptorComposeNormal has to grow together with this table.
const char *const kTypeWords[21] = {
   "SPARSE",      "FLAT",        "ZERO",           "KRAVO",          "VPCSPARSE",
   "VHDX",        "NBD",         "VPCFLAT",        "LEGACYKRAVO",    "KRAVOSPARSE",
   "EMPTY",       "KRAVORDM",    "KRAVORAW",       "KRAVOFLATDELTA", "LEGACYKRAVOSPARSE",
   "LEGACYKRAVORDM", "PARALLELSSPARSE", "THIRDPARTY", "PLUGIN",       "SESPARSE",
   "NEBBSPARSE",
};

// The leading newline sets the section apart from the lines before it. Both title lines begin with
// "#", so a reader takes them as comments.
const char kDDBHeader[] = "\n# The Disk Data Base \n#DDB\n\n";
static_assert(sizeof kDDBHeader - 1 == 29, "the DDB header is 29 bytes");

// Formats into a temporary string and appends it without its NUL. False means that formatting or
// appending failed. The composers keep that in one flag and skip the remaining appends.
bool AppendF(ByteBuffer *out, const char *fmt, ...)
{
   va_list args;
   va_start(args, fmt);
   size_t length = 0;
   char *text = Str_VAllocPrintf(&length, fmt, args);
   va_end(args);
   if (text == nullptr) {
      return false;
   }
   const bool ok = ByteBuffer_Append(out, text, length);
   Mem_Free(text);
   return ok;
}

// NULL counts as having no line end, so optional strings can be passed without a test of their
// own.
bool HoldsLineEnd(const char *s)
{
   return s != nullptr && strpbrk(s, "\r\n") != nullptr;
}

/* A DDB key that would read back as another key, or as lines of its own. */
bool IsUnsafeDDBKey(const char *key)
{
   // The length is needed for the test of the last character, and an empty key must not reach
   // key[length - 1]. As an example of a refused key, "a=b" with value "c" would be written as
   // ddb.a=b = "c" and split at the first "=", giving the key "a".
   const size_t length = strlen(key);
   return HoldsLineEnd(key) || strchr(key, '=') != nullptr ||
          (length > 0 && (key[length - 1] == ' ' || key[length - 1] == '\t')) ||
          strcasecmp(key, "createType") == 0 || strcasecmp(key, "parentFileName") == 0;
}

// Walks the whole list before any text is composed and stops at the first bad entry. The log line
// gives the key but not the value. A NULL database passes.
RuveDodError CheckDDBWritable(const DDB *ddb)
{
   for (const DDBPair *p = ddb != nullptr ? ddb->first : nullptr; p != nullptr; p = p->next) {
      if (IsUnsafeDDBKey(p->key) || HoldsLineEnd(p->value)) {
         Log("RUVEDOD-DSCPTR: Refusing to write the ddb entry '%s': it would not read back.\n",
             p->key);
         return RuveDod_MakeError(RUVEDOD_INVAL, 0);
      }
   }
   return RUVEDOD_SUCCESS;
}

/* The strings of the file that travel in the descriptor's encoding. */
struct FileStrings {
   // Stays NULL in the creation form, which writes no parent line.
   char *parentHint;
   char *changeTrackPath;
   int32_t count;
   // For an open record a slot holds the text after the type word, or NULL when there is none. In
   // the creation form it holds the complete extent line with its newline.
   char **extentTexts;
};

// Clears the structure after freeing it, so it can be filled again or freed a second time.
// ConvertOrUpgrade and its callers depend on both.
void FreeFileStrings(FileStrings *s)
{
   Mem_Free(s->parentHint);
   Mem_Free(s->changeTrackPath);
   for (int32_t i = 0; i < s->count; i++) {
      Mem_Free(s->extentTexts[i]);
   }
   Mem_Free(s->extentTexts);
   *s = {};
}

// Works on copies because the conversion changes strings in place, while the record's own strings
// have to remain UTF-8.
void CopyFileStrings(const Descriptor *desc, FileStrings *s)
{
   s->parentHint = Mem_StrdupOrPanic(desc->parentFileNameHint);
   s->changeTrackPath = Mem_StrdupOrPanic(desc->changeTrackPath);
   s->count = desc->numExtents;
   // The extra slot keeps the allocation from being empty when there are no extents. The zeroed
   // slots let a half-filled array be freed.
   s->extentTexts =
      static_cast<char **>(Mem_CallocOrPanic(static_cast<size_t>(desc->numExtents) + 1,
                                             sizeof(char *)));
   for (int32_t i = 0; i < desc->numExtents; i++) {
      const DescriptorExtent &e = desc->extents[i];
      // The slot stays NULL, and the composer later writes an empty text for it.
      if (e.text == nullptr) {
         continue;
      }
      /* A third-party password after the newline lives in memory only. */
      char *text = e.type == EXTENT_TYPE_THIRDPARTY ? Mem_StrndupOrPanic(e.text, strcspn(e.text, "\n"))
                                                    : Mem_StrdupOrPanic(e.text);
      // This returns a new string even when nothing is upgraded, so the temporary text can be
      // freed in either case.
      s->extentTexts[i] = DescriptorCheckUpdateLegacyUri(desc->path, text);
      Mem_Free(text);
   }
}

/*
 * Converts the strings to the encoding, upgrading the whole set to UTF-8 when one cannot be
 * represented. *encoding becomes UTF-8 after an upgrade.
 */
RuveDodError ConvertFileStrings(FileStrings *s, int32_t *encoding, bool creation)
{
   {
      uint8_t upgrade = 0;
      // A text that is already going out as UTF-8 has nothing to be upgraded to. With a null
      // pointer here, a string that cannot be represented is an error instead of a request to
      // upgrade.
      uint8_t *upgradeOut = *encoding != STRING_ENCODING_UTF8 ? &upgrade : nullptr;
      const char *name = Unicode_EncodingEnumToName(*encoding);
      if (DescriptorStringToEncoding(&s->parentHint, *encoding, upgradeOut) != RUVEDOD_SUCCESS) {
         Log("RUVEDOD-DSCPTR: Failed to write descriptor: Invalid parentFileNameHint '%s' for "
             "encoding %s.\n", s->parentHint, name);
         return RuveDod_MakeError(RUVEDOD_ENCODING, 0);
      }
      if (DescriptorStringToEncoding(&s->changeTrackPath, *encoding, upgradeOut) !=
          RUVEDOD_SUCCESS) {
         Log(creation ? "RUVEDOD-DSCPTR: Invalid change track path '%s' for encoding %s.\n"
                      : "RUVEDOD-DSCPTR: Failed to write descriptor: Invalid change track path "
                        "'%s' for encoding %s.\n",
             s->changeTrackPath, name);
         return RuveDod_MakeError(RUVEDOD_ENCODING, 0);
      }
      // A request to upgrade does not end the loop. A later string that fails outright still gives
      // RUVEDOD_ENCODING, which takes precedence over RUVEDOD_FALLBACK.
      for (int32_t i = 0; i < s->count; i++) {
         if (DescriptorStringToEncoding(&s->extentTexts[i], *encoding, upgradeOut) !=
             RUVEDOD_SUCCESS) {
            Log(creation ? "RUVEDOD-DSCPTR: Invalid extent line '%s' for encoding %s.\n"
                         : "RUVEDOD-DSCPTR: Failed to write descriptor: Invalid extentLine '%s' "
                           "for encoding %s.\n",
                s->extentTexts[i], name);
            return RuveDod_MakeError(RUVEDOD_ENCODING, 0);
         }
      }
      /* FALLBACK tells the caller to redo the strings in UTF-8. */
      return upgrade ? RuveDod_MakeError(RUVEDOD_FALLBACK, 0) : RUVEDOD_SUCCESS;
   }
}

/* Converts the strings, redoing them from scratch in UTF-8 when the encoding falls short. */
RuveDodError ConvertOrUpgrade(FileStrings *s, int32_t *encoding, bool creation,
                              void (*recopy)(const void *, FileStrings *), const void *source)
{
   RuveDodError error = ConvertFileStrings(s, encoding, creation);
   if (RuveDod_ErrorCode(error) != RUVEDOD_FALLBACK) {
      return error;
   }
   // After a fallback some strings are already in the old encoding and others are still UTF-8.
   // Converting that mixture again would garble it, so the set is dropped and copied anew from its
   // source.
   FreeFileStrings(s);
   recopy(source, s);
   *encoding = STRING_ENCODING_UTF8;
   Log(creation ? "RUVEDOD-DSCPTR: Upgrading disk encoding to utf-8.\n"
                : "RUVEDOD-DSCPTR: Upgraded disk encoding to utf-8.\n");
   // This pass runs with UTF-8 and so cannot ask for another upgrade. Mapping RUVEDOD_FALLBACK to
   // RUVEDOD_ENCODING keeps the internal code from reaching a caller.
   error = ConvertFileStrings(s, encoding, creation);
   return RuveDod_ErrorCode(error) == RUVEDOD_FALLBACK ? RuveDod_MakeError(RUVEDOD_ENCODING, 0)
                                                       : error;
}

// Adapts CopyFileStrings to the untyped source pointer that ConvertOrUpgrade hands on.
void RecopyRecord(const void *source, FileStrings *s)
{
   CopyFileStrings(static_cast<const Descriptor *>(source), s);
}

/* The value of "geometry.cylinders" for a KRAVORDM first extent, or NULL to keep the stored one. */
char *RdmCylinders(const Descriptor *desc)
{
   int32_t heads = 0;
   int32_t sectors = 0;
   const bool haveHeads = DDB_GetInt(desc->ddb, "geometry.heads", &heads);
   const bool haveSectors = DDB_GetInt(desc->ddb, "geometry.sectors", &sectors);
   // Both values are divisors below, so a missing or zero one ends the computation. The caller
   // then writes the stored cylinder count.
   if (!haveHeads || !haveSectors || heads == 0 || sectors == 0) {
      Log("RUVEDOD-DSCPTR: %s: could not recompute geometry for RDM: heads (%d), sectors (%d).\n",
          desc->displayName, heads, sectors);
      return nullptr;
   }
   // Integer division drops a partial cylinder. With 255 heads and 63 sectors, a length of
   // 16065000 sectors gives 63000 and then 1000 cylinders.
   uint64_t cylinders = desc->extents[0].length / static_cast<uint32_t>(heads) /
                        static_cast<uint32_t>(sectors);
   if (cylinders > 0x7FFFFFF) {
      cylinders = 0x7FFFFFFF;
   }
   return Str_AllocPrintf(nullptr, "%u", static_cast<uint32_t>(cylinders));
}

// Returns a new string that the caller frees. "/a/b.x" gives "/a", "/b.x" gives "/", and both
// "b.x" and NULL give ".".
char *DescriptorDirectory(const char *path)
{
   const char *slash = path != nullptr ? strrchr(path, '/') : nullptr;
   if (slash == nullptr) {
      return Mem_StrdupOrPanic(".");
   }
   if (slash == path) {
      return Mem_StrdupOrPanic("/");
   }
   return Mem_StrndupOrPanic(path, static_cast<size_t>(slash - path));
}

/*
 * The createType line of a type without a name would read back as "Invalid create type.", so
 * such a record cannot be written.
 */
RuveDodError CheckCreateTypeWritable(uint32_t type, const char *path)
{
   if (RuveDodCreateTypeName(type) != nullptr) {
      return RUVEDOD_SUCCESS;
   }
   Log("RUVEDOD-DSCPTR: %s: Refusing to write a descriptor of create type %u: the type has no "
       "name that would read back.\n",
       path != nullptr ? path : "", type);
   return RuveDod_MakeError(RUVEDOD_INVAL, 0);
}

// The type is checked for a table before the table is fetched. A slot that still holds the default
// function counts as unable to compose, the same as an empty slot.
bool CanComposeExtentLine(uint32_t type)
{
   if (!ExtentTypeHasOps(type)) {
      return false;
   }
   const ExtentInterface *ops = ExtentTypeToOps(type);
   return ops->ComposeExtentLine != nullptr &&
          ops->ComposeExtentLine != ExtentDefaultComposeExtentLine;
}

} // namespace

extern "C" {

// A failed check or upgrade is logged and answered with a plain copy, so a text that is not NULL
// always yields a new string for the caller to free. NULL yields NULL.
char *
DescriptorCheckUpdateLegacyUri(const char *descriptorPath, const char *text)
{
   static const char fn[] = "DescriptorCheckUpdateLegacyUri";
   if (text == nullptr) {
      return nullptr;
   }
   // Without two double quotes there is no name to examine, and the text is kept as it stands.
   char *name = DescriptorExtentName(text);
   if (name == nullptr) {
      Log("RUVEDOD-DSCPTR:%s: Failed to extract extent name for %s: %s\n", fn, text,
          RuveDod_Err2String(RuveDod_MakeError(RUVEDOD_INVALIDDISK, 0)));
      return Mem_StrdupOrPanic(text);
   }
   bool legacy = false;
   const ObjLibError checked = ObjLib_IsLegacyURI(name, &legacy);
   if (checked != OBJLIB_SUCCESS) {
      Log("RUVEDOD-DSCPTR: %s: Failed to check uri legacy for %s, %s\n", fn, name,
          RuveDod_Err2String(RuveDod_MakeErrorFromObjLib(checked)));
      Mem_Free(name);
      return Mem_StrdupOrPanic(text);
   }
   char *result = nullptr;
   if (legacy) {
      char *newUri = nullptr;
      const ObjLibError upgraded = ObjLib_UpgradeLegacyURI(descriptorPath, name, &newUri);
      if (upgraded != OBJLIB_SUCCESS || newUri == nullptr) {
         Log("RUVEDOD-DSCPTR:%s: Failed to update legacy uri for %s: %s\n", fn, name,
             RuveDod_Err2String(RuveDod_MakeErrorFromObjLib(upgraded)));
      } else {
         // The quoted URI replaces the entire text, so words after the old closing quote are not
         // carried over.
         result = Str_AllocPrintf(nullptr, "\"%s\"", newUri);
      }
      Mem_Free(newUri);
   }
   Mem_Free(name);
   return result != nullptr ? result : Mem_StrdupOrPanic(text);
}

// The first extent with a legacy URI decides the answer and later extents are not examined. A
// failed upgrade answers false.
bool
DescriptorNeedsUriUpdate(const Descriptor *desc)
{
   static const char fn[] = "DescriptorNeedsUriUpdate";
   for (int32_t i = 0; i < desc->numExtents; i++) {
      char *name = DescriptorExtentName(desc->extents[i].text);
      bool legacy = false;
      // An extent without a quoted name, one whose check fails and one whose URI is not legacy are
      // all passed over in the same way.
      if (name == nullptr || ObjLib_IsLegacyURI(name, &legacy) != OBJLIB_SUCCESS || !legacy) {
         Mem_Free(name);
         continue;
      }
      char *newUri = nullptr;
      const ObjLibError upgraded = ObjLib_UpgradeLegacyURI(desc->path, name, &newUri);
      bool needUpdate = false;
      if (upgraded != OBJLIB_SUCCESS || newUri == nullptr) {
         Log("RUVEDOD-DSCPTR:%s: Failed to get new uri for %s: %s\n", fn, name,
             RuveDod_Err2String(RuveDod_MakeErrorFromObjLib(upgraded)));
      } else {
         // The upgrade can return the name it was given, and then there is nothing to rewrite.
         needUpdate = strcmp(newUri, name) != 0;
         Log("RUVEDOD-DSCPTR: %s Legacy nebb uri found, needUpdate: %d.\n", fn, needUpdate);
      }
      Mem_Free(newUri);
      Mem_Free(name);
      return needUpdate;
   }
   return false;
}

// Works in stages: refuse what cannot be written, convert copies of the strings, export the keys,
// then build the text in a private buffer. The caller's buffer is touched only at the end. The
// record does change earlier: its encoding field and possibly its "encoding" DDB entry are updated
// even if a later stage fails.
RuveDodError
DescriptorComposeNormal(Descriptor *desc, ByteBuffer *out)
{
   if (HoldsLineEnd(desc->parentFileNameHint) || HoldsLineEnd(desc->changeTrackPath)) {
      return RuveDod_MakeError(RUVEDOD_INVAL, 0);
   }
   for (int32_t i = 0; i < desc->numExtents; i++) {
      const DescriptorExtent &e = desc->extents[i];
      const char *text = e.text != nullptr ? e.text : "";
      // Only the part that will be written is tested. A third-party text of "a", a newline and key
      // has a written length of 3 and its first line end at 3, so it passes. In another extent
      // type the written length is 7, and 3 < 7 refuses it.
      const size_t written = e.type == EXTENT_TYPE_THIRDPARTY ? strcspn(text, "\n") : strlen(text);
      // The two bounds also protect kAccessWords and kTypeWords, which are indexed further down
      // without another check.
      if (strcspn(text, "\r\n") < written || e.access >= 5 || e.type >= 21) {
         return RuveDod_MakeError(RUVEDOD_INVAL, 0);
      }
   }
   RuveDodError error = CheckDDBWritable(desc->ddb);
   if (error == RUVEDOD_SUCCESS) {
      error = CheckCreateTypeWritable(desc->createType, desc->displayName);
   }
   if (error != RUVEDOD_SUCCESS) {
      return error;
   }

   int32_t encoding = desc->encoding;
   // A record whose encoding is still unknown (-2) is written in the current encoding of the
   // process.
   if (!Unicode_IsEncodingValid(encoding)) {
      encoding = Unicode_GetCurrentEncoding();
   }
   FileStrings s = {};
   CopyFileStrings(desc, &s);
   error = ConvertOrUpgrade(&s, &encoding, false, RecopyRecord, desc);
   if (error != RUVEDOD_SUCCESS) {
      FreeFileStrings(&s);
      return error;
   }
   // Storing the encoding makes an upgrade last, so the next composition starts from UTF-8 instead
   // of failing over again.
   desc->encoding = encoding;
   const char *encodingName = Unicode_EncodingEnumToName(encoding);

   char *keySafeText = nullptr;
   // The export comes before any text is built, so a failure has only the converted strings to
   // release. The key safe's own error travels as the detail.
   if (desc->keySafe != nullptr) {
      size_t size = 0;
      const KeySafeError exported = KeySafe_Export(desc->keySafe, &keySafeText, &size);
      if (exported != KEYSAFE_SUCCESS) {
         FreeFileStrings(&s);
         return RuveDod_MakeError(RUVEDOD_KEYSAFE, exported);
      }
   }
   // The encoding is named in one place, either the header or the DDB. The entry has to be set
   // before the DDB loop below, or it would be missing from this text.
   if (!desc->encodingInHeader) {
      DDB_Set(desc->ddb, "encoding", "%s", encodingName);
   }

   ByteBuffer b;
   ByteBuffer_Init(&b);
   // Each optional line is prepared complete with its newline, or as an empty string, so that a
   // single format serves all combinations. The parent line is the exception: without a hint it
   // becomes a blank line.
   char *encodingLine = desc->encodingInHeader
                           ? Str_AllocPrintf(nullptr, "encoding=\"%s\"\n", encodingName)
                           : Mem_StrdupOrPanic("");
   char *keyIDLine = desc->keyID != 0 ? Str_AllocPrintf(nullptr, "keyID=%08x\n", desc->keyID)
                                      : Mem_StrdupOrPanic("");
   char *keysLine = keySafeText != nullptr
                       ? Str_AllocPrintf(nullptr, "encryptionKeys=\"%s\"\n", keySafeText)
                       : Mem_StrdupOrPanic("");
   char *parentLine = s.parentHint != nullptr
                         ? Str_AllocPrintf(nullptr, "parentFileNameHint=\"%s\"\n", s.parentHint)
                         : Mem_StrdupOrPanic("\n");
   // The IDs are written as eight hex digits with leading zeros: a CID of 0x1A2B becomes
   // "CID=00001a2b", and a record without a parent gives "parentCID=ffffffff".
   bool ok = AppendF(&b,
                     "# Disk DescriptorFile\nversion=%d\n%sCID=%08x\nparentCID=%08x\n"
                     "createType=\"%s\"\n%s%s%s# Extent description\n",
                     desc->version, encodingLine, desc->CID, desc->parentCID,
                     RuveDodCreateTypeName(desc->createType), keyIDLine, keysLine, parentLine);
   Mem_Free(encodingLine);
   Mem_Free(keyIDLine);
   if (keysLine != nullptr) {
      // This line holds the exported key text, so it goes through the zeroing release and not
      // through Mem_Free.
      Crypto_ZeroFreeText(keysLine);
   }
   Mem_Free(parentLine);
   if (keySafeText != nullptr) {
      Crypto_ZeroFreeText(keySafeText);
   }
   for (int32_t i = 0; ok && i < desc->numExtents; i++) {
      const DescriptorExtent &e = desc->extents[i];
      // Access 2, length 2048, type 1 and the text "disk" 0 give the line RW 2048 FLAT "disk" 0.
      // Without a text the line ends in a blank after the type word.
      ok = AppendF(&b, "%s %I64u %s %s\n", kAccessWords[e.access], e.length, kTypeWords[e.type],
                   s.extentTexts[i] != nullptr ? s.extentTexts[i] : "");
   }
   if (ok && s.changeTrackPath != nullptr) {
      ok = AppendF(&b, "\n# Change Tracking File\nchangeTrackPath=\"%s\"\n", s.changeTrackPath);
   }
   ok = ok && ByteBuffer_Append(&b, kDDBHeader, sizeof kDDBHeader - 1);
   // Only the first extent's type is considered, because RdmCylinders works from that extent's
   // length.
   const bool rdm = desc->numExtents > 0 && desc->extents[0].type == EXTENT_TYPE_KRAVORDM;
   for (const DDBPair *p = desc->ddb->first; ok && p != nullptr; p = p->next) {
      // The recomputed count goes into the text only, and the DDB keeps its stored value. For
      // other keys, or when the geometry is unusable, the stored value is written.
      char *cylinders = rdm && strcmp(p->key, "geometry.cylinders") == 0 ? RdmCylinders(desc)
                                                                          : nullptr;
      ok = AppendF(&b, "ddb.%s = \"%s\"\n", p->key, cylinders != nullptr ? cylinders : p->value);
      Mem_Free(cylinders);
   }
   FreeFileStrings(&s);
   if (!ok) {
      ByteBuffer_Destroy(&b);
      return RuveDod_MakeError(RUVEDOD_INVAL, 0);
   }
   // The finished text moves over in one append, so a failure while composing leaves no partial
   // text in out.
   if (!ByteBuffer_Append(out, b.data, b.size)) {
      ByteBuffer_Destroy(&b);
      return RuveDod_MakeError(RUVEDOD_INVAL, 0);
   }
   ByteBuffer_Destroy(&b);
   return RUVEDOD_SUCCESS;
}

// The count must be the one the array was allocated for. Slots may be NULL, as they are after a
// composition that stopped halfway.
void
DescriptorFreeStrings(char **strings, int32_t count)
{
   if (strings == nullptr) {
      return;
   }
   for (int32_t i = 0; i < count; i++) {
      Mem_Free(strings[i]);
   }
   Mem_Free(strings);
}

/*
 * One entry per extent: access word, sectors and the line end the extent's format composes.
 * With namesOnly an entry is that line end from its first double quote on, cut at its first
 * tab (the character before the tab dropped) or, without a tab, without its final newline.
 * NULL when the record has no extent or a format cannot compose its line.
 */
char **
DescriptorComposeExtentLines(const RuveDodCreateCustom *custom, const char *descriptorPath,
                             bool namesOnly)
{
   // Having no extents gives NULL, the same answer as a failure, so a caller cannot tell the two
   // apart from the result alone.
   if (custom == nullptr || custom->numExtents <= 0) {
      return nullptr;
   }
   char *dir = DescriptorDirectory(descriptorPath);
   // The slots start as NULL, so the failure path below can free the full count however many lines
   // are done.
   char **lines = static_cast<char **>(
      Mem_CallocOrPanic(static_cast<size_t>(custom->numExtents) + 1, sizeof(char *)));
   for (int32_t i = 0; i < custom->numExtents; i++) {
      ExtentCreateParam *e = &custom->extents[i];
      char *lineEnd = nullptr;
      // The order matters: the permission bound protects kAccessWords, and CanComposeExtentLine
      // has to agree before the function is called through the table. Success without a line is
      // treated as a failure too.
      if (e->perm >= 5 || !CanComposeExtentLine(e->type) ||
          ExtentTypeToOps(e->type)->ComposeExtentLine(e, dir, &lineEnd) != RUVEDOD_SUCCESS ||
          lineEnd == nullptr) {
         Mem_Free(lineEnd);
         DescriptorFreeStrings(lines, custom->numExtents);
         Mem_Free(dir);
         return nullptr;
      }
      if (namesOnly) {
         const char *quote = strchr(lineEnd, '"');
         const char *from = quote != nullptr ? quote : lineEnd;
         const char *tab = strchr(from, '\t');
         size_t length = tab != nullptr ? static_cast<size_t>(tab - from) : strlen(from);
         // One character is dropped in both cases. For "a.x" followed by a blank and a tab, the
         // length up to the tab is 6 and becomes 5. For "a.x" followed by a newline, 6 becomes 5
         // as well. Both leave the name with its quotes. The test keeps an empty text from
         // wrapping around.
         if (length > 0) {
            length--;
         }
         lines[i] = Mem_StrndupOrPanic(from, length);
      } else {
         // The format supplies everything after the sector count, including the newline.
         // DescriptorComposeFromCreateParam checks that this newline is there.
         lines[i] = Str_AllocPrintf(nullptr, "%s %I64u %s", kAccessWords[e->perm], e->length,
                                    lineEnd);
      }
      Mem_Free(lineEnd);
   }
   Mem_Free(dir);
   return lines;
}

// The caller must look at noDescriptor as well as the result, because a link without a descriptor
// is also a success. Unlike the normal form, this text has no CID or parent lines. Like it, out is
// filled only once everything has been composed.
RuveDodError
DescriptorComposeFromCreateParam(const RuveDodCreateParam *param, uint32_t keyID,
                                 const char *keySafeText, const char *changeTrackPath,
                                 uint32_t version, ByteBuffer *out, bool *noDescriptor,
                                 uint64_t *embeddedOffset, uint64_t *embeddedSize)
{
   *noDescriptor = false;
   *embeddedOffset = 0;
   *embeddedSize = 0;
   // The custom member of the union is read without a test, so the parameter block must be of that
   // form.
   const RuveDodCreateCustom *custom = &param->u.custom;
   if (custom->numExtents > 0) {
      const ExtentCreateParam *first = &custom->extents[0];
      // The first extent decides for the whole link. A sparse extent without a descriptor file
      // name and with no embedded area reserved has nowhere to put a descriptor.
      if (first->type == EXTENT_TYPE_LEGACYKRAVO || first->type == EXTENT_TYPE_LEGACYKRAVOSPARSE ||
          first->type == EXTENT_TYPE_LEGACYKRAVORDM ||
          (param->fileName == nullptr && first->type == EXTENT_TYPE_SPARSE &&
           first->embeddedDescSize == 0)) {
         *noDescriptor = true;
         return RUVEDOD_SUCCESS;
      }
      // The area is given in sectors and reported in bytes, so an embedded size of 20 sectors
      // becomes 10240.
      if (param->fileName == nullptr && first->type == EXTENT_TYPE_SPARSE) {
         *embeddedOffset = 512 * SparseExtentInterface.EmbeddedDescriptorSector(first);
         *embeddedSize = first->embeddedDescSize * 512;
      }
   }
   // Without a file name the first extent's backing file takes its place, both in log lines and as
   // the base directory for the extent lines.
   const char *descriptorPath =
      param->fileName != nullptr ? param->fileName
                                 : (custom->numExtents > 0 ? custom->extents[0].backingFile : "");
   if (HoldsLineEnd(changeTrackPath)) {
      return RuveDod_MakeError(RUVEDOD_INVAL, 0);
   }
   const RuveDodError typeError = CheckCreateTypeWritable(custom->descriptorCreateType,
                                                          descriptorPath);
   if (typeError != RUVEDOD_SUCCESS) {
      return typeError;
   }
   int32_t encoding = static_cast<int32_t>(custom->encoding);
   if (!Unicode_IsEncodingValid(encoding)) {
      const int32_t invalid = encoding;
      encoding = Unicode_GetCurrentEncoding();
      // The substitute is tested as well, since the current encoding may itself be unusable.
      if (!Unicode_IsEncodingValid(encoding)) {
         Log("RUVEDOD-DSCPTR: %s : Invalid system encoding %d", descriptorPath, invalid);
         return RuveDod_MakeError(RUVEDOD_ENCODING, 0);
      }
   }
   // A create record without extents also gets NULL here and ends with RUVEDOD_INVAL.
   char **lines = DescriptorComposeExtentLines(custom, descriptorPath, false);
   if (lines == nullptr) {
      Log("RUVEDOD-DSCPTR: Failed to compose extent lines.\n");
      return RuveDod_MakeError(RUVEDOD_INVAL, 0);
   }
   FileStrings s = {};
   s.changeTrackPath = Mem_StrdupOrPanic(changeTrackPath);
   s.count = custom->numExtents;
   // From here on the structure owns the lines, and FreeFileStrings releases them on every path.
   s.extentTexts = lines;
   for (int32_t i = 0; i < s.count; i++) {
      /* An extent line is one line, its own newline included. */
      const size_t length = strlen(lines[i]);
      // The first line end has to be the last character. "RW 8 X" with its newline has length 7
      // and its first line end at 6, which passes. A CR or LF any earlier gives a smaller index
      // and is refused.
      if (length == 0 || lines[i][length - 1] != '\n' ||
          strcspn(lines[i], "\r\n") != length - 1) {
         FreeFileStrings(&s);
         return RuveDod_MakeError(RUVEDOD_INVAL, 0);
      }
   }
   // The callback has to be a plain function pointer and so cannot capture anything. This
   // structure carries what it needs, and it may live on the stack because the callback runs
   // before ConvertOrUpgrade returns.
   struct Source {
      const char *changeTrackPath;
      const RuveDodCreateCustom *custom;
      const char *path;
   } source = {changeTrackPath, custom, descriptorPath};
   RuveDodError error = ConvertOrUpgrade(
      &s, &encoding, true,
      [](const void *src, FileStrings *strings) {
         const Source *from = static_cast<const Source *>(src);
         strings->changeTrackPath = Mem_StrdupOrPanic(from->changeTrackPath);
         strings->count = from->custom->numExtents;
         // The lines are composed again from the create record because the earlier ones may
         // already have been converted.
         strings->extentTexts = DescriptorComposeExtentLines(from->custom, from->path, false);
      },
      &source);
   if (error != RUVEDOD_SUCCESS) {
      FreeFileStrings(&s);
      return error;
   }
   const char *encodingName = Unicode_EncodingEnumToName(encoding);
   char *encodingLine = custom->encodingInHeader
                           ? Str_AllocPrintf(nullptr, "encoding=\"%s\"\n", encodingName)
                           : Mem_StrdupOrPanic("");
   // Here the key ID depends on the key text: without that text no ID is written, even if keyID is
   // not zero. In the normal form the two lines are independent.
   char *keysLine = keySafeText != nullptr
                       ? Str_AllocPrintf(nullptr, "keyID=%08x\nencryptionKeys=\"%s\"\n", keyID,
                                         keySafeText)
                       : Mem_StrdupOrPanic("");
   ByteBuffer b;
   ByteBuffer_Init(&b);
   bool ok = AppendF(&b,
                     "# Disk Descriptor file\nversion=%d\n%screateType=\"%s\"\n%s"
                     "# Extent description\n",
                     version, encodingLine, RuveDodCreateTypeName(custom->descriptorCreateType),
                     keysLine);
   Mem_Free(encodingLine);
   Crypto_ZeroFreeText(keysLine);
   for (int32_t i = 0; ok && i < s.count; i++) {
      // The lines are appended as they are because they already carry their words and newline.
      ok = ByteBuffer_Append(&b, s.extentTexts[i], strlen(s.extentTexts[i]));
   }
   if (ok && s.changeTrackPath != nullptr) {
      ok = AppendF(&b, "\n# Change Tracking File\nchangeTrackPath=\"%s\"\n", s.changeTrackPath);
   }
   ok = ok && ByteBuffer_Append(&b, kDDBHeader, sizeof kDDBHeader - 1);
   // When the header does not name the encoding, this entry does, and it is the only DDB entry a
   // new text starts with.
   if (ok && !custom->encodingInHeader) {
      ok = AppendF(&b, "ddb.%s = \"%s\"\n", "encoding", encodingName);
   }
   FreeFileStrings(&s);
   if (!ok || !ByteBuffer_Append(out, b.data, b.size)) {
      ByteBuffer_Destroy(&b);
      return RuveDod_MakeError(RUVEDOD_INVAL, 0);
   }
   ByteBuffer_Destroy(&b);
   return RUVEDOD_SUCCESS;
}

// Applies the same tests as the composition, so an entry can be rejected when it is set instead of
// making a later write of the whole descriptor fail. A NULL key is refused.
bool
DescriptorIsSafeDDBEntry(const char *key, const char *value)
{
   return key != nullptr && !IsUnsafeDDBKey(key) && !HoldsLineEnd(value);
}

// Shares its test with the composers, so a hint or path accepted here will not be refused there
// for a line end.
bool
DescriptorIsSafeText(const char *text)
{
   return !HoldsLineEnd(text);
}

} // extern "C"

/*
 * Loading a dictionary from a configuration file, and the file's character encoding.
 *
 * Every line is kept (for rewriting the file later) and every assignment becomes an untyped
 * entry. A file may name its encoding in a metavariable line ("preferences.encoding = ..."):
 * values that follow are checked and converted to UTF-8 as they are read, values read before
 * the declaration are converted when it is met. A file that never declares one is converted at
 * the end of the load, from UTF-8 when it starts with a byte-order mark, else from the
 * caller's default encoding.
 *
 * A second definition of a name is refused (the first stays) but does not stop the reading,
 * so that one load reports every duplicate; the load fails at the end. A file full of
 * duplicates stops at the 101st.
 *
 * Messages name the file and the line: the NoLine forms are for the conversion at the end of
 * a load (line number 0), the NoFile forms for a dictionary that is not being loaded.
 */
#include "user/dictionaryInt.h"

#include <cerrno>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>

#include "base/log.h"
#include "base/utilMem.h"
#include "dict/dictll.h"
#include "misc/container/dynbuf.h"
#include "misc/text/err.h"
#include "misc/text/fileStdio.h"
#include "platform/platformError.h"
#include "platform/platformSyscall.h"
#include "unicode/unicodeBase.h"

namespace {

const char kStdinName[] = "<stdin>";
/* Duplicate lines tolerated before the reading gives up. */
const int kMaxDuplicates = 100;

/* Results of DictionaryParseReadLine. */
enum ParseResult { PARSE_OK = 0, PARSE_DUPLICATE = 1, PARSE_FAILED = 2 };

const char *
FileNameForLog(const Dictionary *dict)
{
   return dict->loadFileName != nullptr ? dict->loadFileName : "";
}

/*
 * Appends the form of a message that fits the load's position: with the file and the line,
 * with the file only, or with neither. Each form takes its own leading arguments, then a, b, c
 * (those its text does not use are ignored).
 */
void
AppendLocated(const Dictionary *dict, MsgList *msgs, const char *withLine, const char *noLine,
              const char *noFile, const char *a = nullptr, const char *b = nullptr,
              const char *c = nullptr)
{
   if (dict->loadFileName == nullptr) {
      MsgList_Append(msgs, noFile, a, b, c);
   } else if (dict->lineNumber > 0) {
      MsgList_Append(msgs, withLine, dict->loadFileName, dict->lineNumber, a, b, c);
   } else {
      MsgList_Append(msgs, noLine, dict->loadFileName, a, b, c);
   }
}

/* A new escaped copy of a text for a message or a log line. */
char *
Escape(const char *text, StringEncoding encoding)
{
   return Unicode_EscapeBuffer(text, static_cast<ssize_t>(strlen(text)), encoding);
}

StringEncoding
EncodingForEscape(const Dictionary *dict)
{
   return dict->encoding != STRING_ENCODING_UNKNOWN ? dict->encoding : STRING_ENCODING_DEFAULT;
}

bool
IsValidIn(const char *text, StringEncoding encoding)
{
   return Unicode_IsBufferValidInEncoding(text, static_cast<ssize_t>(strlen(text)), encoding);
}

bool
IsAsciiName(const char *name)
{
   for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p != 0; p++) {
      if (*p >= 0x80) {
         return false;
      }
   }
   return true;
}

bool
IsEncodingMetavariable(const char *name)
{
   /* Every such name ends with ".encoding": most names are told apart by that alone. */
   static const char kSuffix[] = ".encoding";
   size_t length = strlen(name);
   const size_t suffixLength = sizeof kSuffix - 1;
   if (length < suffixLength || strcasecmp(name + length - suffixLength, kSuffix) != 0) {
      return false;
   }
   static const char *const names[] = {"config.encoding", "preferences.encoding",
                                       "vmlist.encoding", "snapshot.encoding", ".encoding"};
   for (const char *candidate : names) {
      if (strcasecmp(name, candidate) == 0) {
         return true;
      }
   }
   return false;
}

bool
IsStringEntry(const DictionaryEntry *entry)
{
   return (entry->type == DICT_UNTYPED || entry->type == DICT_STRING) &&
          entry->value.string != nullptr;
}

void
ReportBadEncoding(const Dictionary *dict, const char *name, const char *value,
                  StringEncoding encoding, MsgList *msgs)
{
   char *escaped = Escape(value, encoding);
   AppendLocated(dict, msgs,
                 "@&!*@*@(msg.dictionary.badEncodedInput)File \"%s\" line %d: Value \"%s\" for "
                 "variable \"%s\" is not valid in encoding \"%s\".\n",
                 "@&!*@*@(msg.dictionary.badEncodedInputNoLine)File \"%s\": Value \"%s\" for "
                 "variable \"%s\" is not valid in encoding \"%s\".\n",
                 "@&!*@*@(msg.dictionary.badEncodedInputNoFile)Value \"%s\" for variable \"%s\" "
                 "is not valid in encoding \"%s\".\n",
                 escaped, name, Unicode_EncodingEnumToName(encoding));
   DictionaryZeroFreeString(escaped);
}

/*
 * Gives the dictionary its encoding, by name or (name NULL) by value, and converts the values
 * read so far to UTF-8. Nothing changes when a value is not valid in the encoding.
 */
bool
SetEncoding(Dictionary *dict, const char *encodingName, StringEncoding encoding, MsgList *msgs)
{
   if (encodingName != nullptr) {
      encoding = Unicode_EncodingNameToEnum(encodingName);
      if (encoding == STRING_ENCODING_UNKNOWN) {
         AppendLocated(dict, msgs,
                       "@&!*@*@(msg.dictionary.unknownEncoding)File \"%s\" (line %d) specifies a "
                       "character encoding (%s) that is not supported.\n",
                       "@&!*@*@(msg.dictionary.unknownEncodingNoLine)File \"%s\": Character "
                       "encoding \"%s\" is not supported.\n",
                       "@&!*@*@(msg.dictionary.unknownEncodingNoFile)Character encoding \"%s\" "
                       "is not supported.\n",
                       encodingName);
         return false;
      }
   } else {
      encoding = Unicode_ResolveEncoding(encoding);
   }

   if (dict->encoding != STRING_ENCODING_UNKNOWN && dict->encoding != encoding) {
      AppendLocated(dict, msgs,
                    "@&!*@*@(msg.dictionary.hasEncoding)File \"%s\" (line %d) already has "
                    "encoding \"%s\".\n",
                    "@&!*@*@(msg.dictionary.hasEncodingNoLine)File \"%s\" already has encoding "
                    "\"%s\".\n",
                    "@&!*@*@(msg.dictionary.hasEncodingNoFile)The dictionary already has "
                    "encoding \"%s\".\n",
                    Unicode_EncodingEnumToName(dict->encoding));
      return false;
   }
   if (dict->encoding == encoding) {
      /* Declaring the encoding in force again: every value is UTF-8 already. */
      return true;
   }

   for (DictionaryLinks *l = dict->entries.next; l != &dict->entries; l = l->next) {
      DictionaryEntry *entry = reinterpret_cast<DictionaryEntry *>(l);
      if (IsStringEntry(entry) && !IsValidIn(entry->value.string, encoding)) {
         ReportBadEncoding(dict, entry->name, entry->value.string, encoding, msgs);
         return false;
      }
   }
   /* Valid UTF-8 converts to itself. */
   for (DictionaryLinks *l = dict->entries.next;
        encoding != STRING_ENCODING_UTF8 && l != &dict->entries; l = l->next) {
      DictionaryEntry *entry = reinterpret_cast<DictionaryEntry *>(l);
      if (IsStringEntry(entry)) {
         char *converted = Unicode_AllocWithLength(
            entry->value.string, static_cast<ssize_t>(strlen(entry->value.string)), encoding);
         DictionaryZeroFreeString(entry->value.string);
         entry->value.string = converted;
      }
   }
   dict->encoding = encoding;
   return true;
}

/* Takes off the front of *msgs every message that was put there after `before`. */
void
DropMessagesSince(MsgList *msgs, MsgList before)
{
   if (msgs == nullptr || *msgs == before) {
      return;
   }
   MsgList newer = *msgs;
   MsgListEntry *last = newer;
   while (last->next != before) {
      last = last->next;
   }
   last->next = nullptr;
   *msgs = before;
   MsgList_Free(newer);
}

/*
 * Enters one line read. An entry made from it takes over name and value (which become NULL);
 * whatever is left there stays the caller's to wipe.
 */
ParseResult
ParseReadLine(Dictionary *dict, const char *line, char *&name, char *&value, MsgList *msgs)
{
   dict->lineNumber++;

   if (name == nullptr) {
      const char *p = line + strspn(line, " \t");
      if (*p == '\0' || *p == '#') {
         DictionaryAppendLine(dict, line, nullptr);
         return PARSE_OK;
      }
      char *escaped = Escape(line, EncodingForEscape(dict));
      Log("%s: syntax error with line, \"%s\".\n", "DictionaryParseReadLine", escaped);
      DictionaryZeroFreeString(escaped);
      AppendLocated(dict, msgs,
                    "@&!*@*@(msg.dictionary.read.syntaxError)File \"%s\" line %d: Syntax "
                    "error.\n",
                    "@&!*@*@(msg.dictionary.read.syntaxErrorNoLine)File \"%s\": Syntax error.\n",
                    "@&!*@*@(msg.dictionary.read.syntaxErrorNoFile)Syntax error.\n");
      return PARSE_FAILED;
   }

   if (IsEncodingMetavariable(name)) {
      return SetEncoding(dict, value, STRING_ENCODING_UNKNOWN, msgs) ? PARSE_OK
                                                                     : PARSE_DUPLICATE;
   }
   if (name[0] == '.') {
      char *escaped = Escape(name, EncodingForEscape(dict));
      Log("%s: \"%s\" line %d: unrecognized metavariable \"%s\"\n", "DictionaryParseReadLine",
          FileNameForLog(dict), dict->lineNumber, escaped);
      DictionaryZeroFreeString(escaped);
      return PARSE_OK;
   }

   if (DictionaryFindEntry(dict, name) != nullptr) {
      AppendLocated(dict, msgs,
                    "@&!*@*@(msg.dictionary.alreadyDefined)File \"%s\" line %d: Variable \"%s\" "
                    "is already defined.\n",
                    "@&!*@*@(msg.dictionary.alreadyDefinedNoLine)File \"%s\": Variable \"%s\" is "
                    "already defined.\n",
                    "@&!*@*@(msg.dictionary.alreadyDefinedNoFile)Variable \"%s\" is already "
                    "defined.\n",
                    name);
      DictionaryAppendLine(dict, line, nullptr);
      return PARSE_DUPLICATE;
   }

   if (!IsAsciiName(name)) {
      char *escaped = Escape(name, EncodingForEscape(dict));
      MsgList_Append(msgs,
                     "@&!*@*@(msg.dictionary.nameNotASCII)File \"%s\" line %d: Variable \"%s\" "
                     "is not valid ASCII.\n",
                     FileNameForLog(dict), dict->lineNumber, escaped);
      DictionaryZeroFreeString(escaped);
      return PARSE_FAILED;
   }

   if (dict->encoding != STRING_ENCODING_UNKNOWN) {
      if (!IsValidIn(value, dict->encoding)) {
         ReportBadEncoding(dict, name, value, dict->encoding, msgs);
         return PARSE_FAILED;
      }
      if (dict->encoding != STRING_ENCODING_UTF8) {
         char *utf8 =
            Unicode_AllocWithLength(value, static_cast<ssize_t>(strlen(value)), dict->encoding);
         DictionaryZeroFreeString(value);
         value = utf8;
      }
   }
   /* Without a known encoding the raw bytes wait for the conversion at the end of the load. */
   DictionaryEntry *entry = DictionaryAddEntry(dict, name, &value, DICT_UNTYPED, false, false);
   name = nullptr;
   value = nullptr;
   DictionaryAppendLine(dict, line, entry);
   return PARSE_OK;
}

bool
ReadLinesInto(Dictionary *dict, FILE *stream, ByteBuffer *buffer, MsgList *msgs)
{
   int duplicates = 0;

   for (;;) {
      char *name = nullptr;
      char *value = nullptr;
      errno = 0;
      int status = DictLL_ReadNextLineInto(stream, buffer, &name, &value);
      if (status == DICTLL_READ_ERROR) {
         if (errno != 0) {
            Platform_SetLastErrorFromErrno();
         }
         MsgList_Append(msgs, "@&!*@*@(msg.dictionary.read.readError)File \"%s\" line %d: %s.\n",
                        FileNameForLog(dict), dict->lineNumber + 1, Err_LastErrorString());
         return false;
      }
      if (status == DICTLL_READ_EOF) {
         return duplicates == 0;
      }

      ParseResult result = ParseReadLine(dict, buffer->data, name, value, msgs);
      DictionaryZeroFreeString(name);
      DictionaryZeroFreeString(value);
      if (result == PARSE_FAILED) {
         return false;
      }
      if (result == PARSE_DUPLICATE && ++duplicates > kMaxDuplicates) {
         Log("%s: \"%s\" line %d: too many duplicate entries in dictionary, quitting.\n",
             "DictionaryReadLines", FileNameForLog(dict), dict->lineNumber);
         return false;
      }
   }
}

/*
 * Reads every line through one buffer, wiped at the end: a line may hold a secret. The stream
 * stays locked for the whole load, so the reader's own locking of each line costs nothing.
 */
bool
ReadLines(Dictionary *dict, FILE *stream, MsgList *msgs)
{
   ByteBuffer buffer;
   ByteBuffer_Init(&buffer);
   flockfile(stream);
   bool ok = ReadLinesInto(dict, stream, &buffer, msgs);
   funlockfile(stream);
   if (buffer.data != nullptr) {
      Util_Zero(buffer.data, static_cast<size_t>(buffer.allocated));
   }
   ByteBuffer_Destroy(&buffer);
   return ok;
}

} // namespace

extern "C" {

bool
DictionaryLoadStream(Dictionary *dict, FILE *stream, StringEncoding defaultEncoding,
                     MsgList *msgs)
{
   dict->lineNumber = 0;
   bool hadBom = DictLL_SkipUtf8Bom(stream);
   bool ok = ReadLines(dict, stream, msgs);
   dict->lineNumber = 0;
   if (!ok || dict->encoding != STRING_ENCODING_UNKNOWN) {
      return ok;
   }

   StringEncoding encoding = Unicode_ResolveEncoding(defaultEncoding);
   if (hadBom && encoding != STRING_ENCODING_UTF8) {
      /* The mark says UTF-8; when the bytes disagree, the default decides and says why. */
      MsgList before = msgs != nullptr ? *msgs : nullptr;
      if (SetEncoding(dict, nullptr, STRING_ENCODING_UTF8, msgs)) {
         return true;
      }
      DropMessagesSince(msgs, before);
   }
   if (SetEncoding(dict, nullptr, encoding, msgs)) {
      return true;
   }
   MsgList_Append(msgs,
                  "@&!*@*@(msg.dictionary.badDefaultEncoding)An error occurred while decoding "
                  "file \"%s\" using the default character encoding.\n",
                  FileNameForLog(dict));
   return false;
}

bool
DictionaryLoad(Dictionary *dict, const char *pathName, bool clearFirst,
               StringEncoding defaultEncoding, MsgList *msgs)
{
   if (pathName == nullptr) {
      if (clearFirst) {
         Dictionary_Clear(dict);
      }
      return true;
   }

   bool isStdin = strcmp(pathName, "-") == 0;
   const char *shownName = isStdin ? kStdinName : pathName;
   FILE *stream = stdin;
   if (!isStdin) {
      stream = File_OpenStdio(pathName, "r");
      if (stream == nullptr) {
         const char *error = Err_LastErrorString();
         Log("%s: Cannot open file \"%s\": %s.\n", "DictionaryLoad", pathName, error);
         MsgList_Append(msgs,
                        "@&!*@*@(msg.dictionary.load.openFailed)Cannot open file \"%s\": %s.\n",
                        pathName, error);
         return false;
      }
   }

   struct stat st;
   bool usable = false;
   if (Platform_Fstat(fileno(stream), &st) != 0) {
      const char *error = Err_LastErrorString();
      Log("%s: Unable to get information about file \"%s\": %s.\n", "DictionaryLoad", shownName,
          error);
      MsgList_Append(msgs,
                     "@&!*@*@(msg.dictionary.load.statFailed)Unable to get information about "
                     "file \"%s\": %s.\n",
                     shownName, error);
   } else if (S_ISDIR(st.st_mode)) {
      Log("%s: \"%s\" is a directory.\n", "DictionaryLoad", shownName);
      MsgList_Append(msgs, "@&!*@*@(msg.dictionary.load.isDirectory)\"%s\" is a directory.\n",
                     shownName);
   } else {
      usable = true;
   }

   bool ok = false;
   if (usable) {
      if (clearFirst) {
         Dictionary_Clear(dict);
      }
      dict->loadFileName = Mem_StrdupOrPanic(shownName);
      ok = DictionaryLoadStream(dict, stream, defaultEncoding, msgs);
      DictionaryZeroFreeString(dict->loadFileName);
      dict->loadFileName = nullptr;
   }
   if (!isStdin) {
      PlatformErrorStateSaver saved;
      fclose(stream);
   }
   return ok;
}

bool
Dictionary_LoadFile(Dictionary *dict, const char *pathName, MsgList *msgs)
{
   return DictionaryLoad(dict, pathName, true, STRING_ENCODING_DEFAULT, msgs);
}

} // extern "C"

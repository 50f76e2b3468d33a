/*
 * The descriptor text: composing it and reading it back.
 *
 * The reader tries each line against six scan patterns in a fixed order and the first that
 * matches decides; a blank in a pattern matches any run of blanks (none included) and no
 * closing quote is required, as the C scanner reads them. The fields are scanned into two
 * buffers of OBJDESC_MAX_LINE bytes, whose widths keep every field inside them. Values are
 * written without escaping, so a value holding a double quote does not read back whole; a
 * line break would read back as further lines, which is why the composition refuses one.
 */
#include "objlib/objDescLibInt.h"

#include <cstdarg>
#include <cstring>

#include "base/log.h"
#include "base/utilMem.h"
#include "misc/container/dynbuf.h"
#include "misc/container/lineInput.h"
#include "objlib/objLibRegistry.h"
#include "string/str.h"
#include "unicode/unicodeBase.h"
#include "unicode/unicodeTypes.h"

static_assert(OBJDESC_MAX_LINE == 8192, "the scan widths below are OBJDESC_MAX_LINE - 1");

namespace {

bool HoldsLineBreak(const char *field) {
   return strpbrk(field, "\r\n") != nullptr;
}

void Append(ByteBuffer *text, const char *bytes, size_t length) {
   if (!ByteBuffer_Append(text, bytes, length)) {
      Panic("OBJDESC-LIB : out of memory composing a descriptor\n");
   }
}

void AppendFormatted(ByteBuffer *text, const char *format, ...) {
   va_list args;
   va_start(args, format);
   size_t length = 0;
   char *piece = Str_VAllocPrintf(&length, format, args);
   va_end(args);
   if (piece == nullptr) {
      Panic("OBJDESC-LIB : out of memory composing a descriptor\n");
   }
   Append(text, piece, length);
   Mem_Free(piece);
}

/* Logs every line over the limit (its length counted with the line end). */
ObjLibError CheckLineLengths(const char *text, size_t length) {
   ObjLibError result = OBJLIB_SUCCESS;
   const char *end = text + length;
   for (const char *line = text; line < end;) {
      const char *lineEnd = static_cast<const char *>(memchr(line, '\n', end - line));
      const size_t content = (lineEnd != nullptr ? lineEnd : end) - line;
      const size_t counted = content + (lineEnd != nullptr ? 1 : 0);
      if (counted > OBJDESC_MAX_LINE) {
         char *shown = Mem_StrndupOrPanic(line, content);
         Log("OBJDESC-LIB :  Descriptor maximum line limit exceeded %s:%zd (%d).\n", shown,
             counted, OBJDESC_MAX_LINE);
         Mem_Free(shown);
         result = OBJDESC_LINE_TOO_LONG;
      }
      line += counted;
   }
   return result;
}

/* A field read from the file, in UTF-8; NULL when it is not text of the current encoding. */
char *ConvertField(const char *field) {
   const StringEncoding encoding = Unicode_GetCurrentEncoding();
   if (!Unicode_IsBufferValidInEncoding(field, -1, encoding)) {
      return nullptr;
   }
   return Unicode_AllocWithLength(field, -1, encoding);
}

bool IsBlankLine(const char *line) {
   return line[strspn(line, " \t")] == '\0';
}

ObjLibError InvalidContent(const char *line) {
   Log("OBJDESC-LIB :  Invalid content in descriptor %s.\n", line);
   return OBJLIB_INVALID;
}

/* Only the first line of its kind sets a field; later ones are read and ignored. */
ObjLibError KeepFirst(char **field, const char *scanned, const char *line) {
   if (*field == nullptr) {
      *field = ConvertField(scanned);
      if (*field == nullptr) {
         return InvalidContent(line);
      }
   }
   return OBJLIB_SUCCESS;
}

/* One line of the grammar; `first` and `second` are the scratch buffers. */
ObjLibError ParseLine(const char *line, char *first, char *second,
                      ObjDescLibContents *contents) {
   if (line[0] == '#' || IsBlankLine(line)) {
      return OBJLIB_SUCCESS;
   }
   int version = 0;
   if (sscanf(line, "version = \"%d\"", &version) == 1 ||
       sscanf(line, "version = %d", &version) == 1) {
      if (version != OBJDESC_VERSION) {
         Log("OBJDESC-LIB :  Invalid version in descriptor %d.\n", version);
         return OBJLIB_INVALID;
      }
      return OBJLIB_SUCCESS;
   }
   if (sscanf(line, "objectID = \"%8191[^\"]", first) == 1) {
      return KeepFirst(&contents->objID, first, line);
   }
   if (sscanf(line, "object.class = \"%8191[^\"]", first) == 1) {
      return KeepFirst(&contents->className, first, line);
   }
   if (sscanf(line, "%8191[^ ] = \"%8191[^\"]", first, second) == 2 ||
       sscanf(line, "\"%8191[^\"]\" = \"%8191[^\"]", first, second) == 2) {
      DDB_Set(contents->params, first, "%s", second);
      contents->pairs++;
      return OBJLIB_SUCCESS;
   }
   return InvalidContent(line);
}

} // namespace

extern "C" {

ObjLibError ObjDescLibComposeDescriptor(const char *objID, uint32_t objClass, const DDB *params,
                                        char **text, size_t *length) {
   if (objID == nullptr || text == nullptr) {
      return OBJLIB_INVALID;
   }
   if (HoldsLineBreak(objID)) {
      Log("OBJDESC-LIB :  Descriptor object id holds a line break.\n");
      return OBJLIB_INVALID;
   }
   char **keys = DDB_ListKeys(params);
   ObjLibError result = OBJLIB_SUCCESS;
   ByteBuffer composed;
   ByteBuffer_Init(&composed);
   AppendFormatted(&composed,
                   "# Object DescriptorFile\nversion = \"%d\"\n\nobjectID = \"%s\"\n"
                   "object.class = \"%s\"\n\n",
                   OBJDESC_VERSION, objID, ObjLib_ClassName(objClass));
   for (char **key = keys; key != nullptr && *key != nullptr; key++) {
      char *value = DDB_Get(params, *key);
      if (HoldsLineBreak(*key) || HoldsLineBreak(value)) {
         Log("OBJDESC-LIB :  Descriptor parameter holds a line break.\n");
         result = OBJLIB_INVALID;
      } else {
         AppendFormatted(&composed, "%s = \"%s\"\n", *key, value);
      }
      Mem_Free(value);
      Mem_Free(*key);
   }
   Mem_Free(keys);

   if (result == OBJLIB_SUCCESS) {
      result = CheckLineLengths(composed.data, composed.size);
   }
   if (result != OBJLIB_SUCCESS) {
      ByteBuffer_Destroy(&composed);
      return result;
   }
   if (length != nullptr) {
      *length = composed.size;
   }
   Append(&composed, "", 1);
   *text = static_cast<char *>(ByteBuffer_Detach(&composed));
   return OBJLIB_SUCCESS;
}

ObjLibError ObjDescLibParseStream(FILE *stream, ObjDescLibContents *contents) {
   memset(contents, 0, sizeof *contents);
   contents->params = DDB_Create();
   char *first = static_cast<char *>(Mem_MallocOrPanic(OBJDESC_MAX_LINE));
   char *second = static_cast<char *>(Mem_MallocOrPanic(OBJDESC_MAX_LINE));

   ObjLibError result = OBJLIB_SUCCESS;
   for (;;) {
      char *line = nullptr;
      /* A line of the limit holds one byte less before its line end. */
      if (StdIO_ReadNextLine(stream, &line, OBJDESC_MAX_LINE - 1, nullptr) != STDIO_READ_LINE) {
         break;
      }
      result = ParseLine(line, first, second, contents);
      Mem_Free(line);
      if (result != OBJLIB_SUCCESS) {
         break;
      }
   }
   Mem_Free(first);
   Mem_Free(second);
   if (result == OBJLIB_SUCCESS && contents->objID == nullptr) {
      Log("OBJDESC-LIB :  Invalid descriptor, no Object ID \n");
      result = OBJLIB_INVALID;
   }
   return result;
}

void ObjDescLibFreeContents(ObjDescLibContents *contents) {
   Mem_Free(contents->objID);
   Mem_Free(contents->className);
   DDB_Destroy(contents->params);
   memset(contents, 0, sizeof *contents);
}

} // extern "C"

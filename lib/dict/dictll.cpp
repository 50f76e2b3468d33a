/*
 * Dictionary line format.
 *
 * The scanner classifies bytes through five tables of 256 flags, one per byte class, built at
 * compile time from the rules in the header. A line is matched left to right in a single pass;
 * the first byte that breaks the shape makes it a non-assignment, which is not an error here:
 * comments, blank lines and stray text are all the loader's to judge.
 */
#include "dict/dictll.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "base/utilMem.h"
#include "misc/codec/escape.h"
#include "misc/container/lineInput.h"

namespace {

typedef std::array<int, 256> ByteClass;

constexpr bool
IsBlank(int b)
{
   return b == ' ' || b == '\t';
}

template <typename Rule>
constexpr ByteClass
MakeClass(Rule rule)
{
   ByteClass table{};
   for (int b = 0; b < 256; b++) {
      table[b] = rule(b) ? 1 : 0;
   }
   return table;
}

constexpr ByteClass kWhiteSpace = MakeClass([](int b) { return IsBlank(b); });
constexpr ByteClass kUnquotedValue =
   MakeClass([](int b) { return b != '\0' && !IsBlank(b) && b != '#'; });
constexpr ByteClass kName =
   MakeClass([](int b) { return b != '\0' && !IsBlank(b) && b != '#' && b != '='; });
constexpr ByteClass kQuotedValue = MakeClass([](int b) { return b != '\0' && b != '"'; });
/* Control bytes but tab, the double quote, the escape byte itself and DEL. */
constexpr ByteClass kEscaped = MakeClass([](int b) {
   return (b <= 0x1F && b != '\t') || b == '"' || b == '|' || b == 0x7F;
});

constexpr char kEscapeByte = '|';

/* Walks p forward over bytes of the class, not beyond end. */
const unsigned char *
Span(const unsigned char *p, const unsigned char *end, const ByteClass &cls)
{
   while (p < end && cls[*p] != 0) {
      p++;
   }
   return p;
}

/*
 * Matches one line (without its line feed). True for an assignment, with the name and the raw
 * (still escaped) value located.
 */
bool
MatchAssignment(const unsigned char *p, const unsigned char *end, const unsigned char **nameStart,
                size_t *nameLength, const unsigned char **valueStart, size_t *valueLength)
{
   p = Span(p, end, kWhiteSpace);
   const unsigned char *name = p;
   p = Span(p, end, kName);
   if (p == name) {
      return false;
   }
   *nameStart = name;
   *nameLength = static_cast<size_t>(p - name);

   p = Span(p, end, kWhiteSpace);
   if (p == end || *p != '=') {
      return false;
   }
   p = Span(p + 1, end, kWhiteSpace);

   if (p < end && *p == '"') {
      const unsigned char *value = p + 1;
      p = Span(value, end, kQuotedValue);
      if (p == end || *p != '"') {
         return false; /* no closing quote */
      }
      *valueStart = value;
      *valueLength = static_cast<size_t>(p - value);
      p++;
   } else {
      const unsigned char *value = p;
      p = Span(p, end, kUnquotedValue);
      *valueStart = value;
      *valueLength = static_cast<size_t>(p - value);
   }

   p = Span(p, end, kWhiteSpace);
   return p == end || *p == '#';
}

/* The name and the decoded value (new strings) of an assignment line; both NULL otherwise. */
void
ParseAssignment(const char *buffer, size_t lineLength, char **name, char **value)
{
   const unsigned char *start = reinterpret_cast<const unsigned char *>(buffer);
   const unsigned char *nameStart = nullptr;
   const unsigned char *valueStart = nullptr;
   size_t nameLength = 0;
   size_t valueLength = 0;
   if (MatchAssignment(start, start + lineLength, &nameStart, &nameLength, &valueStart,
                       &valueLength)) {
      char *decoded = Escape_Decode(kEscapeByte, valueStart, valueLength, nullptr);
      VERIFY(decoded != nullptr);
      *name = DictLLCopyToken(reinterpret_cast<const char *>(nameStart), nameLength);
      *value = decoded;
   }
}

} // namespace

extern "C" {

char *
DictLLCopyToken(const char *bytes, size_t length)
{
   char *copy = static_cast<char *>(Mem_MallocOrPanic(length + 1));
   memcpy(copy, bytes, length);
   copy[length] = '\0';
   return copy;
}

const char *
DictLL_ParseLine(const char *buffer, size_t length, char **line, char **name, char **value)
{
   *line = nullptr;
   *name = nullptr;
   *value = nullptr;
   if (length == 0) {
      return nullptr;
   }

   const char *lineFeed = static_cast<const char *>(memchr(buffer, '\n', length));
   size_t lineLength = lineFeed != nullptr ? static_cast<size_t>(lineFeed - buffer) : length;
   const char *next = lineFeed != nullptr ? lineFeed + 1 : buffer + length;

   ParseAssignment(buffer, lineLength, name, value);
   *line = DictLLCopyToken(buffer, lineLength);
   return next;
}

/* The reader's results as the parser's. */
static int
ReadResult(int status)
{
   switch (status) {
   case STDIO_READ_ERROR:
      return DICTLL_READ_ERROR;
   case STDIO_READ_EOF:
      return DICTLL_READ_EOF;
   case STDIO_READ_LINE:
      return DICTLL_READ_LINE;
   default:
      NOT_IMPLEMENTED();
   }
}

int
DictLL_ReadNextLine(FILE *stream, char **line, char **name, char **value)
{
   *line = nullptr;
   *name = nullptr;
   *value = nullptr;

   char *read = nullptr;
   size_t length = 0;
   int status = ReadResult(StdIO_ReadNextLine(stream, &read, 0, &length));
   if (status == DICTLL_READ_LINE) {
      /* The reader's copy is the line (a line end cannot be in it): "" for an empty line. */
      ParseAssignment(read, length, name, value);
      *line = read;
   }
   return status;
}

int
DictLL_ReadNextLineInto(FILE *stream, ByteBuffer *line, char **name, char **value)
{
   *name = nullptr;
   *value = nullptr;
   int status = ReadResult(StdIO_ReadNextLineInto(stream, line, 0));
   if (status == DICTLL_READ_LINE) {
      ParseAssignment(line->data, static_cast<size_t>(line->size), name, value);
   }
   return status;
}

bool
DictLL_FormatLine(ByteBuffer *buffer, const char *name, const char *value)
{
   if (name == nullptr) {
      return ByteBuffer_Append(buffer, value, strlen(value)) && ByteBuffer_Append(buffer, "\n", 1);
   }

   size_t escapedLength = 0;
   char *escaped = Escape_Encode(kEscapeByte, kEscaped.data(), value, strlen(value),
                                 &escapedLength);
   if (escaped == nullptr) {
      return false;
   }
   bool ok = ByteBuffer_Append(buffer, name, strlen(name)) &&
             ByteBuffer_Append(buffer, " = \"", 4) &&
             ByteBuffer_Append(buffer, escaped, escapedLength) &&
             ByteBuffer_Append(buffer, "\"\n", 2);
   Mem_Free(escaped);
   return ok;
}

bool
DictLL_SkipUtf8Bom(FILE *stream)
{
   static const unsigned char kBom[3] = {0xEF, 0xBB, 0xBF};
   if (stream == stdin) {
      return false;
   }
   unsigned char head[3];
   if (fread(head, 1, sizeof head, stream) == sizeof head && memcmp(head, kBom, sizeof kBom) == 0) {
      return true;
   }
   rewind(stream);
   return false;
}

} // extern "C"

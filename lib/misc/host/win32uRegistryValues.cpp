/*
 * Reading and writing the ".values" text of a registry key.
 *
 * The grammar is the value-line part of Windows registry exports, so a value can be copied
 * from an export by hand. Everything read is checked: a hex byte has at most two digits, a
 * dword at most eight, quoted text must be valid UTF-8 and end on its line; anything else
 * makes the line malformed rather than guessed at.
 */
#include "misc/host/win32uRegistryValues.h"

#include <cstring>

#include "base/utilMem.h"
#include "misc/win32/win32uTypes.h"
#include "string/str.h"
#include "string/strutil.h"
#include "unicode/codeset.h"
#include "unicode/unicodeBase.h"
#include "unicode/unicodeOperations.h"

namespace {

/* A cursor over one line. */
struct Cursor {
   const std::string &line;
   size_t pos;

   bool AtEnd() const { return pos >= line.size(); }
   char Peek() const { return AtEnd() ? '\0' : line[pos]; }
   void SkipSpaces()
   {
      while (!AtEnd() && (line[pos] == ' ' || line[pos] == '\t')) {
         pos++;
      }
   }
   bool Take(const char *text)
   {
      size_t n = strlen(text);
      if (line.compare(pos, n, text) == 0) {
         pos += n;
         return true;
      }
      return false;
   }
};

/* A hexadecimal number of 1 to maxDigits digits. */
bool
ParseHex(Cursor *c, size_t maxDigits, uint32_t *value)
{
   size_t digits = 0;

   *value = 0;
   while (digits < maxDigits && Str_HexDigitValue(c->Peek()) >= 0) {
      *value = *value * 16 + static_cast<uint32_t>(Str_HexDigitValue(c->Peek()));
      c->pos++;
      digits++;
   }
   return digits > 0 && Str_HexDigitValue(c->Peek()) < 0;
}

/* A quoted text with '\' escaping '\' and '"'; the cursor must be on the opening quote. */
bool
ParseQuoted(Cursor *c, std::string *text)
{
   if (!c->Take("\"")) {
      return false;
   }
   text->clear();
   while (!c->AtEnd()) {
      char ch = c->line[c->pos++];
      if (ch == '"') {
         return Utf8_IsValidBuffer(text->data(), text->size());
      }
      if (ch == '\\') {
         char next = c->Peek();
         if (next != '\\' && next != '"') {
            return false;
         }
         c->pos++;
         ch = next;
      }
      text->push_back(ch);
   }
   return false;
}

/* Comma-separated hex bytes, possibly none. */
bool
ParseBytes(Cursor *c, std::string *bytes)
{
   bytes->clear();
   c->SkipSpaces();
   if (c->AtEnd()) {
      return true;
   }
   for (;;) {
      uint32_t byte;
      c->SkipSpaces();
      if (!ParseHex(c, 2, &byte)) {
         return false;
      }
      bytes->push_back(static_cast<char>(byte));
      c->SkipSpaces();
      if (c->AtEnd()) {
         return true;
      }
      if (!c->Take(",")) {
         return false;
      }
   }
}

bool
ParseData(Cursor *c, Win32URegValue *value)
{
   if (c->Peek() == '"') {
      std::string text;
      char *utf16 = nullptr;
      size_t size = 0;
      if (!ParseQuoted(c, &text) || !CodeSet_Utf8ToUtf16le(text.data(), text.size(), &utf16,
                                                           &size)) {
         return false;
      }
      value->type = REG_SZ;
      value->data.assign(utf16, size);
      value->data.append(2, '\0');
      Mem_Free(utf16);
      return true;
   }
   if (c->Take("dword:")) {
      uint32_t dword;
      if (!ParseHex(c, 8, &dword)) {
         return false;
      }
      value->type = REG_DWORD;
      value->data.clear();
      for (int i = 0; i < 4; i++) {
         value->data.push_back(static_cast<char>(dword >> (8 * i)));
      }
      return true;
   }
   if (c->Take("hex:")) {
      value->type = REG_BINARY;
      return ParseBytes(c, &value->data);
   }
   if (c->Take("hex(")) {
      return ParseHex(c, 8, &value->type) && c->Take("):") && ParseBytes(c, &value->data);
   }
   return false;
}

bool
ParseValueLine(const std::string &line, Win32URegValue *value)
{
   Cursor c{line, 0};

   c.SkipSpaces();
   if (c.Take("@")) {
      value->name.clear();
   } else if (!ParseQuoted(&c, &value->name)) {
      return false;
   }
   c.SkipSpaces();
   if (!c.Take("=")) {
      return false;
   }
   c.SkipSpaces();
   if (!ParseData(&c, value)) {
      return false;
   }
   c.SkipSpaces();
   return c.AtEnd();
}

void
AppendQuoted(std::string *out, const std::string &text)
{
   out->push_back('"');
   for (char ch : text) {
      if (ch == '\\' || ch == '"') {
         out->push_back('\\');
      }
      out->push_back(ch);
   }
   out->push_back('"');
}

bool
HasControlCharacter(const std::string &text)
{
   for (char ch : text) {
      if (static_cast<unsigned char>(ch) < 0x20) {
         return true;
      }
   }
   return false;
}

/* The text of REG_SZ data that the quoted form can hold: one NUL, at the end, nothing else odd. */
bool
QuotableText(const std::string &data, std::string *text)
{
   size_t units = data.size() / 2;

   if (data.size() % 2 != 0 || units == 0 || data[data.size() - 1] != '\0' ||
       data[data.size() - 2] != '\0') {
      return false;
   }
   for (size_t i = 0; i + 1 < units; i++) {
      if (data[2 * i] == '\0' && data[2 * i + 1] == '\0') {
         return false;
      }
   }
   char *utf8 = nullptr;
   size_t size = 0;
   if (!CodeSet_Utf16leToUtf8(data.data(), data.size() - 2, &utf8, &size)) {
      return false;
   }
   text->assign(utf8, size);
   Mem_Free(utf8);
   return !HasControlCharacter(*text);
}

void
AppendBytes(std::string *out, const std::string &bytes)
{
   char hex[4];

   for (size_t i = 0; i < bytes.size(); i++) {
      Str_PrintfOrPanic(hex, sizeof hex, "%s%02x", i == 0 ? "" : ",",
               static_cast<unsigned>(static_cast<unsigned char>(bytes[i])));
      out->append(hex);
   }
}

} // namespace

std::vector<Win32URegValueLine>
Win32URegValuesParse(const std::string &text, std::vector<unsigned> *malformed)
{
   std::vector<Win32URegValueLine> lines;
   size_t start = 0;
   unsigned number = 0;

   while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) {
         end = text.size();
      }
      std::string line = text.substr(start, end - start);
      start = end + 1;
      number++;
      if (!line.empty() && line.back() == '\r') {
         line.pop_back();
      }

      Win32URegValueLine entry;
      entry.isValue = false;
      entry.value.type = 0;
      entry.text = line;
      size_t first = line.find_first_not_of(" \t");
      if (first != std::string::npos && line[first] != ';') {
         entry.isValue = ParseValueLine(line, &entry.value);
         if (entry.isValue) {
            entry.text.clear();
         } else if (malformed != nullptr) {
            malformed->push_back(number);
         }
      }
      lines.push_back(std::move(entry));
   }
   return lines;
}

std::string
Win32URegValuesFormat(const std::vector<Win32URegValueLine> &lines)
{
   std::string out;

   for (const Win32URegValueLine &line : lines) {
      if (!line.isValue) {
         out += line.text;
         /* The reader takes one carriage return before a line break as part of a CRLF break:
          * a kept line that ends in one more needs it written twice to read back as it was. */
         if (!line.text.empty() && line.text.back() == '\r') {
            out += '\r';
         }
         out += '\n';
         continue;
      }
      const Win32URegValue &value = line.value;
      if (value.name.empty()) {
         out += '@';
      } else {
         AppendQuoted(&out, value.name);
      }
      out += '=';

      std::string text;
      if (value.type == REG_SZ && QuotableText(value.data, &text)) {
         AppendQuoted(&out, text);
      } else if (value.type == REG_DWORD && value.data.size() == 4) {
         uint32_t dword = 0;
         for (int i = 3; i >= 0; i--) {
            dword = dword << 8 | static_cast<unsigned char>(value.data[static_cast<size_t>(i)]);
         }
         char hex[16];
         Str_PrintfOrPanic(hex, sizeof hex, "dword:%08x", dword);
         out += hex;
      } else {
         char prefix[24] = "hex:";
         if (value.type != REG_BINARY) {
            Str_PrintfOrPanic(prefix, sizeof prefix, "hex(%x):", value.type);
         }
         out += prefix;
         AppendBytes(&out, value.data);
      }
      out += '\n';
   }
   return out;
}

bool
Win32URegNamesEqual(const std::string &a, const std::string &b)
{
   if (a == b) {
      return true;
   }
   return Unicode_CompareRange(a.c_str(), 0, -1, b.c_str(), 0, -1, true) == 0;
}

bool
Win32URegValueNameIsValid(const std::string &name)
{
   return Utf8_IsValidBuffer(name.data(), name.size()) && !HasControlCharacter(name) &&
          name.find('\0') == std::string::npos;
}

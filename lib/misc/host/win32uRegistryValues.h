/*
 * The ".values" file of a registry key: its text form read into value records and written
 * back (grammar in misc/win32uRegistry.h). Lines that are not values (comments, blank lines,
 * lines that do not parse) are kept verbatim so that a rewrite loses nothing.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct Win32URegValue {
   std::string name;  /* UTF-8; empty for the unnamed value */
   uint32_t type;
   std::string data;  /* the value's bytes; UTF-16LE for the string types */
};

struct Win32URegValueLine {
   bool isValue;
   Win32URegValue value; /* when isValue */
   std::string text;     /* the line as it stood, when not */
};

/* The lines of a file; the 1-based numbers of lines that do not parse go to *malformed. */
std::vector<Win32URegValueLine> Win32URegValuesParse(const std::string &text,
                                                     std::vector<unsigned> *malformed);
/* The file text of the lines, each ended by "\n". */
std::string Win32URegValuesFormat(const std::vector<Win32URegValueLine> &lines);

/* Registry names compare without regard to case. */
bool Win32URegNamesEqual(const std::string &a, const std::string &b);
/* A name the file can hold: valid UTF-8 without control characters. */
bool Win32URegValueNameIsValid(const std::string &name);

/*
 * Change-tracking files as a backup reads them, with no library code: the header's fields by
 * offset and the body entries; and the Python writer and dumper of such files.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

namespace RuveDodTest {

// The readers take fixed offsets without a range check, so the caller keeps offset plus width
// inside bytes; ReadCtk guarantees at least the 512 header bytes.
struct CtkFile {
   std::vector<uint8_t> bytes;

   uint32_t U32(size_t offset) const {
      // The copy through memcpy works at offsets that are not aligned for the type, and yields the
      // value in the host's byte order.
      uint32_t v = 0;
      memcpy(&v, bytes.data() + offset, 4);
      return v;
   }
   uint64_t U64(size_t offset) const {
      uint64_t v = 0;
      memcpy(&v, bytes.data() + offset, 8);
      return v;
   }
   uint32_t Epoch() const { return U32(0x18); }
   uint32_t LastChange() const { return U32(0x1C); }
   bool Clean() const { return (U32(0x20) & 1) != 0; }
   uint32_t BlockSize() const { return U32(0x24); }
   uint32_t NumBlocks() const { return U32(0x28); }
   std::string Uuid() const { return std::string(bytes.begin() + 0x2C, bytes.begin() + 0x3C); }
   // The body starts after the 512-byte header with four bytes per block, so block 3 is read at
   // 512 + 12 = 524.
   uint32_t Entry(uint64_t block) const { return U32(512 + 4 * block); }
   // A file that ends with its header has no body to look at and counts as zero.
   bool BodyIsZero() const {
      for (size_t i = 512; i < bytes.size(); i++) {
         if (bytes[i] != 0) {
            return false;
         }
      }
      return true;
   }
};

inline CtkFile ReadCtk(const std::string &path) {
   std::ifstream in(path, std::ios::binary);
   CtkFile f;
   f.bytes.assign(std::istreambuf_iterator<char>(in), {});
   EXPECT_GE(f.bytes.size(), 512u) << path;
   // A missing or short file has already failed the expectation; padding with zeros keeps the
   // header readers in range while the test runs on.
   if (f.bytes.size() < 512) {
      f.bytes.resize(512);
   }
   return f;
}

/* Runs tests/support/ctk_file.py with the arguments; its output without the last line feed. */
inline std::string CtkPython(const std::string &arguments) {
   // The process id and the address of the argument string keep the output files of concurrent
   // callers apart.
   const std::string out = "/tmp/gza-ctk-py-" + std::to_string(getpid()) + "-" +
                           std::to_string(reinterpret_cast<uintptr_t>(&arguments));
   const std::string command = std::string("/usr/bin/python3 '") + GZA_SOURCE_DIR +
                               "/lib/ruvedod/ops/tests/support/ctk_file.py' " + arguments + " > '" +
                               out + "'";
   EXPECT_EQ(system(command.c_str()), 0) << command;
   std::ifstream in(out);
   std::string text(std::istreambuf_iterator<char>(in), {});
   remove(out.c_str());
   while (!text.empty() && text.back() == '\n') {
      text.pop_back();
   }
   return text;
}

/* The value of one "key=value" field of a dump line. */
inline std::string DumpField(const std::string &dump, const std::string &key) {
   // The blank before the key stops a match inside a longer key, and the 1 added steps over it; a
   // key that opens the line has no blank and is tried separately.
   const size_t at = dump.find(" " + key + "=") != std::string::npos
                        ? dump.find(" " + key + "=") + 1
                        : (dump.rfind(key + "=", 0) == 0 ? 0 : std::string::npos);
   if (at == std::string::npos) {
      return "<none>";
   }
   const size_t start = at + key.size() + 1;
   // This value contains blanks itself, so it is cut by length: 24 groups of two characters with
   // separators between them make 24 * 3 - 1 = 71 characters.
   if (key == "head") {
      return dump.substr(start, 24 * 3 - 1);
   }
   const size_t end = dump.find(' ', start);
   return dump.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

} // namespace RuveDodTest

/*
 * The independent sector cipher of encrypted disks (sector_oracle.py, Python's cryptography):
 * whole 512-byte sectors encrypted or decrypted at their numbers from first.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/testsupport/bytesText.h"

namespace RuveDodTest {

// Computes expected sector data in a separate Python process, passing the input and output through
// two files in dir and the key and IV as hexadecimal arguments. The temporary output stream closes
// at the end of its statement, so the input is complete before the script starts. A non-zero exit
// records a test failure but does not stop: whatever the output file holds is returned, or nothing
// if it cannot be opened. The file names are fixed, so parallel calls need separate directories.
inline std::vector<uint8_t>
SectorOracle(const std::string &dir, const char *op, const char *cipher,
             const std::vector<uint8_t> &key, const std::vector<uint8_t> &iv,
             const std::vector<uint8_t> &in, uint64_t first)
{
   std::string src = dir + "/oracle-in", dst = dir + "/oracle-out";
   std::ofstream(src, std::ios::binary).write(reinterpret_cast<const char *>(in.data()),
                                              static_cast<std::streamsize>(in.size()));
   std::string command = std::string("/usr/bin/python3 '") + GZA_SOURCE_DIR +
                         "/lib/ruvedod/ops/tests/support/sector_oracle.py' " + op + " " + cipher +
                         " " + GzaTest::ToHex(key.data(), key.size()) + " " +
                         GzaTest::ToHex(iv.data(), iv.size()) + " " + std::to_string(first) +
                         " '" + src + "' '" + dst + "'";
   EXPECT_EQ(system(command.c_str()), 0) << command;
   std::ifstream out(dst, std::ios::binary);
   return std::vector<uint8_t>(std::istreambuf_iterator<char>(out), {});
}

} // namespace RuveDodTest

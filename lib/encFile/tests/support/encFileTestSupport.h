/*
 * Helpers of the encrypted-file tests: keys, whole-file images, and the independent Python
 * reader and writer in encfile.py.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct CryptoKey;
struct EncFile;

namespace EncFileTest {

/* A key of the row with bytes first, first + 1, ...; the caller frees it. */
CryptoKey *SequenceKey(const char *cipher, uint8_t first = 0);
std::vector<uint8_t> KeyBytes(const CryptoKey *key);

std::vector<uint8_t> ReadImage(const std::string &path);
void WriteImage(const std::string &path, const std::vector<uint8_t> &image);

/* A new container at path holding data (in one write), committed and closed. */
void MakeFile(const std::string &path, const CryptoKey *key, const std::vector<uint8_t> &data,
              uint32_t createFlags = 0);
/* The whole stream of an open file from position 0, and the result of the last read. */
std::vector<uint8_t> ReadAll(EncFile *file, uint32_t *result = nullptr);

/* What encfile.py prints: a one-line JSON object, "written" or "refused: ...". */
std::string Python(const std::string &arguments);
std::string PythonRead(const CryptoKey *key, const std::string &path);

} // namespace EncFileTest

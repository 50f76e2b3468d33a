/*
 * What the three stand-in image libraries share: each reads its images as raw files, and
 * each exports the same few test controls (under the same names, which the loader keeps
 * apart because every library is loaded on its own) so that a test can see what the adapter
 * handed over and make the next reads fail.
 */
#pragma once

#include <cstdint>
#include <string>

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

struct FakeImageRecord {
   std::string lastPath;      /* the last path an open was given, as UTF-8 */
   std::string lastPassword;  /* the last password ("" for none) */
   int opens = 0;
   int closes = 0;
   int failReads = 0;         /* reads still to fail */
   uint32_t failCode = 0;     /* the result those reads leave */
   uint32_t nextHandle = 0x100; /* V2I: the handle the next open gives */
};

FakeImageRecord &FakeImage();
/* UTF-16 text as UTF-8 (the tests' texts are ASCII); NULL gives "". */
std::string FakeNarrow(const char16_t *text);
/* A raw file's size in bytes, or -1. */
int64_t FakeFileSize(const std::string &path);
/* Reads length bytes at offset from the file; false on any shortfall. */
bool FakeReadFile(const std::string &path, uint64_t offset, void *buffer, uint64_t length);
/* Whether the next read is to fail (one of failReads is used up). */
bool FakeTakeFailure();

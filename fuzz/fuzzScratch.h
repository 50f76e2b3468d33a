/*
 * A scratch directory for fuzz targets whose reader takes a file: made once per process under
 * /tmp and removed when the process ends.
 */
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

inline const std::string &
FuzzScratchDirectory()
{
   /* A plain array: the removal at exit runs after the string below is gone. */
   static char path[] = "/tmp/gza-fuzz-XXXXXX";
   static const std::string directory = [] {
      if (mkdtemp(path) == nullptr) {
         abort();
      }
      atexit([] {
         std::error_code ignored;
         std::filesystem::remove_all(path, ignored);
      });
      return std::string(path);
   }();
   return directory;
}

/*
 * Names of the extent files of a new disk, built from the disk's own name. Paths join with
 * '/': a dot in a directory name is never an extension for the numbered and tagged names.
 */
#include <cstring>

#include "ruvedod/base/ruveDodCreate.h"
#include "string/str.h"

namespace {

/* The extension of the tagged names: from the last '.' of the base name, else none. */
const char *TaggedExtension(const char *name)
{
   const char *base = strrchr(name, '/');
   base = base != nullptr ? base + 1 : name;
   const char *dot = strrchr(base, '.');
   return dot != nullptr ? dot : name + strlen(name);
}

/*
 * The extension of the legacy names: from the last '.' of the whole name, or from the one
 * before it when the last one begins ".REDO" and is not the first character, so that redo
 * logs keep their disk's extension after the number.
 */
const char *LegacyExtension(const char *name)
{
   const char *dot = strrchr(name, '.');
   if (dot == nullptr) {
      return name + strlen(name);
   }
   if (dot != name && strcmp(dot, ".REDO") == 0) {
      for (const char *p = dot - 1; p >= name; p--) {
         if (*p == '.') {
            return p;
         }
      }
   }
   return dot;
}

int StemLength(const char *name, const char *extension)
{
   return static_cast<int>(extension - name);
}

} // namespace

extern "C" char *RuveDodMakeExtentFileName(const char *name, uint32_t index, const char *tag)
{
   if (name == nullptr || tag == nullptr) {
      return nullptr;
   }
   const char *extension = TaggedExtension(name);
   int stem = StemLength(name, extension);
   if (index == RUVEDOD_EXTENT_NO_INDEX) {
      return Str_AllocPrintfOrPanic(nullptr, "%.*s-%s%s", stem, name, tag, extension);
   }
   return Str_AllocPrintfOrPanic(nullptr, "%.*s-%s%03u%s", stem, name, tag, index + 1,
                                 extension);
}

extern "C" char *RuveDodMakeNativeExtentFileName(const char *name, uint32_t createType)
{
   const char *tag;
   switch (createType) {
   case RUVEDOD_CREATE_NATIVE_FLAT:
      tag = "flat";
      break;
   case RUVEDOD_CREATE_NATIVE_DELTA:
      tag = "delta";
      break;
   case RUVEDOD_CREATE_NATIVE_DEVICE_MAP:
      tag = "rdm";
      break;
   case RUVEDOD_CREATE_NATIVE_DEVICE_PASSTHROUGH:
      tag = "rdmp";
      break;
   case RUVEDOD_CREATE_NATIVE_SPACE_SPARSE:
      tag = "sesparse";
      break;
   case RUVEDOD_CREATE_NATIVE_NEBB_SPARSE:
      tag = "nebbsparse";
      break;
   default:
      return nullptr;
   }
   return RuveDodMakeExtentFileName(name, RUVEDOD_EXTENT_NO_INDEX, tag);
}

extern "C" char *RuveDodMakeLegacyExtentFileName(const char *name, uint32_t index)
{
   if (name == nullptr) {
      return nullptr;
   }
   if (index == 0) {
      return Str_AllocPrintfOrPanic(nullptr, "%s", name);
   }
   const char *extension = LegacyExtension(name);
   return Str_AllocPrintfOrPanic(nullptr, "%.*s-%02u%s", StemLength(name, extension), name,
                                 index + 1, extension);
}

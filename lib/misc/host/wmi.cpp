/*
 * Management instrumentation for the computer product's identity, over the kernel's firmware
 * identity files (see wmi.h for the mapping).
 *
 * The layering follows the instrumentation interface so that callers see its contract: a
 * connection to a namespace, the first instance of a class, a raw property read into a
 * variant, the property as a UTF-16 string, and finally as UTF-8. Each layer logs its own
 * failure; only error-level lines are written, so a missing namespace or property, which
 * callers probe for, stays quiet.
 */
#include "file/small/fileSmall.h"
#include "misc/host/wmi.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "base/log.h"
#include "base/utilMem.h"
#include "misc/host/hostinfoFile.h"
#include "platform/platformError.h"
#include "platform/platformSyscall.h"
#include "string/str.h"
#include "unicode/unicodeBase.h"

// Callers see this as an opaque handle. It owns dir, which is settled once at connect time and
// used by every object made from this handle.
struct WMIServices {
   char *dir;  /* the firmware identity directory */
};

// Holds its own copy of the directory path, so an object stays usable after the services it came
// from are released.
struct WMIObject {
   char *dir;
};

namespace {

const char16_t cimv2Namespace[] = u"root\\cimv2";
const char16_t productClass[] = u"Win32_ComputerSystemProduct";

/* Longest property text read; firmware strings are far shorter. */
const size_t maxPropertyBytes = 4096;

// Ties an interface property name to the file below the object's directory that holds its value.
struct PropertyFile {
   const char16_t *property;
   const char *file;
};

// GetWMIObjectAttribute searches this table by name, so supporting another property takes one more
// row. Names must stay distinct when case is ignored.
const PropertyFile productProperties[] = {
   {u"Name", "product_name"},
   {u"UUID", "product_uuid"},
   {u"Vendor", "sys_vendor"},
};

/* Names of the interface are compared as ASCII without regard to case. */
bool
NameEqual(const char16_t *a, const char16_t *b)
{
   // Only A to Z are folded, by adding 32: 'N' (78) becomes 'n' (110), and other units must match
   // exactly. When one string is a prefix of the other, its terminator meets a non-zero unit and
   // the names differ, so neither string is read past its end.
   for (;; a++, b++) {
      char16_t x = *a >= u'A' && *a <= u'Z' ? static_cast<char16_t>(*a + 32) : *a;
      char16_t y = *b >= u'A' && *b <= u'Z' ? static_cast<char16_t>(*b + 32) : *b;
      if (x != y) {
         return false;
      }
      if (x == 0) {
         return true;
      }
   }
}

/* A new UTF-16 string of the bytes: UTF-8 when they are valid UTF-8, else one unit a byte. */
WMIBstr
BstrFromBytes(const char *text, size_t length)
{
   // The conversion is given no length, so text must be NUL-terminated at length. A null result
   // falls through to the byte-by-byte form below instead of failing.
   if (Utf8_IsValidBuffer(text, length)) {
      char *wide = Unicode_GetBytesInEncoding(text, STRING_ENCODING_UTF16_LE);
      if (wide != nullptr) {
         return reinterpret_cast<WMIBstr>(wide);
      }
   }
   WMIBstr s = static_cast<WMIBstr>(Mem_MallocOrPanic((length + 1) * sizeof(char16_t)));
   for (size_t i = 0; i < length; i++) {
      // The cast to unsigned char prevents sign extension where char is signed: byte 0xE9 becomes
      // unit 0x00E9, not 0xFFE9.
      s[i] = static_cast<unsigned char>(text[i]);
   }
   s[length] = 0;
   return s;
}

// Gives the caller a string of its own to release with WMI_FreeBstr, whether the source is a
// variant's string or a literal.
WMIBstr
BstrCopy(const char16_t *s)
{
   return Unicode_DupUtf16(s);
}

} // namespace

extern "C" void
WMILog(uint32_t level, const char *fmt, ...)
{
   // The level is tested as a bit mask: WMI_LOG_WARNING (4) has bit 1 clear and returns here,
   // before any formatting is done.
   if ((level & WMI_LOG_ERROR) == 0) {
      return;
   }

   char buf[4096];
   va_list args;
   va_start(args, fmt);
   Str_FormatBounded(buf, sizeof buf, fmt, args);
   va_end(args);
   Log("%s\n", buf);
}

extern "C" void
WMI_FreeBstr(WMIBstr bstr)
{
   Mem_Free(bstr);
}

extern "C" void
WMI_ClearVariant(WMIVariant *v)
{
   // The tag alone decides whether bstrVal is freed, so v must have been initialised. Resetting it
   // afterwards makes a second call harmless.
   if (v->vt == WMI_VT_BSTR) {
      WMI_FreeBstr(v->bstrVal);
   }
   v->vt = WMI_VT_EMPTY;
   v->bstrVal = nullptr;
   v->boolVal = false;
}

extern "C" void
WMI_ReleaseServices(WMIServices *services)
{
   // Null is accepted so that a caller can release on every path, including those where the
   // connection was never made.
   if (services != nullptr) {
      Mem_Free(services->dir);
      Mem_Free(services);
   }
}

extern "C" void
WMI_ReleaseObject(WMIObject *object)
{
   if (object != nullptr) {
      Mem_Free(object->dir);
      Mem_Free(object);
   }
}

extern "C" bool
WMI_ConnectToWMI(const char16_t *nameSpace, WMIServices **servicesResult)
{
   if (nameSpace == nullptr || servicesResult == nullptr) {
      WMILog(WMI_LOG_ERROR, "WMI_ConnectToWMI: '%s' failed",
             nameSpace == nullptr ? "nameSpace" : "servicesResult");
      return false;
   }
   *servicesResult = nullptr;

   // Only the name is checked here. Whether the directory exists is found out later, in
   // WMI_CreateWMIObjectInstance, so connecting succeeds even without firmware files.
   if (!NameEqual(nameSpace, cimv2Namespace)) {
      WMILog(WMI_LOG_WARNING, "WMI_ConnectToWMI: Failed to connect since namespace doesn't exist");
      return false;
   }

   WMIServices *services = static_cast<WMIServices *>(Mem_CallocOrPanic(1, sizeof *services));
   services->dir = Mem_StrdupOrPanic(HostinfoPathFromEnv(WMI_DMI_ID_DIR_ENV, WMI_DMI_ID_DIR_PATH));
   *servicesResult = services;
   return true;
}

extern "C" bool
WMI_CreateWMIObjectInstance(WMIServices *wmi, const char16_t *name, WMIObject **object)
{
   if (wmi == nullptr || name == nullptr || object == nullptr) {
      WMILog(WMI_LOG_ERROR, "WMI_CreateWMIObjectInstance: '%s' failed",
             wmi == nullptr ? "wmi" : name == nullptr ? "name" : "object");
      return false;
   }
   *object = nullptr;

   if (!NameEqual(name, productClass)) {
      WMILog(WMI_LOG_ERROR, "WMI_CreateWMIObjectEnum: Failed to create enum for class: 0x%08x '%S'",
             WMI_E_INVALID_CLASS, name);
      WMILog(WMI_LOG_ERROR, "WMI_CreateWMIObjectInstance: couldn't allocate enum");
      return false;
   }

   /* The class has its one instance when the firmware identity directory exists. */
   struct stat st;
   // The order matters: st is filled in only when the stat succeeds, so the mode test must come
   // second.
   if (Platform_Stat(wmi->dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
      WMILog(WMI_LOG_ERROR,
             "WMI_CreateWMIObjectInstance: failed to enum an instance of class: 0x%08x %d '%S'",
             WMI_S_FALSE, 0, name);
      return false;
   }

   WMIObject *o = static_cast<WMIObject *>(Mem_CallocOrPanic(1, sizeof *o));
   o->dir = Mem_StrdupOrPanic(wmi->dir);
   *object = o;
   return true;
}

// There are three kinds of answer: success with a string, success with WMI_VT_NULL when the file
// is missing, and an error code with v left empty. An unknown property name is an error, unlike a
// known one without a file.
extern "C" WMIResult
GetWMIObjectAttribute(WMIObject *object, const char16_t *attribute, WMIVariant *v)
{
   if (object == nullptr || attribute == nullptr || v == nullptr) {
      WMILog(WMI_LOG_ERROR, "GetWMIObjectAttribute: '%s' failed",
             object == nullptr ? "object" : attribute == nullptr ? "attribute" : "v");
      return WMIResultFromWin32(ERROR_INVALID_PARAMETER);
   }
   // The old contents are overwritten, not released. This allows an uninitialised variant, but one
   // that still holds a string must go through WMI_ClearVariant first.
   v->vt = WMI_VT_EMPTY;
   v->bstrVal = nullptr;
   v->boolVal = false;

   const PropertyFile *property = nullptr;
   for (const PropertyFile &p : productProperties) {
      if (NameEqual(attribute, p.property)) {
         property = &p;
      }
   }

   WMIResult result = WMI_E_NOT_FOUND;
   if (property != nullptr) {
      char *path = Str_AllocPrintfOrPanic(nullptr, "%s/%s", object->dir, property->file);
      uint8_t *data;
      size_t length;
      uint32_t error = File_ReadSmall(path, maxPropertyBytes, &data, &length);
      Mem_Free(path);

      if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
         v->vt = WMI_VT_NULL;
         result = WMI_S_OK;
      } else if (error != 0) {
         // The Win32 code is kept in the low 16 bits; error 5, for example, becomes 0x80070005.
         result = WMIResultFromWin32(error);
      } else {
         char *text = reinterpret_cast<char *>(data);
         // The text is trimmed in place and then measured again with strlen, so length no longer
         // applies: "ABC\n" gives three units. An embedded NUL ends the value, and an empty file
         // gives an empty string, not a null value.
         HostinfoTrimTrailingSpace(text);
         v->vt = WMI_VT_BSTR;
         v->bstrVal = BstrFromBytes(text, strlen(text));
         Mem_Free(data);
         result = WMI_S_OK;
      }
   }

   if (result != WMI_S_OK) {
      WMILog(WMI_LOG_WARNING, "GetWMIObjectAttribute: could not get attribute: 0x%08x %S", result,
             attribute);
   }
   return result;
}

extern "C" bool
WMIGetAttributeBstr(WMIObject *object, const char16_t *attribute, WMIBstr *bstr)
{
   if (object == nullptr || attribute == nullptr || bstr == nullptr) {
      WMILog(WMI_LOG_ERROR, "WMI_GetWMIObjectAttributeAsString: '%s' failed",
             object == nullptr ? "object" : attribute == nullptr ? "attribute" : "attrString");
      return false;
   }
   *bstr = nullptr;

   WMIVariant v;
   // Every failure leaves v empty, so returning without WMI_ClearVariant leaks nothing.
   if (GetWMIObjectAttribute(object, attribute, &v) != WMI_S_OK) {
      WMILog(WMI_LOG_WARNING, "WMI_GetWMIObjectAttributeAsString: failed to obtain attribute '%S'",
             attribute);
      return false;
   }

   switch (v.vt) {
   case WMI_VT_BSTR:
      *bstr = BstrCopy(v.bstrVal);
      break;
   case WMI_VT_BOOL:
      *bstr = BstrCopy(v.boolVal ? u"TRUE" : u"FALSE");
      break;
   // No string is made for these, so *bstr stays null and the function returns false although the
   // read itself succeeded.
   case WMI_VT_NULL:
   case WMI_VT_EMPTY:
      break;
   default:
      WMILog(WMI_LOG_ERROR, "WMI_GetWMIObjectAttributeAsString: unrecognized/unsupported type: 0x%08x",
             static_cast<unsigned>(v.vt));
      break;
   }
   // The caller's string is a separate copy, so the variant's own string can be freed here.
   WMI_ClearVariant(&v);
   return *bstr != nullptr;
}

extern "C" bool
WMI_GetWMIObjectAttributeAsString(WMIObject *object, const char16_t *attribute,
                                  char **attrString)
{
   if (attrString == nullptr) {
      WMILog(WMI_LOG_ERROR, "WMI_GetWMIObjectAttributeAsString: '%s' failed", "attrString");
      return false;
   }
   *attrString = nullptr;

   WMIBstr bstr;
   // On failure bstr may be unset, because null arguments are rejected before it is written. It
   // must not be used or freed on this path.
   if (!WMIGetAttributeBstr(object, attribute, &bstr)) {
      WMILog(WMI_LOG_ERROR, "WMI_GetWMIObjectAttributeAsString: failed to get attr: %S",
             attribute != nullptr ? attribute : u"");
      return false;
   }

   *attrString = Str_AllocPrintf(nullptr, "%S", bstr);
   if (*attrString == nullptr) {
      WMILog(WMI_LOG_ERROR, "WMI_GetWMIObjectAttributeAsString: Failed to alloc buffer for: %S",
             attribute);
   }
   // The UTF-16 string is released whether or not the conversion to UTF-8 succeeded.
   WMI_FreeBstr(bstr);
   return *attrString != nullptr;
}

extern "C" bool
WMI_GetComputerSystemProduct(char **name, char **uuid, char **vendor)
{
   // outs and attributes are parallel arrays: index i pairs an out pointer with its property, so
   // both must keep the same order.
   char **outs[] = {name, uuid, vendor};
   const char16_t *attributes[] = {u"Name", u"UUID", u"Vendor"};
   WMIServices *services = nullptr;
   WMIObject *object = nullptr;
   bool ok = false;

   // Clearing comes before the first step that can fail, because the cleanup at the end frees
   // whatever these pointers hold.
   for (char **out : outs) {
      if (out != nullptr) {
         *out = nullptr;
      }
   }

   if (!WMI_ConnectToWMI(cimv2Namespace, &services)) {
      WMILog(WMI_LOG_ERROR, "Failed to connect to WMI\n");
   } else if (!WMI_CreateWMIObjectInstance(services, productClass, &object)) {
      WMILog(WMI_LOG_ERROR, "Failed to get system information\n");
   } else {
      ok = true;
      // The loop stops at the first failure: if UUID cannot be read, Vendor is not tried, and the
      // Name already read is freed below.
      for (size_t i = 0; ok && i < 3; i++) {
         if (outs[i] != nullptr) {
            ok = WMI_GetWMIObjectAttributeAsString(object, attributes[i], outs[i]);
         }
      }
   }

   // Both handles are released on success and failure alike; either is still null if its step was
   // not reached or failed.
   WMI_ReleaseObject(object);
   WMI_ReleaseServices(services);

   if (!ok) {
      for (char **out : outs) {
         if (out != nullptr) {
            Mem_Free(*out);
            *out = nullptr;
         }
      }
   }
   return ok;
}

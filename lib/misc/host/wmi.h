/*
 * A small management-instrumentation client for one question: the identity of the computer
 * product (class "Win32_ComputerSystemProduct": name, UUID, vendor), the second source of the
 * host UUID after the firmware table.
 *
 * On this platform the namespace "root\cimv2" is the kernel's firmware identity directory
 * (/sys/class/dmi/id, or the directory named by GZA_DMI_ID_DIR), the one instance of the class
 * is that directory, and its properties are files in it:
 *   "Name"   product_name      "UUID"   product_uuid      "Vendor"   sys_vendor
 * A missing file is a null property; a file that cannot be read (product_uuid is readable by
 * root only) is a failed read. Texts lose their trailing white space.
 *
 * Names of namespaces, classes and properties are UTF-16 (char16_t) and compared without
 * regard to case; property values cross inside as UTF-16 strings (WMIBstr) and leave as new
 * UTF-8 strings, released with Mem_Free. Every failure is logged through WMILog and answered
 * with false; nothing stops the process. Any thread may call; there is no shared state.
 */
#pragma once

#include <cstdint>

inline constexpr char WMI_DMI_ID_DIR_ENV[] = "GZA_DMI_ID_DIR";
inline constexpr char WMI_DMI_ID_DIR_PATH[] = "/sys/class/dmi/id";

/* Result codes of the instrumentation calls. */
typedef uint32_t WMIResult;
inline constexpr WMIResult WMI_S_OK = 0;
inline constexpr WMIResult WMI_S_FALSE = 1;                      /* fewer objects than asked */
inline constexpr WMIResult WMI_E_NOT_FOUND = 0x80041002;         /* no such property */
inline constexpr WMIResult WMI_E_INVALID_NAMESPACE = 0x8004100E;
inline constexpr WMIResult WMI_E_INVALID_CLASS = 0x80041010;
/* A Win32 error as a result code (0x8007xxxx). */
inline constexpr WMIResult WMIResultFromWin32(uint32_t error) {
   return error == 0 ? WMI_S_OK : (0x80070000u | (error & 0xffffu));
}

/* Levels of WMILog: only WMI_LOG_ERROR is written. */
inline constexpr uint32_t WMI_LOG_ERROR = 1;
inline constexpr uint32_t WMI_LOG_WARNING = 4;
inline constexpr uint32_t WMI_LOG_VERBOSE = 16;
inline constexpr uint32_t WMI_LOG_VERBOSE2 = 32;

/* A property value: nothing, null, a string or a boolean. */
typedef char16_t *WMIBstr;
inline constexpr uint16_t WMI_VT_EMPTY = 0;
inline constexpr uint16_t WMI_VT_NULL = 1;
inline constexpr uint16_t WMI_VT_BSTR = 8;
inline constexpr uint16_t WMI_VT_BOOL = 11;

struct WMIVariant {
   uint16_t vt;
   WMIBstr bstrVal;  /* WMI_VT_BSTR: owned */
   bool boolVal;     /* WMI_VT_BOOL */
};

struct WMIServices;
struct WMIObject;

extern "C" {
/*
 * Reads the requested product values (NULL out pointers are not requested) in the order Name,
 * UUID, Vendor. True when every requested value was read; on any failure all requested values
 * are released and set NULL.
 */
bool WMI_GetComputerSystemProduct(char **name, char **uuid, char **vendor);

/* Connects to a namespace; true with a services object (WMI_ReleaseServices). */
bool WMI_ConnectToWMI(const char16_t *nameSpace, WMIServices **servicesResult);

/* The first instance of a class; true with the object (WMI_ReleaseObject). */
bool WMI_CreateWMIObjectInstance(WMIServices *wmi, const char16_t *name, WMIObject **object);

/* The property as a new UTF-8 string; false for a failed read and for a null value. */
bool WMI_GetWMIObjectAttributeAsString(WMIObject *object, const char16_t *attribute,
                                       char **attrString);

/* The property as a new string (WMI_FreeBstr): strings copied, booleans "TRUE" or "FALSE". */
bool WMIGetAttributeBstr(WMIObject *object, const char16_t *attribute, WMIBstr *bstr);

/* The raw property read into v (cleared first); release it with WMI_ClearVariant. */
WMIResult GetWMIObjectAttribute(WMIObject *object, const char16_t *attribute, WMIVariant *v);

void WMI_ClearVariant(WMIVariant *v);
void WMI_FreeBstr(WMIBstr bstr);
void WMI_ReleaseServices(WMIServices *services);
void WMI_ReleaseObject(WMIObject *object);

/*
 * The module's log: messages whose level has bit WMI_LOG_ERROR are formatted (the project's
 * printf engine; "%S" takes a char16_t string) into 4096 bytes and logged with "%s\n"; the
 * others are dropped.
 */
void WMILog(uint32_t level, const char *fmt, ...);
}

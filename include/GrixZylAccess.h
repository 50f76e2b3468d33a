/*
 * GrixZylAccess: the C interface of libGrixZylAccess.so.
 *
 * The caller initialises the library once (GrixZylAccess_Init), opens a session for one
 * virtual machine, first-class disk or datastore (GrixZylAccess_StartSession), asks it about
 * disks and about the server, and releases everything the library hands out with the
 * matching Free function. Every failure crosses as an error record: a 64-bit Yox error code
 * and an English message, read with GrixZylAccess_GetYoxError and
 * GrixZylAccess_GetErrorMessage and released with GrixZylAccess_FreeError.
 *
 * Every function that takes an error argument stores into it: the new error record on
 * failure, NULL on success (GrixZylAccess_Init writes it only on failure). On failure the
 * result is NULL, 0 or nothing. A successful call does not release a record the argument held
 * before.
 *
 * The records below are fixed down to the byte (LP64): their sizes and offsets are checked
 * at compile time, in C and in C++. Texts are NUL-terminated UTF-8, each a separate heap
 * block; booleans are one byte, 0 or 1. Result records stay valid after their session is
 * stopped, until their Free function runs.
 *
 * The library takes one process-wide lock for every session call, StopSession and Exit, so
 * exported calls run one at a time. The Free functions, GetErrorMessage and GetYoxError take
 * no lock and work at any time, before Init and after Exit too.
 */
#ifndef GRIXZYLACCESS_H
#define GRIXZYLACCESS_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define GRIXZYLACCESS_API __attribute__((visibility("default")))
#else
#define GRIXZYLACCESS_API
#endif

#ifdef __cplusplus
#define GRIXZYLACCESS_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
extern "C" {
#else
#define GRIXZYLACCESS_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

/* ---- Yox error codes of the error record ---- */

#define YOX_E_FAIL                            UINT64_C(1)
#define YOX_E_INVALID_ARG                     UINT64_C(3)
#define YOX_E_FILE_NOT_FOUND                  UINT64_C(4)
#define YOX_E_OBJECT_IS_BUSY                  UINT64_C(5)
#define YOX_E_NOT_SUPPORTED                   UINT64_C(6)
#define YOX_E_FILE_READ_ONLY                  UINT64_C(11)
#define YOX_E_FILE_ALREADY_EXISTS             UINT64_C(12)
#define YOX_E_FILE_ACCESS_ERROR               UINT64_C(13)
#define YOX_E_FILE_ALREADY_LOCKED             UINT64_C(15)
#define YOX_E_NOT_SUPPORTED_ON_REMOTE_OBJECT  UINT64_C(20)
#define YOX_E_ALREADY_EXISTS                  UINT64_C(23)
#define YOX_E_NOT_FOUND                       UINT64_C(2000)
#define YOX_E_HOST_USER_PERMISSIONS           UINT64_C(3014)
#define YOX_E_DISK_SUBSYSTEM_INIT_FAIL        UINT64_C(16053)
#define YOX_E_OPERATION_DISABLED              UINT64_C(20005)

/* ---- Opaque handles ---- */

/* Error record: code and message; released with GrixZylAccess_FreeError. */
typedef struct GrixZylAccess_ErrorRecord GrixZylAccess_ErrorRecord;
/* Session handle: from GrixZylAccess_StartSession until GrixZylAccess_StopSession. */
typedef struct GrixZylAccess_Session GrixZylAccess_Session;

/* ---- Disk specification ---- */

#define YOXRUVEDOD_SPEC_VM            0   /* a virtual machine, optionally at a snapshot */
#define YOXRUVEDOD_SPEC_HARBEX_OBJECT 1   /* a first-class disk */
#define YOXRUVEDOD_SPEC_DATASTORE     128 /* a datastore, named by its reference id */

/* The disk specification: up to three texts, selected by the spec type. 32 bytes. */
typedef struct YoxRuveDodSpec {
   union {
      struct {
         const char *vmSpec;       /* text naming the virtual machine */
      } vm;
      struct {
         const char *objectId;     /* the first-class disk's id */
         const char *datastoreId;  /* reference id of the datastore that holds it */
         const char *snapshotId;   /* one of its snapshots, or NULL */
      } harbexObject;
      struct {
         const char *datastoreId;  /* reference id of the datastore */
      } datastore;
   } u;
   int32_t specType;               /* YOXRUVEDOD_SPEC_* */
} YoxRuveDodSpec;

/* ---- Connection parameters ---- */

#define GRIXZYLACCESS_CRED_USER_PASSWORD 1 /* user name and password */
#define GRIXZYLACCESS_CRED_SESSION_ID    2 /* an existing server session's cookie; no login */
#define GRIXZYLACCESS_CRED_SSPI          4 /* integrated login */

/*
 * The caller's connection parameters. The library reads them during
 * GrixZylAccess_StartSession only and never writes or keeps them.
 */
typedef struct GrixZylAccess_ConnectParams {
   const char *vmSpec;        /*   0: the virtual machine, when the spec type is 0 */
   const char *serverName;    /*   8: host name or IP address of the server; required */
   const char *thumbprint;    /*  16: the server's SSL thumbprint, or NULL */
   uint32_t privateUse;       /*  24: handed to the connection, which does not use it */
   uint32_t credType;         /*  28: GRIXZYLACCESS_CRED_* */
   union {
      struct {
         const char *userName; /* 32 */
         const char *password; /* 40 */
      } userPassword;
      struct {
         const char *cookie;   /* 32: the session cookie's value */
         const char *userName; /* 40 */
         const char *password; /* 48 */
      } sessionId;
   } creds;                   /*  32 */
   uint32_t port;             /*  56: 0 means 443 */
   uint32_t reserved0;        /*  60: not read by the library */
   void *reserved1[3];        /*  64: not read by the library */
   YoxRuveDodSpec spec;       /*  88: texts at 88, 96, 104; spec type at 112 */
} GrixZylAccess_ConnectParams;

/* ---- Result records ---- */

/* An NFC ticket for a disk. 64 bytes. */
typedef struct GrixZylAccess_NfcTicket {
   char *host;               /*  0 */
   char *backupNfcAddress;   /*  8: empty when the host has none */
   char *service;            /* 16: "qela-nfc" or "nfc" */
   char *ticket;             /* 24: the ticket text before the session id */
   char *sessionId;          /* 32 */
   char *sslThumbprint;      /* 40: the host's, or NULL */
   char *nfcServiceName;     /* 48: "qela-nfcssl", "qela-nfc", "ha-nfcssl" or "ha-nfc" */
   uint32_t port;            /* 56 */
   uint8_t encrypted;        /* 60: 1 when the disk is encrypted */
   uint8_t reserved[3];      /* 61: zero */
} GrixZylAccess_NfcTicket;

/* One changed area of a disk. 16 bytes. */
typedef struct GrixZylAccess_DiskArea {
   uint64_t start;
   uint64_t length;
} GrixZylAccess_DiskArea;

/* The changed areas of a disk. 32 bytes. */
typedef struct GrixZylAccess_ChangedDiskAreas {
   uint64_t startOffset;          /*  0: start of the queried span */
   uint64_t endOffset;            /*  8: start plus the span's length */
   int64_t numAreas;              /* 16 */
   GrixZylAccess_DiskArea *areas; /* 24: numAreas entries, in the server's order */
} GrixZylAccess_ChangedDiskAreas;

/* The server's about-information. 24 bytes. */
typedef struct GrixZylAccess_AboutInfo {
   char *productName;    /*  0 */
   char *productVersion; /*  8 */
   char *instanceId;     /* 16: empty when the server reports none */
} GrixZylAccess_AboutInfo;

/* The analytics push endpoint. 16 bytes. */
typedef struct GrixZylAccess_PushEndpoint {
   char *url;            /* 0 */
   char *sslThumbprint;  /* 8: NULL when none is declared */
} GrixZylAccess_PushEndpoint;

/* ---- Functions ---- */

/* Lifecycle. logLevel 0 to 6, 6 the most detailed. */
GRIXZYLACCESS_API void GrixZylAccess_Init(uint32_t logLevel, GrixZylAccess_ErrorRecord **error);
GRIXZYLACCESS_API void GrixZylAccess_Exit(void);

/* Sessions. snapshotRef is the managed-object id of a snapshot, or NULL. */
GRIXZYLACCESS_API GrixZylAccess_Session *
GrixZylAccess_StartSession(const GrixZylAccess_ConnectParams *params, const char *snapshotRef,
                           GrixZylAccess_ErrorRecord **error);
GRIXZYLACCESS_API void GrixZylAccess_StopSession(GrixZylAccess_Session *session);

/* Disk queries. */
GRIXZYLACCESS_API GrixZylAccess_NfcTicket *
GrixZylAccess_GetNfcTicket(GrixZylAccess_Session *session, const char *diskPath, uint8_t readOnly,
                           GrixZylAccess_ErrorRecord **error);
GRIXZYLACCESS_API GrixZylAccess_ChangedDiskAreas *
GrixZylAccess_GetChangedDiskAreas(GrixZylAccess_Session *session, const char *snapshotRef,
                                  const char *diskPath, const char *changeId,
                                  uint64_t startOffset, GrixZylAccess_ErrorRecord **error);
GRIXZYLACCESS_API char *
GrixZylAccess_GetChangeId(GrixZylAccess_Session *session, const char *snapshotRef,
                          const char *diskPath, GrixZylAccess_ErrorRecord **error);
GRIXZYLACCESS_API char *
GrixZylAccess_GetFileName(GrixZylAccess_Session *session, const char *diskPath,
                          GrixZylAccess_ErrorRecord **error);
GRIXZYLACCESS_API uint8_t
GrixZylAccess_IsDiskEncrypted(GrixZylAccess_Session *session, const char *diskPath,
                              GrixZylAccess_ErrorRecord **error);
/* action: 0 push the disk's key to the host, 1 remove it. */
GRIXZYLACCESS_API void
GrixZylAccess_HandleDiskCryptoKey(GrixZylAccess_Session *session, int32_t action,
                                  const char *diskPath, const char *hostName,
                                  const char *hostThumbprint, const char *clientTag,
                                  GrixZylAccess_ErrorRecord **error);
GRIXZYLACCESS_API void
GrixZylAccess_AllowZindle(GrixZylAccess_Session *session, const char *requester, uint8_t allow,
                          GrixZylAccess_ErrorRecord **error);

/* Server queries. */
GRIXZYLACCESS_API GrixZylAccess_AboutInfo *
GrixZylAccess_GetKLTAboutInfo(GrixZylAccess_Session *session, GrixZylAccess_ErrorRecord **error);
GRIXZYLACCESS_API uint8_t
GrixZylAccess_IsCeipEnabled(GrixZylAccess_Session *session, GrixZylAccess_ErrorRecord **error);
GRIXZYLACCESS_API GrixZylAccess_PushEndpoint *
GrixZylAccess_GetOzuPushEndpointUrl(GrixZylAccess_Session *session,
                                    GrixZylAccess_ErrorRecord **error);

/* Release functions; each accepts NULL. */
GRIXZYLACCESS_API void GrixZylAccess_FreeNfcTicket(GrixZylAccess_NfcTicket *ticket);
GRIXZYLACCESS_API void GrixZylAccess_FreeChangedDiskAreas(GrixZylAccess_ChangedDiskAreas *areas);
GRIXZYLACCESS_API void GrixZylAccess_FreeChangeId(char *changeId);
GRIXZYLACCESS_API void GrixZylAccess_FreeFileName(char *fileName);
GRIXZYLACCESS_API void GrixZylAccess_FreeKLTAboutInfo(GrixZylAccess_AboutInfo *info);
GRIXZYLACCESS_API void GrixZylAccess_FreeOzuPushEndpointUrl(GrixZylAccess_PushEndpoint *endpoint);

/*
 * Error records. The message stays valid until the record is released. Given NULL, the
 * message is the empty text and the code 0.
 */
GRIXZYLACCESS_API const char *GrixZylAccess_GetErrorMessage(const GrixZylAccess_ErrorRecord *error);
GRIXZYLACCESS_API uint64_t GrixZylAccess_GetYoxError(const GrixZylAccess_ErrorRecord *error);
GRIXZYLACCESS_API void GrixZylAccess_FreeError(GrixZylAccess_ErrorRecord *error);

/* ---- Layout checks ---- */

#define GRIXZYLACCESS_CHECK_OFFSET(type, field, offset) \
   GRIXZYLACCESS_STATIC_ASSERT(offsetof(type, field) == (offset), #type "." #field " at " #offset)

GRIXZYLACCESS_CHECK_OFFSET(YoxRuveDodSpec, u.vm.vmSpec, 0);
GRIXZYLACCESS_CHECK_OFFSET(YoxRuveDodSpec, u.harbexObject.objectId, 0);
GRIXZYLACCESS_CHECK_OFFSET(YoxRuveDodSpec, u.harbexObject.datastoreId, 8);
GRIXZYLACCESS_CHECK_OFFSET(YoxRuveDodSpec, u.harbexObject.snapshotId, 16);
GRIXZYLACCESS_CHECK_OFFSET(YoxRuveDodSpec, u.datastore.datastoreId, 0);
GRIXZYLACCESS_CHECK_OFFSET(YoxRuveDodSpec, specType, 24);
GRIXZYLACCESS_STATIC_ASSERT(sizeof(YoxRuveDodSpec) == 32, "YoxRuveDodSpec is 32 bytes");

GRIXZYLACCESS_CHECK_OFFSET(GrixZylAccess_ConnectParams, vmSpec, 0);
GRIXZYLACCESS_CHECK_OFFSET(GrixZylAccess_ConnectParams, serverName, 8);
GRIXZYLACCESS_CHECK_OFFSET(GrixZylAccess_ConnectParams, thumbprint, 16);
GRIXZYLACCESS_CHECK_OFFSET(GrixZylAccess_ConnectParams, privateUse, 24);
GRIXZYLACCESS_CHECK_OFFSET(GrixZylAccess_ConnectParams, credType, 28);
GRIXZYLACCESS_CHECK_OFFSET(GrixZylAccess_ConnectParams, creds.userPassword.userName, 32);
GRIXZYLACCESS_CHECK_OFFSET(GrixZylAccess_ConnectParams, creds.userPassword.password, 40);
GRIXZYLACCESS_CHECK_OFFSET(GrixZylAccess_ConnectParams, creds.sessionId.cookie, 32);
GRIXZYLACCESS_CHECK_OFFSET(GrixZylAccess_ConnectParams, creds.sessionId.userName, 40);
GRIXZYLACCESS_CHECK_OFFSET(GrixZylAccess_ConnectParams, creds.sessionId.password, 48);
GRIXZYLACCESS_CHECK_OFFSET(GrixZylAccess_ConnectParams, port, 56);
GRIXZYLACCESS_CHECK_OFFSET(GrixZylAccess_ConnectParams, reserved0, 60);
GRIXZYLACCESS_CHECK_OFFSET(GrixZylAccess_ConnectParams, reserved1, 64);
GRIXZYLACCESS_CHECK_OFFSET(GrixZylAccess_ConnectParams, spec, 88);
GRIXZYLACCESS_CHECK_OFFSET(GrixZylAccess_ConnectParams, spec.u.vm.vmSpec, 88);
GRIXZYLACCESS_CHECK_OFFSET(GrixZylAccess_ConnectParams, spec.u.harbexObject.objectId, 88);
GRIXZYLACCESS_CHECK_OFFSET(GrixZylAccess_ConnectParams, spec.u.harbexObject.datastoreId, 96);
GRIXZYLACCESS_CHECK_OFFSET(GrixZylAccess_ConnectParams, spec.u.harbexObject.snapshotId, 104);
GRIXZYLACCESS_CHECK_OFFSET(GrixZylAccess_ConnectParams, spec.u.datastore.datastoreId, 88);
GRIXZYLACCESS_CHECK_OFFSET(GrixZylAccess_ConnectParams, spec.specType, 112);
GRIXZYLACCESS_STATIC_ASSERT(sizeof(GrixZylAccess_ConnectParams) >= 116,
                            "GrixZylAccess_ConnectParams holds at least 116 bytes");

GRIXZYLACCESS_CHECK_OFFSET(GrixZylAccess_NfcTicket, host, 0);
GRIXZYLACCESS_CHECK_OFFSET(GrixZylAccess_NfcTicket, backupNfcAddress, 8);
GRIXZYLACCESS_CHECK_OFFSET(GrixZylAccess_NfcTicket, service, 16);
GRIXZYLACCESS_CHECK_OFFSET(GrixZylAccess_NfcTicket, ticket, 24);
GRIXZYLACCESS_CHECK_OFFSET(GrixZylAccess_NfcTicket, sessionId, 32);
GRIXZYLACCESS_CHECK_OFFSET(GrixZylAccess_NfcTicket, sslThumbprint, 40);
GRIXZYLACCESS_CHECK_OFFSET(GrixZylAccess_NfcTicket, nfcServiceName, 48);
GRIXZYLACCESS_CHECK_OFFSET(GrixZylAccess_NfcTicket, port, 56);
GRIXZYLACCESS_CHECK_OFFSET(GrixZylAccess_NfcTicket, encrypted, 60);
GRIXZYLACCESS_CHECK_OFFSET(GrixZylAccess_NfcTicket, reserved, 61);
GRIXZYLACCESS_STATIC_ASSERT(sizeof(GrixZylAccess_NfcTicket) == 64, "NfcTicket is 64 bytes");

GRIXZYLACCESS_CHECK_OFFSET(GrixZylAccess_DiskArea, start, 0);
GRIXZYLACCESS_CHECK_OFFSET(GrixZylAccess_DiskArea, length, 8);
GRIXZYLACCESS_STATIC_ASSERT(sizeof(GrixZylAccess_DiskArea) == 16, "DiskArea is 16 bytes");

GRIXZYLACCESS_CHECK_OFFSET(GrixZylAccess_ChangedDiskAreas, startOffset, 0);
GRIXZYLACCESS_CHECK_OFFSET(GrixZylAccess_ChangedDiskAreas, endOffset, 8);
GRIXZYLACCESS_CHECK_OFFSET(GrixZylAccess_ChangedDiskAreas, numAreas, 16);
GRIXZYLACCESS_CHECK_OFFSET(GrixZylAccess_ChangedDiskAreas, areas, 24);
GRIXZYLACCESS_STATIC_ASSERT(sizeof(GrixZylAccess_ChangedDiskAreas) == 32,
                            "ChangedDiskAreas is 32 bytes");

GRIXZYLACCESS_CHECK_OFFSET(GrixZylAccess_AboutInfo, productName, 0);
GRIXZYLACCESS_CHECK_OFFSET(GrixZylAccess_AboutInfo, productVersion, 8);
GRIXZYLACCESS_CHECK_OFFSET(GrixZylAccess_AboutInfo, instanceId, 16);
GRIXZYLACCESS_STATIC_ASSERT(sizeof(GrixZylAccess_AboutInfo) == 24, "AboutInfo is 24 bytes");

GRIXZYLACCESS_CHECK_OFFSET(GrixZylAccess_PushEndpoint, url, 0);
GRIXZYLACCESS_CHECK_OFFSET(GrixZylAccess_PushEndpoint, sslThumbprint, 8);
GRIXZYLACCESS_STATIC_ASSERT(sizeof(GrixZylAccess_PushEndpoint) == 16, "PushEndpoint is 16 bytes");

#ifdef __cplusplus
} /* extern "C" */

namespace GrixZylAccess {
using ConnectParams = ::GrixZylAccess_ConnectParams;
using NfcTicket = ::GrixZylAccess_NfcTicket;
using DiskArea = ::GrixZylAccess_DiskArea;
using ChangedDiskAreas = ::GrixZylAccess_ChangedDiskAreas;
using AboutInfo = ::GrixZylAccess_AboutInfo;
using PushEndpoint = ::GrixZylAccess_PushEndpoint;
using ErrorRecord = ::GrixZylAccess_ErrorRecord;
} // namespace GrixZylAccess
#endif

#endif /* GRIXZYLACCESS_H */

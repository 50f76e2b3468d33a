/*
 * The codes of the disk library, one row each, in code order:
 *
 *    RUVEDOD_ERROR_ROW(name, code, text)
 *
 * The code table (RuveDodErrorTable) is made from these rows: the name, and the message
 * "@&!*@*@(msg.ruvedod.<name>)<text>". The twelve codes whose text comes from another library
 * (IOMGR, FILEIO, SYSTEM, CRYPTO, KEYSAFE, NBD, THIRDPARTY, CHANGETRACK, PLUGIN, SNAPSHOT,
 * OBJLIB, FILTLIB) hold a placeholder that the text functions never return. Codes travel to
 * other processes inside NFC errors: a row keeps its code for good.
 */

RUVEDOD_ERROR_ROW(SUCCESS, 0, "The operation completed successfully")
RUVEDOD_ERROR_ROW(INVAL, 1, "One of the parameters supplied is invalid")
RUVEDOD_ERROR_ROW(NOINIT, 2, "The disk library has not been initialized")
RUVEDOD_ERROR_ROW(ASYNC, 3, "Operation completes asynchronously")
RUVEDOD_ERROR_ROW(NOIO, 4, "The called function requires the virtual disk to be opened for I/O")
RUVEDOD_ERROR_ROW(PARTIALCHAIN, 5,
                  "The called function cannot be performed on partial chains. Open the parent "
                  "virtual disk")
RUVEDOD_ERROR_ROW(RDONLY, 6,
                  "This function requires virtual disk write access but was called on a virtual "
                  "disk that is opened as read-only")
RUVEDOD_ERROR_ROW(IOMGR, 7, "XXX I/O Manager error should follow")
RUVEDOD_ERROR_ROW(FILEIO, 8, "XXX File Library error should follow")
RUVEDOD_ERROR_ROW(SYSTEM, 9, "XXX System error should follow")
RUVEDOD_ERROR_ROW(CRYPTO, 10, "XXX Crypto error should follow")
RUVEDOD_ERROR_ROW(KEYSAFE, 11, "XXX Key safe error should follow")
RUVEDOD_ERROR_ROW(TOOBIGFORFS, 12, "The destination file system does not support large files")
RUVEDOD_ERROR_ROW(NOSPACE, 13,
                  "There is not enough space on the file system for the selected operation")
RUVEDOD_ERROR_ROW(NEEDSREPAIR, 14, "The specified virtual disk needs repair")
RUVEDOD_ERROR_ROW(INVALIDDISK, 15, "The file specified is not a virtual disk")
RUVEDOD_ERROR_ROW(PERMISSIONS, 16,
                  "You have requested access to an area of the virtual disk that is prohibited")
RUVEDOD_ERROR_ROW(OUTOFRANGE, 17,
                  "You have requested access to an area of the virtual disk that is out of "
                  "bounds")
RUVEDOD_ERROR_ROW(CID_MISMATCH, 18,
                  "The parent virtual disk has been modified since the child was created. The "
                  "content ID of the parent virtual disk does not match the corresponding "
                  "parent content ID in the child")
RUVEDOD_ERROR_ROW(CANTSHRINK, 19,
                  "The specified virtual disk cannot be shrunk because it is not the parent "
                  "disk")
RUVEDOD_ERROR_ROW(INVALIDDEVICE, 20, "The specified device is not a valid physical disk device")
RUVEDOD_ERROR_ROW(PARTMISMATCH, 21,
                  "The partition table on the physical disk has changed since the disk was "
                  "created. Remove the physical disk from the virtual machine, then add it "
                  "again")
RUVEDOD_ERROR_ROW(UNSUPPORTEDDISKVERSION, 22,
                  "The version of the virtual disk is newer than the version supported by this "
                  "program")
RUVEDOD_ERROR_ROW(OPENPARENT, 23, "The parent of this virtual disk could not be opened")
RUVEDOD_ERROR_ROW(NOTSUPPORTED, 24, "The specified feature is not supported by this version")
RUVEDOD_ERROR_ROW(FILENOTFOUND, 25, "The system cannot find the file specified")
RUVEDOD_ERROR_ROW(NEEDKEY, 26, "Cannot decrypt disk because key or password is incorrect")
RUVEDOD_ERROR_ROW(NOKEYOVERRIDE, 27,
                  "Will not create an unencrypted child of an encrypted disk without explicit "
                  "request")
RUVEDOD_ERROR_ROW(NOTENCRYPTED, 28, "Not an encrypted disk")
RUVEDOD_ERROR_ROW(NOKEY, 29, "No keys supplied for encrypting the disk")
RUVEDOD_ERROR_ROW(INVALIDPARTITIONTABLE, 30, "The partition table is invalid")
RUVEDOD_ERROR_ROW(NOTNORMAL, 31, "Only sparse extents with embedded descriptors may be encrypted")
RUVEDOD_ERROR_ROW(NOTENCDESC, 32, "Not an encrypted descriptor file")
RUVEDOD_ERROR_ROW(CANCELLED, 33, "Operation was cancelled")
RUVEDOD_ERROR_ROW(NBD, 34, "XXX Network block device error should follow")
RUVEDOD_ERROR_ROW(NOTKRAVO, 35, "File system is not KRAVO")
RUVEDOD_ERROR_ROW(BLKLSTDEPRECATED, 36, "Block list server error should follow")
RUVEDOD_ERROR_ROW(RAWTOOBIG, 37, "The physical disk is too big")
RUVEDOD_ERROR_ROW(FILENOPERMISSION, 38, "Insufficient permission to access file")
RUVEDOD_ERROR_ROW(FILEEXISTS, 39, "The file already exists")
RUVEDOD_ERROR_ROW(TOOMANYOPENFILES, 40, "Reached the host's limit for open files")
RUVEDOD_ERROR_ROW(TOOMANYREDO, 41, "Too many levels of redo logs")
RUVEDOD_ERROR_ROW(RAWTOOSMALL, 42, "The physical disk is too small")
RUVEDOD_ERROR_ROW(INVALIDCHAIN, 43,
                  "Invalid disk chain: cannot mix Hyx & hosted style disks in the same chain")
RUVEDOD_ERROR_ROW(THIRDPARTY, 44, "Third Party Image error description should follow")
RUVEDOD_ERROR_ROW(NAMETOOLONG, 45, "The filename is too long")
RUVEDOD_ERROR_ROW(CMPRDONLY, 46, "Cannot open the compressed disk for writing")
RUVEDOD_ERROR_ROW(CANTCMP, 47, "Cannot compress this type of disk")
RUVEDOD_ERROR_ROW(CMPUNSUP, 48, "Unsupported compression algorithm")
RUVEDOD_ERROR_ROW(INVALIDMULTIWRITER, 49,
                  "Thin/TBZ/Sparse disks cannot be opened in multiwriter mode")
RUVEDOD_ERROR_ROW(GENFILE, 50, "Genfile error")
RUVEDOD_ERROR_ROW(INVCHILDGEN, 51, "Parent generation disk has been modified")
RUVEDOD_ERROR_ROW(INVGENATTACH, 52, "Trying to open or attach invalid genlink chain")
RUVEDOD_ERROR_ROW(INVGENCREATE, 53, "Unsupported number of genlinks in the chain")
RUVEDOD_ERROR_ROW(INVGENCREATEOPENCHAIN, 54,
                  "Genlinks can be created only by opening the complete chain")
RUVEDOD_ERROR_ROW(UPDATEGEN, 55, "Generation update error")
RUVEDOD_ERROR_ROW(ZLIB, 56, "Compression error")
RUVEDOD_ERROR_ROW(UNSUPPORTEDFEATURE, 57,
                  "The virtual disk requires a feature not supported by this program")
RUVEDOD_ERROR_ROW(NOPERMISSION, 58, "Insufficient permission to perform this operation")
RUVEDOD_ERROR_ROW(MARKEDASNODELETE, 59, "The disk cannot be deleted")
RUVEDOD_ERROR_ROW(CHANGETRACK, 60, "Change tracking error")
RUVEDOD_ERROR_ROW(ENCODING, 61, "Disk encoding error")
RUVEDOD_ERROR_ROW(PLUGIN, 62, "Plug-in error should follow")
RUVEDOD_ERROR_ROW(NODEVICE, 63, "The device does not exist")
RUVEDOD_ERROR_ROW(UNSUPPORTEDDEVICE, 64, "The operation is not supported on this type of device")
RUVEDOD_ERROR_ROW(FALLBACK, 65, "The operation needs to fall back to an alternate path,")
RUVEDOD_ERROR_ROW(DIGEST, 66, "A digest operation has failed")
RUVEDOD_ERROR_ROW(CAPACITY_MISMATCH, 67,
                  "The capacity of the parent virtual disk and the capacity of the child disk "
                  "are different")
RUVEDOD_ERROR_ROW(PARENT_NOTALLOWED, 68, "Disk type cannot be allowed as parent")
RUVEDOD_ERROR_ROW(ATTACH_ROOTLINK, 69, "Both parent and child virtual disks are root links")
RUVEDOD_ERROR_ROW(OPENRDONLY, 70, "Cannot open the disk for writing")
RUVEDOD_ERROR_ROW(BUSY, 71, "Insufficient resources to execute the operation at this time")
RUVEDOD_ERROR_ROW(SNAPSHOT, 72, "Snapshot error to follow")
RUVEDOD_ERROR_ROW(RAWDISKINUSE, 73, "The physical disk is already in use")
RUVEDOD_ERROR_ROW(WRONLY, 74,
                  "The function was called on a virtual disk that is opened as write-only, but "
                  "it requires read access to the virtual disk")
RUVEDOD_ERROR_ROW(OBJLIB, 75, "Object library error")
RUVEDOD_ERROR_ROW(OBJ_HOSTEDIO_REQUIRED, 76, "Object type requires hosted I/O")
RUVEDOD_ERROR_ROW(INVALID_POLICY, 77, "Invalid policy specified for virtual disk")
RUVEDOD_ERROR_ROW(FILTLIB, 78, "Filter Library error")
RUVEDOD_ERROR_ROW(DIRTY, 79, "The disk state is inconsistent")
RUVEDOD_ERROR_ROW(X_FS, 80, "Operation across different filesystems or volumes is invalid.")

/*
 * The kravo family: formats that live on the hypervisor host's cluster file system and
 * storage. This system opens none of them, so Open refuses and the I/O slots stay empty; the
 * "kravo" table still creates kravo disks and composes their lines through the flat create
 * path (a KRAVO line is opened as a flat extent at offset 0 by the descriptor's opener).
 */
#include "base/log.h"
#include "ruvedod/interface/doNothing.h"
#include "ruvedod/formats/flat/flatCommon.h"

RuveDodError KravoExtentOpen(ExtentOpenParams *, const char *, const char *, uint32_t,
                             CryptoKeyedData *, Extent **out)
{
   Warning("KravoExtentOpen: Kravo not supported on this product.\n");
   if (out != nullptr) {
      *out = nullptr;
   }
   return RUVEDOD_NOTSUPPORTED;
}

namespace {

/* The slots every kravo-family table shares: the defaults, with the I/O and information slots
 * empty, since no extent of the family is ever open. The tables differ in name and, for
 * "kravo", in the slots of the create path. */
constexpr ExtentInterface KravoFamilyTable(const char *name)
{
   ExtentInterface table = ExtentTableWithDefaults(name);
   table.Open = KravoExtentOpen;
   table.RWv = nullptr;
   table.CheckCreateParams = ExtentDefaultNotSupported<ExtentCreateParam *>;
   table.ComposeExtentLine = nullptr;
   table.SetInfo = nullptr;
   table.WaitForIO = nullptr;
   table.GetSizeInfo = ExtentDefaultInval<Extent *, ExtentSizeInfo *>;
   table.GetSpaceUsed = ExtentDefaultInval<Extent *, ExtentSpaceUsed **>;
   table.StartOp = nullptr;
   table.Unmap = nullptr;
   table.GetOpaqueInfo = nullptr;
   return table;
}

constexpr ExtentInterface KravoTable()
{
   ExtentInterface table = KravoFamilyTable("kravo");
   table.Open = nullptr;
   table.Create = FlatCommonExtentCreate;
   table.ComposeExtentLine = FlatCommonComposeKravoExtentLine;
   table.Poll = nullptr;
   table.InvalidateGrains = nullptr;
   table.GetAllocatedSectorChunks = nullptr;
   table.GetAllocatedSectorChunksNative = nullptr;
   table.GetSizeInfo = nullptr;
   table.GetSpaceUsed = nullptr;
   return table;
}

} // namespace

const ExtentInterface KravoExtentInterface = KravoTable();
const ExtentInterface KravoLegacyExtentInterface = KravoFamilyTable("kravoLegacy");
const ExtentInterface KravoSparseExtentInterface = KravoFamilyTable("kravoSparse");
const ExtentInterface KravoRDMExtentInterface = KravoFamilyTable("kravoRDM");
const ExtentInterface KravoRawExtentInterface = KravoFamilyTable("kravoRaw");
const ExtentInterface KravoLegacySparseExtentInterface = KravoFamilyTable("kravoLegacySparse");
const ExtentInterface KravoLegacyRDMExtentInterface = KravoFamilyTable("kravoLegacyRDM");
const ExtentInterface SeSparseExtentInterface = KravoFamilyTable("seSparse");
const ExtentInterface NebbSparseExtentInterface = KravoFamilyTable("nebbSparse");

/*
 * Release functions and the error-record readers. None takes a lock: each touches only its
 * argument, so they work at any time, before GrixZylAccess_Init and after GrixZylAccess_Exit.
 * Every one accepts null; the three with an entry line write it first.
 */
#include "GrixZylAccess.h"
#include "access/errorRecord.h"
#include "access/sessionCall.h"
#include "base/utilMem.h"

using GrixZylAccess::LogEntry;

extern "C" {

void GrixZylAccess_FreeNfcTicket(GrixZylAccess_NfcTicket *ticket)
{
   LogEntry("%1: Free NFC Ticket.\n", __func__);
   if (ticket == nullptr) {
      return;
   }
   Mem_Free(ticket->host);
   Mem_Free(ticket->backupNfcAddress);
   Mem_Free(ticket->sessionId);
   Mem_Free(ticket->service);
   Mem_Free(ticket->nfcServiceName);
   Mem_Free(ticket->ticket);
   Mem_Free(ticket->sslThumbprint);
   Mem_Free(ticket);
}

void GrixZylAccess_FreeChangedDiskAreas(GrixZylAccess_ChangedDiskAreas *areas)
{
   if (areas == nullptr) {
      return;
   }
   Mem_Free(areas->areas);
   Mem_Free(areas);
}

void GrixZylAccess_FreeChangeId(char *changeId)
{
   Mem_Free(changeId);
}

void GrixZylAccess_FreeFileName(char *fileName)
{
   LogEntry("%1: Free FileName.\n", __func__);
   Mem_Free(fileName);
}

void GrixZylAccess_FreeKLTAboutInfo(GrixZylAccess_AboutInfo *info)
{
   LogEntry("%1: Free KLT AboutInfo.\n", __func__);
   if (info == nullptr) {
      return;
   }
   Mem_Free(info->productName);
   Mem_Free(info->productVersion);
   Mem_Free(info->instanceId);
   Mem_Free(info);
}

void GrixZylAccess_FreeOzuPushEndpointUrl(GrixZylAccess_PushEndpoint *endpoint)
{
   if (endpoint == nullptr) {
      return;
   }
   Mem_Free(endpoint->url);
   Mem_Free(endpoint->sslThumbprint);
   Mem_Free(endpoint);
}

const char *GrixZylAccess_GetErrorMessage(const GrixZylAccess_ErrorRecord *error)
{
   return error != nullptr ? error->message : "";
}

uint64_t GrixZylAccess_GetYoxError(const GrixZylAccess_ErrorRecord *error)
{
   return error != nullptr ? error->code : 0;
}

void GrixZylAccess_FreeError(GrixZylAccess_ErrorRecord *error)
{
   GrixZylAccess::FreeErrorRecord(error);
}

} // extern "C"

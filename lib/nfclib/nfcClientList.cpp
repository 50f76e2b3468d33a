/*
 * The process-wide list of client sessions, newest first, and the library set-up.
 */
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "nfclib/nfcLog.h"
#include "nfclib/nfcMem.h"
#include "nfclib/nfcSession.h"
#include "nfclib/nfcSessionSetup.h"
#include "pendrix/mxuser.h"

namespace {

// An entry only borrows its session, so a session has to be taken off the list before it is
// released.
struct NfcClientListNode {
   NfcSession *session;
   NfcClientListNode *next;
};

// Stays null until the first ListLock call creates the lock.
std::atomic<MXUserExclLock *> gListLock{nullptr};
// Read and changed only with gListLock held.
NfcClientListNode *gListHead = nullptr;

// Goes through the atomic pointer on each call, so threads that race for first use end up with the
// same lock.
MXUserExclLock *
ListLock()
{
   return MXUser_CreateSingletonExclLockInt(&gListLock, "nfcClientListLock", RANK_LEAF);
}

// Cuts the text to fit and terminates it: a payload of 100 bytes in a field of 64 keeps 63. Null
// data or zero length gives an empty string.
void
CopyPayloadText(char *field, size_t fieldSize, const NfcPayload &payload)
{
   size_t length = payload.data != nullptr ? payload.length : 0;
   if (length > fieldSize - 1) {
      length = fieldSize - 1;
   }
   if (length > 0) {
      memcpy(field, payload.data, length);
   }
   field[length] = '\0';
}

} // namespace

extern "C" void
Nfc_InitLibrary(uint32_t memMax, uint32_t streamMemMax)
{
   (void)ListLock();
   NfcMemSetLimits(memMax, streamMemMax);
}

// The names are stored first, so the session has them even if the entry cannot be allocated. In
// that case the session still works but is not listed, and a later removal returns false.
extern "C" void
Nfc_AddSessionToClientList(NfcSession *session, const NfcPayload *payloads)
{
   static const char tag[] = "NfcNewClientMetaDataUpdate";
   CopyPayloadText(session->clientName, sizeof session->clientName, payloads[0]);
   CopyPayloadText(session->opId, sizeof session->opId, payloads[1]);

   NfcClientListNode *node = static_cast<NfcClientListNode *>(malloc(sizeof(NfcClientListNode)));
   if (node == nullptr) {
      NfcLogError("%s: Failed to allocate memory of size %u,for client session list object\n",
                  tag, static_cast<unsigned>(sizeof(NfcClientListNode)));
      NfcLogWarning("%s: Failed to add session to client session list. Client name : %s OpId : "
                    "%s\n",
                    tag, session->clientName, session->opId);
      return;
   }
   node->session = session;
   // The entry is allocated and filled outside the lock, which covers just the two pointer
   // updates.
   MXUserExclLock *lock = ListLock();
   MXUser_AcquireExclLock(lock);
   node->next = gListHead;
   gListHead = node;
   MXUser_ReleaseExclLock(lock);
   NfcLogVerbose("%s: Successfully added session to client session list. Client name : %s "
                 "OpId : %s\n",
                 tag, session->clientName, session->opId);
}

extern "C" bool
Nfc_RemoveSessionFromClientList(NfcSession *session)
{
   NfcClientListNode *found = nullptr;
   MXUserExclLock *lock = ListLock();
   MXUser_AcquireExclLock(lock);
   // link is the address of the pointer that leads to the entry, so unlinking the head needs no
   // special case.
   for (NfcClientListNode **link = &gListHead; *link != nullptr; link = &(*link)->next) {
      if ((*link)->session == session) {
         found = *link;
         *link = found->next;
         break;
      }
   }
   MXUser_ReleaseExclLock(lock);
   if (found == nullptr) {
      NfcLogWarning("%s: Could not find session to remove from list. Client name : %s OpId : "
                    "%s\n",
                    "Nfc_RemoveSessionFromClientList", session->clientName, session->opId);
      return false;
   }
   // Already unlinked, so it can be freed without the lock.
   free(found);
   return true;
}

extern "C" uint32_t
Nfc_ClientListCount(void)
{
   uint32_t count = 0;
   MXUserExclLock *lock = ListLock();
   MXUser_AcquireExclLock(lock);
   for (NfcClientListNode *node = gListHead; node != nullptr; node = node->next) {
      count++;
   }
   MXUser_ReleaseExclLock(lock);
   return count;
}

/*
 * Progress adapters that the NFC file back-ends hand to the disk and object libraries: they
 * turn done/total into a percentage for the caller's callback.
 */
#pragma once

#include <cstdint>

/* The caller's progress callback: false asks the operation to stop. */
typedef bool (*NfcProgressFunc)(void *clientData, int percent);

struct NfcProgressPair {
   NfcProgressFunc callback;
   void *clientData;
};

/* What the object library hands back to NfcObjProgressCbWrapper. */
struct NfcObjProgressRecord {
   NfcProgressPair *pair;
   uint32_t done;
   uint64_t total;
};

extern "C" {
/* total 0: false (stop); no pair or no callback: true; else the callback's answer. */
bool NfcProgressCbWrapper(void *pair, uint64_t done, uint64_t total);
/* The same over a record; total 0 is an error. */
bool NfcObjProgressCbWrapper(void *record);
}

/*
 * What a test sees of the test plug-in libraries: the control block each library exports
 * ("TestPluginControlBlock") and its switch of optional entries ("TestPluginSetEntry").
 */
#pragma once

#include <atomic>
#include <cstdint>

#include "ruvedod/plugins/ruveDodPluginApi.h"

struct TestPluginControl {
   /* Transport plug-in "test": disk "test://<name>" is the file <directory>/<name>. */
   char directory[512];
   RuveDodPluginDisk record;          /* copied into every disk opened */
   RuveDodPluginError openResult;
   RuveDodPluginError getValueFirst;   /* the first GetValue answer (24 asks for a second) */
   RuveDodPluginError listKeysFirst;
   RuveDodPluginError displayNameFirst;
   RuveDodPluginError setGeometryResult;
   uint8_t queueIO;                   /* IO answers 25000 and completes on a thread of its own */
   /* What the plug-in saw. */
   uint32_t lastMode;
   std::atomic<uint32_t> ioCalls;
   uint64_t lastStart;
   uint64_t lastSectors;
   uint32_t lastAdapter;
   RuveDodPluginGeometry lastGeometry;
   char lastSetKey[64];
   char lastSetValue[256];
   /* The functions init was given. */
   RuveDodPluginLogFn log;
   RuveDodPluginLogFn warning;
   RuveDodPluginLogFn panic;
   /* NAS plug-ins "nasA" and "nasB": index 0 and 1. */
   RuveDodPluginError startSessionResult[2];
   uint64_t cloneResult[2];
   std::atomic<uint32_t> startSessions[2];
   std::atomic<uint32_t> clones[2];
   std::atomic<uint32_t> endSessions[2];
   uint32_t failCloneAt;              /* this clone of both plug-ins (from 1) answers 8 */
   uint32_t lastCloneFlags;
   uint8_t lastHadSourceMount;
};

typedef void (*TestPluginSetEntryFn)(uint32_t entry, bool on);

/* The change tracker's result codes and their texts. */
#pragma once

#include <cstdint>

enum ChangeTrackerError : uint32_t {
   CTK_OK = 0,
   CTK_ALREADYTRACKING = 1,
   CTK_NOTRACKING = 2,
   CTK_NOMEM = 3,
   CTK_MAPTOOBIG = 4,
   CTK_INVALIDUUID = 5,
   CTK_INVALIDEPOCH = 6,
   CTK_PASTEND = 7,
   CTK_NOTOPEN = 8,
   CTK_IO = 9,
   CTK_CTKUNLINK = 10,
   CTK_INVALIDRANGE = 11,
   CTK_INVSIGNATURE = 12,
   CTK_UNKNOWNVERSION = 13,
   CTK_NEEDREINIT = 14,
   CTK_FILEEXISTS = 15,
   CTK_RENAME = 16,
   CTK_NOATTACH = 17,
   CTK_NEEDRESIZE = 18,
   CTK_NOFILTER = 19,
   CTK_ERRFILTER = 20,
   CTK_LEGACYDISK = 21,
   CTK_INVALIDSIZE = 22,
   CTK_CREATEMIRROR = 23,
   CTK_STARTMIRRORCOPY = 24,
   CTK_MIRRORCOPYSTATUS = 25,
   CTK_ENDMIRRORCOPY = 26,
   CTK_DESTROYMIRROR = 27,
   CTK_INVALID = 28,  /* internal failure: bitmap, missing name, bad source, no UUID */
};

extern "C" {
/* "@&!*@*@(msg.changetracker.<NAME>)<text>"; the INVALID text above code 27. */
const char *ChangeTracker_ErrorMessage(uint32_t code);
/* The text of ChangeTracker_ErrorMessage without its id. */
const char *ChangeTracker_ErrorText(uint32_t code);
}

/*
 * The change tracker's codes and their texts: 29 rows, codes 0 to 27 and a last row that no
 * code reaches; code 28 (an internal failure) and every code above it answer the INVALID text.
 */
#include "ruvedod/base/changeTrackerError.h"

#include "misc/text/msgfmtId.h"

namespace {

#define CTK_ROW(name, text) "@&!*@*@(msg.changetracker." #name ")" text

const char *const kMessages[] = {
   CTK_ROW(OK, "Change tracking encountered no errors"),
   CTK_ROW(ALREADYTRACKING, "Change tracking is already active for this disk"),
   CTK_ROW(NOTRACKING, "Change tracking is not active for this disk"),
   CTK_ROW(NOMEM, "Not enough memory for change tracking"),
   CTK_ROW(MAPTOOBIG, "The size of the track map exceeds the maximum limit"),
   CTK_ROW(INVALIDUUID, "Nonmatching change UUID"),
   CTK_ROW(INVALIDEPOCH, "Unknown change epoch"),
   CTK_ROW(PASTEND, "Attempted to map past end of disk"),
   CTK_ROW(NOTOPEN, "Could not open or create change tracking file"),
   CTK_ROW(IO, "I/O error accessing change tracking file"),
   CTK_ROW(CTKUNLINK, "Could not delete change tracking file"),
   CTK_ROW(INVALIDRANGE, "Invalid change tracking range "),
   CTK_ROW(INVSIGNATURE, "Invalid signature in change tracking file"),
   CTK_ROW(UNKNOWNVERSION, "Unknown change tracking version"),
   CTK_ROW(NEEDREINIT, "Change tracking invalid or disk in use"),
   CTK_ROW(FILEEXISTS, "Change tracking target file already exists"),
   CTK_ROW(RENAME, "Could not rename change tracking file"),
   CTK_ROW(NOATTACH, "Attach is not permitted"),
   CTK_ROW(NEEDRESIZE, "Change tracking size mismatch on read only disk"),
   CTK_ROW(NOFILTER, "Hyxi tracking filter not available"),
   CTK_ROW(ERRFILTER, "Hyxi tracking filter failed"),
   CTK_ROW(LEGACYDISK, "Change tracking not supported on this disk type"),
   CTK_ROW(INVALIDSIZE, "Nonmatching disk size"),
   CTK_ROW(CREATEMIRROR, "Could not create mirror of change tracking file"),
   CTK_ROW(STARTMIRRORCOPY, "Could not start mirror copy procedure"),
   CTK_ROW(MIRRORCOPYSTATUS, "Could not get mirror copy status"),
   CTK_ROW(ENDMIRRORCOPY, "Could not end mirror copy procedure"),
   CTK_ROW(DESTROYMIRROR, "Could not destroy mirror of change tracking file"),
   /* Kept as the table's last row; the functions never answer it. */
   CTK_ROW(INVALID, "Invalid error code"),
};
static_assert(sizeof kMessages / sizeof kMessages[0] == CTK_INVALID + 1,
              "one row per code up to 27 and the row of no code");

/* The answer for CTK_INVALID and every code above it. */
const char kInvalidCode[] = CTK_ROW(INVALID, "Invalid change tracker error code");

} // namespace

extern "C" {

const char *ChangeTracker_ErrorMessage(uint32_t code) {
   return code <= CTK_DESTROYMIRROR ? kMessages[code] : kInvalidCode;
}

const char *ChangeTracker_ErrorText(uint32_t code) {
   return MsgId_DefaultText(ChangeTracker_ErrorMessage(code));
}

} // extern "C"

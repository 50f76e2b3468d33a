/*
 * Recognises message id strings and finds their two parts by pointer arithmetic, without copying,
 * so results point into the caller's text.
 */
#include "misc/text/msgfmtId.h"

#include <cstring>

extern "C" {

bool MsgId_IsIdString(const char *text) {
   return text != nullptr && strncmp(text, MSG_MAGIC, MSG_MAGIC_LEN) == 0 &&
          strchr(text + MSG_MAGIC_LEN, ')') != nullptr;
}

const char *MsgId_DefaultText(const char *text) {
   if (!MsgId_IsIdString(text)) {
      return text;
   }
   return strchr(text + MSG_MAGIC_LEN, ')') + 1;
}

// The text must already have passed MsgId_IsIdString, because the search result is used unchecked.
// The id "msg.http.connect" gives 16.
size_t MsgId_IdLength(const char *idString) {
   return static_cast<size_t>(strchr(idString + MSG_MAGIC_LEN, ')') - (idString + MSG_MAGIC_LEN));
}

}

/*
 * Helpers of the dictionary and preference tests: message lists as texts, fixture files, and
 * a record of the strings the dictionary wipes.
 */
#pragma once

#include <string>
#include <vector>

#include "misc/text/msgfmtList.h"

namespace UserTest {

/* Each message of the list, newest first, as "<id>: <text>". */
std::vector<std::string> MsgTexts(MsgList list);

/* Writes bytes to path, creating the directories above it. */
void WriteFile(const std::string &path, const std::string &bytes);

/*
 * Records every string the dictionary hands to its wiping release while it lives. One at a
 * time: it installs the dictionary's test observer.
 */
class WipeRecorder {
public:
   WipeRecorder();
   ~WipeRecorder();
   WipeRecorder(const WipeRecorder &) = delete;
   WipeRecorder &operator=(const WipeRecorder &) = delete;

   std::vector<std::string> Texts() const;
   /* How many times text was released through the wiping release. */
   int Count(const std::string &text) const;
};

} // namespace UserTest

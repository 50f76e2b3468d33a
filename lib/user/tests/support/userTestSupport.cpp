/*
 * Turns message lists into readable texts, writes fixture files and records the strings the
 * dictionary wipes. A recorder clears the shared record and installs an observer; the observer
 * adds each text, and the recorder's queries read the record under the same mutex.
 */
#include "userTestSupport.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "base/utilMem.h"
#include "misc/text/msgfmt.h"
#include "user/dictionary.h"

namespace UserTest {

namespace {

// Guards the record below, which is global because the observer is a plain function without a
// pointer to its recorder.
std::mutex wipedMutex;
std::vector<std::string> wiped;

void
RecordWipe(const char *text)
{
   std::lock_guard<std::mutex> lock(wipedMutex);
   wiped.emplace_back(text);
}

} // namespace

std::vector<std::string>
MsgTexts(MsgList list)
{
   std::vector<std::string> texts;
   for (MsgListEntry *e = list; e != nullptr; e = e->next) {
      size_t length = 0;
      char *text = MsgFmt_Asprintf(&length, e->format, e->args, e->numArgs);
      // A failed format gives null, which is replaced by a marker so that the message still shows
      // up in the result.
      texts.push_back(std::string(e->id) + ": " + (text != nullptr ? text : "<format failed>"));
      Mem_Free(text);
   }
   return texts;
}

void
WriteFile(const std::string &path, const std::string &bytes)
{
   std::filesystem::create_directories(std::filesystem::path(path).parent_path());
   // Binary mode writes the bytes unchanged, which the encoding and line-break fixtures rely on.
   FILE *f = fopen(path.c_str(), "wb");
   if (f == nullptr) {
      throw std::runtime_error("cannot write " + path);
   }
   fwrite(bytes.data(), 1, bytes.size(), f);
   fclose(f);
}

WipeRecorder::WipeRecorder()
{
   std::lock_guard<std::mutex> lock(wipedMutex);
   // Emptied before the observer is installed, so nothing from an earlier recorder is counted.
   wiped.clear();
   Dictionary_SetWipeObserverForTest(&RecordWipe);
}

WipeRecorder::~WipeRecorder()
{
   Dictionary_SetWipeObserverForTest(nullptr);
}

std::vector<std::string>
WipeRecorder::Texts() const
{
   std::lock_guard<std::mutex> lock(wipedMutex);
   return wiped;
}

int
WipeRecorder::Count(const std::string &text) const
{
   std::lock_guard<std::mutex> lock(wipedMutex);
   return static_cast<int>(std::count(wiped.begin(), wiped.end(), text));
}

} // namespace UserTest

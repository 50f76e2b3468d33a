/*
 * Runs one initialisation/exit scenario of the exported functions in a fresh process and
 * prints what it saw as "probe: key=value" lines; the tests assert on those lines. A fresh
 * process is needed because the core runtime application can be initialised only once per
 * process and has no way back.
 *
 * The test starts the probe with the main disk library's directory (or none) on the
 * loader's search path. Sleeps are recorded instead of slept, log closes are counted by a
 * capture sink, and the worker pool's shutdown shows as a far-off scheduled item that gets
 * cancelled.
 *
 *    lifecycleProbe twice           Init twice, then Exit twice
 *    lifecycleProbe level N         Init with caller level N
 *    lifecycleProbe init-failure    a failure while the application is brought up
 *    lifecycleProbe foreign         the application was initialised by someone else first
 *    lifecycleProbe init-only       one Init and one Exit (used for the two load failures)
 *    lifecycleProbe records         release functions and error readers before Init, after Exit
 */
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "GrixZylAccess.h"
#include "base/utilMem.h"
#include "pendrix/app.h"
#include "pendrix/captureSink.h"
#include "pendrix/logManager.h"
#include "pendrix/sleep.h"
#include "access/tests/probe/unloadedLibraryLeaks.h"

namespace {

std::vector<uint64_t> gSleeps;

void RecordSleep(uint64_t usecs)
{
   gSleeps.push_back(usecs);
}

void Print(const std::string &key, const std::string &value)
{
   std::printf("probe: %s=%s\n", key.c_str(), value.c_str());
   std::fflush(stdout);
}

std::string ErrorText(const GrixZylAccess_ErrorRecord *error)
{
   if (error == nullptr) {
      return "none";
   }
   return std::to_string(GrixZylAccess_GetYoxError(error)) + " " +
          GrixZylAccess_GetErrorMessage(error);
}

bool MainLibraryLoaded()
{
   void *handle = dlopen("libyoxRuveDod.so", RTLD_NOW | RTLD_NOLOAD);
   if (handle == nullptr) {
      return false;
   }
   dlclose(handle); /* RTLD_NOLOAD took a reference of its own */
   return true;
}

const char *StateName(Pendrix::System::ScheduledItem::State state)
{
   switch (state) {
   case Pendrix::System::ScheduledItem::State::Pending: return "pending";
   case Pendrix::System::ScheduledItem::State::Running: return "running";
   case Pendrix::System::ScheduledItem::State::Done: return "done";
   case Pendrix::System::ScheduledItem::State::Cancelled: return "cancelled";
   }
   return "?";
}

/* What Exit left behind: log closes, sleeps, the pool's far-off item, the main library. */
void PrintExitState(const std::string &prefix, const Pendrix::Service::ScopedLogCapture &capture,
                    const Pendrix::Ref<Pendrix::System::ScheduledItem> &item)
{
   std::string sleeps;
   for (uint64_t s : gSleeps) {
      if (!sleeps.empty()) {
         sleeps += ',';
      }
      sleeps += std::to_string(s);
   }
   Print(prefix + ".closes", std::to_string(capture->GetCloseCount()));
   Print(prefix + ".sleeps", sleeps.empty() ? "none" : sleeps);
   Print(prefix + ".item", StateName(item->GetState()));
   Print(prefix + ".loaded", MainLibraryLoaded() ? "yes" : "no");
}

Pendrix::Ref<Pendrix::System::ScheduledItem> ScheduleFarItem()
{
   const int64_t oneHour = 3600LL * 1000 * 1000;
   return Pendrix::Service::GetApp()->GetScheduler()->Schedule(
      [](Pendrix::System::ScheduledItem &) {}, oneHour);
}

/* Init, printing its error argument (initially an old value, to show what is written). */
void InitAndPrint(const std::string &prefix, uint32_t level)
{
   GrixZylAccess_ErrorRecord *const untouched = reinterpret_cast<GrixZylAccess_ErrorRecord *>(
      static_cast<uintptr_t>(0x1));
   GrixZylAccess_ErrorRecord *error = untouched;
   GrixZylAccess_Init(level, &error);
   Print(prefix + ".error", error == untouched ? "untouched" : ErrorText(error));
   Print(prefix + ".loaded", MainLibraryLoaded() ? "yes" : "no");
   if (error != untouched) {
      GrixZylAccess_FreeError(error);
   }
}

int Twice()
{
   Pendrix::Service::ScopedLogCapture capture;
   auto item = ScheduleFarItem();
   InitAndPrint("init1", 3);
   InitAndPrint("init2", 3);
   GrixZylAccess_Exit();
   PrintExitState("exit1", capture, item);
   GrixZylAccess_Exit();
   PrintExitState("exit2", capture, item);
   return 0;
}

int Level(uint32_t level)
{
   Pendrix::Service::ScopedLogCapture capture;
   Pendrix::Ref<Pendrix::Service::Logger> child =
      Pendrix::Service::GetApp()->GetLogger()->CreateLogger("probe.child");
   child->SetLevel(2);
   InitAndPrint("init", level);
   Print("default.level", std::to_string(Pendrix::Service::GetApp()->GetLogger()->GetLevel()));
   Print("child.level", std::to_string(child->GetLevel()));
   GrixZylAccess_Exit();
   return 0;
}

/* A sink that fails on the application's first log line, the way any step may fail. */
class FailingSink : public Pendrix::Service::LogSink {
public:
   void Write(const Pendrix::Service::LogRecord &record) override
   {
      if (record.text == "Init pendrix app for GrixZylAccess successfully.") {
         throw std::runtime_error("sink failure");
      }
   }
};

int InitFailure()
{
   Pendrix::Service::ScopedLogCapture capture;
   Pendrix::Ref<Pendrix::Service::LogSink> failing(new FailingSink());
   Pendrix::Service::LogManager::AddSink(failing);
   Pendrix::Service::GetApp()->GetLogger()->SetLevel(Pendrix::Service::kLogTrivia);
   auto item = ScheduleFarItem();
   InitAndPrint("init", 6);
   Pendrix::Service::LogManager::RemoveSink(failing);
   GrixZylAccess_Exit();
   PrintExitState("exit", capture, item);
   return 0;
}

int Foreign()
{
   Pendrix::Service::ScopedLogCapture capture;
   Pendrix::Service::InitApp(Pendrix::Service::CreateScratchConfig());
   auto item = ScheduleFarItem();
   InitAndPrint("init1", 3);
   InitAndPrint("init2", 3);
   GrixZylAccess_Exit();
   GrixZylAccess_Exit();
   PrintExitState("exit", capture, item);
   return 0;
}

int InitOnly()
{
   Pendrix::Service::ScopedLogCapture capture;
   auto item = ScheduleFarItem();
   InitAndPrint("init", 3);
   GrixZylAccess_Exit();
   PrintExitState("exit", capture, item);
   return 0;
}

char *Text(const char *s)
{
   return Mem_StrdupOrPanic(s);
}

/* Every release function on null and on a full record; the error readers on a real record. */
void UseRecords(const std::string &prefix)
{
   GrixZylAccess_FreeNfcTicket(nullptr);
   GrixZylAccess_FreeChangedDiskAreas(nullptr);
   GrixZylAccess_FreeChangeId(nullptr);
   GrixZylAccess_FreeFileName(nullptr);
   GrixZylAccess_FreeKLTAboutInfo(nullptr);
   GrixZylAccess_FreeOzuPushEndpointUrl(nullptr);
   GrixZylAccess_FreeError(nullptr);

   auto *ticket = static_cast<GrixZylAccess_NfcTicket *>(Mem_CallocOrPanic(1, sizeof(GrixZylAccess_NfcTicket)));
   ticket->host = Text("hyx1");
   ticket->backupNfcAddress = Text("");
   ticket->service = Text("nfc");
   ticket->ticket = Text("t");
   ticket->sessionId = Text("s");
   ticket->nfcServiceName = Text("ha-nfcssl");
   GrixZylAccess_FreeNfcTicket(ticket);

   auto *areas =
      static_cast<GrixZylAccess_ChangedDiskAreas *>(Mem_CallocOrPanic(1, sizeof(GrixZylAccess_ChangedDiskAreas)));
   areas->numAreas = 2;
   areas->areas = static_cast<GrixZylAccess_DiskArea *>(Mem_CallocOrPanic(2, sizeof *areas->areas));
   GrixZylAccess_FreeChangedDiskAreas(areas);
   GrixZylAccess_FreeChangeId(Text("52 4a-1/7"));
   GrixZylAccess_FreeFileName(Text("[ds] vm/vm.tvdk"));

   auto *info = static_cast<GrixZylAccess_AboutInfo *>(Mem_CallocOrPanic(1, sizeof(GrixZylAccess_AboutInfo)));
   info->productName = Text("p");
   info->productVersion = Text("v");
   info->instanceId = Text("");
   GrixZylAccess_FreeKLTAboutInfo(info);

   auto *endpoint =
      static_cast<GrixZylAccess_PushEndpoint *>(Mem_CallocOrPanic(1, sizeof(GrixZylAccess_PushEndpoint)));
   endpoint->url = Text("https://x/");
   GrixZylAccess_FreeOzuPushEndpointUrl(endpoint);

   Print(prefix + ".nullMessage", std::string("'") + GrixZylAccess_GetErrorMessage(nullptr) + "'");
   Print(prefix + ".nullCode", std::to_string(GrixZylAccess_GetYoxError(nullptr)));

   GrixZylAccess_ErrorRecord *error = nullptr;
   GrixZylAccess_Session *session = GrixZylAccess_StartSession(nullptr, nullptr, &error);
   Print(prefix + ".session", session == nullptr ? "null" : "set");
   Print(prefix + ".error", ErrorText(error));
   GrixZylAccess_FreeError(error);
}

int Records()
{
   Pendrix::Service::ScopedLogCapture capture;
   UseRecords("before");
   InitAndPrint("init", 3);
   GrixZylAccess_Exit();
   UseRecords("after");
   return 0;
}

} // namespace

int main(int argc, char **argv)
{
   Pendrix::System::SetSleepFunction(&RecordSleep);
   const std::string scenario = argc > 1 ? argv[1] : "";
   if (scenario == "twice") {
      return Twice();
   }
   if (scenario == "level" && argc > 2) {
      return Level(static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)));
   }
   if (scenario == "init-failure") {
      return InitFailure();
   }
   if (scenario == "foreign") {
      return Foreign();
   }
   if (scenario == "init-only") {
      return InitOnly();
   }
   if (scenario == "records") {
      return Records();
   }
   std::fprintf(stderr, "usage: %s twice|level N|init-failure|foreign|init-only|records\n",
                argv[0]);
   return 2;
}

/*
 * grixzyl-backup: backs up the disks of virtual machines at a snapshot into local hosted sparse
 * disks, through the GrixZylAccess library (the server's answers) and the disk library (the
 * remote disks over NFC, the local disks).
 *
 *    grixzyl-backup [OPTION]... SERVER USER OUTDIR MACHINE...
 *    grixzyl-backup restore [OPTION]... SERVER USER OUTDIR --vm SPEC [--generation N] DISK
 *    grixzyl-backup --version
 *    MACHINE:       --vm SPEC [--snapshot REF] DISK...
 *    grixzyl-backup restore ... (backupRestore.h): one disk back to the host
 *
 * (grixzyl-backup --help lists the options.) Each machine is backed up over a session of its
 * own, in a thread of its own, into the directory OUTDIR/<machine>; DISK is the disk's path as
 * the server names it ("[datastore] machine/disk.tvdk"). The first backup of a disk is full;
 * later ones are incremental: a child of the last backup's local disk holding the areas the
 * server reports as changed since the change id that backup recorded (--full makes a new full
 * backup). The state file "backup-state" of the machine's directory keeps that change id.
 *
 * One run at a time uses OUTDIR: the run holds its lock from before it reads any state to its
 * end, and a second run is refused at once. SIGINT and SIGTERM stop the run cleanly (see
 * backupSignals.h).
 *
 * Standard error carries the progress (backupProgress.h) and the failures, each naming the
 * library whose code it gives; standard output the final table with a totals line.
 *
 * --log-level sets both libraries' level on GrixZylAccess_Init's scale 0-6; the default, 3,
 * writes warnings and errors only.
 *
 * Exit status: 0 when every disk was backed up, 1 when one failed, 2 for bad usage, 128 + the
 * signal after a stop by signal.
 */
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "GrixZylAccess.h"
#include "backupDisk.h"
#include "backupLock.h"
#include "backupLog.h"
#include "backupOptions.h"
#include "backupProgress.h"
#include "backupRestore.h"
#include "backupSession.h"
#include "backupSignals.h"
#include "backupState.h"
#include "gzaVersion.h"
#include "ruveDod.h"
#include "secret.h"

namespace {

using Backup::ErrorSource;
using Backup::Machine;
using Backup::Options;

struct DiskRow {
   std::string diskPath;
   Backup::DiskResult result;
};

/* "what: step failed: <source> code N: message"; a check of the program's own has no code. */
void PrintFailure(Backup::ProgressDisplay &display, const std::string &what,
                  const std::string &step, ErrorSource source, uint64_t code,
                  const std::string &message)
{
   std::string line = "grixzyl-backup: " + what + ": " + step + " failed: ";
   if (source != ErrorSource::Program) {
      line += std::string(source == ErrorSource::AccessLibrary ? "access library" : "disk library") +
              " code " + std::to_string(code) + ": ";
   }
   display.Message(line + message);
}

void PrintRecordFailure(Backup::ProgressDisplay &display, const std::string &what,
                        const std::string &step, GrixZylAccess_ErrorRecord *error)
{
   PrintFailure(display, what, step, ErrorSource::AccessLibrary, GrixZylAccess_GetYoxError(error),
                GrixZylAccess_GetErrorMessage(error));
   GrixZylAccess_FreeError(error);
}

/* The machine's own directory under the output directory. */
std::string MachineDir(const Options &options, const Machine &machine)
{
   std::string name = Backup::LocalDiskName(machine.vmSpec, 0);
   name.resize(name.size() - std::string("-0.tvdk").size());
   return (std::filesystem::path(options.outputDir) / name).string();
}

/* A disk named twice for one machine directory would have two threads write one chain. */
bool EachDiskOnce(const Options &options, std::string *error)
{
   std::set<std::pair<std::string, std::string>> seen;
   for (const Machine &machine : options.machines) {
      for (const std::string &disk : machine.disks) {
         if (!seen.insert({MachineDir(options, machine), disk}).second) {
            *error = "the disk " + disk + " of " + machine.vmSpec + " is named twice";
            return false;
         }
      }
   }
   return true;
}

GrixZylAccess_Session *StartSession(const Options &options, const char *secret,
                                    const Machine &machine, GrixZylAccess_ErrorRecord **error)
{
   Backup::ServerLogin login;
   login.server = options.server;
   login.port = options.port;
   login.thumbprint = options.thumbprint;
   login.user = options.user;
   login.useCookie = options.useCookie;
   return Backup::StartMachineSession(login, secret, machine.vmSpec, machine.snapshot, error);
}

/* Backs up one machine's disks over a session of its own; false when anything failed. */
bool BackUpMachine(const Options &options, const char *secret, const Machine &machine,
                   Backup::ProgressDisplay &display, std::mutex &rowsLock,
                   std::vector<DiskRow> *rows)
{
   const std::string dir = MachineDir(options, machine);
   Backup::BackupState state;
   std::string stateError;
   if (!Backup::LoadState(dir, options.outputDir, &state, &stateError)) {
      PrintFailure(display, machine.vmSpec, "reading the backup state", ErrorSource::Program, 0,
                   stateError);
      return false;
   }
   if (Backup::StopSignal() != 0) {
      return false;
   }
   GrixZylAccess_ErrorRecord *error = nullptr;
   GrixZylAccess_Session *session = StartSession(options, secret, machine, &error);
   if (session == nullptr) {
      PrintRecordFailure(display, machine.vmSpec, "GrixZylAccess_StartSession", error);
      return false;
   }
   std::error_code ec;
   std::filesystem::create_directories(dir, ec);
   if (ec) {
      PrintFailure(display, machine.vmSpec, "creating " + dir, ErrorSource::Program, 0,
                   ec.message());
      GrixZylAccess_StopSession(session);
      return false;
   }

   bool allDone = true;
   const Backup::Progress report = display.Callbacks();
   const char *snapshot = machine.snapshot.empty() ? nullptr : machine.snapshot.c_str();
   for (const std::string &disk : machine.disks) {
      /* Read again: another group of the same machine may have saved a disk since. */
      if (Backup::StopSignal() != 0 ||
          !Backup::LoadState(dir, options.outputDir, &state, &stateError)) {
         allDone = false;
         if (Backup::StopSignal() == 0) {
            PrintFailure(display, disk, "reading the backup state", ErrorSource::Program, 0,
                         stateError);
         }
         break;
      }
      auto previous = state.find(disk);
      const Backup::DiskJob job = {disk, dir, previous == state.end() ? nullptr : &previous->second,
                                   options.full, &state};
      display.Start(disk);
      DiskRow row = {disk, Backup::BackUpDisk(session, snapshot, job, &report)};
      if (row.result.interrupted) {
         display.Finish(disk, row.result);
         allDone = false;
         break;
      }
      if (row.result.withoutMap) {
         display.Message("grixzyl-backup: " + disk +
                         ": the host gave no allocation map; every sector was read");
      }
      if (row.result.ok &&
          !Backup::UpdateState(dir, options.outputDir, disk, row.result.state, &stateError)) {
         PrintFailure(display, disk, "saving the backup state", ErrorSource::Program, 0,
                      stateError);
         row.result.ok = false;
      } else if (!row.result.ok) {
         PrintFailure(display, disk, row.result.failedStep, row.result.errorSource,
                      row.result.errorCode, row.result.errorMessage);
      }
      display.Finish(disk, row.result);
      allDone = allDone && row.result.ok;
      std::lock_guard<std::mutex> guard(rowsLock);
      rows->push_back(std::move(row));
   }
   GrixZylAccess_StopSession(session);
   return allDone;
}

/* The table of the disks that were backed up or failed, and their totals. */
void PrintTable(const std::vector<DiskRow> &rows, double seconds)
{
   size_t width = 5;
   for (const DiskRow &row : rows) {
      width = std::max(width, row.diskPath.size());
   }
   const int w = static_cast<int>(width);
   printf("%-*s  %-11s  %-6s  %14s  %14s  %8s  %8s\n", w, "disk", "backup", "status",
          "bytes read", "bytes written", "seconds", "MB/s");
   uint64_t read = 0, written = 0;
   size_t failed = 0;
   for (const DiskRow &row : rows) {
      const Backup::DiskResult &r = row.result;
      const double rate = r.seconds > 0 ? r.bytesRead / r.seconds / 1e6 : 0;
      printf("%-*s  %-11s  %-6s  %14llu  %14llu  %8.2f  %8.1f\n", w, row.diskPath.c_str(),
             r.incremental ? "incremental" : "full", r.ok ? "done" : "failed",
             static_cast<unsigned long long>(r.bytesRead),
             static_cast<unsigned long long>(r.bytesWritten), r.seconds, rate);
      read += r.bytesRead;
      written += r.bytesWritten;
      failed += r.ok ? 0 : 1;
   }
   const std::string disks = std::to_string(rows.size()) + (rows.size() == 1 ? " disk" : " disks");
   const std::string status = failed == 0 ? "done" : std::to_string(failed) + " failed";
   printf("%-*s  %-11s  %-6s  %14llu  %14llu  %8.2f  %8.1f\n", w, "total", disks.c_str(),
          status.c_str(), static_cast<unsigned long long>(read),
          static_cast<unsigned long long>(written), seconds, seconds > 0 ? read / seconds / 1e6 : 0);
   for (const DiskRow &row : rows) {
      if (row.result.ok) {
         printf("local disk of %s: %s\n", row.diskPath.c_str(),
                row.result.state.localPath.c_str());
      }
   }
}

/* Runs every machine, one thread each when there are several; false when anything failed. */
bool BackUpAll(const Options &options, const char *secret, Backup::ProgressDisplay &display,
               std::vector<DiskRow> *rows)
{
   std::mutex rowsLock;
   std::vector<char> done(options.machines.size(), 0);
   std::vector<std::thread> threads;
   for (size_t m = 0; m < options.machines.size(); m++) {
      auto one = [&, m] {
         done[m] = BackUpMachine(options, secret, options.machines[m], display, rowsLock, rows);
      };
      if (options.machines.size() == 1) {
         one();
      } else {
         threads.emplace_back(one);
      }
   }
   for (std::thread &t : threads) {
      t.join();
   }
   bool allDone = true;
   for (char d : done) {
      allDone = allDone && d != 0;
   }
   return allDone;
}

int Usage(const std::string &error)
{
   fprintf(stderr, "grixzyl-backup: %s\n", error.c_str());
   Backup::PrintUsage(stderr);
   return 2;
}

} // namespace

int main(int argc, char **argv)
{
   if (argc == 2 && strcmp(argv[1], "--version") == 0) {
      printf("grixzyl-backup %s\n", GZA_VERSION);
      return 0;
   }
   if (argc > 1 && strcmp(argv[1], "restore") == 0) {
      return Backup::RestoreMain(argc - 1, argv + 1);
   }
   Backup::WatchStopSignals();
   Options options;
   std::string error;
   switch (Backup::ParseArguments(argc, argv, &options, &error)) {
   case Backup::ParseOutcome::Help:
      Backup::PrintHelp(stdout);
      return 0;
   case Backup::ParseOutcome::Usage:
      return Usage(error);
   case Backup::ParseOutcome::Run:
      break;
   }
   if (!EachDiskOnce(options, &error)) {
      return Usage(error);
   }
   Backup::SetDiskLibraryLogLevel(options.logLevel);
   const std::string prompt = (options.useCookie ? "Session cookie of " : "Password of ") +
                              options.user + "@" + options.server + ": ";
   char *secret = ReadSecretFrom(options.passwordFile.empty() ? nullptr
                                                              : options.passwordFile.c_str(),
                                 prompt.c_str());
   if (secret == nullptr) {
      fprintf(stderr, "grixzyl-backup: no password or cookie value (%s)\n",
              options.passwordFile.empty() ? "GRIXZYL_SECRET, the terminal or standard input"
                                           : options.passwordFile.c_str());
      return 2;
   }
   Backup::StopCleanlyFromNow();

   std::error_code ec;
   const bool freshDir = !std::filesystem::exists(options.outputDir, ec);
   std::filesystem::create_directories(options.outputDir, ec);
   Backup::OutputDirLock lock;
   if (ec || !lock.Acquire(options.outputDir, &error)) {
      fprintf(stderr, "grixzyl-backup: %s\n",
              ec ? ("cannot create " + options.outputDir + ": " + ec.message()).c_str()
                 : error.c_str());
      WipeFreeSecret(secret);
      return 1;
   }

   Backup::ProgressDisplay display(isatty(STDERR_FILENO) != 0);
   GrixZylAccess_ErrorRecord *initError = nullptr;
   GrixZylAccess_Init(static_cast<uint32_t>(options.logLevel), &initError);
   if (initError != nullptr) {
      PrintRecordFailure(display, "grixzyl-backup", "GrixZylAccess_Init", initError);
      WipeFreeSecret(secret);
      return 1;
   }
   RuveDod_SetLogLevel(static_cast<uint32_t>(options.logLevel));
   RuveDodError diskInit = RuveDod_Init();
   if (!RuveDod_IsSuccess(diskInit)) {
      PrintFailure(display, "grixzyl-backup", "RuveDod_Init", ErrorSource::DiskLibrary, diskInit,
                   RuveDod_Err2String(diskInit));
      GrixZylAccess_Exit();
      WipeFreeSecret(secret);
      return 1;
   }

   const auto started = std::chrono::steady_clock::now();
   std::vector<DiskRow> rows;
   const bool allDone = BackUpAll(options, secret, display, &rows);
   WipeFreeSecret(secret);
   const int stop = Backup::StopSignal();
   if (stop != 0) {
      display.Message(std::string("grixzyl-backup: interrupted (") +
                      (stop == SIGINT ? "SIGINT" : "SIGTERM") +
                      "): the disk in progress was removed, the last good backups are kept");
   } else if (!rows.empty()) {
      PrintTable(rows, std::chrono::duration<double>(std::chrono::steady_clock::now() - started)
                          .count());
   }
   RuveDod_Exit();
   GrixZylAccess_Exit();
   lock.Release(freshDir);
   return stop != 0 ? Backup::StopStatus(stop) : allDone ? 0 : 1;
}

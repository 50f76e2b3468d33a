/*
 * grixzyl-backup: backs up the disks of virtual machines at a snapshot into local hosted sparse
 * disks, through the GrixZylAccess library (the server's answers) and the disk library (the
 * remote disks over NFC, the local disks).
 *
 *    grixzyl-backup [--port N] [--thumbprint T] [--cookie] [--full] [--log-level L]
 *                   SERVER USER OUTDIR MACHINE...
 *    grixzyl-backup --version
 *    MACHINE:       --vm SPEC [--snapshot REF] DISK...
 *
 * Each machine is backed up over a session of its own, in a thread of its own, into the
 * directory OUTDIR/<machine>; DISK is the disk's path as the server names it
 * ("[datastore] machine/disk.tvdk"). The first backup of a disk is full; later ones are
 * incremental: a child of the last backup's local disk holding the areas the server reports
 * as changed since the change id that backup recorded (--full makes a new full backup).
 * The state file "backup-state" of the machine's directory keeps that change id.
 *
 * The password (or, with --cookie, the value of an existing server session's cookie) is read
 * from the environment variable GRIXZYL_SECRET or else from the first line of standard input.
 * Without --thumbprint the server's certificate must chain to a trusted authority.
 *
 * On a terminal a progress line per disk shows the bytes read and the rate; at the end a table
 * shows per disk the bytes read and written, the seconds and the rate. A failure prints the
 * error's code and message and the disk is not reported done; its partial local disk is removed.
 *
 * --log-level sets both libraries' level on GrixZylAccess_Init's scale 0-6; the default, 2,
 * writes warnings and errors only.
 *
 * Exit status: 0 when every disk was backed up, 1 when one failed, 2 for bad usage.
 */
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "GrixZylAccess.h"
#include "backupDisk.h"
#include "backupState.h"
#include "gzaVersion.h"
#include "ruveDod.h"
#include "secret.h"

namespace {

struct Machine {
   std::string vmSpec;
   std::string snapshot;
   std::vector<std::string> disks;
};

struct Options {
   std::string server;
   std::string user;
   std::string outputDir;
   std::string thumbprint;
   unsigned long port = 0;
   unsigned long logLevel = 2; /* warnings and errors */
   bool useCookie = false;
   bool full = false;
   std::vector<Machine> machines;
};

struct DiskRow {
   std::string diskPath;
   Backup::DiskResult result;
};

void Usage()
{
   fprintf(stderr,
           "usage: grixzyl-backup [--port N] [--thumbprint T] [--cookie] [--full] "
           "[--log-level 0-6]\n"
           "                      SERVER USER OUTDIR --vm SPEC [--snapshot REF] DISK... "
           "[--vm ...]\n"
           "The password (or cookie value) comes from GRIXZYL_SECRET or standard input.\n");
}

bool ParseNumber(const char *text, unsigned long max, unsigned long *out)
{
   char *end = nullptr;
   *out = strtoul(text, &end, 10);
   return *text != '\0' && *end == '\0' && *out <= max;
}

bool ParseArguments(int argc, char **argv, Options *options)
{
   int i = 1;
   for (; i < argc && strncmp(argv[i], "--", 2) == 0; i++) {
      const std::string arg = argv[i];
      if (arg == "--cookie") {
         options->useCookie = true;
      } else if (arg == "--full") {
         options->full = true;
      } else if (i + 1 < argc && arg == "--thumbprint") {
         options->thumbprint = argv[++i];
      } else if (i + 1 < argc && arg == "--port") {
         if (!ParseNumber(argv[++i], 65535, &options->port) || options->port == 0) {
            return false;
         }
      } else if (i + 1 < argc && arg == "--log-level") {
         if (!ParseNumber(argv[++i], 6, &options->logLevel)) {
            return false;
         }
      } else {
         return false;
      }
   }
   if (argc - i < 3) {
      return false;
   }
   options->server = argv[i++];
   options->user = argv[i++];
   /* Absolute, so that a child's reference to its parent holds from anywhere. */
   std::error_code ec;
   options->outputDir = std::filesystem::absolute(argv[i++], ec).lexically_normal().string();
   if (ec) {
      return false;
   }
   while (i < argc) {
      if (strcmp(argv[i], "--vm") != 0 || i + 1 >= argc) {
         return false;
      }
      Machine machine;
      machine.vmSpec = argv[i + 1];
      i += 2;
      if (i + 1 < argc && strcmp(argv[i], "--snapshot") == 0) {
         machine.snapshot = argv[i + 1];
         i += 2;
      }
      for (; i < argc && strncmp(argv[i], "--", 2) != 0; i++) {
         if (!Backup::IsStorableText(argv[i]) || argv[i][0] == '\0') {
            return false;
         }
         machine.disks.emplace_back(argv[i]);
      }
      if (machine.disks.empty()) {
         return false;
      }
      options->machines.push_back(machine);
   }
   return !options->machines.empty();
}

std::mutex gOutputLock;

void PrintFailure(const std::string &what, const std::string &step, uint64_t code,
                  const std::string &message)
{
   std::lock_guard<std::mutex> guard(gOutputLock);
   fprintf(stderr, "grixzyl-backup: %s: %s failed: code %llu: %s\n", what.c_str(), step.c_str(),
           static_cast<unsigned long long>(code), message.c_str());
}

/* The progress lines: only on a terminal, at most a few a second per disk. */
class ProgressLines {
public:
   ProgressLines() : mTerminal(isatty(STDERR_FILENO) != 0) {}

   static void Report(void *data, const std::string &diskPath, uint64_t bytesRead)
   {
      static_cast<ProgressLines *>(data)->Show(diskPath, bytesRead, false);
   }

   void Start(const std::string &diskPath)
   {
      std::lock_guard<std::mutex> guard(mLock);
      mDisks[diskPath] = {std::chrono::steady_clock::now(), {}};
   }

   void Show(const std::string &diskPath, uint64_t bytesRead, bool last)
   {
      if (!mTerminal) {
         return;
      }
      std::lock_guard<std::mutex> guard(mLock);
      auto it = mDisks.find(diskPath);
      if (it == mDisks.end()) {
         return;
      }
      const auto now = std::chrono::steady_clock::now();
      if (!last && now - it->second.shown < std::chrono::milliseconds(250)) {
         return;
      }
      it->second.shown = now;
      const double seconds = std::chrono::duration<double>(now - it->second.started).count();
      const double rate = seconds > 0 ? bytesRead / seconds / 1e6 : 0;
      std::lock_guard<std::mutex> output(gOutputLock);
      fprintf(stderr, "\r%s: %.1f MiB read, %.1f MB/s%s", diskPath.c_str(),
              bytesRead / 1048576.0, rate, last ? "\n" : "   ");
      fflush(stderr);
   }

private:
   struct Times {
      std::chrono::steady_clock::time_point started;
      std::chrono::steady_clock::time_point shown;
   };
   bool mTerminal;
   std::mutex mLock;
   std::map<std::string, Times> mDisks;
};

/* The machine's own directory under the output directory. */
std::string MachineDir(const Options &options, const Machine &machine)
{
   std::string name = Backup::LocalDiskName(machine.vmSpec, 0);
   name.resize(name.size() - std::string("-0.tvdk").size());
   return (std::filesystem::path(options.outputDir) / name).string();
}

/* Backs up one machine's disks over a session of its own; false when anything failed. */
bool BackUpMachine(const Options &options, const char *secret, const Machine &machine,
                   ProgressLines *progress, std::vector<DiskRow> *rows)
{
   const std::string dir = MachineDir(options, machine);
   std::error_code ec;
   std::filesystem::create_directories(dir, ec);
   if (ec) {
      PrintFailure(machine.vmSpec, "creating " + dir, YOX_E_FILE_ACCESS_ERROR, ec.message());
      return false;
   }
   Backup::BackupState state;
   std::string stateError;
   if (!Backup::LoadState(dir, &state, &stateError)) {
      PrintFailure(machine.vmSpec, "reading the backup state", YOX_E_FAIL, stateError);
      return false;
   }

   GrixZylAccess_ConnectParams params;
   memset(&params, 0, sizeof params);
   params.vmSpec = machine.vmSpec.c_str();
   params.serverName = options.server.c_str();
   params.thumbprint = options.thumbprint.empty() ? nullptr : options.thumbprint.c_str();
   params.port = static_cast<uint32_t>(options.port);
   params.spec.specType = YOXRUVEDOD_SPEC_VM;
   if (options.useCookie) {
      params.credType = GRIXZYLACCESS_CRED_SESSION_ID;
      params.creds.sessionId.cookie = secret;
      params.creds.sessionId.userName = options.user.c_str();
   } else {
      params.credType = GRIXZYLACCESS_CRED_USER_PASSWORD;
      params.creds.userPassword.userName = options.user.c_str();
      params.creds.userPassword.password = secret;
   }
   const char *snapshot = machine.snapshot.empty() ? nullptr : machine.snapshot.c_str();
   GrixZylAccess_ErrorRecord *error = nullptr;
   GrixZylAccess_Session *session = GrixZylAccess_StartSession(&params, snapshot, &error);
   if (session == nullptr) {
      PrintFailure(machine.vmSpec, "GrixZylAccess_StartSession",
                   GrixZylAccess_GetYoxError(error), GrixZylAccess_GetErrorMessage(error));
      GrixZylAccess_FreeError(error);
      return false;
   }

   bool allDone = true;
   const Backup::Progress report = {ProgressLines::Report, progress};
   for (const std::string &disk : machine.disks) {
      auto previous = state.find(disk);
      const Backup::DiskJob job = {
         disk, dir, previous == state.end() ? nullptr : &previous->second, options.full};
      progress->Start(disk);
      DiskRow row = {disk, Backup::BackUpDisk(session, snapshot, job, &report)};
      if (row.result.withoutMap) {
         std::lock_guard<std::mutex> guard(gOutputLock);
         fprintf(stderr, "grixzyl-backup: %s: the host gave no allocation map; every sector "
                         "was read\n", disk.c_str());
      }
      if (row.result.ok) {
         progress->Show(disk, row.result.bytesRead, true);
         state[disk] = row.result.state;
         if (!Backup::SaveState(dir, state, &stateError)) {
            PrintFailure(disk, "saving the backup state", YOX_E_FILE_ACCESS_ERROR, stateError);
            row.result.ok = false;
         }
      } else {
         PrintFailure(disk, row.result.failedStep, row.result.errorCode,
                      row.result.errorMessage);
      }
      allDone = allDone && row.result.ok;
      std::lock_guard<std::mutex> guard(gOutputLock);
      rows->push_back(std::move(row));
   }
   GrixZylAccess_StopSession(session);
   return allDone;
}

void PrintTable(const std::vector<DiskRow> &rows)
{
   size_t width = 4;
   for (const DiskRow &row : rows) {
      width = std::max(width, row.diskPath.size());
   }
   printf("%-*s  %-11s  %-6s  %14s  %14s  %8s  %8s\n", static_cast<int>(width), "disk", "backup",
          "status", "bytes read", "bytes written", "seconds", "MB/s");
   for (const DiskRow &row : rows) {
      const Backup::DiskResult &r = row.result;
      const double rate = r.seconds > 0 ? r.bytesRead / r.seconds / 1e6 : 0;
      printf("%-*s  %-11s  %-6s  %14llu  %14llu  %8.2f  %8.1f\n", static_cast<int>(width),
             row.diskPath.c_str(), r.incremental ? "incremental" : "full",
             r.ok ? "done" : "failed", static_cast<unsigned long long>(r.bytesRead),
             static_cast<unsigned long long>(r.bytesWritten), r.seconds, rate);
   }
   for (const DiskRow &row : rows) {
      if (row.result.ok) {
         printf("local disk of %s: %s\n", row.diskPath.c_str(),
                row.result.state.localPath.c_str());
      }
   }
}

} // namespace

int main(int argc, char **argv)
{
   if (argc == 2 && strcmp(argv[1], "--version") == 0) {
      printf("grixzyl-backup %s\n", GZA_VERSION);
      return 0;
   }
   Options options;
   if (!ParseArguments(argc, argv, &options)) {
      Usage();
      return 2;
   }
   char *secret = ReadSecret();
   if (secret == nullptr) {
      fprintf(stderr, "grixzyl-backup: no password or cookie value (GRIXZYL_SECRET or stdin)\n");
      return 2;
   }

   GrixZylAccess_ErrorRecord *error = nullptr;
   GrixZylAccess_Init(static_cast<uint32_t>(options.logLevel), &error);
   if (error != nullptr) {
      PrintFailure("grixzyl-backup", "GrixZylAccess_Init", GrixZylAccess_GetYoxError(error),
                   GrixZylAccess_GetErrorMessage(error));
      GrixZylAccess_FreeError(error);
      WipeFreeSecret(secret);
      return 1;
   }
   RuveDod_SetLogLevel(static_cast<uint32_t>(options.logLevel));
   RuveDodError diskInit = RuveDod_Init();
   if (!RuveDod_IsSuccess(diskInit)) {
      PrintFailure("grixzyl-backup", "RuveDod_Init", diskInit, RuveDod_Err2String(diskInit));
      GrixZylAccess_Exit();
      WipeFreeSecret(secret);
      return 1;
   }

   ProgressLines progress;
   std::vector<DiskRow> rows;
   bool allDone = true;
   if (options.machines.size() == 1) {
      allDone = BackUpMachine(options, secret, options.machines[0], &progress, &rows);
   } else {
      std::vector<std::thread> threads;
      std::vector<char> done(options.machines.size(), 0);
      for (size_t m = 0; m < options.machines.size(); m++) {
         threads.emplace_back([&, m] {
            done[m] = BackUpMachine(options, secret, options.machines[m], &progress, &rows);
         });
      }
      for (std::thread &t : threads) {
         t.join();
      }
      for (char d : done) {
         allDone = allDone && d != 0;
      }
   }
   WipeFreeSecret(secret);
   PrintTable(rows);

   RuveDod_Exit();
   GrixZylAccess_Exit();
   return allDone ? 0 : 1;
}

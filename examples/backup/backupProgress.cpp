/*
 * The progress lines. On a terminal the lines of the disks are the last lines of the screen:
 * a redraw moves the cursor up over them and writes each again; a message erases them, is
 * written, and has them drawn below it.
 */
#include "backupProgress.h"

#include <cstdio>

namespace Backup {

namespace {

/* At most this often a redraw for a read; starts and ends are drawn at once. */
constexpr std::chrono::milliseconds kRedrawInterval(200);

double Seconds(std::chrono::steady_clock::duration d)
{
   return std::chrono::duration<double>(d).count();
}

std::string Rate(uint64_t bytes, double seconds)
{
   char text[32];
   snprintf(text, sizeof text, "%.1f MB/s", seconds > 0 ? bytes / seconds / 1e6 : 0.0);
   return text;
}

} // namespace

std::string HumanBytes(uint64_t bytes)
{
   static const char *const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
   double value = static_cast<double>(bytes);
   size_t unit = 0;
   // Stops at the last unit, so larger counts stay in TiB. 1536 is divided once and prints as "1.5
   // KiB"; 512 is not divided and prints without a decimal.
   while (value >= 1024 && unit + 1 < sizeof kUnits / sizeof kUnits[0]) {
      value /= 1024;
      unit++;
   }
   char text[32];
   snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", value, kUnits[unit]);
   return text;
}

ProgressDisplay::ProgressDisplay(bool terminal) : mTerminal(terminal) {}

void ProgressDisplay::Report(void *data, const std::string &diskPath, uint64_t bytesRead)
{
   auto *self = static_cast<ProgressDisplay *>(data);
   std::lock_guard<std::mutex> guard(self->mLock);
   Disk *disk = self->Find(diskPath);
   if (disk == nullptr) {
      return;
   }
   // The count is a running total, so it replaces the old one. It is stored even when no redraw is
   // due, and the next redraw, whichever disk causes it, shows it.
   disk->read = bytesRead;
   const Clock::time_point now = Clock::now();
   if (self->mTerminal && now - self->mShown >= kRedrawInterval) {
      self->Redraw();
   }
}

// Draws nothing itself; the total appears with the next redraw. totalKnown is kept apart because 0
// is a valid total.
void ProgressDisplay::Total(void *data, const std::string &diskPath, uint64_t bytesToRead)
{
   auto *self = static_cast<ProgressDisplay *>(data);
   std::lock_guard<std::mutex> guard(self->mLock);
   Disk *disk = self->Find(diskPath);
   if (disk != nullptr) {
      disk->total = bytesToRead;
      disk->totalKnown = true;
   }
}

void ProgressDisplay::Start(const std::string &diskPath)
{
   std::lock_guard<std::mutex> guard(mLock);
   Disk disk;
   disk.path = diskPath;
   disk.started = Clock::now();
   mDisks.push_back(disk);
   if (mTerminal) {
      Redraw();
   }
}

void ProgressDisplay::Finish(const std::string &diskPath, const DiskResult &result)
{
   std::lock_guard<std::mutex> guard(mLock);
   Disk *disk = Find(diskPath);
   if (disk == nullptr) {
      return;
   }
   if (!result.ok) {
      /* Its error says what happened; the line goes. */
      Erase();
      // The pointer from Find is turned into an index for the erase and is dead afterwards, hence
      // the return below.
      mDisks.erase(mDisks.begin() + (disk - mDisks.data()));
      if (mTerminal) {
         Redraw();
      }
      return;
   }
   // Setting this text also marks the disk as done: Find passes over it from now on, so the same
   // path can be started again as a new entry. Adding 0.5 rounds the seconds, 12.6 to 13.
   disk->finished = diskPath + ": " + (result.incremental ? "incremental" : "full") +
                    " backup done, " + HumanBytes(result.bytesRead) + " read in " +
                    std::to_string(static_cast<int>(result.seconds + 0.5)) + " s, " +
                    Rate(result.bytesRead, result.seconds);
   if (mTerminal) {
      Redraw();
   } else {
      fprintf(stderr, "grixzyl-backup: %s\n", disk->finished.c_str());
      fflush(stderr);
   }
}

void ProgressDisplay::Message(const std::string &line)
{
   std::lock_guard<std::mutex> guard(mLock);
   Erase();
   fprintf(stderr, "%s\n", line.c_str());
   if (mTerminal) {
      Redraw();
   }
   fflush(stderr);
}

// The caller holds mLock, and the pointer is good only until mDisks grows or shrinks.
ProgressDisplay::Disk *ProgressDisplay::Find(const std::string &diskPath)
{
   for (Disk &disk : mDisks) {
      if (disk.path == diskPath && disk.finished.empty()) {
         return &disk;
      }
   }
   return nullptr;
}

std::string ProgressDisplay::Line(const Disk &disk, Clock::time_point now) const
{
   if (!disk.finished.empty()) {
      return disk.finished;
   }
   const double seconds = Seconds(now - disk.started);
   std::string line = disk.path + ": ";
   if (!disk.totalKnown) {
      return line + "starting";
   }
   char text[64];
   // Nothing to read counts as 100%, which also avoids dividing by zero.
   const double share = disk.total > 0 ? 100.0 * disk.read / disk.total : 100.0;
   snprintf(text, sizeof text, "%3.0f%% ", share);
   line += text + HumanBytes(disk.read) + " of " + HumanBytes(disk.total) + ", " +
           Rate(disk.read, seconds);
   // Extrapolates the average rate since the start: 256 of 1024 bytes in 30 s leave 768 * 30 / 256
   // = 90 s, shown as "1:30 left". The conditions rule out a zero divisor and an unsigned wrap of
   // total - read. Minutes are not split into hours.
   if (disk.read > 0 && disk.read < disk.total && seconds > 0) {
      const double left = (disk.total - disk.read) * seconds / disk.read;
      const long whole = static_cast<long>(left + 0.5);
      snprintf(text, sizeof text, ", %ld:%02ld left", whole / 60, whole % 60);
      line += text;
   }
   return line;
}

void ProgressDisplay::Erase()
{
   // The zero check matters because terminals take a count of 0 in this sequence as 1 and would go
   // up over a line that is not ours.
   if (mTerminal && mDrawn > 0) {
      /* Up over the drawn lines, then clear from there to the end of the screen. */
      fprintf(stderr, "\033[%zuA\r\033[J", mDrawn);
      mDrawn = 0;
   }
}

void ProgressDisplay::Redraw()
{
   // One time for all lines, so that their rates are measured at the same moment.
   const Clock::time_point now = Clock::now();
   Erase();
   for (const Disk &disk : mDisks) {
      fprintf(stderr, "%s\033[K\n", Line(disk, now).c_str());
   }
   // Must equal the lines just written, since Erase moves up by this number. Setting mShown
   // restarts the interval that Report waits for, whoever asked for the redraw.
   mDrawn = mDisks.size();
   mShown = now;
   fflush(stderr);
}

} // namespace Backup

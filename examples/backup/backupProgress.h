/*
 * What the program writes to standard error while it runs. On a terminal: a line per disk
 * that is redrawn in place, with the share of the bytes to read that has been read, the rate
 * and the time left; messages appear above those lines. Elsewhere (a log file, a pipe): no
 * redrawing, one line when a disk is done, and the messages.
 *
 *    ProgressDisplay display(isatty(STDERR_FILENO));
 *    display.Start(disk);  ...  display.Finish(disk, result);
 *
 * Every method may be called from any thread.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "backupDisk.h"

namespace Backup {

class ProgressDisplay {
public:
   explicit ProgressDisplay(bool terminal);

   /* The callbacks of Backup::Progress, data being the display. */
   static void Report(void *data, const std::string &diskPath, uint64_t bytesRead);
   static void Total(void *data, const std::string &diskPath, uint64_t bytesToRead);
   Progress Callbacks() { return {Report, Total, this}; }

   void Start(const std::string &diskPath);
   /* The disk's last line; a failed disk's error is a message of its own. */
   void Finish(const std::string &diskPath, const DiskResult &result);
   /* A line of text (no line end) that stays. */
   void Message(const std::string &line);

private:
   using Clock = std::chrono::steady_clock;
   struct Disk {
      std::string path;
      Clock::time_point started;
      uint64_t total = 0;
      bool totalKnown = false;
      uint64_t read = 0;
      std::string finished; /* the last line, once done */
   };

   Disk *Find(const std::string &diskPath);
   std::string Line(const Disk &disk, Clock::time_point now) const;
   /* Draws the disks' lines again; the caller holds mLock. */
   void Redraw();
   void Erase();

   const bool mTerminal;
   std::mutex mLock;
   std::vector<Disk> mDisks;
   size_t mDrawn = 0; /* lines drawn below the last message */
   Clock::time_point mShown;
};

/* A byte count as people read it: "512 B", "1.5 KiB", "3.2 GiB". */
std::string HumanBytes(uint64_t bytes);

} // namespace Backup

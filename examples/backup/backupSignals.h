/*
 * SIGINT and SIGTERM, taken by one thread that waits for them with sigwait: they are blocked
 * in every other thread, so no code of the program or the libraries runs in a handler.
 *
 * Until the run says it can stop cleanly (while the secret is typed), a signal ends the
 * process at once with the terminal as it was. After that the first signal only asks the run
 * to stop: the backing-up threads see StopSignal() and end their disks as failed ones, which
 * removes the partial local disks and keeps the last good state; the sessions are logged out.
 * A second signal ends the process at once.
 */
#pragma once

namespace Backup {

/*
 * Blocks the two signals in the calling thread, and so in every thread it starts later, and
 * starts the waiting thread. Call first in main, before any other thread exists.
 */
void WatchStopSignals();

/* From now on a signal asks the run to stop instead of ending it. */
void StopCleanlyFromNow();

/* The signal that asked the run to stop, or 0. */
int StopSignal();

/* The exit status after a stop by sig: 128 + sig (130 for SIGINT, 143 for SIGTERM). */
int StopStatus(int sig);

/* The points of a run where a test may have the program signal itself. */
enum class TestMoment { DiskStart, ReadDone };

/*
 * For tests: GRIXZYL_BACKUP_TEST_SIGNAL="INT:read:3" has the process send itself SIGINT when
 * the third read is done ("TERM:disk:2": SIGTERM when the second disk starts), and wait until
 * the signal is seen, so the stop falls at that moment exactly. Otherwise nothing.
 */
void AtTestMoment(TestMoment moment);

} // namespace Backup

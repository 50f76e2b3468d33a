/*
 * Named user-level locks of the core runtime (the MXUser family).
 *
 * Every lock carries a name and a lock rank so that logs and rank checks can name it; the ranks
 * are kept as given by the callers (for example "sslStateLock" 0xf0007085). Underneath they are
 * std::mutex (exclusive), std::recursive_mutex (recursive) and std::shared_mutex (read-write).
 *
 * Singleton forms create the lock on first use and publish it with a compare-and-swap on the
 * caller's storage; the thread that loses the race destroys its copy.
 */
#pragma once

#include <atomic>
#include <cstdint>

typedef uint32_t MX_Rank;

#define RANK_UNRANKED 0
#define RANK_LEAF 0xFF000000u

struct MXUserExclLock;
struct MXUserRecLock;
struct MXUserRWLock;
struct MXUserCondVar;

extern "C" {
/* Exclusive (non-recursive) locks. */
MXUserExclLock *MXUser_CreateExclLock(const char *name, MX_Rank rank);
MXUserExclLock *MXUser_CreateSingletonExclLockInt(std::atomic<MXUserExclLock *> *storage,
                                                 const char *name, MX_Rank rank);
void MXUser_DestroyExclLock(MXUserExclLock *lock);
void MXUser_AcquireExclLock(MXUserExclLock *lock);
bool MXUser_TryAcquireExclLock(MXUserExclLock *lock);
void MXUser_ReleaseExclLock(MXUserExclLock *lock);
bool MXUser_IsCurThreadHoldingExclLock(MXUserExclLock *lock);

/* Recursive locks. */
MXUserRecLock *MXUser_CreateRecLock(const char *name, MX_Rank rank);
MXUserRecLock *MXUser_CreateSingletonRecLockInt(std::atomic<MXUserRecLock *> *storage,
                                               const char *name, MX_Rank rank);
void MXUser_DestroyRecLock(MXUserRecLock *lock);
void MXUser_AcquireRecLock(MXUserRecLock *lock);
bool MXUser_TryAcquireRecLock(MXUserRecLock *lock);
void MXUser_ReleaseRecLock(MXUserRecLock *lock);
bool MXUser_IsCurThreadHoldingRecLock(MXUserRecLock *lock);

/* Read-write locks. */
MXUserRWLock *MXUser_CreateRWLock(const char *name, MX_Rank rank);
void MXUser_DestroyRWLock(MXUserRWLock *lock);
void MXUser_AcquireForRead(MXUserRWLock *lock);
void MXUser_AcquireForWrite(MXUserRWLock *lock);
void MXUser_ReleaseRWLock(MXUserRWLock *lock);

/* Condition variables bound to an exclusive lock. */
MXUserCondVar *MXUser_CreateCondVarExclLock(MXUserExclLock *lock);
void MXUser_DestroyCondVar(MXUserCondVar *condVar);
void MXUser_WaitCondVarExclLock(MXUserExclLock *lock, MXUserCondVar *condVar);
/* Returns false when msecs passed without a signal. */
bool MXUser_TimedWaitCondVarExclLock(MXUserExclLock *lock, MXUserCondVar *condVar, uint32_t msecs);
void MXUser_SignalCondVar(MXUserCondVar *condVar);
void MXUser_BroadcastCondVar(MXUserCondVar *condVar);

/* Name and rank, for log lines. */
const char *MXUser_GetExclLockName(const MXUserExclLock *lock);
const char *MXUser_GetRecLockName(const MXUserRecLock *lock);
MX_Rank MXUser_GetRecLockRank(const MXUserRecLock *lock);
MX_Rank MXUser_GetExclLockRank(const MXUserExclLock *lock);
}

// Threads, events and mutexes of the base layer, over POSIX threads.
#ifndef VL_MTHREAD_H
#define VL_MTHREAD_H

#include "vl_types.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t (*MThreadProc)(void* argument);

#define MEVENT_INFINITE 0xFFFFFFFFu

// Starts a thread with default attributes; 0 on failure.
MHandle MThreadCreate(MThreadProc procedure, void* argument);
// Waits for the thread to end and releases its handle. 0, or 2 for a null handle.
int32_t MThreadDestory(MHandle thread);

// Auto-reset event: a signal wakes one waiter and is consumed by it; a signal with no
// waiter stays set until the next wait.
MHandle MEventCreate(void);
int32_t MEventDestroy(MHandle event);
int32_t MEventSignal(MHandle event);
int32_t MEventReset(MHandle event);
// 0 once signalled (consuming the signal), 1 on time-out, 2 for a null event.
// MEVENT_INFINITE waits without a limit.
int32_t MEventWait(MHandle event, uint32_t milliseconds);

MHandle MMutexCreate(void);
int32_t MMutexDestroy(MHandle mutex);
int32_t MMutexLock(MHandle mutex);
int32_t MMutexUnlock(MHandle mutex);

void MThreadSleep(uint32_t milliseconds);

#ifdef __cplusplus
}
#endif

#endif

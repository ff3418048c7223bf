// Job pool of the skin engine: four worker threads that live from PVL_Init to
// PVL_UnInit and run one job function over n argument records at a time.
#ifndef VL31_THREAD_H
#define VL31_THREAD_H

#include "vl_types.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { VL31_WORKER_COUNT = 4 };

typedef struct VL31_THREADPOOL VL31_THREADPOOL;
typedef int32_t (*VL31JobFn)(void* argument);

// Starts the four workers; the pool record comes from `pool`. 0, -2 for a null out
// pointer, -201 when memory or a thread cannot be had (threads already started are then
// stopped and joined; *workers is null).
int32_t VL31Thread_Init(MHandle pool, VL31_THREADPOOL** workers);
// Tells every worker to quit, waits for them and frees the record; null is ignored.
void VL31Thread_UnInit(VL31_THREADPOOL* workers);
// Number of workers: 4 (0 for a null pool).
int32_t VL31Thread_GetCounts(const VL31_THREADPOOL* workers);
// Runs job(arguments[i]) once for every i below n, each worker taking the next index, and
// returns when all n have finished. 0; -2 for a null pool, job or argument array.
int32_t VL31DoWork_Parallel(VL31_THREADPOOL* workers, VL31JobFn job, void** arguments, int32_t n);

// Lets at most n (1..4) workers run records at the same time (measurements and tests
// of one worker against four); the pool starts with all four.
void VL31Thread_SetActiveWorkers(VL31_THREADPOOL* workers, int32_t n);

// Test hook: after `count` more successful worker starts, starting a worker fails until
// the hook is reset with -1.
void VL31Thread_TestFailCreateAfter(int32_t count);

#ifdef __cplusplus
}
#endif

#endif

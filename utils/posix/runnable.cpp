/*
 * Starts the thread as Runnable does, then tries to move it to first-in-first-out scheduling,
 * logging its policy and priority before and after. A refusal is only logged, and the thread keeps
 * the policy it had.
 */
#include "utils/posix/runnable.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>

#include "utils/log.h"

static LogSource logger("thread", nullptr);

void HighPriorityRunnable::startThread() {
    Runnable::startThread();
    const pthread_t handle = thread.native_handle();
    int policy = 0;
    struct sched_param param {};
    pthread_getschedparam(handle, &policy, &param);
    TLOG(logger, LL_ERROR, "High Priority Thread Schedule policy : " << policy << " priority : " << param.sched_priority);

    const int maxPriority = sched_get_priority_max(SCHED_FIFO);
    struct sched_param raised {};
    // Priority 50, or the highest SCHED_FIFO allows when that is lower.
    raised.sched_priority = std::min(50, maxPriority);
    const int rc = pthread_setschedparam(handle, SCHED_FIFO, &raised);
    if (rc != 0) TLOG(logger, LL_WARN, "First-in-first-out scheduling refused, running at normal priority");

    pthread_getschedparam(handle, &policy, &param);
    TLOG(logger, LL_ERROR,
         "New High Priority Thread Schedule policy : " << policy << " priority : " << param.sched_priority);
    TLOG(logger, LL_ERROR, "High Priority Thread Max Prio : " << maxPriority);
}

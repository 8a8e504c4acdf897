/*
 * Runs queued tasks on the global dispatch queue, either at once or after a delay, while a shared
 * State tracks which jobs are scheduled and which are running. Each Job is listed in State under
 * its mutex when it is submitted. A delayed job moves from the scheduled list to the running list
 * when its timer fires, and runJob removes it and signals finished once the task is done. The
 * closures hold State by shared_ptr, so State outlives the queue for timers that fire after the
 * destructor has discarded their jobs. The destructor cancels scheduled jobs and waits until
 * running ones finish.
 */
#include "utils/linux/linux_queue.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <typeinfo>

#include "utils/exception.h"
#include "utils/log.h"

static LogSource logger("task_queue_ios", nullptr);

namespace {

// The queue whose task this thread is running, if any.
thread_local const TaskQueue::Queue::State* currentQueueState = nullptr;

// Linear search; false when the job is not in the list, for example because the destructor already
// took it out.
bool removeJob(std::list<Job*>& jobs, Job* job) {
    auto it = std::find(jobs.begin(), jobs.end(), job);
    if (it == jobs.end()) {
        return false;
    }
    jobs.erase(it);
    return true;
}

}  // namespace

CountedPtr<TaskQueue::Queue> TaskQueue::CreateTaskQueue() {
    return CountedPtr<TaskQueue::Queue>(new LinuxQueue());
}

void TimerJob::Cancel() {
    if (timerId != 0) {
        Dispatch::cancel(timerId);
        timerId = 0;
    }
}

bool LinuxQueue::Enqueue(CountedPtr<TaskQueue::Task> task, unsigned int delayMs) {
    // Delayed jobs need a TimerJob so they can keep the timer id that the destructor cancels.
    Job* job = delayMs == 0 ? new Job(this, std::move(task)) : new TimerJob(this, std::move(task));
    return enqueueJob(job, delayMs);
}

bool LinuxQueue::Enqueue(std::shared_ptr<TaskQueue::TaskNoRef> task, unsigned int delayMs) {
    Job* job = delayMs == 0 ? new Job(this, std::move(task)) : new TimerJob(this, std::move(task));
    return enqueueJob(job, delayMs);
}

bool LinuxQueue::enqueueJob(Job* job, unsigned int delayMs) {
    std::shared_ptr<State> s = state;
    // Held from before the submission until the job is listed, so a job always finds itself.
    std::lock_guard<Mutex> lock(s->mutex);
    if (delayMs == 0) {
        Dispatch::globalQueue().async([s, job] {
            runJob(s, job);
            delete job;
        });
        s->runningJobs.push_back(job);
    } else {
        TimerJob* timerJob = static_cast<TimerJob*>(job);
        timerJob->timerId = Dispatch::globalQueue().after(delayMs, [s, job] {
            // A job discarded by the queue's destructor is already deleted: leave it alone.
            if (promote(*s, job)) {
                runJob(s, job);
                delete job;
            }
        });
        s->scheduledJobs.push_back(job);
    }
    return true;
}

bool LinuxQueue::promote(State& s, Job* job) {
    std::lock_guard<Mutex> lock(s.mutex);
    if (!removeJob(s.scheduledJobs, job)) {
        return false;
    }
    s.runningJobs.push_back(job);
    return true;
}

int LinuxQueue::runJob(const std::shared_ptr<State>& s, Job* job) {
    // -1 is returned both for a job without a task and for a task that threw; 0 only after a clean
    // run.
    int result = -1;
    if (job->task || job->sharedTask) {
        // The outer value is saved and restored, so a task run inside another queue's task leaves
        // the outer marker intact.
        const State* outer = currentQueueState;
        currentQueueState = s.get();
        try {
            if (job->task) {
                job->task->run();
            } else {
                job->sharedTask->run();
            }
            result = 0;
        } catch (const T::Exception& e) {
            TLOG(logger, LL_ERROR, "task ended with an exception: " << e.toString());
        } catch (const std::exception& e) {
            TLOG(logger, LL_ERROR, "task ended with an exception " << T::demangle(typeid(e).name()) << ": "
                                                                    << e.what());
        } catch (...) {
            TLOG(logger, LL_ERROR, "task ended with an unknown exception");
        }
        currentQueueState = outer;
    }
    // Also for a job without a task, so that the queue does not wait for it for ever.
    std::lock_guard<Mutex> lock(s->mutex);
    // The destructor waits on finished and recounts runningJobs after each signal.
    if (removeJob(s->runningJobs, job)) {
        s->finished.set();
    }
    return result;
}

int LinuxQueue::TaskStart(Job* job) {
    return runJob(state, job);
}

int LinuxQueue::TimedTaskStart(Job* job) {
    // promote's result is ignored here: the job runs whether or not it was still scheduled.
    promote(*state, job);
    return runJob(state, job);
}

void LinuxQueue::TaskStart(void* job) {
    if (job == nullptr) {
        return;
    }
    Job* j = static_cast<Job*>(job);
    j->queue->TaskStart(j);
    delete j;
}

void LinuxQueue::TimedTaskStart(void* job, bool) {
    if (job == nullptr) {
        return;
    }
    Job* j = static_cast<Job*>(job);
    j->queue->TimedTaskStart(j);
    delete j;
}

LinuxQueue::~LinuxQueue() {
    try {
        std::shared_ptr<State> s = state;
        std::unique_lock<Mutex> lock(s->mutex);
        while (!s->scheduledJobs.empty()) {
            Job* job = s->scheduledJobs.front();
            s->scheduledJobs.pop_front();
            // The lock is dropped around Cancel and delete, so a timer callback waiting in promote
            // is not held up meanwhile.
            lock.unlock();
            static_cast<TimerJob*>(job)->Cancel();
            delete job;
            lock.lock();
        }
        // One of our own tasks dropping the last reference cannot wait for itself.
        size_t own = currentQueueState == s.get() ? 1 : 0;
        if (own != 0) {
            TLOG(logger, LL_ERROR, "task queue released from one of its own tasks; not waiting for that task");
        }
        while (s->runningJobs.size() > own) {
            lock.unlock();
            s->finished.wait(nullptr);
            lock.lock();
        }
    } catch (...) {
        std::terminate();  // a destructor must not throw
    }
}

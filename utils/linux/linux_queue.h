// The task queue over our dispatch queues: jobs and delayed jobs of a LinuxQueue.
#pragma once

#include <memory>

#include "counted_ptr.h"
#include "utils/linux/dispatch.h"
#include "utils/task_queue.h"

class LinuxQueue;

// One queued execution; holds its reference to the task until it is deleted.
class Job {
public:
    Job(LinuxQueue* queue, CountedPtr<TaskQueue::Task> task) : queue(queue), task(std::move(task)) {}
    Job(LinuxQueue* queue, std::shared_ptr<TaskQueue::TaskNoRef> task) : queue(queue), sharedTask(std::move(task)) {}
    virtual ~Job() {}

    LinuxQueue* queue;  // not owning; may be gone when a discarded delayed job's timer fires
    CountedPtr<TaskQueue::Task> task;
    std::shared_ptr<TaskQueue::TaskNoRef> sharedTask;
};

// The job of a delayed execution.
class TimerJob : public Job {
public:
    using Job::Job;
    // Withdraws the pending timer when it has not fired yet.
    void Cancel();

    Dispatch::TimerId timerId = 0;
};

class LinuxQueue : public TaskQueue::Queue {
public:
    LinuxQueue() = default;
    // Discards scheduled jobs without running them and waits for running ones. Released from
    // one of its own tasks it cannot wait for that task: it says so and waits for the others only.
    ~LinuxQueue() override;

    // Always true.
    bool Enqueue(CountedPtr<TaskQueue::Task> task, unsigned int delayMs) override;
    bool Enqueue(std::shared_ptr<TaskQueue::TaskNoRef> task, unsigned int delayMs) override;

    // Entry points: run the job, then delete it; nothing for a null job.
    static void TaskStart(void* job);
    static void TimedTaskStart(void* job, bool);
    // Runs the job's task; -1 when it has none.
    int TaskStart(Job* job);
    int TimedTaskStart(Job* job);

private:
    bool enqueueJob(Job* job, unsigned int delayMs);
    // Takes a delayed job from the scheduled to the running list; false when it was discarded.
    static bool promote(TaskQueue::Queue::State& state, Job* job);
    static int runJob(const std::shared_ptr<TaskQueue::Queue::State>& state, Job* job);
};

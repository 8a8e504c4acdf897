// Task queue of the agent core: counted tasks run at once or after a delay in milliseconds
// on the global dispatch queue; a queue waits for its running tasks when it is destroyed.
#pragma once

#include <list>
#include <memory>

#include "counted_ptr.h"
#include "utils/posix/event.h"
#include "utils/posix/mutex.h"

class Job;

namespace TaskQueue {

class Task : public virtual RefCount {
public:
    ~Task() override {}
    // The work; the queue ignores the result.
    virtual int run() = 0;
};

// The same for tasks owned through std::shared_ptr.
class TaskNoRef {
public:
    virtual ~TaskNoRef() {}
    virtual int run() = 0;
};

class Queue : public RefCount {
public:
    Queue();
    ~Queue() override;

    virtual bool Enqueue(CountedPtr<Task> task, unsigned int delayMs) = 0;
    virtual bool Enqueue(std::shared_ptr<TaskNoRef> task, unsigned int delayMs) = 0;
    // True when no job is scheduled and none is running.
    virtual bool isIdle();

    // Bookkeeping of a queue, shared with its dispatch blocks so that a block firing after
    // the queue is gone finds it still there (and its job no longer listed).
    struct State {
        std::list<Job*> runningJobs;    // handed to a worker (or delay expired) until run() returned
        std::list<Job*> scheduledJobs;  // while the delay runs
        Mutex mutex;                    // guards both lists
        Event finished;                 // set each time a running job finishes
    };

protected:
    std::shared_ptr<State> state;
};

// A new queue held by the returned pointer.
CountedPtr<Queue> CreateTaskQueue();

}  // namespace TaskQueue

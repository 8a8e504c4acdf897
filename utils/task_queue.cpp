/*
 * Creates each queue's shared job bookkeeping and reports idle when both job lists are empty.
 */
#include "utils/task_queue.h"

#include <mutex>

namespace TaskQueue {

Queue::Queue() : state(std::make_shared<State>()) {}

Queue::~Queue() {}

bool Queue::isIdle() {
    std::lock_guard<Mutex> lock(state->mutex);
    return state->runningJobs.empty() && state->scheduledJobs.empty();
}

}  // namespace TaskQueue

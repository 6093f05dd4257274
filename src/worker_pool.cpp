#include "worker_pool.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>
#include <utility>

bool WorkerPool::try_run(std::size_t threads, const std::function<void()>& work) {
    std::unique_lock<std::mutex> busy(busy_, std::try_to_lock);
    if (!busy.owns_lock()) return false;
    const std::size_t helpers = threads > 0 ? threads - 1 : 0;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        stopping_ = false;
        try {
            while (workers_.size() < helpers) {
                workers_.emplace_back(&WorkerPool::serve, this);
            }
        } catch (const std::system_error&) {
            // Fewer threads than asked for: those running share the work.
        }
        job_ = &work;
        ++generation_;
        openings_ = std::min(helpers, workers_.size());
        running_ = 0;
    }
    if (helpers > 0) wake_.notify_all();
    work();
    std::unique_lock<std::mutex> lock(mutex_);
    // Threads not yet woken would find the work done: they stay asleep.
    openings_ = 0;
    finished_.wait(lock, [this] { return running_ == 0; });
    job_ = nullptr;
    return true;
}

void WorkerPool::serve() {
    std::uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || (generation_ != seen && openings_ > 0); });
        if (stopping_) return;
        seen = generation_;
        --openings_;
        ++running_;
        const std::function<void()>* job = job_;
        lock.unlock();
        (*job)();
        lock.lock();
        if (--running_ == 0) finished_.notify_all();
    }
}

void WorkerPool::stop() {
    std::unique_lock<std::mutex> busy(busy_);
    std::vector<std::thread> joining;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        joining = std::move(workers_);
        workers_.clear();
    }
    wake_.notify_all();
    for (std::thread& worker : joining) worker.join();
}

std::size_t WorkerPool::size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return workers_.size();
}

namespace {

WorkerPool* pool = nullptr;
std::mutex pool_mutex;

void forget_pool_in_child() {
    // The child has only the thread that forked: the parent's pool, its
    // threads and whatever lock one of them held are not its own. Left
    // undestroyed, since destroying it would join threads that are not there.
    pool = nullptr;
    new (&pool_mutex) std::mutex();
}

}  // namespace

WorkerPool& module_pool() {
    static const int registered = pthread_atfork(nullptr, nullptr, forget_pool_in_child);
    (void)registered;
    std::lock_guard<std::mutex> lock(pool_mutex);
    if (pool == nullptr) pool = new WorkerPool();
    return *pool;
}

void stop_module_pool() {
    WorkerPool* stopping = nullptr;
    {
        std::lock_guard<std::mutex> lock(pool_mutex);
        stopping = pool;
    }
    if (stopping != nullptr) stopping->stop();
}

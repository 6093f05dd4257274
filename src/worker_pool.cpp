#include "worker_pool.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

namespace {

// How long a thread through with a job watches for the next before it sleeps:
// a caller stepping many environments calls again within a millisecond, and
// a thread already awake starts at once, where waking a sleeping one takes a
// system call and a turn of the scheduler, one thread after another.
constexpr auto watch_for_next_job = std::chrono::microseconds(1000);

void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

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
        announced_.store(generation_, std::memory_order_release);
        openings_ = std::min(helpers, workers_.size());
        running_ = 0;
    }
    if (helpers > 0) wake_.notify_all();
    work();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Threads not yet woken would find the work done: they stay asleep.
        openings_ = 0;
    }
    // The others are through within moments of this thread as a rule:
    // watched for, their end is seen at once, where a sleep would wait for
    // the notification and a turn of the scheduler.
    const auto until = std::chrono::steady_clock::now() + watch_for_next_job;
    for (unsigned turn = 1; still_running_.load(std::memory_order_acquire) != 0; ++turn) {
        relax();
        if (turn % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait(lock, [this] { return running_ == 0; });
    job_ = nullptr;
    return true;
}

void WorkerPool::serve() {
    std::uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (announced_.load(std::memory_order_relaxed) == seen) {
            lock.unlock();
            const auto until = std::chrono::steady_clock::now() + watch_for_next_job;
            for (unsigned turn = 1; announced_.load(std::memory_order_acquire) == seen; ++turn) {
                relax();
                if (turn % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
            }
            lock.lock();
        }
        wake_.wait(lock, [&] { return stopping_ || (generation_ != seen && openings_ > 0); });
        if (stopping_) return;
        seen = generation_;
        --openings_;
        ++running_;
        still_running_.store(running_, std::memory_order_relaxed);
        const std::function<void()>* job = job_;
        lock.unlock();
        (*job)();
        lock.lock();
        still_running_.store(--running_, std::memory_order_release);
        if (running_ == 0) finished_.notify_all();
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

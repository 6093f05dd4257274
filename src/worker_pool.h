// Threads kept between calls that run one job at a time on as many of them
// as the caller asks for, the caller's own thread included. Starting seven
// threads for every call of a few milliseconds costs more than waking them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class WorkerPool {
public:
    WorkerPool() = default;
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    ~WorkerPool() { stop(); }

    // Runs `work` on `threads` threads at once (the calling thread is one of
    // them) and returns once every one has returned from it. `work` shares
    // out what there is to do itself (a counter, say): a thread that wakes
    // late may find nothing left, and one that has not woken by the time the
    // caller is through is not waited for. Starts the threads it lacks; if
    // the system gives fewer, those there are share the work. `work` must
    // not throw. False, running nothing, when another call is using the pool.
    bool try_run(std::size_t threads, const std::function<void()>& work);

    // Joins every thread; the next try_run starts them again.
    void stop();

    // Threads started and not yet joined.
    std::size_t size();

private:
    void serve();

    std::mutex busy_;   // held by the call running a job
    std::mutex mutex_;  // guards everything below
    std::condition_variable wake_;
    std::condition_variable finished_;
    std::vector<std::thread> workers_;
    const std::function<void()>* job_ = nullptr;
    std::uint64_t generation_ = 0;
    std::size_t openings_ = 0;  // threads of the job not yet woken for it
    std::size_t running_ = 0;   // threads woken for the job and not through
    bool stopping_ = false;
    // generation_, for threads watching for the next job without the mutex.
    std::atomic<std::uint64_t> announced_{0};
    // running_, for the caller watching for the end of its job without it.
    std::atomic<std::size_t> still_running_{0};
};

// The module's own pool, made on first use. A child process made by fork()
// inherits none of the parent's threads: it gets a new pool of its own, and
// the old one, whose threads it does not have, is left alone.
WorkerPool& module_pool();

// Joins the module's pool; for the interpreter's exit.
void stop_module_pool();

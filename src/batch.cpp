#include "batch.h"

#include "worker_pool.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

void write_density(SIMULATOR& simulator, char* base, std::ptrdiff_t row_bytes,
                   std::ptrdiff_t column_bytes, bool gaussian) {
    constexpr std::ptrdiff_t kSize = sizeof(double);
    const bool aligned = reinterpret_cast<std::uintptr_t>(base) % alignof(double) == 0 &&
                         row_bytes % kSize == 0 && column_bytes % kSize == 0;
    if (aligned) {
        simulator.get_normalized_density_into(reinterpret_cast<double*>(base), row_bytes / kSize,
                                              column_bytes / kSize, gaussian);
        return;
    }
    // A byte-strided view (a field of a structured array, say): element by
    // element.
    const Eigen::MatrixXd field = simulator.get_normalized_density(gaussian);
    for (Eigen::Index c = 0; c < field.cols(); ++c) {
        for (Eigen::Index r = 0; r < field.rows(); ++r) {
            const double value = field(r, c);
            std::memcpy(base + r * row_bytes + c * column_bytes, &value, sizeof value);
        }
    }
}

void run_batch(const std::vector<SIMULATOR*>& simulators, int threads,
               const std::function<void(std::size_t)>& each) {
    const std::size_t count = simulators.size();
    std::vector<std::exception_ptr> errors(count);
    {
        // In address order, so that two overlapping calls cannot each hold
        // what the other waits for.
        std::vector<SIMULATOR*> by_address = simulators;
        std::sort(by_address.begin(), by_address.end());
        std::vector<std::unique_lock<std::mutex>> locks;
        locks.reserve(count);
        for (SIMULATOR* simulator : by_address) locks.emplace_back(simulator->call_mutex);

        // The largest clouds first, where a step costs the most: the threads
        // then finish on small ones, close together, instead of one thread
        // left with a large one while the others wait.
        std::vector<std::size_t> order(count);
        for (std::size_t i = 0; i < count; ++i) order[i] = i;
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return simulators[a]->contamination_position.cols() >
                   simulators[b]->contamination_position.cols();
        });
        std::atomic<std::size_t> next{0};
        const std::function<void()> work = [&] {
            for (std::size_t k = next++; k < count; k = next++) {
                const std::size_t i = order[k];
                try {
                    each(i);
                } catch (...) {
                    errors[i] = std::current_exception();
                }
            }
        };
        std::size_t pool =
            threads == 0 ? std::thread::hardware_concurrency() : static_cast<std::size_t>(threads);
        pool = std::max<std::size_t>(1, std::min(pool, count));
        // The module's threads, unless another call has them (two batched
        // calls from two threads at once): then threads of its own.
        if (pool == 1) {
            work();
        } else if (!module_pool().try_run(pool, work)) {
            std::vector<std::thread> workers;
            try {
                for (std::size_t k = 1; k < pool; ++k) workers.emplace_back(work);
            } catch (const std::system_error&) {
                // Fewer threads than asked for: those running share the work.
            }
            work();
            for (std::thread& worker : workers) worker.join();
        }
    }
    for (const std::exception_ptr& error : errors) {
        if (error) std::rethrow_exception(error);
    }
}

bool Observation::density_in_column_order() const {
    constexpr auto kSize = static_cast<std::ptrdiff_t>(sizeof(double));
    return density.base != nullptr &&
           reinterpret_cast<std::uintptr_t>(density.base) % alignof(double) == 0 &&
           density.strides[0] % kSize == 0 && (rows <= 1 || density.strides[1] == kSize) &&
           (columns <= 1 || density.strides[2] == rows * kSize);
}

void advance_and_observe_one(SIMULATOR& simulator, std::size_t i, long long steps,
                             const Observation& observation) {
    const Observation& o = observation;
    const auto item = static_cast<std::ptrdiff_t>(i);
    simulator.advance(steps);
    // Column-major, the engine's own order, is written without a transpose:
    // straight into `density` when its items are laid out so.
    thread_local std::vector<double> scratch;
    thread_local std::vector<double> down;
    const bool in_place = o.density_in_column_order();
    double* field = nullptr;
    if (in_place) {
        field = reinterpret_cast<double*>(o.density.base + o.density.offset(item));
    } else {
        scratch.resize(static_cast<std::size_t>(o.rows * o.columns));
        field = scratch.data();
    }
    simulator.get_normalized_density_into(field, 1, o.rows, o.gaussian);
    if (o.observation.base != nullptr) {
        average_blocks(field, o.rows, o.columns, o.out_rows, o.out_columns, o.observation, i, down);
    }
    if (o.density.base != nullptr && !in_place) {
        for (std::ptrdiff_t r = 0; r < o.rows; ++r) {
            for (std::ptrdiff_t c = 0; c < o.columns; ++c) {
                o.density.store<double>(field[static_cast<std::size_t>(r + c * o.rows)], item, r,
                                        c);
            }
        }
    }
    if (o.particles.base != nullptr) {
        o.particles.store<std::int64_t>(
            static_cast<std::int64_t>(simulator.contamination_position.cols()), item);
    }
    if (o.fuel_left.base != nullptr) {
        o.fuel_left.store<std::int64_t>(static_cast<std::int64_t>(simulator.source_fuel), item);
    }
    if (o.footprints != nullptr) {
        // The field is still in this thread's caches.
        thread_local Footprints::Workspace work;
        o.footprints->look(item, reinterpret_cast<const char*>(field), sizeof(double),
                           o.rows * static_cast<std::ptrdiff_t>(sizeof(double)), work);
    }
}

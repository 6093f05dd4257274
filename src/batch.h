// Many simulators advanced side by side on the worker pool, and what each
// writes once it has advanced: its normalised density and the survey's
// observation of it, into arrays given as a base pointer and byte strides.
#pragma once

#include "basic_simulator.h"
#include "survey.h"

#include <cstddef>
#include <functional>
#include <vector>

// get_normalized_density written with element (r, c) at base + r *
// row_bytes + c * column_bytes; the caller holds the simulator's call lock.
// Any byte strides will do (a field of a structured array, say).
void write_density(SIMULATOR& simulator, char* base, std::ptrdiff_t row_bytes,
                   std::ptrdiff_t column_bytes, bool gaussian);

// Runs `each(i)` for every simulator i on `threads` threads (0: all hardware
// threads), each simulator on one thread from start to end and under its own
// call lock, which it takes; then throws the first error of any of them, by
// index, once all have finished. The simulators are distinct. The module's
// worker pool runs them, unless another call has it: then threads of this
// call's own.
void run_batch(const std::vector<SIMULATOR*>& simulators, int threads,
               const std::function<void(std::size_t)>& each);

// What advance_and_observe writes of simulator i once it has advanced, each
// array optional (a null base: not written), all of them sized for the
// batch by the caller: `observation[i]` the block means of its new field
// (float32, out_rows x out_columns, which divide the map's rows x columns),
// `density[i]` the field itself (float64, rows x columns), `particles[i]`
// and `fuel_left[i]` (int64) the particles it holds and the fuel it has
// left, and with `footprints` the drones' look at the field.
struct Observation {
    std::ptrdiff_t rows = 0;
    std::ptrdiff_t columns = 0;
    bool gaussian = true;
    Strided observation;
    std::ptrdiff_t out_rows = 0;
    std::ptrdiff_t out_columns = 0;
    Strided density;
    Strided particles;
    Strided fuel_left;
    const Footprints* footprints = nullptr;

    // Whether `density` holds its items in the engine's own column-major
    // order, so that the field is made in place.
    bool density_in_column_order() const;
};

// Advances `simulator` (item i of the batch) by `steps` steps and writes its
// observation; the caller holds its call lock (run_batch does).
void advance_and_observe_one(SIMULATOR& simulator, std::size_t i, long long steps,
                             const Observation& observation);

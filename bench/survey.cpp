// The survey environments' engine work without the interpreter: 64 spills of
// a 128 x 128 sea, each advanced one step and observed (32 x 32 block means,
// the drones' look with the team's memory) per batched call, on 1 thread
// and more; and the look alone, per survey.
#include "bench_common.h"

#include "basic_simulator.h"
#include "batch.h"
#include "survey.h"

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Times batched stepping on several thread counts, then the look by itself. The simulators share
// one map and differ by seed, and they are warmed up before timing. Flat buffers hold the survey
// arrays and the team's memory, and the engine structures refer to them through raw pointers, so
// the buffers must stay in place until the end. Each timed step first moves the drones and the
// clock, then builds the footprints, then runs the batch. Nothing is reset between runs, so later
// runs and thread counts go on from the state earlier ones left.
constexpr int kSurveys = 64;
constexpr int kSide = 128;
constexpr int kBlocks = 32;
constexpr int kDrones = 2;
constexpr int kReach = 3;  // the footprint: a disc of radius 3 cells
constexpr int kSensor = 2 * kReach + 1;
constexpr int kSteps = 30;

// The view points into the vector's own storage: growing the vector, or copying the buffer, would
// leave a view on the wrong memory.
template <typename Scalar>
struct Buffer {
    std::vector<Scalar> values;
    Strided view;

    Buffer(std::vector<std::ptrdiff_t> shape, Scalar fill) {
        std::size_t size = 1;
        for (const std::ptrdiff_t extent : shape) size *= static_cast<std::size_t>(extent);
        values.assign(size, fill);
        view.base = reinterpret_cast<char*>(values.data());
        std::ptrdiff_t stride = sizeof(Scalar);
        // Strides are in bytes, last dimension closest together. Doubles of shape 64 x 128 x 128
        // get strides 131072, 1024 and 8.
        for (std::size_t k = shape.size(); k-- > 0;) {
            view.strides[k] = stride;
            stride *= shape[k];
        }
    }
};

}  // namespace

int main() {
    const Eigen::MatrixXi grid = bench::water_map(kSide, kSide, 6);
    std::vector<std::unique_ptr<SIMULATOR>> owned;
    std::vector<SIMULATOR*> simulators;
    for (int i = 0; i < kSurveys; ++i) {
        // Seeds run from 1 to 64, clear of -1, which would seed from the machine and make runs
        // differ.
        owned.push_back(
            std::make_unique<SIMULATOR>(grid, 1.0, 0.2, 0.5, 0.6, 100.0, 3, 5, 3000, i + 1, false));
        // With the console off, engine messages are only counted, so printing does not enter the
        // timings.
        owned.back()->console = false;
        // Empty matrices make reset draw sources, wind and currents from the seed; particles start
        // at the sources.
        owned.back()->reset(i + 1, Eigen::MatrixXi(), Eigen::MatrixXd(), Eigen::MatrixXd(),
                            Eigen::VectorXd(), Eigen::MatrixXd());
        // Three sources release up to about 100 particles each per step, so 3000 units of fuel
        // last about 11 steps if few attempts fall off the map.
        owned.back()->advance(40);  // the sources have spent their fuel by then
        simulators.push_back(owned.back().get());
    }

    Buffer<unsigned char> surveyed({kSurveys, kSide, kSide}, 0);
    Buffer<std::int64_t> drones({kSurveys, kDrones, 2}, 0);
    std::vector<std::int64_t> offsets;
    for (int r = -kReach; r <= kReach; ++r) {
        for (int c = -kReach; c <= kReach; ++c) {
            // Keeps 29 of the 49 cells in the square: (2, 2) stays, as 8 <= 9, while (3, 1) goes,
            // as 10 > 9.
            if (r * r + c * c > kReach * kReach) continue;
            offsets.push_back(r);
            offsets.push_back(c);
        }
    }
    Buffer<unsigned char> water({kSide, kSide}, 0);
    for (int r = 0; r < kSide; ++r) {
        for (int c = 0; c < kSide; ++c) {
            // Row by row, to match the view; the Eigen grid itself lies column by column.
            water.values[static_cast<std::size_t>(r * kSide + c)] = grid(r, c) == 1;
        }
    }
    Buffer<std::int64_t> new_cells({kSurveys}, 0);
    Buffer<double> rewards({kSurveys}, 0.0);
    Buffer<std::int64_t> seen_at({kSurveys, kSide, kSide}, -1);
    Buffer<float> remembered({kSurveys, kSide, kSide}, 0.0f);
    Buffer<float> memory({kSurveys, kBlocks, kBlocks}, 0.0f);
    Buffer<std::int64_t> block_seen_at({kSurveys, kBlocks, kBlocks}, -1);
    Buffer<float> age({kSurveys, kBlocks, kBlocks}, 0.0f);
    Buffer<std::int64_t> now({kSurveys}, 0);
    Buffer<float> sensor({kSurveys, kDrones, kSensor, kSensor}, 0.0f);
    Buffer<double> drone_terms({kSurveys, kDrones, 3}, 0.0);
    Buffer<float> observation({kSurveys, kBlocks, kBlocks}, 0.0f);
    Buffer<double> fields({kSurveys, kSide, kSide}, 0.0);

    SurveyArrays arrays;
    arrays.count = kSurveys;
    arrays.rows = kSide;
    arrays.columns = kSide;
    arrays.surveyed = surveyed.view;
    arrays.drones = drones.view;
    arrays.drone_count = kDrones;
    arrays.footprint.base = reinterpret_cast<char*>(offsets.data());
    // Offsets lie as row, column pairs: 16 bytes to the next cell, 8 from its row to its column.
    arrays.footprint.strides = {2 * sizeof(std::int64_t), sizeof(std::int64_t), 0, 0};
    arrays.footprint_cells = static_cast<std::ptrdiff_t>(offsets.size() / 2);
    arrays.water = water.view;
    arrays.new_cells = new_cells.view;
    arrays.rewards = rewards.view;
    arrays.rewarded = true;
    TeamMemory team;
    team.seen_at = seen_at.view;
    team.remembered = remembered.view;
    team.memory = memory.view;
    team.block_seen_at = block_seen_at.view;
    team.age = age.view;
    team.now = now.view;
    team.sensor = sensor.view;
    team.drone_terms = drone_terms.view;
    team.blocks_down = kBlocks;
    team.blocks_across = kBlocks;
    team.side = kSensor;
    team.never = 1000;
    team.forget_after = 10;

    // The drones go to cells drawn anew for each step, which each call
    // reads, at the step's time.
    std::mt19937 moves(5);
    std::int64_t time = 0;
    const auto move_drones = [&] {
        for (std::size_t k = 0; k < drones.values.size(); ++k) {
            drones.values[k] = static_cast<std::int64_t>(moves() % kSide);
        }
        // Assigning the same size keeps the storage, so the view still holds. The clock starts at
        // 1 and runs on through all runs, never going back.
        now.values.assign(now.values.size(), ++time);
    };

    std::printf(
        "survey: %d spills of a %d x %d sea, %d drones each (a footprint of %td cells), "
        "observations %d x %d with the team's memory; best of 5 runs of %d steps\n",
        kSurveys, kSide, kSide, kDrones, arrays.footprint_cells, kBlocks, kBlocks, kSteps);
    std::printf("  particles per spill: %td\n", simulators[0]->contamination_position.cols());
    // hardware_concurrency may return 0 when the count is unknown.
    const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
    double one_thread = 0;
    // One thread must come first, since the later ratios divide by its rate.
    for (const unsigned threads : {1u, 4u, 8u, hardware}) {
        double best = 1e30;
        for (int run = 0; run < 5; ++run) {
            const double start = bench::now();
            for (int step = 0; step < kSteps; ++step) {
                move_drones();
                // Built after the drones move, once per batch, and shared by all its surveys; its
                // cost is part of the timing.
                const Footprints footprints(arrays, &team);
                Observation observed;
                observed.rows = kSide;
                observed.columns = kSide;
                observed.gaussian = true;
                observed.observation = observation.view;
                observed.out_rows = kBlocks;
                observed.out_columns = kBlocks;
                observed.footprints = &footprints;
                run_batch(simulators, static_cast<int>(threads), [&](std::size_t i) {
                    advance_and_observe_one(*simulators[i], i, 1, observed);
                });
            }
            best = std::min(best, bench::now() - start);
        }
        // 64 surveys of 30 steps are 1920 environment steps, so a best run of 0.5 s gives 3840 per
        // second.
        const double rate = kSurveys * kSteps / best;
        if (threads == 1) one_thread = rate;
        std::printf("  advance and observe, %2u threads: %8.0f env steps/s, %.2fx one thread\n",
                    threads, rate, rate / one_thread);
    }

    // The look alone at fields already made, one survey after another.
    for (std::size_t i = 0; i < static_cast<std::size_t>(kSurveys); ++i) {
        // A row stride of 128 and a column stride of 1 write the field row by row, as the view of
        // fields expects. Survey i starts 16384 values after the one before.
        simulators[i]->get_normalized_density_into(fields.values.data() + i * kSide * kSide, kSide,
                                                   1, true);
    }
    double best = 1e30;
    for (int run = 0; run < 5; ++run) {
        const double start = bench::now();
        for (int step = 0; step < kSteps; ++step) {
            move_drones();
            const Footprints footprints(arrays, &team);
            // The fields stay fixed while drones and clock move, so no simulation or smoothing is
            // timed here, though the moves and the footprints are.
            footprints.look_all(fields.view);
        }
        best = std::min(best, bench::now() - start);
    }
    std::printf("  the look with the team's memory alone: %.1f us per survey\n",
                best / (kSurveys * kSteps) * 1e6);
}

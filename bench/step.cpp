// Cost of one time step, measured against the cost of the random numbers the
// step has to draw (four MT19937 outputs and two canonical conversions per
// particle), made by the engine's own stream and by std::mt19937, in five
// situations: a drifting cloud, heavy emission with much of the cloud leaving
// the map, a saturated coast where most moves are diverted, a map with no room
// anywhere, and the memory a growing cloud takes per particle; and what
// keeping arrival times adds to the first two.
//
// Usage: step [drift|emission|coast|noroom|memory|arrival]...  (all six when none given)
#include "bench_common.h"

#include "basic_simulator.h"

#include <climits>
#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr int kSide = 2000;
constexpr int kNoCapacity = INT_MAX;

std::unique_ptr<SIMULATOR> make_simulator(const Eigen::MatrixXi& grid, double kc, int sources,
                                          int capacity, int fuel, double flow = 50.0,
                                          double dt = 10.0, std::uint32_t seed = 3) {
    return std::make_unique<SIMULATOR>(grid, dt, 0.5, kc, 1.0, flow, sources, capacity, fuel,
                                       static_cast<int>(seed), false);
}

Eigen::VectorXd wind(double first, double second) {
    Eigen::VectorXd w(2);
    w << first, second;
    return w;
}

// Times `steps` steps, each next to the draws alone for as many particles,
// made by std::mt19937 and by the engine's stream. The particles of a step
// are those present when it starts plus its release attempts.
struct StepTiming {
    double seconds = 0;
    double draws_seconds = 0;  // std::mt19937
    long particle_steps = 0;
    std::vector<double> ratios;         // per step: step time / std::mt19937 draws time
    std::vector<double> stream_ratios;  // per step: step time / the engine stream's draws time
    double ns() const { return seconds * 1e9 / static_cast<double>(particle_steps); }
    double ratio() const { return seconds / draws_seconds; }
    void add(const StepTiming& other) {
        seconds += other.seconds;
        draws_seconds += other.draws_seconds;
        particle_steps += other.particle_steps;
        ratios.insert(ratios.end(), other.ratios.begin(), other.ratios.end());
        stream_ratios.insert(stream_ratios.end(), other.stream_ratios.begin(),
                             other.stream_ratios.end());
    }
};

StepTiming time_steps(SIMULATOR& simulator, int steps) {
    StepTiming timing;
    for (int s = 0; s < steps; ++s) {
        const long particles = static_cast<long>(simulator.contamination_position.cols());
        const int fuel = simulator.source_fuel;
        const double start = bench::now();
        simulator.step();
        const double seconds = bench::now() - start;
        const long count = particles + static_cast<long>(fuel - simulator.source_fuel);
        const double draws = bench::draws_seconds(count);
        const double stream_draws = bench::draws_seconds<Mt19937Stream>(count);
        timing.seconds += seconds;
        timing.draws_seconds += draws;
        timing.particle_steps += count;
        timing.ratios.push_back(seconds / draws);
        timing.stream_ratios.push_back(seconds / stream_draws);
    }
    return timing;
}

// a. A million particles drifting with the currents and the wind; no source,
// capacity never reached.
void drift() {
    const Eigen::MatrixXi grid = bench::water_map(kSide, kSide, 120);
    const std::vector<bench::Plume> plumes = {{520, 610, 30, 55, 0.40},
                                              {1210, 1380, 45, 35, 0.25},
                                              {1530, 480, 25, 70, 0.20},
                                              {780, 1290, 35, 35, 0.15}};
    const long count = 1000000;
    const Eigen::MatrixXd cloud = bench::plume_cloud(grid, plumes, count);
    auto simulator = make_simulator(grid, 1.0, 0, kNoCapacity, 0);
    simulator->reset(3, Eigen::MatrixXi(), Eigen::MatrixXd(), Eigen::MatrixXd(), wind(0.3, -0.2),
                     cloud);
    int occupied = 0;
    for (Eigen::Index i = 0; i < simulator->density.size(); ++i)
        occupied += simulator->density(i) > 0;
    std::printf(
        "step a, drifting cloud: %d x %d map, %.0f%% water (round land patches), "
        "generated cellular currents, wind (0.3, -0.2), dt 10, capacity INT_MAX\n",
        kSide, kSide, 100.0 * bench::water_share(grid));
    std::printf(
        "  cloud: %ld particles in 4 Gaussian plumes (40/25/20/15%%, sd 25-70 cells), "
        "%d occupied cells, %.1f particles per occupied cell\n",
        count, occupied, static_cast<double>(count) / occupied);
    simulator->step();  // first touch of the currents and counts
    const StepTiming timing = time_steps(*simulator, 7);
    const auto spread = [](const std::vector<double>& ratios) {
        return std::make_pair(*std::min_element(ratios.begin(), ratios.end()),
                              *std::max_element(ratios.begin(), ratios.end()));
    };
    const auto [std_low, std_high] = spread(timing.ratios);
    const auto [stream_low, stream_high] = spread(timing.stream_ratios);
    std::printf(
        "  step, 1M drifting: %.2fx std::mt19937's draws alone (target <= 1.0; "
        "%.2f-%.2fx), %.2fx the same draws alone from the engine's stream "
        "(%.2f-%.2fx), medians of 7 steps;\n"
        "  %.1f ns per particle-step; %ld of %ld particles still on the map after 8 "
        "steps\n",
        bench::median(timing.ratios), std_low, std_high, bench::median(timing.stream_ratios),
        stream_low, stream_high, timing.ns(),
        static_cast<long>(simulator->contamination_position.cols()), count);
}

// b. Three sources releasing 50 particles each per step into a cloud that
// the wind pushes out over the open bottom edge of the map.
StepTiming emission_run(const Eigen::MatrixXi& grid, long count, int& steps_taken, long& left,
                        long& released) {
    const std::vector<bench::Plume> plumes = {{1900, 1000, 40, 250, 1.0}};
    const Eigen::MatrixXd cloud = bench::plume_cloud(grid, plumes, count);
    auto simulator = make_simulator(grid, 0.3, 3, kNoCapacity, INT_MAX);
    Eigen::MatrixXi sources(2, 3);
    sources << 1880, 1880, 1880, 850, 1000, 1150;
    simulator->reset(3, sources, Eigen::MatrixXd(), Eigen::MatrixXd(), wind(1.6, 0.0), cloud);
    const int fuel = simulator->source_fuel;
    StepTiming total;
    simulator->step();  // first touch of the currents and counts, as in a
    steps_taken = 1;
    // Until half the cloud has gone, at most 40 steps.
    while (steps_taken < 40 && 2 * simulator->contamination_position.cols() >
                                   count + static_cast<long>(fuel - simulator->source_fuel)) {
        total.add(time_steps(*simulator, 1));
        ++steps_taken;
    }
    released = fuel - simulator->source_fuel;
    left = count + released - static_cast<long>(simulator->contamination_position.cols());
    return total;
}

void emission() {
    const Eigen::MatrixXi grid = bench::water_map(kSide, kSide, 120, 300);
    std::printf(
        "step b, heavy emission: %d x %d map, land patches kept off the last 300 rows, "
        "3 sources (row 1880), flow 50, dt 10, fuel INT_MAX, capacity INT_MAX,\n"
        "  cloud: one Gaussian plume at row 1900 (sd 40 rows, 250 columns), "
        "wind (1.6, 0) pushing it over the bottom edge, currents x 0.3\n",
        kSide, kSide);
    double ns[2] = {0, 0};
    const long counts[2] = {250000, 1000000};
    for (int k = 0; k < 2; ++k) {
        int steps = 0;
        long left = 0, released = 0;
        const StepTiming timing = emission_run(grid, counts[k], steps, left, released);
        ns[k] = timing.ns();
        std::printf(
            "  N = %7ld: %d steps, %ld released, %ld left the map (%.0f%%): "
            "%.2fx std::mt19937 draws (target within 4x); %.1f ns per particle-step\n",
            counts[k], steps, released, left,
            100.0 * left / static_cast<double>(counts[k] + released), timing.ratio(), ns[k]);
    }
    std::printf("  linearity: ns per particle-step at 4N / at N = %.2f (target ~1)\n",
                ns[1] / ns[0]);
}

// c. A coast saturated at capacity 1: a band of particles, one per cell,
// packed against a straight coastline and pushed onto it by the wind.
//
// The share of the search is measured by replaying each step on a twin
// simulator (same seed, same scenario): the replay makes the same moves with
// the twin's own draws and calls get_closest_neighbourgh wherever the step
// diverts a particle, timing those calls. The replay's result is compared
// with the engine's step, so the searches timed are exactly the step's.
struct Replay {
    double search_seconds = 0;
    long searches = 0;
    long moves = 0;
};

Replay replay_step(SIMULATOR& s, const std::vector<unsigned char>& water) {
    Replay replay;
    const int size_y = s.map->size_y;
    const int size_x = s.map->size_x;
    const double w0 = s.kw * s.wind_speed(0);
    const double w1 = s.kw * s.wind_speed(1);
    double* positions = s.contamination_position.data();
    const Eigen::Index particles = s.contamination_position.cols();
    Eigen::Index kept = 0;
    for (Eigen::Index i = 0; i < particles; ++i) {
        const double d0 = s.gamma * s.uniform_real(-2, 2);
        const double d1 = s.gamma * s.uniform_real(-2, 2);
        const double p0 = positions[2 * i];
        const double p1 = positions[2 * i + 1];
        const int r0 = SIMULATOR::cell_of(p0);
        const int c0 = SIMULATOR::cell_of(p1);
        const double cv = s.currents_transposed ? s.v(c0, r0) : s.v(r0, c0);
        const double cu = s.currents_transposed ? s.u(c0, r0) : s.u(r0, c0);
        Eigen::VectorXd target(2);
        target << ((s.kc * cv + w0) * s.dt + d0) + p0, ((s.kc * cu + w1) * s.dt + d1) + p1;
        const int r1 = SIMULATOR::cell_of(target(0));
        const int c1 = SIMULATOR::cell_of(target(1));
        if (r1 < 0 || r1 > size_y - 1 || c1 < 0 || c1 > size_x - 1) {
            if (--s.density(r0, c0) < 0) s.density(r0, c0) = 0;
            continue;
        }
        if (!water[static_cast<std::size_t>(r1) + static_cast<std::size_t>(c1) * size_y]) {
            positions[2 * kept] = p0;
            positions[2 * kept + 1] = p1;
            ++kept;
            continue;
        }
        ++replay.moves;
        if (--s.density(r0, c0) < 0) s.density(r0, c0) = 0;
        if (s.density(r1, c1) >= s.max_contamination_value) {
            const double start = bench::now();
            target = s.get_closest_neighbourgh(target);
            replay.search_seconds += bench::now() - start;
            ++replay.searches;
        }
        positions[2 * kept] = target(0);
        positions[2 * kept + 1] = target(1);
        ++kept;
        s.density(SIMULATOR::cell_of(target(0)), SIMULATOR::cell_of(target(1))) += 1;
    }
    s.contamination_position.truncate_cols(kept);
    return replay;
}

// What the timing around one call and the call's Eigen vectors cost by
// themselves, so the search share can be given net of them.
__attribute__((noinline)) Eigen::VectorXd pass_through(Eigen::VectorXd position) {
    asm volatile("" : : "r"(position.data()) : "memory");
    return position;
}

double call_overhead_ns() {
    const int calls = 1000000;
    Eigen::VectorXd position(2);
    position << 1.5, 2.5;
    double timed = 0;
    const double start = bench::now();
    for (int k = 0; k < calls; ++k) {
        const double t0 = bench::now();
        position = pass_through(position);
        timed += bench::now() - t0;
    }
    (void)start;
    return timed * 1e9 / calls;
}

void coast() {
    const int coast_column = 1200;
    const int band = 25;
    const int first_row = 200, last_row = 1799;
    Eigen::MatrixXi grid = Eigen::MatrixXi::Ones(kSide, kSide);
    grid.rightCols(kSide - coast_column).setZero();
    Eigen::MatrixXd cloud(2, static_cast<Eigen::Index>(band) * (last_row - first_row + 1));
    Eigen::Index k = 0;
    for (int r = first_row; r <= last_row; ++r) {
        for (int c = coast_column - band; c < coast_column; ++c, ++k) {
            cloud(0, k) = r + 0.5;
            cloud(1, k) = c + 0.5;
        }
    }
    std::vector<unsigned char> water(static_cast<std::size_t>(grid.size()));
    for (Eigen::Index i = 0; i < grid.size(); ++i)
        water[static_cast<std::size_t>(i)] = grid(i) == 1;

    // Currents off (kc 0), wind (0, 0.4) pushes 2 cells per step onto the coast.
    auto engine = make_simulator(grid, 0.0, 0, 1, 0);
    auto twin = make_simulator(grid, 0.0, 0, 1, 0);
    engine->reset(5, Eigen::MatrixXi(), Eigen::MatrixXd(), Eigen::MatrixXd(), wind(0.0, 0.4),
                  cloud);
    twin->reset(5, Eigen::MatrixXi(), Eigen::MatrixXd(), Eigen::MatrixXd(), wind(0.0, 0.4), cloud);
    std::printf(
        "step c, saturated coast: %d x %d map, land east of column %d, capacity 1; "
        "%ld particles, one per cell, in a band %d cells wide along %d rows of the "
        "coast;\n  wind (0, 0.4) onto the coast, currents off, gamma 1\n",
        kSide, kSide, coast_column, static_cast<long>(cloud.cols()), band,
        last_row - first_row + 1);

    const int steps = 3;
    double engine_seconds = 0;
    double coast_draws = 0;
    long particle_steps = 0;
    Replay total;
    bool same = true;
    for (int s = 0; s < steps; ++s) {
        particle_steps += static_cast<long>(engine->contamination_position.cols());
        const double start = bench::now();
        engine->step();
        engine_seconds += bench::now() - start;
        coast_draws +=
            bench::draws_seconds(static_cast<long>(engine->contamination_position.cols()));
        const Replay one = replay_step(*twin, water);
        total.search_seconds += one.search_seconds;
        total.searches += one.searches;
        total.moves += one.moves;
        same =
            same && engine->contamination_position.cols() == twin->contamination_position.cols() &&
            std::memcmp(engine->contamination_position.data(), twin->contamination_position.data(),
                        sizeof(double) *
                            static_cast<std::size_t>(engine->contamination_position.size())) == 0;
    }
    const double overhead = call_overhead_ns() * 1e-9 * static_cast<double>(total.searches);
    const double ns = engine_seconds * 1e9 / static_cast<double>(particle_steps);
    std::printf(
        "  %.1f ns per particle-step = %.1fx draws; %.0f%% of moves into water diverted "
        "(%.0f%% of all particle-steps), %.0f ns per search (target <= 60)\n",
        ns, engine_seconds / coast_draws, 100.0 * total.searches / static_cast<double>(total.moves),
        100.0 * total.searches / static_cast<double>(particle_steps),
        (total.search_seconds - overhead) * 1e9 / static_cast<double>(total.searches));
    std::printf(
        "  nearest-cell search share of step time: %.0f%% (timed get_closest_neighbourgh "
        "calls replaying the same steps on a twin simulator; %.0f%% before taking off the "
        "timer and VectorXd call overhead); replay %s the engine's step\n",
        100.0 * (total.search_seconds - overhead) / engine_seconds,
        100.0 * total.search_seconds / engine_seconds, same ? "matches" : "DIFFERS FROM");
}

// d. No room anywhere: capacity 0, so every move into water asks for a
// search, and no search can find anything.
void no_room() {
    const int side = 3000;
    const long count = 200;
    const Eigen::MatrixXi grid = bench::water_map(side, side, 120);
    const Eigen::MatrixXd cloud = bench::plume_cloud(grid, {{1500, 1500, 200, 200, 1.0}}, count);
    auto simulator = make_simulator(grid, 1.0, 0, 0, 0);
    simulator->reset(3, Eigen::MatrixXi(), Eigen::MatrixXd(), Eigen::MatrixXd(), wind(0.1, 0.1),
                     cloud);
    // Each failed search reports a line; count them instead of printing.
    simulator->console = false;
    const int steps = 5;
    std::vector<double> seconds;
    for (int s = 0; s < steps; ++s) {
        const double start = bench::now();
        simulator->step();
        seconds.push_back(bench::now() - start);
    }
    std::printf(
        "step d, no room anywhere: %d x %d map, capacity 0, %ld particles, all of them "
        "searching in every step\n",
        side, side, count);
    std::printf("  step: %.3f ms (median of %d; target: searches end at once)\n",
                bench::median(seconds) * 1e3, steps);
}

// e. Memory per particle: grow a cloud by emission from a few particles to N
// and compare the peak resident set with what was resident before.
void memory() {
    const long target = 2000000;
    const Eigen::MatrixXi grid = bench::water_map(kSide, kSide, 120, 300);
    bench::isolated("memory", [&] {
        auto simulator =
            make_simulator(grid, 1.0, 3, kNoCapacity, static_cast<int>(target), 200000.0);
        Eigen::MatrixXi sources(2, 3);
        sources << 1000, 1000, 1000, 700, 1000, 1300;
        simulator->reset(3, sources, Eigen::MatrixXd(), Eigen::MatrixXd(), wind(0.1, 0.1),
                         Eigen::MatrixXd());
        simulator->step();  // touch everything that is not per particle
        const long start_count = static_cast<long>(simulator->contamination_position.cols());
        const double before = bench::current_rss_bytes();
        int steps = 1;
        while (simulator->source_fuel > 0 && steps < 20) {
            simulator->step();
            ++steps;
        }
        const long grown =
            static_cast<long>(simulator->contamination_position.cols()) - start_count;
        const double peak = bench::peak_rss_bytes() - before;
        std::printf(
            "step e, memory: cloud grown by emission (3 sources, flow 200000) from %ld to "
            "%ld particles over %d steps\n",
            start_count, static_cast<long>(simulator->contamination_position.cols()), steps);
        std::printf(
            "  peak memory beyond the map's arrays: %.1f bytes per particle "
            "(target <= 24; the positions themselves are 16)\n",
            peak / static_cast<double>(grown));
    });
}

// f. What keeping first_arrival costs: the drifting cloud of a. and the
// emission of b., each run as two identical simulators, one tracking and one
// not, stepped in turn so that both see the same machine.
double arrival_ratio(const Eigen::MatrixXi& grid, const Eigen::MatrixXd& cloud, double kc,
                     const Eigen::MatrixXi& sources, const Eigen::VectorXd& wind_speed, int steps,
                     std::vector<double>& per_step) {
    const int count = static_cast<int>(sources.cols());
    auto plain = make_simulator(grid, kc, count, kNoCapacity, count > 0 ? INT_MAX : 0);
    auto tracked = make_simulator(grid, kc, count, kNoCapacity, count > 0 ? INT_MAX : 0);
    for (SIMULATOR* s : {plain.get(), tracked.get()}) {
        s->reset(3, sources, Eigen::MatrixXd(), Eigen::MatrixXd(), wind_speed, cloud);
    }
    tracked->track_arrival(true);
    plain->step();  // first touch of the currents, counts and arrival times
    tracked->step();
    double plain_seconds = 0;
    double tracked_seconds = 0;
    const auto timed_step = [](SIMULATOR& simulator) {
        const double start = bench::now();
        simulator.step();
        return bench::now() - start;
    };
    for (int s = 0; s < steps; ++s) {
        // Which goes first alternates, so that neither always finds the
        // caches as the other left them.
        double one_plain = 0;
        double one_tracked = 0;
        if (s % 2 == 0) {
            one_plain = timed_step(*plain);
            one_tracked = timed_step(*tracked);
        } else {
            one_tracked = timed_step(*tracked);
            one_plain = timed_step(*plain);
        }
        plain_seconds += one_plain;
        tracked_seconds += one_tracked;
        per_step.push_back(one_tracked / one_plain);
    }
    const bool same =
        plain->contamination_position.cols() == tracked->contamination_position.cols() &&
        std::memcmp(
            plain->contamination_position.data(), tracked->contamination_position.data(),
            sizeof(double) * static_cast<std::size_t>(plain->contamination_position.size())) == 0;
    if (!same) std::printf("  TRACKING CHANGED THE RUN\n");
    return tracked_seconds / plain_seconds;
}

void arrival() {
    std::printf(
        "step f, arrival times: the same steps with track_arrival on / off, "
        "twin simulators stepped in turn\n");
    {
        const Eigen::MatrixXi grid = bench::water_map(kSide, kSide, 120);
        const std::vector<bench::Plume> plumes = {{520, 610, 30, 55, 0.40},
                                                  {1210, 1380, 45, 35, 0.25},
                                                  {1530, 480, 25, 70, 0.20},
                                                  {780, 1290, 35, 35, 0.15}};
        const Eigen::MatrixXd cloud = bench::plume_cloud(grid, plumes, 1000000);
        std::vector<double> per_step;
        const double ratio =
            arrival_ratio(grid, cloud, 1.0, Eigen::MatrixXi(2, 0), wind(0.3, -0.2), 8, per_step);
        std::printf("  1M drifting (as a.): %.3f (goal <= 1.10), per step %.3f-%.3f, median %.3f\n",
                    ratio, *std::min_element(per_step.begin(), per_step.end()),
                    *std::max_element(per_step.begin(), per_step.end()), bench::median(per_step));
    }
    {
        const Eigen::MatrixXi grid = bench::water_map(kSide, kSide, 120, 300);
        const std::vector<bench::Plume> plumes = {{1900, 1000, 40, 250, 1.0}};
        const Eigen::MatrixXd cloud = bench::plume_cloud(grid, plumes, 1000000);
        Eigen::MatrixXi sources(2, 3);
        sources << 1880, 1880, 1880, 850, 1000, 1150;
        std::vector<double> per_step;
        const double ratio = arrival_ratio(grid, cloud, 0.3, sources, wind(1.6, 0.0), 12, per_step);
        std::printf("  1M heavy emission (as b.): %.3f, per step %.3f-%.3f, median %.3f\n", ratio,
                    *std::min_element(per_step.begin(), per_step.end()),
                    *std::max_element(per_step.begin(), per_step.end()), bench::median(per_step));
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> cases(argv + 1, argv + argc);
    if (cases.empty()) cases = {"drift", "emission", "coast", "noroom", "memory", "arrival"};
    // The two interleaved, so that both see the same machine.
    double std_ns = 1e30;
    double stream_ns = 1e30;
    for (int round = 0; round < 3; ++round) {
        std_ns = std::min(std_ns, bench::draws_ns_per_particle<std::mt19937>(4000000, 1));
        stream_ns = std::min(stream_ns, bench::draws_ns_per_particle<Mt19937Stream>(4000000, 1));
    }
    std::printf(
        "draws alone (4 MT19937 outputs, 2 canonical conversions): std::mt19937 %.1f ns, "
        "the engine's stream (%s kernel) %.1f ns per particle: %.2fx std::mt19937 "
        "(target <= 0.4)\n",
        std_ns, instruction_set_name(Mt19937Stream::Kernels::in_use()), stream_ns,
        stream_ns / std_ns);
    // The other kernels, for comparison; the steps below use the one above.
    const InstructionSet chosen = Mt19937Stream::Kernels::in_use();
    for (const auto kernel : {InstructionSet::sse2, InstructionSet::portable}) {
        if (kernel == chosen || !Mt19937Stream::Kernels::use(kernel)) continue;
        const double ns = bench::draws_ns_per_particle<Mt19937Stream>(4000000, 3);
        std::printf("  with the %s kernel: %.1f ns per particle, %.2fx std::mt19937\n",
                    instruction_set_name(kernel), ns, ns / std_ns);
    }
    Mt19937Stream::Kernels::use(chosen);
    for (const std::string& name : cases) {
        if (name == "drift")
            drift();
        else if (name == "emission")
            emission();
        else if (name == "coast")
            coast();
        else if (name == "noroom")
            no_room();
        else if (name == "memory")
            memory();
        else if (name == "arrival")
            arrival();
        else
            std::printf("unknown case %s\n", name.c_str());
        std::fflush(stdout);
    }
    return 0;
}

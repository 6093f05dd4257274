// Shared helpers of the C++ benchmarks: clocks, peak memory, running a case
// in its own process, the cost of the random draws a step makes, and the
// synthetic maps and particle clouds the cases run on.
#pragma once

#include "random_stream.h"

#include <Eigen/Core>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iostream>
#include <random>
#include <vector>

namespace bench {

inline double now() {
    using clock = std::chrono::steady_clock;
    return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

// Peak resident set of this process so far, in bytes (Linux reports KiB).
inline double peak_rss_bytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) * 1024.0;
}

// Decimal megabytes, so that 16M ints read as 64 MB.
// Resident set of this process now, in bytes.
inline double current_rss_bytes() {
    long pages = 0, resident = 0;
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) return 0;
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

inline double mb(double bytes) { return bytes / 1e6; }

// Runs `body` in a forked child so that its peak memory is its own and not
// that of the cases before it. The child prints its own lines; the parent
// waits and reports a child that did not finish cleanly.
inline void isolated(const char* label, const std::function<void()>& body) {
    std::cout.flush();
    std::fflush(stdout);
    const pid_t child = fork();
    if (child < 0) {
        std::perror("fork");
        return;
    }
    if (child == 0) {
        body();
        std::cout.flush();
        std::fflush(stdout);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::printf("%s: child process failed (status %d)\n", label, status);
    }
}

// What a step spends on random numbers alone, per particle: four MT19937
// outputs turned into two doubles in [0, 1) by the two-output canonical
// conversion, scaled to [-2, 2). The results are summed so that the loop
// cannot be dropped. Seconds for `particles` particles; `Engine` is
// std::mt19937 or the engine's own stream, which give the same numbers.
template <typename Engine>
double draws_seconds(long particles, Engine& gen) {
    static volatile double sink = 0;
    double sum = 0;
    const double start = now();
    for (long i = 0; i < particles; ++i) {
        for (int k = 0; k < 2; ++k) {
            const double w1 = static_cast<double>(gen());
            const double w2 = static_cast<double>(gen());
            double q = (w1 + w2 * 4294967296.0) * 0x1p-64;
            if (q >= 1.0) q = 1.0 - 0x1p-53;
            sum += q * 4.0 - 2.0;
        }
    }
    const double elapsed = now() - start;
    sink = sink + sum;
    return elapsed;
}

// Best of `repeats` runs of `count` particles, in ns per particle.
template <typename Engine = std::mt19937>
double draws_ns_per_particle(long count = 4000000, int repeats = 3) {
    Engine gen(12345);
    double best = 1e30;
    for (int rep = 0; rep < repeats; ++rep) {
        best = std::min(best, draws_seconds(count, gen) * 1e9 / static_cast<double>(count));
    }
    return best;
}

// Seconds the same draws take for `particles` particles, measured once; the
// step benchmarks time this next to every step so that both figures of a
// ratio see the same machine conditions. std::mt19937 by default, or the
// engine's own stream.
template <typename Engine = std::mt19937>
double draws_seconds(long particles) {
    static Engine gen(54321);
    return draws_seconds(particles, gen);
}

// rows x cols of water (1) with round land patches (0). Patch centres keep
// `clear_rows` rows away from the last row, so that edge stays open water.
inline Eigen::MatrixXi water_map(int rows, int cols, int patches, int clear_rows = 0,
                                 std::uint32_t seed = 7) {
    Eigen::MatrixXi grid = Eigen::MatrixXi::Ones(rows, cols);
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> row(0, std::max(0, rows - 1 - clear_rows));
    std::uniform_int_distribution<int> col(0, cols - 1);
    std::uniform_int_distribution<int> radius(std::max(2, rows / 100), std::max(3, rows / 33));
    for (int k = 0; k < patches; ++k) {
        const int cr = row(gen);
        const int cc = col(gen);
        const int rr = radius(gen);
        for (int r = std::max(0, cr - rr); r <= std::min(rows - 1, cr + rr); ++r) {
            for (int c = std::max(0, cc - rr); c <= std::min(cols - 1, cc + rr); ++c) {
                if ((r - cr) * (r - cr) + (c - cc) * (c - cc) <= rr * rr) grid(r, c) = 0;
            }
        }
    }
    return grid;
}

inline double water_share(const Eigen::MatrixXi& grid) {
    return static_cast<double>((grid.array() == 1).count()) / static_cast<double>(grid.size());
}

struct Plume {
    double row, col;        // centre
    double sd_row, sd_col;  // spread
    double share;           // share of the particles
};

// `count` particles as 2 x count positions, drawn from Gaussian plumes and
// kept only where they fall on water inside the map.
inline Eigen::MatrixXd plume_cloud(const Eigen::MatrixXi& grid, const std::vector<Plume>& plumes,
                                   long count, std::uint32_t seed = 11) {
    Eigen::MatrixXd cloud(2, count);
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> normal(0.0, 1.0);
    long k = 0;
    for (std::size_t p = 0; p < plumes.size(); ++p) {
        const long share = p + 1 == plumes.size()
                               ? count - k
                               : static_cast<long>(plumes[p].share * static_cast<double>(count));
        for (long n = 0; n < share;) {
            const double r = plumes[p].row + plumes[p].sd_row * normal(gen);
            const double c = plumes[p].col + plumes[p].sd_col * normal(gen);
            if (!(r >= 0 && c >= 0 && r < grid.rows() && c < grid.cols())) continue;
            if (grid(static_cast<int>(r), static_cast<int>(c)) != 1) continue;
            cloud(0, k) = r;
            cloud(1, k) = c;
            ++k;
            ++n;
        }
    }
    return cloud;
}

inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

}  // namespace bench

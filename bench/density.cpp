// Speed of the normalised density field on a 2000 x 2000 map, smoothed and
// plain.
#include "bench_common.h"

#include "basic_simulator.h"

#include <climits>

// Times get_normalized_density on counts that reset() lays down from a synthetic cloud; no step is
// ever taken, so the repeats within one layout see the same input. One large simulator is measured
// twice, with its plume counts and then with counts written over them, and a small one follows.
// The smoothing kernel is chosen by static calls outside either simulator, so each loop that
// switches it is followed by a return to the kernel found at the start.
int main() {
    constexpr int kSide = 2000;
    // Patch radii scale with the rows: 2000 / 100 = 20 up to 2000 / 33 = 60 cells here.
    const Eigen::MatrixXi grid = bench::water_map(kSide, kSide, 120);
    const std::vector<bench::Plume> plumes = {{520, 610, 30, 55, 0.40},
                                              {1210, 1380, 45, 35, 0.25},
                                              {1530, 480, 25, 70, 0.20},
                                              {780, 1290, 35, 35, 0.15}};
    const Eigen::MatrixXd cloud = bench::plume_cloud(grid, plumes, 1000000);
    // No sources and no fuel, so the cloud passed to reset() supplies all the particles; capacity
    // is INT_MAX.
    SIMULATOR simulator(grid, 10.0, 0.5, 1.0, 1.0, 50.0, 0, INT_MAX, 0, 3, false);
    Eigen::VectorXd wind(2);
    wind << 0.3, -0.2;
    simulator.reset(3, Eigen::MatrixXi(), Eigen::MatrixXd(), Eigen::MatrixXd(), wind, cloud);

    // Must be read before the first use() call, while it still names the kernel selected by
    // default.
    const InstructionSet best = SIMULATOR::SmoothingKernels::in_use();
    const auto kernel_label = [](InstructionSet kernel) {
        return kernel == InstructionSet::avx512 ? "AVX-512"
               : kernel == InstructionSet::avx2 ? "AVX2"
               : kernel == InstructionSet::sse2 ? "SSE2"
                                                : "scalar";
    };
    const double cells = static_cast<double>(kSide) * kSide;
    // Divisor of the per-cell figures; cells per second counts land too, all 4,000,000 cells.
    const double visitable = static_cast<double>(simulator.map->visitable.size());
    volatile double sink = 0;
    // Keeps the fastest run, the one least disturbed by other load. The clock stops before the
    // result is read and freed, and the volatile sink keeps the call from being optimised away.
    auto best_of = [&](bool gaussian, int repeats) {
        double best = 1e30;
        for (int k = 0; k < repeats; ++k) {
            const double start = bench::now();
            const Eigen::MatrixXd field = simulator.get_normalized_density(gaussian);
            best = std::min(best, bench::now() - start);
            sink = sink + field(kSide / 2, kSide / 2);
        }
        return best;
    };
    int occupied = 0;
    for (Eigen::Index i = 0; i < simulator.density.size(); ++i)
        occupied += simulator.density(i) > 0;
    std::printf("density: %d x %d map, %.0f%% water\n", kSide, kSide, 100.0 * visitable / cells);
    auto report = [&](const char* layout) {
        std::printf("  %s:\n", layout);
        for (const auto kernel : {InstructionSet::portable, InstructionSet::sse2,
                                  InstructionSet::avx2, InstructionSet::avx512}) {
            // A kernel that use() turns down is skipped; timing it anyway would print a figure
            // under the wrong label.
            if (!SIMULATOR::SmoothingKernels::use(kernel)) continue;
            const double seconds = best_of(true, 5);
            std::printf("    smoothed, %s lanes: %.1f ns per visitable cell\n",
                        kernel_label(kernel), seconds * 1e9 / visitable);
        }
        // The loop leaves its last accepted kernel selected, so the figures below need the default
        // put back.
        SIMULATOR::SmoothingKernels::use(best);
        const double smoothed = best_of(true, 5);
        const double plain = best_of(false, 10);
        std::printf(
            "    get_normalized_density(True): %.4f s, %.1f M cells per second, "
            "%.1f ns per visitable cell (target <= 30)\n",
            smoothed, cells / smoothed / 1e6, smoothed * 1e9 / visitable);
        std::printf(
            "    get_normalized_density(False): %.4f s, %.1f ns per visitable cell; "
            "plain is %.1fx faster than smoothed (target >= 10x)\n",
            plain, plain * 1e9 / visitable, smoothed / plain);
    };
    char layout[160];
    std::snprintf(layout, sizeof layout, "1M particles in 4 plumes (%.1f%% of the cells occupied)",
                  100.0 * occupied / cells);
    report(layout);
    // The field reads nothing but the counts: give every cell particles, the
    // case where no neighbourhood is empty.
    for (Eigen::Index i = 0; i < simulator.density.size(); ++i)
        simulator.density(i) = 1 + static_cast<int>(i % 7);
    // The counts no longer agree with the particle positions, so this simulator is fit only for
    // reading the field from here on. Land cells hold counts too, yet the divisor is still the
    // visitable cells.
    report("every cell holding 1-7 particles (counts set directly)");

    // A vectorised environment's engine: a 128 x 128 map and a few thousand
    // particles, the field asked for after every step.
    constexpr int kSmall = 128;
    const Eigen::MatrixXi small_grid = bench::water_map(kSmall, kSmall, 6);
    const std::vector<bench::Plume> small_plumes = {{40, 50, 6, 9, 0.6}, {90, 80, 8, 5, 0.4}};
    // The first plume gets 0.6 * 3000 = 1800 particles and the last takes the remaining 1200.
    const Eigen::MatrixXd small_cloud = bench::plume_cloud(small_grid, small_plumes, 3000);
    SIMULATOR survey(small_grid, 10.0, 0.5, 1.0, 1.0, 50.0, 0, 5, 0, 3, false);
    survey.reset(3, Eigen::MatrixXi(), Eigen::MatrixXd(), Eigen::MatrixXd(), wind, small_cloud);
    const double small_visitable = static_cast<double>(survey.map->visitable.size());
    std::printf("  %d x %d map, 3000 particles in 2 plumes, capacity 5:\n", kSmall, kSmall);
    for (const auto kernel : {InstructionSet::portable, InstructionSet::sse2, InstructionSet::avx2,
                              InstructionSet::avx512}) {
        if (!SIMULATOR::SmoothingKernels::use(kernel)) continue;
        double small_best = 1e30;
        for (int k = 0; k < 2000; ++k) {
            const double start = bench::now();
            const Eigen::MatrixXd field = survey.get_normalized_density(true);
            small_best = std::min(small_best, bench::now() - start);
            sink = sink + field(kSmall / 2, kSmall / 2);
        }
        std::printf(
            "    get_normalized_density(True), %s lanes: %.1f us, %.1f ns per visitable cell\n",
            kernel_label(kernel), small_best * 1e6, small_best * 1e9 / small_visitable);
    }
    SIMULATOR::SmoothingKernels::use(best);
    return 0;
}

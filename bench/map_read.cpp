// Reading a large map file: speed and peak memory of MAP(path) and time and
// peak memory of a simulator built from the same file, each in a process of its own, against
// the size of the grid itself (4000 x 4000 ints = 64 MB).
#include "bench_common.h"

#include "basic_simulator.h"
#include "map.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int kSide = 4000;

// Writes the map as comma-separated rows of 0 and 1; returns the water share.
double write_map_file(const std::string& path) {
    const Eigen::MatrixXi grid = bench::water_map(kSide, kSide, 60);
    std::FILE* out = std::fopen(path.c_str(), "w");
    if (out == nullptr) {
        std::perror("fopen");
        std::exit(1);
    }
    std::string line(static_cast<std::size_t>(2 * kSide), ',');
    line.back() = '\n';
    for (int r = 0; r < kSide; ++r) {
        for (int c = 0; c < kSide; ++c) line[static_cast<std::size_t>(2 * c)] = grid(r, c) ? '1' : '0';
        std::fwrite(line.data(), 1, line.size(), out);
    }
    std::fclose(out);
    return bench::water_share(grid);
}

}  // namespace

int main() {
    char dir_template[] = "/tmp/brinelark-bench-XXXXXX";
    const char* dir = mkdtemp(dir_template);
    if (dir == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string path = std::string(dir) + "/map4000.csv";
    const double water = write_map_file(path);
    const double grid_bytes = static_cast<double>(kSide) * kSide * sizeof(int);
    const double visitable_bytes = water * kSide * kSide * sizeof(std::pair<int, int>);

    std::printf("map file: %d x %d cells, %.0f%% water, comma-separated (%.0f MB on disk)\n",
                kSide, kSide, 100.0 * water, bench::mb(2.0 * kSide * kSide));
    std::printf("  grid alone: %.0f MB; the visitable list adds %.0f MB (8 bytes per water cell)\n",
                bench::mb(grid_bytes), bench::mb(visitable_bytes));

    const double file_bytes = 2.0 * kSide * kSide;
    bench::isolated("MAP(path)", [&] {
        // The first reading in a fresh process is what a program that loads
        // one map sees: the grid and the visitable list come from pages the
        // kernel has yet to hand out, and the first reading's memory is the
        // one that counts. Later readings reuse the heap of the earlier ones.
        const double before = bench::current_rss_bytes();
        double first = 0, best = 1e30, peak = 0;
        int rows = 0, cols = 0;
        for (int run = 0; run < 3; ++run) {
            const double start = bench::now();
            MAP map(path);
            const double elapsed = bench::now() - start;
            best = std::min(best, elapsed);
            rows = map.size_y;
            cols = map.size_x;
            if (run == 0) {
                first = elapsed;
                peak = bench::peak_rss_bytes() - before;
            }
        }
        std::printf("MAP(path), %dx%d: %.0f MB/s (goal >= 300) in a fresh process (%.3f s), "
                    "%.0f MB/s at best of 3 (%.3f s); peak memory +%.0f MB = %.2fx the grid "
                    "(target: near the grid size; grid + visitable = %.2fx)\n",
                    rows, cols, bench::mb(file_bytes) / first, first,
                    bench::mb(file_bytes) / best, best, bench::mb(peak), peak / grid_bytes,
                    (grid_bytes + visitable_bytes) / grid_bytes);
        // What the kernel alone takes to hand out and clear the pages of a
        // grid and a visitable list of this size, first written in order: no
        // reader in one thread can be faster than this.
        const double floor_start = bench::now();
        {
            std::vector<std::vector<int>> columns(kSide);
            for (auto& column : columns) column.assign(kSide, 1);
            std::vector<std::pair<int, int>> cells(
                static_cast<std::size_t>(visitable_bytes / sizeof(std::pair<int, int>)), {1, 1});
            if (columns.back().back() + cells.back().first != 2) std::abort();
        }
        const double floor = bench::now() - floor_start;
        std::printf("  floor: fresh memory for the grid and the visitable list alone takes "
                    "%.3f s, %.0f MB/s of file\n",
                    floor, bench::mb(file_bytes) / floor);
    });

    bench::isolated("SIMULATOR(path)", [&] {
        const double before = bench::current_rss_bytes();
        const double start = bench::now();
        SIMULATOR simulator(path, 10.0, 0.5, 1.0, 1.0, 50.0, 3, 5, 1000, 1, false);
        const double elapsed = bench::now() - start;
        const double peak = bench::peak_rss_bytes() - before;
        // The simulator adds x and y (an int per cell each) and two per-cell
        // byte masks to the map.
        const double own = grid_bytes + visitable_bytes + 2.0 * grid_bytes + 2.0 * kSide * kSide;
        std::printf("SIMULATOR(path), %dx%d: %.2f s (target: a few seconds at most); "
                    "peak memory +%.0f MB = %.2fx the grid (map + x + y + masks = %.2fx)\n",
                    simulator.map->size_y, simulator.map->size_x, elapsed, bench::mb(peak),
                    peak / grid_bytes, own / grid_bytes);
    });

    std::remove(path.c_str());
    rmdir(dir);
    return 0;
}

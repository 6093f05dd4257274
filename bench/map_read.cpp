// Reading a large map file: speed and peak memory of MAP(path), in a fresh
// process and warm, beside the floor that fresh memory and reading the bytes
// set, and time and peak memory of a simulator built from the same file,
// each in a process of its own, against the size of the grid itself
// (4000 x 4000 ints = 64 MB).
#include "bench_common.h"

#include "basic_simulator.h"
#include "map.h"

#include <algorithm>
#include <cstdio>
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
        for (int c = 0; c < kSide; ++c)
            line[static_cast<std::size_t>(2 * c)] = grid(r, c) ? '1' : '0';
        std::fwrite(line.data(), 1, line.size(), out);
    }
    std::fclose(out);
    return bench::water_share(grid);
}

// The reading process: one MAP(path) in a program that has done nothing
// else, then warm readings, which reuse what the heap kept of the first.
int read_map(const char* path) {
    const double file_bytes = 2.0 * kSide * kSide;
    const double grid_bytes = static_cast<double>(kSide) * kSide * sizeof(int);
    const double before = bench::current_rss_bytes();
    double first = 0, best = 1e30, peak = 0;
    int rows = 0, cols = 0;
    std::size_t water = 0;
    for (int run = 0; run < 4; ++run) {
        const double start = bench::now();
        MAP map(path);
        const double elapsed = bench::now() - start;
        rows = map.size_y;
        cols = map.size_x;
        water = map.visitable.size();
        if (run == 0) {
            first = elapsed;
            peak = bench::peak_rss_bytes() - before;
        } else {
            best = std::min(best, elapsed);
        }
    }
    const double visitable_bytes = static_cast<double>(water * sizeof(std::pair<int, int>));
    std::printf(
        "MAP(path), %dx%d: %.0f MB/s (goal >= 300) in a fresh process (%.3f s); "
        "warm, best of 3 more in the same process: %.0f MB/s (%.3f s); peak memory "
        "+%.0f MB = %.2fx the grid (target: near the grid size; grid + visitable = "
        "%.2fx)\n",
        rows, cols, bench::mb(file_bytes) / first, first, bench::mb(file_bytes) / best, best,
        bench::mb(peak), peak / grid_bytes, (grid_bytes + visitable_bytes) / grid_bytes);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--read") return read_map(argv[2]);
    // The file alone, for runs of --read that compare one build with another.
    if (argc == 3 && std::string(argv[1]) == "--write") {
        std::printf("%.0f%% water\n", 100.0 * write_map_file(argv[2]));
        return 0;
    }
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

    std::printf("map file: %d x %d cells, %.0f%% water, comma-separated (%.0f MB on disk)\n", kSide,
                kSide, 100.0 * water, bench::mb(2.0 * kSide * kSide));
    std::printf("  grid alone: %.0f MB; the visitable list adds %.0f MB (8 bytes per water cell)\n",
                bench::mb(grid_bytes), bench::mb(visitable_bytes));

    const double file_bytes = 2.0 * kSide * kSide;
    // A fresh process is what a program that loads one map sees: the grid
    // and the visitable list come from pages the kernel has yet to hand out.
    // The reading runs in a new program of its own (this one again, run
    // with --read), so that no heap of the writing above is left to reuse.
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        execl("/proc/self/exe", "map_read", "--read", path.c_str(), static_cast<char*>(nullptr));
        std::perror("exec");
        _exit(1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::printf("MAP(path): the reading process failed (status %d)\n", status);
    }
    bench::isolated("floor", [&] {
        // What the kernel alone takes to hand out and clear the pages of a
        // grid and a visitable list of this size, first written in order,
        // and reading the file's bytes: no reader in one thread can be
        // faster than this.
        const double start = bench::now();
        {
            std::vector<std::vector<int>> columns(kSide);
            for (auto& column : columns) column.assign(kSide, 1);
            std::vector<std::pair<int, int>> cells(
                static_cast<std::size_t>(visitable_bytes / sizeof(std::pair<int, int>)), {1, 1});
            if (columns.back().back() + cells.back().first != 2) std::abort();
        }
        const double memory = bench::now() - start;
        const double read_start = bench::now();
        std::FILE* in = std::fopen(path.c_str(), "rb");
        if (in == nullptr) std::abort();
        std::vector<char> piece(std::size_t{1} << 18);
        std::size_t got = 0;
        while (const std::size_t n = std::fread(piece.data(), 1, piece.size(), in)) got += n;
        std::fclose(in);
        const double reading = bench::now() - read_start;
        if (got != static_cast<std::size_t>(file_bytes)) std::abort();
        std::printf(
            "  floor: fresh memory for the grid and the visitable list takes %.3f s and "
            "reading the file %.3f s: %.0f MB/s of file\n",
            memory, reading, bench::mb(file_bytes) / (memory + reading));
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
        std::printf(
            "SIMULATOR(path), %dx%d: %.2f s (target: a few seconds at most); "
            "peak memory +%.0f MB = %.2fx the grid (map + x + y + masks = %.2fx)\n",
            simulator.map->size_y, simulator.map->size_x, elapsed, bench::mb(peak),
            peak / grid_bytes, own / grid_bytes);
    });

    std::remove(path.c_str());
    rmdir(dir);
    return 0;
}

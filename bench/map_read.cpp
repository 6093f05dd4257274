// Reading a large map file: speed and peak memory of MAP(path), in a fresh
// process and warm, beside the floor that fresh memory and reading the bytes
// set, and time and peak memory of a simulator built from the same file,
// each in a process of its own, against the size of the grid itself
// (4000 x 4000 ints = 64 MB).
#include "bench_common.h"

#include "basic_simulator.h"
#include "map.h"

#include <sys/wait.h>
#include <unistd.h>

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
    // On disk before it is read, so that no writeback competes with the
    // readings.
    std::fflush(out);
    fsync(fileno(out));
    std::fclose(out);
    return bench::water_share(grid);
}

// The reading process: one MAP(path) in a program that has done nothing
// else, then warm readings, which reuse what the heap kept of the first.
// Its figures go to stdout as one line for the parent to gather.
int read_map(const char* path) {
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
    std::printf("%d %d %zu %.9f %.9f %.0f\n", rows, cols, water, first, best, peak);
    return 0;
}

struct Reading {
    int rows = 0;
    int cols = 0;
    double water = 0;
    double fresh_seconds = 0;
    double warm_seconds = 0;
    double peak_bytes = 0;
};

// Runs this program again with --read in a process of its own and takes
// the line it prints; false when the child fails.
bool read_in_fresh_process(const std::string& path, Reading& reading) {
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) return false;
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        dup2(pipe_ends[1], STDOUT_FILENO);
        close(pipe_ends[0]);
        close(pipe_ends[1]);
        execl("/proc/self/exe", "map_read", "--read", path.c_str(), static_cast<char*>(nullptr));
        std::perror("exec");
        _exit(1);
    }
    close(pipe_ends[1]);
    std::string text;
    char buffer[256];
    for (ssize_t got; (got = read(pipe_ends[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    close(pipe_ends[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
    return std::sscanf(text.c_str(), "%d %d %lf %lf %lf %lf", &reading.rows, &reading.cols,
                       &reading.water, &reading.fresh_seconds, &reading.warm_seconds,
                       &reading.peak_bytes) == 6;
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
    // Each reading runs in a new program of its own (this one again, run
    // with --read), so that no heap of the writing above is left to reuse;
    // one such reading varies by a tenth from run to run on a shared
    // machine, so the figure is the median of several.
    constexpr int kFreshRuns = 7;
    std::vector<double> fresh;
    std::vector<double> warm;
    Reading reading;
    for (int run = 0; run < kFreshRuns; ++run) {
        if (!read_in_fresh_process(path, reading)) {
            std::printf("MAP(path): the reading process failed\n");
            return 1;
        }
        fresh.push_back(reading.fresh_seconds);
        warm.push_back(reading.warm_seconds);
    }
    const double fresh_median = bench::median(fresh);
    std::printf(
        "MAP(path), %dx%d: %.0f MB/s (goal >= 300) in a fresh process (median of %d: %.3f s, "
        "%.0f-%.0f MB/s); warm, best of 3 more in the same process: %.0f MB/s (median "
        "%.3f s); peak memory +%.0f MB = %.2fx the grid (target: near the grid size; grid "
        "+ visitable = %.2fx)\n",
        reading.rows, reading.cols, bench::mb(file_bytes) / fresh_median, kFreshRuns, fresh_median,
        bench::mb(file_bytes) / *std::max_element(fresh.begin(), fresh.end()),
        bench::mb(file_bytes) / *std::min_element(fresh.begin(), fresh.end()),
        bench::mb(file_bytes) / bench::median(warm), bench::median(warm),
        bench::mb(reading.peak_bytes), reading.peak_bytes / grid_bytes,
        (grid_bytes + visitable_bytes) / grid_bytes);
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

// Coverage-guided fuzzer for the map file reader, built with
// -fsanitize=fuzzer,address,undefined.
//
// Each input is written to a file and read through MAP's path constructor,
// with every kernel of the reader.
// The reader may refuse it only with std::runtime_error or std::out_of_range;
// any other exception, a sanitizer report, a hang or a broken invariant is a
// failure. Its outcome, message and grid are compared with a second,
// character-level reading of the same bytes, itself checked against a
// reading through formatted stream extraction. A map it accepts is rebuilt
// through the matrix constructor (the two must agree) and, when small, driven
// through a simulator: a scenario reset and a few steps, after which every
// particle must sit inside the map and the per-cell counts must match the
// particles.
#include "basic_simulator.h"
#include "map.h"

#include <Eigen/Core>

#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::string input_path;

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

// An independent reading of the map format, character by character, to
// compare with the stream-based reader: the outcome (accepted, refused with a
// runtime error and which message, or refused as out of range) and the grid.
struct Reading {
    enum Outcome { accepted, runtime_error, out_of_range } outcome = accepted;
    std::string message;
    std::vector<std::vector<int>> columns;
};

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Formatted extraction of an int: optional whitespace, optional sign, decimal
// digits, within 32 bits. A failure ends all further extraction on the line.
struct Cursor {
    const std::string& text;
    std::size_t at = 0;
    bool failed = false;

    bool extract(int& value) {
        if (failed) return false;
        while (at < text.size() && is_space(text[at])) ++at;
        std::size_t i = at;
        bool negative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
        const std::size_t digits = i;
        long long magnitude = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            if (magnitude <= (1LL << 32)) magnitude = magnitude * 10 + (text[i] - '0');
            ++i;
        }
        const long long signed_value = negative ? -magnitude : magnitude;
        if (i == digits || signed_value < INT32_MIN || signed_value > INT32_MAX) {
            failed = true;
            return false;
        }
        at = i;
        value = static_cast<int>(signed_value);
        return true;
    }
    int peek() const { return at < text.size() ? static_cast<unsigned char>(text[at]) : -1; }
    void skip() {
        if (at < text.size()) ++at;
    }
};

Reading read_reference(const std::string& content) {
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < content.size();) {
        const std::size_t end = content.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(content.substr(start));
            break;
        }
        lines.push_back(content.substr(start, end - start));
        start = end + 1;
    }
    const std::string first = lines.empty() ? std::string() : lines[0];

    Reading reading;
    char delimiter = 0;
    {
        Cursor cursor{first};
        int value = 0;
        while (cursor.extract(value)) {
            const int next = cursor.peek();
            if (next == ',' || next == ' ' || next == ';') {
                delimiter = static_cast<char>(next);
                break;
            }
            cursor.skip();
        }
    }
    if (delimiter == 0) {
        reading.outcome = Reading::runtime_error;
        reading.message = "Could not recognise delimiter in map";
        return reading;
    }

    std::size_t fields = 0;
    for (char c : first) fields += c == delimiter;
    if (first.back() != delimiter) ++fields;
    reading.columns.resize(fields);

    for (std::size_t line = 0; line < lines.size(); ++line) {
        Cursor cursor{lines[line]};
        std::size_t i = 0;
        int value = 0;
        while (cursor.extract(value)) {
            if (i < fields) reading.columns[i].push_back(value);
            if (cursor.peek() == static_cast<unsigned char>(delimiter)) cursor.skip();
            ++i;
        }
        if (i != fields && i > 0) {
            reading.outcome = i > fields ? Reading::out_of_range : Reading::runtime_error;
            reading.message = "map line " + std::to_string(line + 1) + " holds " +
                              std::to_string(i) + " integers but the first line has " +
                              std::to_string(fields) + " fields";
            return reading;
        }
    }
    return reading;
}

// The same format read as the earlier reader did, through formatted stream
// extraction and getline, whose quirks (signs, whitespace, overflow, what ends
// a line) the format took its shape from. Only the outcome and the grid are
// compared with it: it named no counts for an over-long line.
Reading read_with_streams(const std::string& content) {
    Reading reading;
    std::istringstream file(content);
    std::string line;
    std::getline(file, line);
    char delimiter = 0;
    {
        std::istringstream fields(line);
        int value = 0;
        while (fields >> value) {
            const int next = fields.peek();
            if (next == ',' || next == ' ' || next == ';') {
                delimiter = static_cast<char>(next);
                break;
            }
            fields.ignore(1);
        }
    }
    if (delimiter == 0) {
        reading.outcome = Reading::runtime_error;
        reading.message = "Could not recognise delimiter in map";
        return reading;
    }
    {
        std::istringstream fields(line);
        std::string field;
        while (std::getline(fields, field, delimiter)) reading.columns.emplace_back();
    }
    long line_number = 1;
    do {
        std::istringstream values(line);
        std::size_t i = 0;
        int value = 0;
        while (values >> value) {
            if (i >= reading.columns.size()) {
                reading.outcome = Reading::out_of_range;
                return reading;
            }
            reading.columns[i].push_back(value);
            if (values.peek() == static_cast<unsigned char>(delimiter)) values.ignore(1);
            ++i;
        }
        if (i > 0 && i < reading.columns.size()) {
            reading.outcome = Reading::runtime_error;
            reading.message = "map line " + std::to_string(line_number) + " holds " +
                              std::to_string(i) + " integers but the first line has " +
                              std::to_string(reading.columns.size()) + " fields";
            return reading;
        }
        ++line_number;
    } while (std::getline(file, line));
    return reading;
}

void check_map(const MAP& map) {
    check(map.size_x == static_cast<int>(map.grid.size()), "size_x is the column count");
    for (int x = 0; x < map.size_x; ++x) {
        const auto& column = map.grid[static_cast<std::size_t>(x)];
        check(column.first == x, "grid entry x is numbered x");
        check(column.second.size() == static_cast<std::size_t>(map.size_y),
              "every column holds size_y values");
    }
    std::size_t listed = 0;
    for (int x = 0; x < map.size_x; ++x) {
        for (int y = 0; y < map.size_y; ++y) {
            if (map.grid[static_cast<std::size_t>(x)].second[static_cast<std::size_t>(y)] != 1) {
                continue;
            }
            check(listed < map.visitable.size(), "every water cell is visitable");
            check(map.visitable[listed] == std::make_pair(y, x),
                  "visitable lists water cells by column, then row");
            ++listed;
        }
    }
    check(listed == map.visitable.size(), "only water cells are visitable");
}

Eigen::MatrixXi matrix_of(const MAP& map) {
    Eigen::MatrixXi cells(map.size_y, map.size_x);
    for (int x = 0; x < map.size_x; ++x) {
        for (int y = 0; y < map.size_y; ++y) {
            const auto& column = map.grid[static_cast<std::size_t>(x)].second;
            cells(y, x) = column[static_cast<std::size_t>(y)];
        }
    }
    return cells;
}

void check_scenario(const SIMULATOR& simulator, const MAP& map) {
    Eigen::MatrixXi counts = Eigen::MatrixXi::Zero(map.size_y, map.size_x);
    const auto& positions = simulator.contamination_position;
    check(positions.rows() == 2 || positions.cols() == 0, "positions have two rows");
    for (Eigen::Index k = 0; k < positions.cols(); ++k) {
        const int r = SIMULATOR::cell_of(positions(0, k));
        const int c = SIMULATOR::cell_of(positions(1, k));
        check(r >= 0 && r < map.size_y && c >= 0 && c < map.size_x, "particle inside the map");
        counts(r, c) += 1;
    }
    check(simulator.density.rows() == map.size_y && simulator.density.cols() == map.size_x,
          "density has the map's shape");
    check(simulator.density.view() == counts, "density counts the particles of each cell");
}

// A few knobs of the scenario come from the input's first bytes, so that the
// fuzzer also explores capacities, source counts and seeds.
void drive_simulator(const MAP& map, const std::uint8_t* data, std::size_t size) {
    const long cells = static_cast<long>(map.size_x) * map.size_y;
    if (cells > 4096) return;
    auto byte = [&](std::size_t i) -> int { return i < size ? data[i] : 0; };
    const int sources = byte(0) % 4;
    const int capacity = byte(1) % 4;
    const double gamma = (byte(2) % 8) * 0.5;
    const int seed = byte(3);
    const int fuel = byte(4) % 64;

    SIMULATOR simulator(matrix_of(map), 1.0, 0.5, 1.0, gamma, 2.5, sources, capacity, fuel, seed,
                        (byte(5) & 1) != 0);
    try {
        simulator.reset(-1, Eigen::MatrixXi(), Eigen::MatrixXd(), Eigen::MatrixXd(),
                        Eigen::VectorXd(), Eigen::MatrixXd());
    } catch (const std::runtime_error&) {
        // Sources drawn on a map without water.
        check(sources > 0 && map.visitable.empty(), "reset refuses only a dry map");
        return;
    }
    check_scenario(simulator, map);
    const int fuel_before = simulator.source_fuel;
    for (int i = 0; i < 4; ++i) {
        simulator.step();
        check_scenario(simulator, map);
    }
    check(simulator.source_fuel <= fuel_before && simulator.source_fuel >= 0, "fuel only falls");
    simulator.get_normalized_density(true);
    simulator.get_normalized_density(false);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The engine writes its diagnostics to standard output; libFuzzer reports
    // on standard error, which stays.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    const char* dir = std::getenv("TMPDIR");
    input_path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") +
                 "/brinelark-map-fuzz-" + std::to_string(getpid()) + ".csv";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::FILE* file = std::fopen(input_path.c_str(), "wb");
    if (file == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
    std::fclose(file);

    const std::string content(reinterpret_cast<const char*>(data), size);
    const Reading expected = read_reference(content);
    const Reading streamed = read_with_streams(content);
    check(streamed.outcome == expected.outcome && streamed.columns == expected.columns &&
              (expected.outcome == Reading::out_of_range || streamed.message == expected.message),
          "the character-level reading agrees with the stream reading");
    // Every kernel, with bands of bytes and with bands of ints alone, must
    // read the input as the reference does.
    std::unique_ptr<MAP> map;
    for (const auto kernel :
         {InstructionSet::portable, InstructionSet::sse2, InstructionSet::avx2}) {
        if (!MAP::Kernels::use(kernel)) continue;
        for (const bool bytes : {true, false}) {
            MAP::byte_bands = bytes;
            try {
                map = std::make_unique<MAP>(input_path);
            } catch (const std::runtime_error& error) {
                check(
                    expected.outcome == Reading::runtime_error && expected.message == error.what(),
                    "runtime error as the reference reading");
                continue;
            } catch (const std::out_of_range& error) {
                check(expected.outcome == Reading::out_of_range && expected.message == error.what(),
                      "out of range as the reference reading");
                continue;
            }
            check(expected.outcome == Reading::accepted, "accepted as the reference reading");
            check(map->filepath == input_path, "filepath kept");
            check_map(*map);
            check(map->grid.size() == expected.columns.size(),
                  "column count as the reference reading");
            for (std::size_t x = 0; x < expected.columns.size(); ++x) {
                check(map->grid[x].second == expected.columns[x],
                      "values as the reference reading");
            }
        }
    }
    MAP::byte_bands = true;
    if (map == nullptr) return 0;
    const MAP same(matrix_of(*map));
    check(same.grid == map->grid && same.visitable == map->visitable &&
              same.size_x == map->size_x && same.size_y == map->size_y,
          "matrix constructor agrees with the reader");
    drive_simulator(*map, data, size);
    return 0;
}

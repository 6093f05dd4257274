#include "map.h"

#include "console.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

MAP::MAP(Eigen::MatrixXi base_matrix)
    : filepath(), filename(), delimiter(','), grid(), size_x(0), size_y(0), visitable() {
    // Cells are addressed by int row and column throughout.
    constexpr Eigen::Index kLargest = std::numeric_limits<int>::max();
    if (base_matrix.rows() > kLargest || base_matrix.cols() > kLargest) {
        throw std::length_error("map of " + std::to_string(base_matrix.rows()) + " rows and " +
                                std::to_string(base_matrix.cols()) +
                                " columns is too large: at most 2147483647 of each");
    }
    size_x = static_cast<int>(base_matrix.cols());
    size_y = static_cast<int>(base_matrix.rows());
    grid.reserve(static_cast<std::size_t>(size_x));
    // The list of water cells is the largest thing a map holds: size it once.
    visitable.reserve(static_cast<std::size_t>((base_matrix.array() == 1).count()));
    for (int x = 0; x < size_x; ++x) {
        grid.emplace_back(x, std::vector<int>());
        std::vector<int>& column = grid.back().second;
        column.reserve(static_cast<std::size_t>(size_y));
        for (int y = 0; y < size_y; ++y) {
            const int value = base_matrix(y, x);
            column.push_back(value);
            if (value == 1) visitable.emplace_back(y, x);
        }
    }
    filepath = "Not provided";
    filename = "Not provided";
}

MAP::MAP(std::string path)
    : filepath(path), filename(), delimiter(','), grid(), size_x(0), size_y(0), visitable() {
    std::string rest = path;
    for (std::size_t slash = rest.find('/'); slash != std::string::npos; slash = rest.find('/')) {
        rest.erase(0, slash + 1);
    }
    filename = rest;

    if (!exists()) {
        write_console_line("\x1b[1;31mmap \"" + filename + "\" does not exist\x1b[0m");
    }
    read_csv();
    size_x = static_cast<int>(grid.size());
    size_y = static_cast<int>(grid.at(0).second.size());
    list_visitable();
}

void MAP::list_visitable() {
    // The list of water cells is the largest thing a map holds: size it once.
    std::size_t water = 0;
    for (const auto& column : grid) {
        water +=
            static_cast<std::size_t>(std::count(column.second.begin(), column.second.end(), 1));
    }
    visitable.reserve(water);
    for (int x = 0; x < size_x; ++x) {
        const std::vector<int>& column = grid.at(static_cast<std::size_t>(x)).second;
        for (int y = 0; y < size_y; ++y) {
            if (column[static_cast<std::size_t>(y)] == 1) visitable.emplace_back(y, x);
        }
    }
}

bool MAP::exists() const {
    std::ifstream file(filepath);
    const bool good = file.good();
    file.close();
    return good;
}

namespace {

bool next_is(std::istream& in, char c) {
    return in.peek() == std::char_traits<char>::to_int_type(c);
}

}  // namespace

void MAP::read_csv() {
    std::string line;

    // The first integer of the first line that is directly followed by one of
    // the three separators decides which one the file uses.
    std::ifstream first(filepath);
    if (!first.is_open()) throw std::runtime_error("Could not open file");
    bool recognised = false;
    std::getline(first, line);
    {
        std::istringstream fields(line);
        int value = 0;
        while (fields >> value) {
            if (next_is(fields, ',') || next_is(fields, ' ') || next_is(fields, ';')) {
                delimiter = static_cast<char>(fields.peek());
                recognised = true;
                break;
            }
            fields.ignore(1);
        }
    }
    first.close();
    if (!recognised) throw std::runtime_error("Could not recognise delimiter in map");

    std::ifstream file(filepath);
    if (!file.is_open()) throw std::runtime_error("Could not open file");
    // The size of the file bounds its rows (see below); a stream that cannot
    // seek tells none and is read all the same.
    std::streamoff bytes = -1;
    if (file.seekg(0, std::ios::end)) {
        bytes = file.tellg();
        file.seekg(0, std::ios::beg);
    }
    file.clear();
    std::getline(file, line);
    {
        std::istringstream fields(line);
        std::string field;
        int k = 0;
        while (std::getline(fields, field, delimiter)) grid.emplace_back(k++, std::vector<int>());
    }

    // Every row of a well-formed file is as long as the first line: reserve
    // the columns for as many rows as the file can hold, so that reading a
    // large map does not keep doubling them.
    const std::size_t columns = grid.size();
    if (columns > 0 && bytes > 0) {
        const std::size_t rows_bound = static_cast<std::size_t>(bytes) / (2 * columns) + 1;
        for (auto& column : grid) column.second.reserve(rows_bound);
    }

    // Reads the values of one line into the leading columns. A line that
    // holds some values but fewer than the columns would leave the later
    // columns short, and every later reader assumes equal columns: refuse it.
    long line_number = 1;
    auto read_row = [&](const std::string& text) {
        std::istringstream values(text);
        std::size_t i = 0;
        int value = 0;
        while (values >> value) {
            grid.at(i).second.push_back(value);
            if (next_is(values, delimiter)) values.ignore(1);
            ++i;
        }
        if (i > 0 && i < columns) {
            char message[160];
            std::snprintf(message, sizeof message,
                          "map line %ld holds %zu integers but the first line has %zu fields",
                          line_number, i, columns);
            throw std::runtime_error(message);
        }
    };
    read_row(line);
    while (std::getline(file, line)) {
        ++line_number;
        read_row(line);
    }
    file.close();
    for (auto& column : grid) column.second.shrink_to_fit();
}

void MAP::print() const {
    std::cout << "map \"" << filepath << "\"" << std::endl;
    const std::size_t n = grid.at(0).second.size();
    std::vector<std::string> lines(n);
    for (const auto& column : grid) {
        const std::vector<int>& values = column.second;
        for (std::size_t y = 0; y < values.size() && y < n; ++y) {
            lines[y].push_back(values[y] != 0 ? '1' : '0');
        }
    }
    for (const std::string& text : lines) std::cout << text << std::endl;
}

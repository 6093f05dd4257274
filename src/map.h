// The study area: a rectangle of integer cells, where 1 marks water that
// particles may visit. Built from a map file or from an integer matrix; the
// simulator owns exactly one and only reads it after construction.
#pragma once

#include "instruction_set.h"

#include <Eigen/Core>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

class MAP {
public:
    // The path as given to the path constructor, or "Not provided".
    std::string filepath;
    // What follows the last '/' of filepath, or "Not provided".
    std::string filename;
    // Field separator of the map file: ',', ' ' or ';'.
    char delimiter;
    // One entry per map column: (x, values of column x from row 0 down).
    std::vector<std::pair<int, std::vector<int>>> grid;
    int size_x;
    int size_y;
    // Every cell equal to 1 as (row, column), by column, then by row.
    std::vector<std::pair<int, int>> visitable;

    // Called when a signal interrupts the opening or the reading of a map
    // file (a FIFO waits in open() for its writer); it may throw to give up,
    // else the call is retried. The Python module sets it so that Ctrl-C
    // ends such a wait.
    static void (*on_interrupted_read)();

    // Whether rows of small values are gathered a byte per cell before they
    // go to the columns (true unless a test turns it off, to have the rows of
    // such maps go the way of any other map's).
    static bool byte_bands;

    // The instructions the reader parses rows, turns them into columns and
    // lists the water cells with: portable, SSE2 or AVX2, read once per
    // file. All of them read every file the same.
    struct Reading {
        static bool built_with(InstructionSet set);
    };
    using Kernels = KernelSwitch<Reading>;

    explicit MAP(std::string path);
    explicit MAP(Eigen::MatrixXi base_matrix);

    // True if filepath can be opened for reading.
    bool exists() const;
    // Fills grid and delimiter from the file at filepath, read once.
    void read_csv();
    // Writes the header line and the map as rows of '0' and '1'.
    void print() const;

private:
    // The bytes of the map file, read a piece at a time through one open.
    class FileText;
    // Reads the whole file: the separator and the columns from the first
    // line, then every line as a row. Returns the number of water cells.
    std::size_t read_map_text(FileText& file);
    void recognise_delimiter(std::string_view first_line);
    void make_columns(std::string_view first_line);
    std::size_t read_rows(FileText& file, std::size_t first_line_bytes);
    // Lists the `water` cells equal to 1 once the grid is complete.
    void list_visitable(std::size_t water);
};

// The study area: a rectangle of integer cells, where 1 marks water that
// particles may visit. Built from a map file or from an integer matrix; the
// simulator owns exactly one and only reads it after construction.
#pragma once

#include <Eigen/Core>

#include <string>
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

    explicit MAP(std::string path);
    explicit MAP(Eigen::MatrixXi base_matrix);

    // True if filepath can be opened for reading.
    bool exists() const;
    // Fills grid and delimiter from the file at filepath.
    void read_csv();
    // Writes the header line and the map as rows of '0' and '1'.
    void print() const;

private:
    void list_visitable();
};

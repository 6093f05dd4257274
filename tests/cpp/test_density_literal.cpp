// get_normalized_density takes shortcuts (a padded neighbour mask, tabulated
// contributions, skipping empty neighbourhoods). They must give the very bits
// of the plain loop over every visitable cell and its 25 neighbours.
#include "basic_simulator.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace {

Eigen::MatrixXd literal_density(const SIMULATOR& s, bool gaussian) {
    const MAP& m = *s.map;
    Eigen::MatrixXd result = Eigen::MatrixXd::Zero(m.size_y, m.size_x);
    const double capacity = static_cast<double>(s.max_contamination_value);
    for (const auto& cell : m.visitable) {
        const int r = cell.first;
        const int c = cell.second;
        if (!gaussian) {
            result(r, c) = static_cast<double>(s.density(r, c)) / capacity;
            continue;
        }
        double divisor = s.kernel_sum;
        for (int a = -2; a <= 2; ++a) {
            for (int b = -2; b <= 2; ++b) {
                const double w = s.kernel[a + 2][b + 2];
                const int nr = r + a;
                const int nc = c + b;
                const bool included =
                    nr >= 2 && nr <= m.size_y - 3 && nc >= 2 && nc <= m.size_x - 2 &&
                    m.grid.at(static_cast<std::size_t>(nc)).second[static_cast<std::size_t>(nr)] !=
                        0;
                if (included) {
                    result(r, c) =
                        ((static_cast<double>(s.density(nr, nc)) * w) / capacity) + result(r, c);
                } else {
                    divisor = divisor - w;
                }
            }
        }
        result(r, c) = result(r, c) / divisor;
    }
    return result;
}

bool same_bits(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) {
    return a.rows() == b.rows() && a.cols() == b.cols() &&
           std::memcmp(a.data(), b.data(), sizeof(double) * static_cast<std::size_t>(a.size())) ==
               0;
}

TEST(DensityLiteral, RandomMapsCountsAndCapacities) {
    std::mt19937 pick(3);
    const int capacities[] = {0, 1, 3, 5, -2};
    for (int trial = 0; trial < 400; ++trial) {
        const int rows = 1 + static_cast<int>(pick() % 14);
        const int cols = 1 + static_cast<int>(pick() % 14);
        Eigen::MatrixXi cells(rows, cols);
        for (Eigen::Index i = 0; i < cells.size(); ++i) {
            const unsigned v = pick() % 10;
            cells(i) = v < 6 ? 1 : v < 8 ? 0 : v < 9 ? 2 : -1;
        }
        const int capacity = capacities[trial % 5];
        SIMULATOR s(cells, 1, 0.5, 1, 1, 0, 0, capacity, 0, 1, false);
        s.reset(1, Eigen::MatrixXi(), Eigen::MatrixXd(), Eigen::MatrixXd(), Eigen::VectorXd(),
                Eigen::MatrixXd());
        // Mostly empty cells, some small counts, a few beyond the tabulated ones.
        for (Eigen::Index i = 0; i < s.density.size(); ++i) {
            const unsigned v = pick() % 8;
            s.density(i) = v < 5   ? 0
                           : v < 7 ? static_cast<int>(pick() % 5)
                                   : static_cast<int>(pick() % 40);
        }
        for (bool gaussian : {false, true}) {
            EXPECT_TRUE(same_bits(s.get_normalized_density(gaussian), literal_density(s, gaussian)))
                << "trial " << trial << " gaussian " << gaussian << " map " << rows << "x" << cols
                << " capacity " << capacity;
        }
    }
}

TEST(DensityLiteral, SparseCloudOnALargerMap) {
    Eigen::MatrixXi cells = Eigen::MatrixXi::Ones(60, 45);
    cells.block(10, 10, 8, 6).setZero();
    cells(30, 30) = 2;
    SIMULATOR s(cells, 1, 0.5, 1, 1, 0, 0, 5, 0, 1, false);
    s.reset(1, Eigen::MatrixXi(), Eigen::MatrixXd(), Eigen::MatrixXd(), Eigen::VectorXd(),
            Eigen::MatrixXd());
    std::mt19937 pick(11);
    for (int k = 0; k < 40; ++k)
        s.density(static_cast<int>(pick() % 60), static_cast<int>(pick() % 45)) += 1;
    s.density(59, 44) = 7;
    s.density(0, 0) = 3;
    for (bool gaussian : {false, true}) {
        EXPECT_TRUE(same_bits(s.get_normalized_density(gaussian), literal_density(s, gaussian)));
    }
}

}  // namespace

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

// Open water is smoothed several cells side by side in SSE2 or AVX2 lanes
// where the processor has them. Each kernel, forced in turn, must give the
// plain loop's bits: on maps large enough for long runs down a column, with
// quiet blocks, counts past the tabulated ones in some lanes of a block only,
// and capacities that make the sums infinite, NaN or negative zero.
TEST(DensityLiteral, EveryKernelOverRandomOpenWater) {
    using Kernel = InstructionSet;
    const Kernel before = SIMULATOR::SmoothingKernels::in_use();
    struct Counts {
        const char* name;
        unsigned empty_in_8;  // of every 8 cells, this many hold nothing
        unsigned largest;     // the others hold 1 .. largest
    };
    const Counts layouts[] = {
        {"sparse", 7, 4}, {"tabulated", 1, 15}, {"past the table", 2, 40}, {"huge", 4, 2000000000}};
    const int capacities[] = {5, 1, 0, -3, 7};
    std::mt19937 pick(29);
    int compared = 0;
    for (const Kernel kernel : {Kernel::portable, Kernel::sse2, Kernel::avx2, Kernel::avx512}) {
        if (!SIMULATOR::SmoothingKernels::use(kernel)) continue;
        ++compared;
        for (int trial = 0; trial < 60; ++trial) {
            const int rows = 6 + static_cast<int>(pick() % 40);
            const int cols = 6 + static_cast<int>(pick() % 12);
            Eigen::MatrixXi cells = Eigen::MatrixXi::Ones(rows, cols);
            for (int k = static_cast<int>(pick() % 4); k > 0; --k) {
                cells(static_cast<int>(pick() % static_cast<unsigned>(rows)),
                      static_cast<int>(pick() % static_cast<unsigned>(cols))) = pick() % 2 ? 0 : 2;
            }
            const Counts& layout = layouts[trial % 4];
            const int capacity = capacities[(trial / 4) % 5];
            SIMULATOR s(cells, 1, 0.5, 1, 1, 0, 0, capacity, 0, 1, false);
            s.reset(1, Eigen::MatrixXi(), Eigen::MatrixXd(), Eigen::MatrixXd(), Eigen::VectorXd(),
                    Eigen::MatrixXd());
            for (Eigen::Index i = 0; i < s.density.size(); ++i) {
                s.density(i) = pick() % 8 < layout.empty_in_8
                                   ? 0
                                   : 1 + static_cast<int>(pick() % layout.largest);
            }
            EXPECT_TRUE(same_bits(s.get_normalized_density(true), literal_density(s, true)))
                << "kernel " << static_cast<int>(kernel) << " trial " << trial << " " << layout.name
                << " map " << rows << "x" << cols << " capacity " << capacity;
        }
    }
    EXPECT_GE(compared, 1);
    SIMULATOR::SmoothingKernels::use(before);
}

// Cells near land and near the edge are passed over several at a time where
// no particle lies within two rows and columns of any of them. One particle
// in every cell in turn, a lone one and one beside another 3 rows on, must
// give the plain loop's bits everywhere: the look at a block's
// neighbourhood reaches neither a row too few nor too many, and a field
// smoothed once before leaves nothing behind.
TEST(DensityLiteral, OneParticleAnywhereNearLandAndEdges) {
    using Kernel = InstructionSet;
    const Kernel before = SIMULATOR::SmoothingKernels::in_use();
    Eigen::MatrixXi cells = Eigen::MatrixXi::Ones(29, 21);
    cells.block(9, 6, 5, 4).setZero();
    cells(20, 14) = 2;
    cells.col(17).segment(3, 12).setZero();
    for (const Kernel kernel : {Kernel::portable, Kernel::avx2, Kernel::avx512}) {
        if (!SIMULATOR::SmoothingKernels::use(kernel)) continue;
        SIMULATOR s(cells, 1, 0.5, 1, 1, 0, 0, 3, 0, 1, false);
        s.reset(1, Eigen::MatrixXi(), Eigen::MatrixXd(), Eigen::MatrixXd(), Eigen::VectorXd(),
                Eigen::MatrixXd());
        for (Eigen::Index i = 0; i < s.density.size(); ++i) s.density(i) = 0;
        for (int company = 0; company < 2; ++company) {
            for (Eigen::Index i = 0; i < s.density.size(); ++i) {
                s.density(i) = 1;
                const Eigen::Index other = i + 3;
                if (company == 1 && other < s.density.size()) s.density(other) = 2;
                EXPECT_TRUE(same_bits(s.get_normalized_density(true), literal_density(s, true)))
                    << "kernel " << static_cast<int>(kernel) << " particle in cell " << i
                    << (company == 1 ? " beside another" : "");
                s.density(i) = 0;
                if (company == 1 && other < s.density.size()) s.density(other) = 0;
            }
        }
    }
    SIMULATOR::SmoothingKernels::use(before);
}

TEST(DensityLiteral, KernelChoice) {
    using Kernel = InstructionSet;
    const Kernel before = SIMULATOR::SmoothingKernels::in_use();
    EXPECT_TRUE(SIMULATOR::SmoothingKernels::available(Kernel::portable));
    for (const Kernel kernel : {Kernel::portable, Kernel::sse2, Kernel::avx2, Kernel::avx512}) {
        const bool available = SIMULATOR::SmoothingKernels::available(kernel);
        EXPECT_EQ(SIMULATOR::SmoothingKernels::use(kernel), available);
        if (available) {
            EXPECT_EQ(SIMULATOR::SmoothingKernels::in_use(), kernel);
        }
    }
    SIMULATOR::SmoothingKernels::use(before);
}

}  // namespace

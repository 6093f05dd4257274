// The matrices' storage: blocks that keep their contents whatever their size
// and however they grow, a reader's block left whole while the matrix moves
// on, and a cloud grown by emission that costs its own bytes and no
// leftover copies.
#include "basic_simulator.h"
#include "shared_matrix.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include <unistd.h>

namespace {

// A byte pattern that tells every position of a block from the others.
unsigned char pattern(std::size_t at) {
    return static_cast<unsigned char>((at * 131 + at / 251) & 0xff);
}

void fill(void* block, std::size_t bytes) {
    auto* p = static_cast<unsigned char*>(block);
    for (std::size_t k = 0; k < bytes; ++k) p[k] = pattern(k);
}

bool holds_pattern(const void* block, std::size_t bytes) {
    const auto* p = static_cast<const unsigned char*>(block);
    for (std::size_t k = 0; k < bytes; ++k) {
        if (p[k] != pattern(k)) return false;
    }
    return true;
}

TEST(MatrixBlock, ResizingKeepsTheContentsOnEitherSideOfTheMappedSize) {
    constexpr std::size_t kib = 1024;
    constexpr std::size_t mib = 1024 * kib;
    struct Case {
        std::size_t from;
        std::size_t to;
    };
    const Case cases[] = {
        {100, 300},                  // small, grown
        {300, 100},                  // small, shrunk
        {64 * kib, 3 * mib + 5},     // small to mapped
        {mib, 9 * mib + 4097},       // mapped, grown
        {9 * mib + 3, 2 * mib + 1},  // mapped, shrunk
        {3 * mib, 4 * kib},          // mapped to small
        {mib - 1, mib},              // across the size where mapping starts
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
        void* block = allocate_matrix_block(c.from);
        ASSERT_NE(block, nullptr);
        fill(block, c.from);
        void* resized = resize_matrix_block(block, c.from, c.to);
        ASSERT_NE(resized, nullptr);
        EXPECT_TRUE(holds_pattern(resized, std::min(c.from, c.to)));
        // The room gained is writable to its last byte.
        static_cast<unsigned char*>(resized)[c.to - 1] = 1;
        free_matrix_block(resized, c.to);
    }
}

TEST(MatrixBlock, AGrowingCloudKeepsEveryColumnAndAReadersBlock) {
    SharedMatrix<double> cloud;
    cloud.reshape(2, 0);
    std::shared_ptr<const void> reader;
    const double* held = nullptr;
    Eigen::Index read_columns = 0;
    const Eigen::Index columns = 400000;  // 6.4 MB: small blocks first, then mapped ones
    for (Eigen::Index k = 0; k < columns; ++k) {
        cloud.push_back(static_cast<double>(k), -0.5 * static_cast<double>(k));
        // A reader takes the block once on the way; the cloud moves on
        // without it.
        if (k == 150000) {
            reader = cloud.block();
            held = cloud.data();
            read_columns = cloud.cols();
        }
    }
    ASSERT_EQ(cloud.cols(), columns);
    for (Eigen::Index k = 0; k < columns; ++k) {
        ASSERT_EQ(cloud(0, k), static_cast<double>(k)) << k;
        ASSERT_EQ(cloud(1, k), -0.5 * static_cast<double>(k)) << k;
    }
    for (Eigen::Index k = 0; k < read_columns; ++k) {
        ASSERT_EQ(held[2 * k], static_cast<double>(k)) << k;
        ASSERT_EQ(held[2 * k + 1], -0.5 * static_cast<double>(k)) << k;
    }
}

double resident_bytes() {
    long pages = 0, resident = 0;
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) return -1;
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = -1;
    std::fclose(statm);
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

TEST(MatrixBlock, AGrowingCloudCostsItsOwnBytesOnly) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' allocator and shadow memory have their own footprint";
#endif
    if (resident_bytes() < 0) GTEST_SKIP() << "no /proc/self/statm";
    // A cloud grown by emission on a large map: the map's temporaries, freed
    // during construction and reset, raise malloc's mmap threshold, so that
    // through malloc the cloud's block lived in the heap until it outgrew
    // it, and the copies it left behind stayed resident (over 29 bytes a
    // particle in all).
    const int side = 2000;
    SIMULATOR simulator(Eigen::MatrixXi::Ones(side, side), 10.0, 0.5, 1.0, 1.0, 200000.0, 3,
                        std::numeric_limits<int>::max(), 2000000, 3, false);
    Eigen::MatrixXi sources(2, 3);
    sources << 1000, 1000, 1000, 700, 1000, 1300;
    Eigen::VectorXd wind(2);
    wind << 0.1, 0.1;
    simulator.console = false;
    simulator.reset(3, sources, Eigen::MatrixXd(), Eigen::MatrixXd(), wind, Eigen::MatrixXd());
    simulator.step();
    const double start = static_cast<double>(simulator.contamination_position.cols());
    const double before = resident_bytes();
    while (simulator.source_fuel > 0) simulator.step();
    const double grown = static_cast<double>(simulator.contamination_position.cols()) - start;
    ASSERT_GT(grown, 1e6);
    // 16 bytes a particle, with room for the last huge page.
    EXPECT_LT((resident_bytes() - before) / grown, 18.0) << (resident_bytes() - before) / grown;
}

}  // namespace

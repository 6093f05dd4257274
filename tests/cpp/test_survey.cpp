// The survey's arithmetic: numpy's order of summing a row, block means, and
// the drones' look with and without the team's memory, each checked against
// sums written out by hand or numpy's own results.
#include "survey.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

// A row-major array of the engine's Strided view, as numpy makes one.
template <typename Scalar>
struct Array {
    std::vector<std::ptrdiff_t> shape;
    std::vector<Scalar> values;

    Array(std::initializer_list<std::ptrdiff_t> extents, Scalar fill) : shape(extents) {
        std::size_t size = 1;
        for (const std::ptrdiff_t extent : shape) size *= static_cast<std::size_t>(extent);
        values.assign(size, fill);
    }
    std::size_t flat(std::initializer_list<std::ptrdiff_t> at) const {
        std::size_t index = 0;
        std::size_t k = 0;
        for (const std::ptrdiff_t i : at) {
            index = index * static_cast<std::size_t>(shape[k++]) + static_cast<std::size_t>(i);
        }
        return index;
    }
    Scalar& operator()(std::initializer_list<std::ptrdiff_t> at) { return values[flat(at)]; }
    Strided view() {
        Strided strided;
        strided.base = reinterpret_cast<char*>(values.data());
        std::ptrdiff_t stride = sizeof(Scalar);
        for (std::size_t k = shape.size(); k-- > 0;) {
            strided.strides[k] = stride;
            stride *= shape[k];
        }
        return strided;
    }
};

// numpy's bool: one byte, 0 or 1.
using Flag = unsigned char;

// Bit for bit, so that +0.0 and -0.0 differ.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(NumpySum, AddsInNumpysOrder) {
    // One large value and ones after it: added one at a time each one is
    // lost to rounding, added pairwise first they count. The expected sums
    // are numpy's own: numpy.add.reduce of [1e16] + [1.0] * (n - 1).
    const struct {
        std::size_t n;
        double sum;
    } cases[] = {{5, 1e16},         {10, 1e16 + 8.0},  {16, 1e16 + 14.0}, {23, 1e16 + 16.0},
                 {129, 1e16 + 120}, {200, 1e16 + 188}, {1000, 1e16 + 986}};
    for (const auto& c : cases) {
        std::vector<double> values(c.n, 1.0);
        values[0] = 1e16;
        EXPECT_EQ(numpy_sum(values.data(), values.size()), c.sum) << "n = " << c.n;
    }
}

TEST(NumpySum, MatchesTheSumsWrittenOut) {
    std::vector<double> v(200);
    for (std::size_t k = 0; k < v.size(); ++k) {
        v[k] = k % 3 == 0 ? 1e16 : (k % 3 == 1 ? 1.0 + static_cast<double>(k) / 7.0 : -1e16);
    }
    const auto eight = [&](std::size_t from, std::size_t n) {
        // Eight running sums over whole rows of eight, then the rest in turn.
        double r[8];
        for (std::size_t j = 0; j < 8; ++j) r[j] = v[from + j];
        std::size_t i = 8;
        for (; i + 8 <= n; i += 8) {
            for (std::size_t j = 0; j < 8; ++j) r[j] += v[from + i + j];
        }
        double sum = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) sum += v[from + i];
        return sum;
    };
    // Fewer than eight: one after another, from 0.0.
    EXPECT_TRUE(same_bits(pairwise_sum(v.data(), 7),
                          ((((((0.0 + v[0]) + v[1]) + v[2]) + v[3]) + v[4]) + v[5]) + v[6]));
    // Ten: eight running sums of one value each, then the last two.
    EXPECT_TRUE(same_bits(
        pairwise_sum(v.data(), 10),
        ((((v[0] + v[1]) + (v[2] + v[3])) + ((v[4] + v[5]) + (v[6] + v[7]))) + v[8]) + v[9]));
    EXPECT_TRUE(same_bits(pairwise_sum(v.data(), 128), eight(0, 128)));
    // 200 is split at 96 (half of it, down to a multiple of 8).
    EXPECT_TRUE(same_bits(pairwise_sum(v.data(), 200), eight(0, 96) + eight(96, 104)));
    // numpy's sum starts from 0.0, which makes a row of -0.0 sum to +0.0
    // where the eight running sums alone keep -0.0.
    const std::vector<double> negative_zeros(9, -0.0);
    EXPECT_TRUE(same_bits(pairwise_sum(negative_zeros.data(), 9), -0.0));
    EXPECT_TRUE(same_bits(numpy_sum(negative_zeros.data(), 9), 0.0));
    EXPECT_TRUE(same_bits(numpy_sum(nullptr, 0), 0.0));
}

TEST(AverageBlocks, MeansOfEachBlockThroughTheOutputsStrides) {
    // A 4 x 6 field (column-major, as the engine makes it), field(r, c) =
    // 10 r + c, in 2 x 3 blocks of 2 x 2 cells: block (b, a) holds rows 2b,
    // 2b + 1 and columns 2a, 2a + 1, so its mean is 20 b + 2 a + 5.5.
    const std::ptrdiff_t rows = 4;
    const std::ptrdiff_t columns = 6;
    std::vector<double> field(static_cast<std::size_t>(rows * columns));
    for (std::ptrdiff_t c = 0; c < columns; ++c) {
        for (std::ptrdiff_t r = 0; r < rows; ++r) {
            field[static_cast<std::size_t>(r + c * rows)] = static_cast<double>(10 * r + c);
        }
    }
    const float expected[2][3] = {{5.5f, 7.5f, 9.5f}, {25.5f, 27.5f, 29.5f}};
    // Item 1 of two, each item's blocks stored column by column (a
    // transposed view), behind a padding of one float per item.
    std::vector<float> out(2 * 7, -1.0f);
    Strided view;
    view.base = reinterpret_cast<char*>(out.data());
    constexpr auto kFloat = static_cast<std::ptrdiff_t>(sizeof(float));
    view.strides = {7 * kFloat, kFloat, 2 * kFloat, 0};
    std::vector<double> down;
    average_blocks(field.data(), rows, columns, 2, 3, view, 1, down);
    for (std::ptrdiff_t b = 0; b < 2; ++b) {
        for (std::ptrdiff_t a = 0; a < 3; ++a) {
            EXPECT_EQ(view.load<float>(1, b, a), expected[b][a]) << b << ", " << a;
        }
    }
    for (std::size_t k = 0; k < 7; ++k) EXPECT_EQ(out[k], -1.0f) << "item 0 written at " << k;
    EXPECT_EQ(out[13], -1.0f);

    // Divided in float64, rounded once to float32.
    const double thirds[] = {1.0, 0.0, 0.0};
    float mean = 0.0f;
    Strided one;
    one.base = reinterpret_cast<char*>(&mean);
    average_blocks(thirds, 1, 3, 1, 1, one, 0, down);
    EXPECT_EQ(mean, static_cast<float>(1.0 / 3.0));
}

// The cross of five cells around a drone, in ascending (row, column) order,
// and the same cells in another order.
const std::int64_t kCross[5][2] = {{-1, 0}, {0, -1}, {0, 0}, {0, 1}, {1, 0}};
const std::int64_t kCrossShuffled[5][2] = {{1, 0}, {0, 0}, {-1, 0}, {0, 1}, {0, -1}};

// One survey of a 6 x 5 map with land at (1, 2) and two drones.
struct Survey {
    static constexpr std::ptrdiff_t kRows = 6;
    static constexpr std::ptrdiff_t kColumns = 5;
    Array<Flag> surveyed{{1, kRows, kColumns}, 0};
    Array<std::int64_t> drones{{1, 2, 2}, 0};
    Array<std::int64_t> footprint{{5, 2}, 0};
    Array<Flag> water{{kRows, kColumns}, 1};
    Array<std::int64_t> new_cells{{1}, -7};
    Array<double> rewards{{1}, -7.0};
    Array<double> field{{kRows, kColumns}, 0.0};  // row-major

    Survey(std::int64_t second_row, std::int64_t second_column,
           const std::int64_t (*offsets)[2] = kCross) {
        water({1, 2}) = 0;
        drones({0, 0, 0}) = 1;
        drones({0, 0, 1}) = 1;
        drones({0, 1, 0}) = second_row;
        drones({0, 1, 1}) = second_column;
        for (std::ptrdiff_t k = 0; k < 5; ++k) {
            footprint({k, 0}) = offsets[k][0];
            footprint({k, 1}) = offsets[k][1];
        }
    }
    SurveyArrays arrays() {
        SurveyArrays a;
        a.count = 1;
        a.rows = kRows;
        a.columns = kColumns;
        a.surveyed = surveyed.view();
        a.drones = drones.view();
        a.drone_count = 2;
        a.footprint = footprint.view();
        a.footprint_cells = 5;
        a.water = water.view();
        a.new_cells = new_cells.view();
        a.rewards = rewards.view();
        a.rewarded = true;
        return a;
    }
    void look(const Footprints& footprints) {
        Footprints::Workspace work;
        footprints.look(0, reinterpret_cast<const char*>(field.values.data()),
                        kColumns * sizeof(double), sizeof(double), work);
    }
};

TEST(Footprints, MarkCountAndSumTheCellsTheDronesSee) {
    for (const auto& offsets : {kCross, kCrossShuffled}) {
        // Drone 0 at (1, 1) sees (0, 1), (1, 0), (1, 1), (1, 2) and (2, 1);
        // drone 1 at (0, 4) sees (0, 3), (0, 4) and (1, 4), the rest of its
        // cross being off the map. (0, 3) is marked already and (1, 2) is
        // land, so six water cells are new.
        Survey s(0, 4, offsets);
        for (std::ptrdiff_t r = 0; r < Survey::kRows; ++r) {
            for (std::ptrdiff_t c = 0; c < Survey::kColumns; ++c) {
                s.field({r, c}) = static_cast<double>(r * Survey::kColumns + c + 1);
            }
        }
        s.surveyed({0, 0, 3}) = 1;
        const Footprints footprints(s.arrays());
        s.look(footprints);
        EXPECT_EQ(s.new_cells({0}), 6);
        // The field at the eight cells seen: 2 + 4 + 5 + 6 + 7 + 8 + 10 + 12.
        EXPECT_EQ(s.rewards({0}), 54.0);
        const std::vector<std::pair<std::ptrdiff_t, std::ptrdiff_t>> seen = {
            {0, 1}, {0, 3}, {0, 4}, {1, 0}, {1, 1}, {1, 2}, {1, 4}, {2, 1}};
        for (std::ptrdiff_t r = 0; r < Survey::kRows; ++r) {
            for (std::ptrdiff_t c = 0; c < Survey::kColumns; ++c) {
                const bool marked =
                    std::find(seen.begin(), seen.end(), std::make_pair(r, c)) != seen.end();
                EXPECT_EQ(s.surveyed({0, r, c}) != 0, marked) << r << ", " << c;
            }
        }
        // Looked at again, nothing is new; the sum stays.
        s.look(footprints);
        EXPECT_EQ(s.new_cells({0}), 0);
        EXPECT_EQ(s.rewards({0}), 54.0);
    }
}

TEST(Footprints, WithoutAFieldOnlyMarkAndCount) {
    Survey s(1, 3);
    const Footprints footprints(s.arrays());
    Footprints::Workspace work;
    footprints.look(0, nullptr, 0, 0, work);
    // The two crosses share (1, 2), which is land: nine cells, eight water.
    EXPECT_EQ(s.new_cells({0}), 8);
    EXPECT_EQ(s.rewards({0}), -7.0);
}

struct Memory {
    Array<std::int64_t> seen_at{{1, Survey::kRows, Survey::kColumns}, -1};
    Array<float> remembered{{1, Survey::kRows, Survey::kColumns}, 0.0f};
    Array<float> memory{{1, 3, 2}, -3.0f};
    Array<std::int64_t> block_seen_at{{1, 3, 2}, -1};
    Array<float> age{{1, 3, 2}, -3.0f};
    Array<std::int64_t> now{{1}, 5};
    Array<float> sensor{{1, 2, 3, 3}, 9.0f};
    Array<double> drone_terms{{1, 2, 3}, -3.0};

    TeamMemory team() {
        TeamMemory t;
        t.seen_at = seen_at.view();
        t.remembered = remembered.view();
        t.memory = memory.view();
        t.block_seen_at = block_seen_at.view();
        t.age = age.view();
        t.now = now.view();
        t.sensor = sensor.view();
        t.drone_terms = drone_terms.view();
        t.blocks_down = 3;
        t.blocks_across = 2;
        t.side = 3;
        t.never = 100;
        t.forget_after = 2;
        return t;
    }
};

TEST(Footprints, KeepTheTeamsMemory) {
    // Drones at (1, 1) and (1, 3) share the land cell (1, 2), whose value 2
    // shows as 1. (0, 1) shows 0.5 but was seen at step 4, within
    // forget_after of now (5); (1, 3) shows 0.25; (0, 3) is marked.
    Survey s(1, 3);
    s.field({0, 1}) = 0.5;
    s.field({1, 2}) = 2.0;
    s.field({1, 3}) = 0.25;
    s.surveyed({0, 0, 3}) = 1;
    Memory m;
    m.seen_at({0, 0, 1}) = 4;
    m.remembered({0, 3, 4}) = 0.5f;  // seen long ago, in block (1, 1)
    m.block_seen_at({0, 2, 1}) = 1;
    const TeamMemory team = m.team();
    const Footprints footprints(s.arrays(), &team);
    s.look(footprints);

    // Per drone: the shown values (a shared cell half each), those newly
    // detected, and the new water cells (a shared one half each).
    const double terms[2][3] = {{0.5 + 0.5, 0.5, 4.0}, {0.5 + 0.25, 0.5 + 0.25, 3.0}};
    for (std::ptrdiff_t d = 0; d < 2; ++d) {
        for (std::ptrdiff_t t = 0; t < 3; ++t) {
            EXPECT_EQ(m.drone_terms({0, d, t}), terms[d][t]) << d << ", " << t;
        }
    }
    EXPECT_EQ(s.new_cells({0}), 7);
    EXPECT_EQ(s.rewards({0}), 0.5 + 2.0 + 0.25);
    // Each sensor square centred on its drone: the cross's values, 0 elsewhere.
    const float sensors[2][3][3] = {{{0, 0.5f, 0}, {0, 0, 1}, {0, 0, 0}},
                                    {{0, 0, 0}, {1, 0.25f, 0}, {0, 0, 0}}};
    for (std::ptrdiff_t d = 0; d < 2; ++d) {
        for (std::ptrdiff_t a = 0; a < 3; ++a) {
            for (std::ptrdiff_t b = 0; b < 3; ++b) {
                EXPECT_EQ(m.sensor({0, d, a, b}), sensors[d][a][b]) << d << a << b;
            }
        }
    }
    const std::vector<std::pair<std::ptrdiff_t, std::ptrdiff_t>> seen = {
        {0, 1}, {0, 3}, {1, 0}, {1, 1}, {1, 2}, {1, 3}, {1, 4}, {2, 1}, {2, 3}};
    for (const auto& [r, c] : seen) EXPECT_EQ(m.seen_at({0, r, c}), 5) << r << ", " << c;
    EXPECT_EQ(m.seen_at({0, 0, 0}), -1);
    EXPECT_EQ(m.remembered({0, 1, 2}), 1.0f);
    EXPECT_EQ(m.remembered({0, 1, 3}), 0.25f);
    // Blocks: rows 0-1, 2-3, 4-5 by columns 0-1, 2-4. The first four were
    // seen now; the last two not, one never and one at step 1.
    const float means[2][2] = {{0.5f / 4, static_cast<float>((1.0 + 0.25) / 6)},
                               {0.0f, static_cast<float>(0.5 / 6)}};
    for (std::ptrdiff_t b = 0; b < 2; ++b) {
        for (std::ptrdiff_t a = 0; a < 2; ++a) {
            EXPECT_EQ(m.memory({0, b, a}), means[b][a]) << b << ", " << a;
            EXPECT_EQ(m.block_seen_at({0, b, a}), 5);
            EXPECT_EQ(m.age({0, b, a}), 0.0f);
        }
    }
    EXPECT_EQ(m.memory({0, 2, 0}), -3.0f);
    EXPECT_EQ(m.age({0, 2, 0}), 100.0f);
    EXPECT_EQ(m.age({0, 2, 1}), 4.0f);
}

TEST(Footprints, RefuseAFootprintBeyondTheSensor) {
    const std::int64_t wide[5][2] = {{-1, 0}, {0, -2}, {0, 0}, {0, 1}, {1, 0}};
    Survey s(1, 3, wide);
    Memory m;
    const TeamMemory team = m.team();
    try {
        const Footprints footprints(s.arrays(), &team);
        FAIL() << "a footprint wider than the sensor was taken";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "footprint offset (0, -2) is outside sensor's side of 3");
    }
}

}  // namespace

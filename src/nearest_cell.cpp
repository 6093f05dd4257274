// The nearest-cell search: where a particle bound for a full cell goes.
#include "basic_simulator.h"

#include "platform.h"
#include "set_bits.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

// The nearest-cell search counts the bits of several words per ring. Where a
// function's version can be chosen when the module loads (x86-64 Linux), it
// is compiled twice and the processor's own population count used where it
// has one; the module still runs on processors without it.
#if defined(__x86_64__) && defined(__linux__) && defined(__has_attribute)
#if __has_attribute(target_clones)
#define BRINELARK_WITH_POPCOUNT __attribute__((target_clones("popcnt", "default")))
#endif
#endif
#ifndef BRINELARK_WITH_POPCOUNT
#define BRINELARK_WITH_POPCOUNT
#endif

namespace {

// A coordinate p of cell p0 >= 1 whose fraction p - p0 is below this lands
// on cell p0 + d when a whole number d >= -p0 is added to it, for every such
// cell on the map: the sum is then below 2^31, where doubles lie at most
// 2^-22 apart, so it never rounds up onto the next whole number.
constexpr double kWholeCellFraction = 1.0 - 0x1p-20;

// Ring r of the nearest-cell search holds the offsets (a, b) with
// floor(sqrt(a^2 + b^2)) == r. For a row offset a in [-r, r] they are those
// with |b| in [low, high]; this returns (low, high), low > high for none.
std::pair<int, int> ring_row(int r, int a) {
    const auto ring_of = [](std::int64_t da, std::int64_t db) {
        return static_cast<std::int64_t>(std::sqrt(static_cast<double>(da * da + db * db)));
    };
    const std::int64_t a64 = a;
    std::int64_t high = static_cast<std::int64_t>(
        std::sqrt(static_cast<double>((std::int64_t{r} + 1) * (r + 1) - 1 - a64 * a64)));
    while (high < r && ring_of(a64, high + 1) <= r) ++high;
    while (high > 0 && ring_of(a64, high) > r) --high;
    if (ring_of(a64, high) != r) return {1, 0};
    std::int64_t low = 0;
    const std::int64_t rest = std::int64_t{r} * r - a64 * a64;
    if (rest > 0) low = static_cast<std::int64_t>(std::sqrt(static_cast<double>(rest)));
    while (low > 0 && ring_of(a64, low - 1) == r) --low;
    while (low < high && ring_of(a64, low) < r) ++low;
    return {static_cast<int>(low), static_cast<int>(high)};
}

// The offsets d in [-r, r] that keep coordinate p + d on a cell 0 .. n - 1,
// as (first, last), first > last for none. They are an interval: p + d and
// its truncation never fall as d grows, and the cell is inside exactly when
// -1 < p + d < n.
std::pair<int, int> offsets_inside(double p, int n, int r) {
    if (!(p + static_cast<double>(r) > -1.0) || !(p - static_cast<double>(r) < n)) return {1, 0};
    const auto inside = [&](std::int64_t d) {
        const int cell = truncate_to_int(p + static_cast<double>(d));
        return cell >= 0 && cell <= n - 1;
    };
    std::int64_t first =
        std::clamp<std::int64_t>(static_cast<std::int64_t>(std::floor(-1.0 - p)) + 1, -r, r);
    while (first > -r && inside(first - 1)) --first;
    while (first <= r && !inside(first)) ++first;
    std::int64_t last = std::clamp<std::int64_t>(
        static_cast<std::int64_t>(std::ceil(static_cast<double>(n) - p)) - 1, -r, r);
    while (last < r && inside(last + 1)) ++last;
    while (last >= -r && !inside(last)) --last;
    return {static_cast<int>(first), static_cast<int>(last)};
}

// The first rings of the search, the same for every simulator: made once,
// on first use, and kept. Row offset a of ring r holds the offsets (a, b)
// with low <= |b| <= high (none when low > high); for rings up to
// kMaskedRings, `window` has bit b + r set for each of them, the row as a
// mask over the 2r + 1 columns around the centre.
constexpr int kKeptRings = 64;
constexpr int kMaskedRings = 31;

struct RingRow {
    int low;
    int high;
    std::uint64_t window;
};

// Ring r's row offset a at rows(r)[a + r], for r = 1 .. kKeptRings.
class RingTable {
public:
    static const RingTable& get() {
        static const RingTable table;
        return table;
    }
    const RingRow* rows(int r) const { return rows_.data() + start_[static_cast<std::size_t>(r)]; }

private:
    RingTable() : start_(kKeptRings + 1, 0) {
        for (int r = 1; r <= kKeptRings; ++r) {
            start_[static_cast<std::size_t>(r)] = rows_.size();
            for (int a = -r; a <= r; ++a) {
                const std::pair<int, int> run = ring_row(r, a);
                std::uint64_t window = 0;
                for (int b = -run.second; r <= kMaskedRings && b <= run.second; ++b) {
                    if (std::abs(b) >= run.first) window |= std::uint64_t{1} << (b + r);
                }
                rows_.push_back(RingRow{run.first, run.second, window});
            }
        }
    }
    std::vector<std::size_t> start_;
    std::vector<RingRow> rows_;
};

}  // namespace

BRINELARK_WITH_POPCOUNT bool SIMULATOR::find_closest(Position& position) {
    const int size_x = map->size_x;
    const int size_y = map->size_y;
    const int limit = size_y / 3 + size_x / 3;

    // When no water cell has room anywhere, every ring would come up empty.
    if (limit >= 1 && density.prepare_summary(water(), size_y, size_x, max_contamination_value) &&
        density.room_total() > 0) {
        // Around a position inside the map, away from row 0 and column 0 and
        // not a hair below a whole cell, the offset (a, b) lands on the cell
        // (r0 + a, c0 + b), and the rings that reach no further than row 0
        // and column 0 can be read from the summary row by row.
        const int r0 = truncate_to_int(position.first);
        const int c0 = truncate_to_int(position.second);
        const bool whole_cells = r0 >= 1 && r0 <= size_y - 1 && c0 >= 1 && c0 <= size_x - 1 &&
                                 position.first - r0 < kWholeCellFraction &&
                                 position.second - c0 < kWholeCellFraction;
        const int summary_rings = whole_cells ? std::min(r0, c0) : 0;
        WindowRows rows;
        if (summary_rings > 0) {
            rows.r0 = r0;
            rows.c0 = c0;
            rows.shift = std::min(kWindowRings, c0);
            const int last_bit = size_x - 1 - c0 + rows.shift;
            rows.in_map = last_bit >= 63 ? ~std::uint64_t{0} : (std::uint64_t{2} << last_bit) - 1;
            rows.word[kWindowRings] =
                density.room_bits_from(std::int64_t{r0} * size_x + c0 - rows.shift) & rows.in_map;
        }
        for (int r = 1; r <= limit; ++r) {
            int found = 0;
            if (r <= summary_rings) {
                found = r <= kWindowRings ? search_ring_by_window(r, rows, position)
                                          : search_ring_by_runs(r, r0, c0, position);
            } else {
                found = search_ring_by_cells(r, position);
            }
            if (found > 0) return true;
        }
    }
    report("looked for too long");
    return false;
}

// The 2r + 1 rows of the ring as masks over the columns around c0, each
// row of the summary read once per search; candidates come in the order of
// a scan of the square (a, then b ascending), as bits do.
__attribute__((always_inline)) inline int SIMULATOR::search_ring_by_window(int r, WindowRows& rows,
                                                                           Position& position) {
    static_assert(kWindowRings <= kMaskedRings, "every window ring has its masks");
    const RingRow* const ring = RingTable::get().rows(r);
    const std::int64_t size_x = map->size_x;
    const std::int64_t first = (std::int64_t{rows.r0} - r) * size_x + rows.c0 - rows.shift;
    rows.word[kWindowRings - r] = density.room_bits_from(first) & rows.in_map;
    rows.word[kWindowRings + r] = rows.r0 + r <= map->size_y - 1
                                      ? density.room_bits_from(first + 2 * r * size_x) & rows.in_map
                                      : 0;
    const std::uint64_t* const word = rows.word + kWindowRings;
    const int move = rows.shift - r;
    int total = 0;
    for (int a = -r; a <= r; ++a) total += popcount(word[a] & (ring[a + r].window << move));
    if (total == 0) return 0;
    int n = uniform_int(0, total - 1);
    for (int a = -r;; ++a) {
        const std::uint64_t room = word[a] & (ring[a + r].window << move);
        const int here = popcount(room);
        if (n < here) {
            const int b = nth_set_bit(room, n) - rows.shift;
            position = Position{position.first + static_cast<double>(a),
                                position.second + static_cast<double>(b)};
            return total;
        }
        n -= here;
    }
}

// A ring too wide for one mask per row: each row's one or two runs of
// columns counted from the summary, rows without room passed over.
int SIMULATOR::search_ring_by_runs(int r, int r0, int c0, Position& position) {
    const RingRow* const ring = r <= kKeptRings ? RingTable::get().rows(r) : nullptr;
    const int last_a = std::min(r, map->size_y - 1 - r0);
    const int last_b = std::min(r, map->size_x - 1 - c0);
    // Calls visit(row, first column, last column, a) for each run in the
    // order of the scan, until it returns true.
    const auto runs = [&](const auto& visit) {
        for (int a = -r; a <= last_a; ++a) {
            const int row = r0 + a;
            if (!density.row_has_room(row)) continue;
            const std::pair<int, int> run =
                ring != nullptr ? std::pair<int, int>{ring[a + r].low, ring[a + r].high}
                                : ring_row(r, a);
            const int low = run.first;
            const int high = run.second;
            if (low > high) continue;
            // b < 0 first, then b >= 0; b == 0 (a != 0 there) only once.
            const int last_negative = -std::max(low, 1);
            if (-high <= last_negative && visit(row, c0 - high, c0 + last_negative, a)) return;
            if (low <= std::min(high, last_b) &&
                visit(row, c0 + low, c0 + std::min(high, last_b), a)) {
                return;
            }
        }
    };
    int total = 0;
    runs([&](int row, int first, int last, int) {
        total += density.room_between(row, first, last);
        return false;
    });
    if (total == 0) return 0;
    int n = uniform_int(0, total - 1);
    runs([&](int row, int first, int last, int a) {
        const int here = density.room_between(row, first, last);
        if (n >= here) {
            n -= here;
            return false;
        }
        const int column = static_cast<int>(density.nth_room_between(row, first, last, n));
        position = Position{position.first + static_cast<double>(a),
                            position.second + static_cast<double>(column - c0)};
        return true;
    });
    return total;
}

// Any ring, cell by cell: the offsets in the order of a scan of the whole
// square (a ascending, then b ascending), but only those that land inside
// the map. The others are never candidates, and on a thin map they are
// nearly all of them.
int SIMULATOR::search_ring_by_cells(int r, Position& position) {
    const int size_x = map->size_x;
    const int size_y = map->size_y;
    const int* const counts = density.data();
    const unsigned char* const water = this->water();
    const std::pair<int, int> rows = offsets_inside(position.first, size_y, r);
    const std::pair<int, int> cols = offsets_inside(position.second, size_x, r);
    if (rows.first > rows.second || cols.first > cols.second) return 0;
    const RingRow* const kept = r <= kKeptRings ? RingTable::get().rows(r) + r : nullptr;
    candidates_.clear();
    const auto consider = [&](int a, int b) {
        const double q0 = position.first + static_cast<double>(a);
        const double q1 = position.second + static_cast<double>(b);
        const Eigen::Index cell = cell_index(truncate_to_int(q0), truncate_to_int(q1));
        if (water[cell] && counts[cell] < max_contamination_value) {
            candidates_.push_back(Position{q0, q1});
        }
    };
    for (int a = rows.first; a <= rows.second; ++a) {
        if (!density.row_has_room(truncate_to_int(position.first + static_cast<double>(a))))
            continue;
        const std::pair<int, int> run =
            kept != nullptr ? std::pair<int, int>{kept[a].low, kept[a].high} : ring_row(r, a);
        const int low = run.first;
        const int high = run.second;
        if (low > high) continue;
        // b < 0 first, then b >= 0; b == 0 (a != 0 there) only once.
        for (int b = std::max(-high, cols.first); b <= std::min(-std::max(low, 1), cols.second);
             ++b) {
            consider(a, b);
        }
        for (int b = std::max(low, cols.first); b <= std::min(high, cols.second); ++b) {
            consider(a, b);
        }
    }
    if (candidates_.empty()) return 0;
    const int k = uniform_int(0, static_cast<int>(candidates_.size()) - 1);
    position = candidates_[static_cast<std::size_t>(k)];
    return static_cast<int>(candidates_.size());
}

Eigen::VectorXd SIMULATOR::get_closest_neighbourgh(Eigen::VectorXd position) {
    Position found{position(0), position(1)};
    if (find_closest(found)) {
        position(0) = found.first;
        position(1) = found.second;
    }
    return position;
}

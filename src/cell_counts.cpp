/*
 * Builds, updates and queries the bit summary of water cells that still have room below the
 * capacity. One pass over the map fills the bits, the per-row counts and the total together, and
 * the single-cell update then changes the three in step. The range queries read the bits alone and
 * need a summary made beforehand. Counts and water flags are column-major, while the bits are
 * row-major, so a cell has a different index in each.
 */
#include "cell_counts.h"

#include "platform.h"
#include "set_bits.h"

#include <algorithm>

bool CellCounts::make_summary(const unsigned char* water, int size_y, int size_x, int capacity) {
    if (counts_.rows() != size_y || counts_.cols() != size_x) {
        summary_ready_ = false;
        return false;
    }
    water_ = water;
    capacity_ = capacity;
    const Index rows = counts_.rows();
    const Index cols = counts_.cols();
    // The division rounds down, so one of the two extra words holds the partial tail and the other
    // is the spare that room_bits_from reads. With 100 cells there are 3 words: bit 99 is in word
    // 1, and reading from it touches word 2.
    const std::size_t words = static_cast<std::size_t>(rows * cols / 64 + 2);
    reserve_large(room_bits_, words);
    room_bits_.assign(words, 0);
    room_in_row_.assign(static_cast<std::size_t>(rows), 0);
    room_total_ = 0;
    // In tiles of 64 by 64 cells: the tile's cells are read column by
    // column, as they lie in memory, and each of its rows leaves as one word.
    const int* const counts = counts_.data();
    std::uint64_t* const bits = room_bits_.data();
    for (Index first_col = 0; first_col < cols; first_col += 64) {
        const int width = static_cast<int>(std::min<Index>(64, cols - first_col));
        for (Index first_row = 0; first_row < rows; first_row += 64) {
            const int height = static_cast<int>(std::min<Index>(64, rows - first_row));
            std::uint64_t tile[64] = {};
            for (int j = 0; j < width; ++j) {
                const Index at = first_row + (first_col + j) * rows;
                for (int i = 0; i < height; ++i) {
                    // The bitwise and takes the lowest bit of the water flag, so a wet cell must
                    // be flagged 1.
                    const std::uint64_t room = water[at + i] & (counts[at + i] < capacity);
                    tile[i] |= room << j;
                }
            }
            for (int i = 0; i < height; ++i) {
                // Map rows do not start on word boundaries. With 100 columns, row 1 starts at bit
                // 100, which is word 1 with shift 36: 28 bits of the tile's row go there and the
                // other 36 into word 2.
                const auto k = static_cast<std::uint64_t>((first_row + i) * cols + first_col);
                const unsigned shift = static_cast<unsigned>(k & 63);
                bits[k >> 6] |= tile[i] << shift;
                // A shift by 64 is undefined, hence the test for a row that starts on a word.
                if (shift != 0) bits[(k >> 6) + 1] |= tile[i] >> (64 - shift);
                const int in_row = popcount(tile[i]);
                room_in_row_[static_cast<std::size_t>(first_row + i)] += in_row;
                room_total_ += in_row;
            }
        }
    }
    summary_ready_ = true;
    return true;
}

void CellCounts::summarise_empty(const unsigned char* water, int size_y, int size_x, int capacity) {
    // The water flags are compared by address, so the kept summary holds as long as the flags
    // there stay unchanged.
    if (empty_.water == water && empty_.rows == size_y && empty_.cols == size_x &&
        empty_.capacity == capacity && counts_.rows() == size_y && counts_.cols() == size_x) {
        room_bits_.assign(empty_.room_bits.begin(), empty_.room_bits.end());
        room_in_row_.assign(empty_.room_in_row.begin(), empty_.room_in_row.end());
        room_total_ = empty_.room_total;
        water_ = water;
        capacity_ = capacity;
        summary_ready_ = true;
        return;
    }
    if (!make_summary(water, size_y, size_x, capacity)) return;
    empty_.water = water;
    empty_.rows = size_y;
    empty_.cols = size_x;
    empty_.capacity = capacity;
    empty_.room_bits = room_bits_;
    empty_.room_in_row = room_in_row_;
    empty_.room_total = room_total_;
}

void CellCounts::refresh_room_of(Index r, Index c, Index at) {
    const bool room = water_[at] && counts_(at) < capacity_;
    const auto k = static_cast<std::uint64_t>(r * counts_.cols() + c);
    std::uint64_t& word = room_bits_[k >> 6];
    const std::uint64_t bit = std::uint64_t{1} << (k & 63);
    // An unchanged bit ends the call, so repeated calls for one cell cannot count it twice.
    if (((word & bit) != 0) == room) return;
    word ^= bit;
    room_in_row_[static_cast<std::size_t>(r)] += room ? 1 : -1;
    room_total_ += room ? 1 : -1;
}

int CellCounts::room_between(Index r, Index first, Index last) const {
    std::int64_t k = r * counts_.cols() + first;
    Index left = last - first + 1;
    int found = 0;
    for (; left >= 64; left -= 64, k += 64) found += popcount(room_bits_from(k));
    // Here left is 1 to 63, so the shift is defined. Columns 10 to 80 are 71 cells: one whole
    // word, then 7 bits under the mask 127.
    if (left > 0) found += popcount(room_bits_from(k) & ((std::uint64_t{1} << left) - 1));
    return found;
}

CellCounts::Index CellCounts::nth_room_between(Index r, Index first, Index last, int n) const {
    std::int64_t k = r * counts_.cols() + first;
    for (Index column = first; column <= last; column += 64, k += 64) {
        std::uint64_t bits = room_bits_from(k);
        // Starting from 2 keeps the shift at 62 or less. With 3 columns after this one the mask is
        // 15, four cells; a full 64 cells need no mask.
        if (last - column < 63) bits &= (std::uint64_t{2} << (last - column)) - 1;
        const int here = popcount(bits);
        if (n < here) return column + nth_set_bit(bits, n);
        n -= here;
    }
    return last;  // not reached: n is below the number of cells with room
}

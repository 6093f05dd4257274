#pragma once

#include "shared_matrix.h"

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <vector>

// The particle count of every cell (size_y by size_x, column-major, like the
// map's cell matrix), and beside it a summary of where a particle still
// fits: the water cells whose count is below the capacity, one bit per cell
// in row-major order, and how many of them each row and the whole map hold.
// The nearest-cell search reads the summary to pass over the full stretches
// of a ring without looking at their cells, and to give up at once when no
// cell anywhere has room.
//
// The counts can be read from anywhere, but written from outside the engine
// only one entry at a time, through Count, which keeps the summary in step.
// There is no pointer or view to write through, so nothing can change a
// count behind the summary's back. Reset makes the summary once it has
// counted the particles; a search makes it again if the capacity it was
// made for is not the simulator's any more.
class CellCounts {
public:
    using Index = Eigen::Index;
    using Matrix = SharedMatrix<int>::Matrix;
    using ConstView = SharedMatrix<int>::ConstView;

    // One count, written from outside the engine.
    class Count {
    public:
        Count(const Count&) = default;
        operator int() const { return owner_->counts_(index_); }
        Count& operator=(int value) {
            owner_->write(index_, value);
            return *this;
        }
        Count& operator=(const Count& other) { return *this = static_cast<int>(other); }
        Count& operator+=(int change) { return *this = static_cast<int>(*this) + change; }
        Count& operator-=(int change) { return *this = static_cast<int>(*this) - change; }
        Count& operator++() { return *this += 1; }
        Count& operator--() { return *this -= 1; }
        int operator++(int) {
            const int before = *this;
            *this += 1;
            return before;
        }
        int operator--(int) {
            const int before = *this;
            *this -= 1;
            return before;
        }

    private:
        friend class CellCounts;
        Count(CellCounts* owner, Index index) : owner_(owner), index_(index) {}
        CellCounts* owner_;
        Index index_;
    };

    CellCounts() = default;
    CellCounts(const CellCounts&) = delete;
    CellCounts& operator=(const CellCounts&) = delete;

    Index rows() const { return counts_.rows(); }
    Index cols() const { return counts_.cols(); }
    Index size() const { return counts_.size(); }
    const int* data() const { return counts_.data(); }
    ConstView view() const { return counts_.view(); }
    Matrix matrix() const { return counts_.matrix(); }
    // The storage block, for readers that must keep it alive.
    std::shared_ptr<const void> block() const { return counts_.block(); }

    int operator()(Index r, Index c) const { return counts_(r, c); }
    int operator()(Index i) const { return counts_(i); }
    Count operator()(Index r, Index c) { return Count(this, r + c * counts_.rows()); }
    Count operator()(Index i) { return Count(this, i); }

private:
    friend class SIMULATOR;

    // rows x cols of zeros; the summary is made again when next needed.
    void set_zero(Index rows, Index cols) {
        counts_.set_zero(rows, cols);
        summary_ready_ = false;
    }
    // The counts themselves, for the engine's loops, which report each
    // change that may have given or taken a cell's room to refresh_room.
    int* counts() { return counts_.data(); }

    // Makes the summary unless it is ready for `capacity`, with `water` the
    // per-cell water flags in the counts' order. False when the counts do
    // not cover a map of size_y by size_x (before the first reset), which
    // leaves no room anywhere.
    bool prepare_summary(const unsigned char* water, int size_y, int size_x, int capacity) {
        if (summary_ready_ && capacity_ == capacity && water_ == water &&
            counts_.rows() == size_y && counts_.cols() == size_x) {
            return true;
        }
        return make_summary(water, size_y, size_x, capacity);
    }
    bool make_summary(const unsigned char* water, int size_y, int size_x, int capacity);
    // Makes the summary of counts that are all 0 (just after set_zero): a
    // copy of the last one made so for the same water, size and capacity,
    // which is the same summary without a pass over the map; made (and kept)
    // otherwise.
    void summarise_empty(const unsigned char* water, int size_y, int size_x, int capacity);
    // Water cells with room, in all and in map row r.
    std::int64_t room_total() const { return room_total_; }
    bool row_has_room(Index r) const { return room_in_row_[static_cast<std::size_t>(r)] != 0; }
    // 64 bits of the summary from bit k on (k = row * cols + column); bits
    // past the last cell read as 0.
    std::uint64_t room_bits_from(std::int64_t k) const {
        const std::uint64_t* const words = room_bits_.data() + (k >> 6);
        const unsigned shift = static_cast<unsigned>(k & 63);
        return (words[0] >> shift) | ((words[1] << 1) << (63 - shift));
    }
    // Cells with room among columns first .. last of row r, and the column
    // of the n-th of them (counting from 0; n below that number).
    int room_between(Index r, Index first, Index last) const;
    Index nth_room_between(Index r, Index first, Index last, int n) const;

    // Brings the summary of cell (r, c), at index `at`, in line with its
    // count. Call it whenever a count may have crossed the capacity.
    void refresh_room(Index r, Index c, Index at) {
        if (summary_ready_) refresh_room_of(r, c, at);
    }
    void refresh_room_of(Index r, Index c, Index at);
    void write(Index at, int value) {
        const int before = counts_(at);
        counts_(at) = value;
        if ((before < capacity_) != (value < capacity_)) {
            refresh_room(at % counts_.rows(), at / counts_.rows(), at);
        }
    }

    SharedMatrix<int> counts_;
    bool summary_ready_ = false;
    int capacity_ = 0;
    const unsigned char* water_ = nullptr;
    // Bit row * cols + column, with one spare word at the end so that 64
    // bits can be read from any cell on.
    std::vector<std::uint64_t> room_bits_;
    std::vector<int> room_in_row_;
    std::int64_t room_total_ = 0;
    // The summary of no particles, as summarise_empty last made it.
    struct Empty {
        const unsigned char* water = nullptr;
        Index rows = -1;
        Index cols = -1;
        int capacity = 0;
        std::vector<std::uint64_t> room_bits;
        std::vector<int> room_in_row;
        std::int64_t room_total = 0;
    };
    Empty empty_;
};

// The step: every particle moved once, then the sources' release.
#include "basic_simulator.h"

#include "coordinate_pairs.h"
#include "platform.h"

#include <cmath>
#include <cstring>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace {

// The default Eigen stream format of a 1 x 2 row: both values right-aligned
// to the width of the wider one at the stream's precision, one blank apart.
void print_row(std::ostream& out, double first, double second) {
    Eigen::RowVector2d row(first, second);
    out << row;
}

}  // namespace

// A count that went negative as a particle left its cell, for a particle
// that left the map or one that moved within it.
void SIMULATOR::report_erased(bool left_map, double first, double second) {
    const char* const kind =
        left_map ? "something weird happened, erased particle where should be none, move out at"
                 : "something weird happened, erased particle where should be none, move in at";
    std::ostringstream line;
    line.flags(std::cout.flags());
    line.precision(std::cout.precision());
    line << kind << ' ' << step_count << (left_map ? "" : "  ");
    print_row(line, first, second);
    report(kind, line.str());
}

void SIMULATOR::step() {
    if (!initiated) refuse_not_initiated();
    if (current_timed_) time_the_blend();
    if (tracking_arrival) {
        if (tagging) {
            move_particles_reading_currents<true, true>();
        } else {
            move_particles_reading_currents<true, false>();
        }
    } else if (tagging) {
        move_particles_reading_currents<false, true>();
    } else {
        move_particles_reading_currents<false, false>();
    }
    release_from_sources();
    ++step_count;
}

void SIMULATOR::advance(long long steps) {
    if (steps < 0) {
        throw std::invalid_argument("steps must not be negative, got " + std::to_string(steps));
    }
    if (!initiated) refuse_not_initiated();
    for (long long k = 0; k < steps; ++k) step();
}

using namespace coordinate_pairs;

template <bool kTrackArrival, bool kTags>
void SIMULATOR::move_particles_reading_currents() {
    // Without records, or at a record's own time unscaled, the step reads
    // the one field as ever.
    // (A record held is read scaled even by 1, which changes no bit: the
    // pair's cells are laid out for the blend.)
    if (!current_records_) {
        if (held_field_) {
            move_particles<kTrackArrival, kTags, kScaledField>();
        } else {
            move_particles<kTrackArrival, kTags, kOneField>();
        }
    } else if (current_weight_ == 0.0) {
        move_particles<kTrackArrival, kTags, kScaledRecord>();
    } else {
        move_particles<kTrackArrival, kTags, kBlendedRecords>();
    }
}

template <bool kTrackArrival, bool kTags, int kCurrentRead>
void SIMULATOR::move_particles() {
    const int size_x = map->size_x;
    const int size_y = map->size_y;
    const Pair jump_scale = both(gamma);
    const Pair time_step = both(dt);
    const Pair current_scale = both(kc);
    const Pair wind = {kw * wind_speed(0), kw * wind_speed(1)};
    const int capacity = max_contamination_value;
    // Cells are indexed as in density; currents_ holds each cell's (v, u) at
    // twice that index, whichever orientation reset stored u and v in.
    const auto cell = [size_y](int r, int c) __attribute__((always_inline)) {
        return static_cast<Eigen::Index>(r) + static_cast<Eigen::Index>(c) * size_y;
    };
    // The cell of a target, or -1 when it lies off the map.
    const auto cell_on_map = [&](Pair target) __attribute__((always_inline)) {
        const CellPair at = cells_of(target);
        const bool on_map = (static_cast<unsigned>(at.first) < static_cast<unsigned>(size_y)) &
                            (static_cast<unsigned>(at.second) < static_cast<unsigned>(size_x));
        return on_map ? cell(at.first, at.second) : Eigen::Index{-1};
    };
    // With records held the pair's cells are the field: each cell's first
    // (v, u), then its second.
    // A shared field's cells are (v, u) as in currents_, read times its scale.
    const double* const currents = current_records_ ? held_records_->cells()
                                   : held_field_    ? held_field_->cells()
                                                    : currents_.data();
    int* const counts = density.counts();
    const unsigned char* const water = this->water();
    // A count that crosses the capacity gives its cell room or takes it, and
    // the summary of where there is room must hear of it. Taking a particle
    // out of a cell of n >= 1 leaves n - 1, which crosses it only from n ==
    // capacity; a count of 0 or less (one that disagrees with the particles)
    // is set back to 0 instead, and then the summary looks for itself. Adding
    // one crosses it from capacity - 1 (no count reaches the largest int).
    // Rare as it is, the cell's row and column are worked out from its index
    // only then.
    const auto refresh_room = [&](Eigen::Index at) __attribute__((noinline, cold)) {
        density.refresh_room(at % size_y, at / size_y, at);
    };
    const auto taken_out = [&](Eigen::Index at, int before) __attribute__((always_inline)) {
        if (__builtin_expect(before == capacity || before <= 0, 0)) refresh_room(at);
    };
    const int below_capacity = static_cast<int>(static_cast<unsigned>(capacity) - 1u);
    const auto added = [&](Eigen::Index at, int before) __attribute__((always_inline)) {
        if (__builtin_expect(before == below_capacity, 0)) refresh_room(at);
    };
    // A cell entered in this step holds a particle when it ends. Every cell
    // that holds one has its arrival recorded, from reset, from
    // track_arrival or from the step that filled it.
    int* const arrival = kTrackArrival ? first_arrival.data() : nullptr;
    const int arrival_stamp = step_count + 1;
    if (kTrackArrival &&
        entered_cells_.size() < static_cast<std::size_t>(contamination_position.cols())) {
        entered_cells_.resize(static_cast<std::size_t>(contamination_position.cols()));
    }
    Eigen::Index* const entered = kTrackArrival ? entered_cells_.data() : nullptr;
    std::size_t entries = 0;

    // Particles that leave the map are dropped by compacting the survivors
    // towards the front in one pass: every particle is visited once, in order,
    // and keeps its place relative to the others.
    double* const positions = contamination_position.data();
    const Eigen::Index particles = contamination_position.cols();
    Eigen::Index kept = 0;
    // The tags follow their particles through the same compaction.
    std::int32_t* const tags = kTags ? particle_tags.data() : nullptr;

    // A cloud spread over a large map finds the cells of nearly every
    // particle outside the caches: its own cell (current, count) and the
    // cell it is bound for (water, count). The particles move a block of
    // kBlock at a time, and the moves of the block kAhead places on are
    // worked out early, with the draws they will take read from the stream
    // without taking them, so that the lines of the cells they are bound for
    // are on their way while the blocks before them move; the old cells'
    // lines are asked for further ahead still, since working out a move
    // reads its current. Every particle takes four outputs, so the draws of the
    // particle kAhead places on start 4 * kAhead outputs on, until a search
    // draws: the moves planned before a search are then worked out again.
    // Working a block out in one go keeps the loops short and the stream
    // asked once a block.
    constexpr Eigen::Index kBlock = 8;
    constexpr Eigen::Index kAhead = 2 * kBlock;
    constexpr Eigen::Index kOldCellsAhead = 8 * kBlock;
    constexpr Eigen::Index kPositionsAhead = 128;
    // Rings of twice the distance they span, so that a slot is written well
    // after it was last read.
    constexpr Eigen::Index kPlannedSlots = 2 * kAhead;
    constexpr Eigen::Index kOldCellSlots = 2 * kOldCellsAhead;
    static_assert((kPlannedSlots & (kPlannedSlots - 1)) == 0 &&
                      (kOldCellSlots & (kOldCellSlots - 1)) == 0 && kAhead % kBlock == 0 &&
                      kOldCellsAhead % kBlock == 0,
                  "the rings are indexed by masks, a block at a time");
    Pair targets[kPlannedSlots];
    Eigen::Index new_cells[kPlannedSlots];
    Eigen::Index old_cells[kOldCellSlots];
    // Per block of the ring: its moves were made with the particles' own
    // draws, as they stood before any search since (see stale_through);
    // otherwise not made at all.
    bool planned[kPlannedSlots / kBlock];
    // The moves planned for particles up to this one took draws that a
    // search has since moved on; none before the first search.
    Eigen::Index stale_through = -kAhead - kBlock;
    // Outputs of the moves made from plans, not yet passed over in the
    // stream: passed over together before anything else draws, or when a
    // plan looks beyond what the stream can see.
    std::size_t owed = 0;
    // With records held, a cell's current is ((1 - w) * first + w * second)
    // * scale, in that order, as the package's linear interpolation in time
    // and its scaling of the result compute it field by field.

    const Pair first_weight = both(1.0 - current_weight_);
    const Pair second_weight = both(current_weight_);
    const Pair record_scale = both(kCurrentRead == kScaledField ? field_scale_ : current_scale_);
    const auto current_at = [&](Eigen::Index cell) __attribute__((always_inline)) {
        if constexpr (kCurrentRead == kOneField) {
            return load_pair(currents + 2 * cell);
        } else if constexpr (kCurrentRead == kScaledField) {
            return load_pair(currents + 2 * cell) * record_scale;
        } else if constexpr (kCurrentRead == kScaledRecord) {
            return load_pair(currents + 4 * cell) * record_scale;
        } else {
            return (first_weight * load_pair(currents + 4 * cell) +
                    second_weight * load_pair(currents + 4 * cell + 2)) *
                   record_scale;
        }
    };
    const auto drift_of = [&](Eigen::Index old_cell) __attribute__((always_inline)) {
        return (current_scale * current_at(old_cell) + wind) * time_step;
    };
    // The old cells of particles first .. first + count - 1.
    const auto ask_for_old_cells = [&](Eigen::Index first,
                                       Eigen::Index count) __attribute__((always_inline)) {
        // A block's slots follow one another in every ring.
        Eigen::Index* const block_old_cells = old_cells + (first & (kOldCellSlots - 1));
        const double* const block_positions = positions + 2 * first;
        for (Eigen::Index k = 0; k < count; ++k) {
            // Every particle not yet moved in this step lies inside the map.
            const CellPair at = cells_of(load_pair(block_positions + 2 * k));
            const Eigen::Index here = cell(at.first, at.second);
            block_old_cells[k] = here;
            __builtin_prefetch(counts + here, 1);
            // A pair's cell is 32 bytes, in one cache line of its 64-byte
            // aligned block.
            __builtin_prefetch(currents +
                               (kCurrentRead == kOneField || kCurrentRead == kScaledField ? 2 : 4) *
                                   here);
        }
    };
    // The moves of the block of particles first .. first + count - 1, when
    // the particles before `first` still to move take `unmoved_outputs`.
    const auto plan = [&](Eigen::Index first, Eigen::Index count,
                          std::size_t unmoved_outputs) __attribute__((always_inline)) {
        bool& made = planned[(first / kBlock) & (kPlannedSlots / kBlock - 1)];
        made = false;
        // Where a search has just drawn, the next one is likely to come
        // before these particles move and to spoil their draws (a saturated
        // coast searches for nearly every particle): no plan then.
        if (first - kAhead <= stale_through) return;
        const std::size_t outputs = 4 * static_cast<std::size_t>(count);
        const std::uint32_t* words = gen.peek(owed + unmoved_outputs, outputs);
        if (__builtin_expect(words == nullptr && owed != 0, 0)) {
            gen.skip(owed);
            owed = 0;
            words = gen.peek(unmoved_outputs, outputs);
        }
        if (words == nullptr) return;
        made = true;
        const Eigen::Index* const block_old_cells = old_cells + (first & (kOldCellSlots - 1));
        const double* const block_positions = positions + 2 * first;
        Pair* const block_targets = targets + (first & (kPlannedSlots - 1));
        Eigen::Index* const block_new_cells = new_cells + (first & (kPlannedSlots - 1));
        for (Eigen::Index k = 0; k < count; ++k, words += 4) {
            const Pair target = (drift_of(block_old_cells[k]) + jump_of(words, jump_scale)) +
                                load_pair(block_positions + 2 * k);
            block_targets[k] = target;
            const Eigen::Index to = cell_on_map(target);
            block_new_cells[k] = to;
            if (to >= 0) {
                __builtin_prefetch(counts + to, 1);
                __builtin_prefetch(water + to);
            }
        }
    };

    // Particle i, with its move planned (`exact`, which a search clears) or
    // not.
    const auto move_one = [&](Eigen::Index i, bool& exact) __attribute__((always_inline)) {
        const Pair position = load_pair(positions + 2 * i);
        const Eigen::Index old_cell = old_cells[i & (kOldCellSlots - 1)];
        const Eigen::Index slot = i & (kPlannedSlots - 1);
        Pair target;
        Eigen::Index new_cell;
        if (__builtin_expect(exact, 1)) {
            target = targets[slot];
            new_cell = new_cells[slot];
            owed += 4;
        } else {
            if (owed != 0) gen.skip(owed);
            owed = 0;
            Mt19937Stream::result_type words[4];
            gen.take(words);
            target = (drift_of(old_cell) + jump_of(words, jump_scale)) + position;
            new_cell = cell_on_map(target);
        }

        const int old_count = counts[old_cell];
        if (new_cell < 0) {
            if (--counts[old_cell] < 0) {
                report_erased(true, position[0], position[1]);
                counts[old_cell] = 0;
            }
            taken_out(old_cell, old_count);
            return;
        }
        if (!water[new_cell]) {
            store_pair(positions + 2 * kept, position);
            if constexpr (kTags) tags[kept] = tags[i];
            ++kept;
            return;
        }
        if (--counts[old_cell] < 0) {
            report_erased(false, position[0], position[1]);
            counts[old_cell] = 0;
        }
        taken_out(old_cell, old_count);
        if (counts[new_cell] >= capacity) {
            if (owed != 0) gen.skip(owed);
            owed = 0;
            Position moved{target[0], target[1]};
            // A search that finds no room leaves the target, and its cell,
            // as they were.
            if (find_closest(moved)) {
                target = Pair{moved.first, moved.second};
                new_cell = cell(truncate_to_int(moved.first), truncate_to_int(moved.second));
            }
            // It may have drawn: the moves planned up to here took draws
            // that are no longer theirs.
            stale_through = (i / kBlock) * kBlock + kAhead + kBlock - 1;
            exact = false;
        }
        store_pair(positions + 2 * kept, target);
        if constexpr (kTags) tags[kept] = tags[i];
        ++kept;
        const int new_count = counts[new_cell];
        counts[new_cell] = new_count + 1;
        added(new_cell, new_count);
        if constexpr (kTrackArrival) {
            // A cell that holds a particle has its arrival already: only one
            // that was empty can be new. Noted without a branch, and looked
            // up after the loop, where the lookups overlap one another.
            entered[entries] = new_cell;
            entries += new_count == 0;
        }
    };

    const auto at_most = [particles](Eigen::Index first, Eigen::Index count) {
        return std::max<Eigen::Index>(0, std::min(count, particles - first));
    };
    ask_for_old_cells(0, at_most(0, kOldCellsAhead));
    for (Eigen::Index first = 0; first < kAhead; first += kBlock) {
        plan(first, at_most(first, kBlock), 4 * static_cast<std::size_t>(first));
    }
    // The blocks whose particles, and those asked for ahead of them, are
    // all there; then the last few, where there is less to ask for.
    Eigen::Index first = 0;
    for (; first + kPositionsAhead + kBlock <= particles; first += kBlock) {
        ask_for_old_cells(first + kOldCellsAhead, kBlock);
        plan(first + kAhead, kBlock, 4 * static_cast<std::size_t>(kAhead));
        // The positions themselves: the hardware finds the stream too, but
        // late, behind all the lines asked for above.
        __builtin_prefetch(positions + 2 * (first + kPositionsAhead), 1);
        __builtin_prefetch(positions + 2 * (first + kPositionsAhead) + 8, 1);
        bool exact =
            planned[(first / kBlock) & (kPlannedSlots / kBlock - 1)] && first > stale_through;
        for (Eigen::Index i = first; i < first + kBlock; ++i) move_one(i, exact);
    }
    for (; first < particles; first += kBlock) {
        ask_for_old_cells(first + kOldCellsAhead, at_most(first + kOldCellsAhead, kBlock));
        plan(first + kAhead, at_most(first + kAhead, kBlock), 4 * static_cast<std::size_t>(kAhead));
        bool exact =
            planned[(first / kBlock) & (kPlannedSlots / kBlock - 1)] && first > stale_through;
        for (Eigen::Index i = first; i < first + at_most(first, kBlock); ++i) move_one(i, exact);
    }
    gen.skip(owed);
    contamination_position.truncate_cols(kept);
    if constexpr (kTags) particle_tags.resize(static_cast<std::size_t>(kept));
    if constexpr (kTrackArrival) {
        for (std::size_t k = 0; k < entries; ++k) {
            int& arrival_at = arrival[entered[k]];
            if (arrival_at < 0) arrival_at = arrival_stamp;
        }
    }
}

void SIMULATOR::release_from_sources() {
    // An attempt that lands outside the map costs no fuel, so only the
    // accumulator can end a source's attempts, and it does only while taking
    // 1 from it lowers accumulator * dt. Where it does not (dt <= 0, or a
    // single-precision accumulator at or beyond 2^24, or infinite, that 1 no
    // longer moves), the attempts would go on for ever: the source's turn ends
    // at that attempt. A source also never makes more attempts in one step
    // than such an accumulator can count.
    constexpr long kMaxAttempts = 1L << 24;
    for (Eigen::Index j = 0; j < source_points.cols() && source_fuel > 0; ++j) {
        release_accumulator = static_cast<float>(static_cast<double>(release_accumulator) + flow);
        const double source_row = source_points(0, j);
        const double source_col = source_points(1, j);
        for (long attempt = 0; static_cast<double>(release_accumulator) * dt > 1.0 &&
                               source_fuel > 0 && attempt < kMaxAttempts;
             ++attempt) {
            const auto [jump0, jump1] = jump(gamma);
            Position release{source_row + jump0, source_col + jump1};
            const int r = truncate_to_int(release.first);
            const int c = truncate_to_int(release.second);
            if (!inside(r, c)) {
                report(
                    "something really bad happened with simulator, particle spawned "
                    "outside map");
                const float before = release_accumulator;
                release_accumulator = release_accumulator - 1.0f;
                if (!(dt > 0) || release_accumulator == before) break;
                continue;
            }
            if (map_value(r, c) == 0) release = Position{source_row, source_col};
            if (density(truncate_to_int(release.first), truncate_to_int(release.second)) >=
                max_contamination_value) {
                find_closest(release);
            }
            contamination_position.push_back(release.first, release.second);
            if (tagging) particle_tags.push_back(0);
            const int r1 = truncate_to_int(release.first);
            const int c1 = truncate_to_int(release.second);
            // Written through the count's own proxy, which tells the room
            // summary when the count crosses the capacity.
            density(r1, c1) += 1;
            if (tracking_arrival) {
                int& arrival = first_arrival(r1, c1);
                if (arrival < 0) arrival = step_count + 1;
            }
            source_fuel -= 1;
            release_accumulator = release_accumulator - 1.0f;
        }
    }
}

void SIMULATOR::removeColumn(Eigen::MatrixXd& matrix, unsigned int column) {
    const unsigned int rows = static_cast<unsigned int>(matrix.rows());
    const unsigned int kept_columns = static_cast<unsigned int>(matrix.cols()) - 1;
    if (column < kept_columns) {
        matrix.block(0, column, rows, kept_columns - column) =
            matrix.block(0, column + 1, rows, kept_columns - column).eval();
    }
    matrix.conservativeResize(rows, kept_columns);
}

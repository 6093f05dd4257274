// The density field: each water cell's count over the capacity, cell by
// cell or smoothed with the 5 x 5 kernel, and the plan the smoothing follows,
// made with the map.
#include "basic_simulator.h"

#include "platform.h"

#include <algorithm>
#include <cstring>
#include <limits>

#if defined(__x86_64__) || defined(__i386__)
#if defined(__SSE2__)
#include <emmintrin.h>
#define BRINELARK_HAVE_SSE2_SMOOTHING 1
#endif
#if defined(__GNUC__)
#include <immintrin.h>
#define BRINELARK_HAVE_AVX2_SMOOTHING 1
#endif
#endif

// `included` is the padded mask of build_neighbour_masks: bit 0, the cell
// counts as a neighbour; bit 1, all 25 of its own neighbours do. The kernel
// is made before this and never changes.
void SIMULATOR::plan_smoothing(const std::vector<unsigned char>& included, StudyArea& area) {
    std::vector<SmoothingRun>& runs = area.smoothing_runs;
    std::vector<std::uint32_t>& edges = area.edge_neighbours;
    const Eigen::Index padded_rows = Eigen::Index{map->size_y} + 4;
    double weight[25];
    Eigen::Index mask_offset[25];
    for (int k = 0; k < 25; ++k) {
        weight[k] = kernel[k / 5][k % 5];
        mask_offset[k] = (k / 5 - 2) + (k % 5 - 2) * padded_rows;
    }
    runs.clear();
    edges.clear();
    for (const auto& visitable : map->visitable) {
        const Eigen::Index here = cell_index(visitable.first, visitable.second);
        const unsigned char* const mask = included.data() + (Eigen::Index{visitable.first} + 2) +
                                          (Eigen::Index{visitable.second} + 2) * padded_rows;
        const bool open = (*mask & 2) != 0;
        // A run goes on down its column as long as the cells follow each
        // other and stay open water or near land.
        if (!runs.empty()) {
            SmoothingRun& last = runs.back();
            if (last.open == open && here == last.first + last.length && here % map->size_y != 0 &&
                last.length < std::numeric_limits<int>::max()) {
                ++last.length;
            } else {
                runs.push_back(SmoothingRun{here, 1, open});
            }
        } else {
            runs.push_back(SmoothingRun{here, 1, open});
        }
        if (open) continue;
        // The divisor as the field works it out, subtraction by subtraction.
        std::uint32_t neighbours = 0;
        double divisor = kernel_sum;
        for (int k = 0; k < 25; ++k) {
            if (mask[mask_offset[k]] & 1) {
                neighbours |= std::uint32_t{1} << k;
            } else {
                divisor = divisor - weight[k];
            }
        }
        if (divisor > 0.0) neighbours |= kDivisorPositive;
        edges.push_back(neighbours);
    }
}

Eigen::MatrixXd SIMULATOR::get_normalized_density(bool gaussian) {
    if (!initiated) refuse_not_initiated();
    Eigen::MatrixXd result(map->size_y, map->size_x);
    advise_large_pages(result.data(), static_cast<std::size_t>(result.size()) * sizeof(double));
    normalized_density_of(density.data(), result.data(), gaussian);
    return result;
}

void SIMULATOR::get_normalized_density_into(double* out, Eigen::Index row_stride,
                                            Eigen::Index column_stride, bool gaussian) {
    if (!initiated) refuse_not_initiated();
    const Eigen::Index rows = map->size_y;
    const Eigen::Index columns = map->size_x;
    const bool column_major = row_stride == 1 && (column_stride == rows || columns <= 1);
    double* target = out;
    if (!column_major) {
        density_scratch_.resize(static_cast<std::size_t>(rows * columns));
        target = density_scratch_.data();
    }
    normalized_density_of(density.data(), target, gaussian);
    if (column_major) return;
    for (Eigen::Index c = 0; c < columns; ++c) {
        for (Eigen::Index r = 0; r < rows; ++r)
            out[r * row_stride + c * column_stride] = target[r + c * rows];
    }
}

void SIMULATOR::normalized_density_of(const int* const counts, double* const out,
                                      bool gaussian) const {
    if (gaussian) {
        smoothed_density(counts, out);
    } else {
        plain_density(counts, out);
    }
}

// Column-major size_y x size_x: count / capacity on water cells, 0 elsewhere.
void SIMULATOR::plain_density(const int* const counts, double* const out) const {
    const int size_y = map->size_y;
    const int size_x = map->size_x;
    const double capacity = static_cast<double>(max_contamination_value);
    const Eigen::Index cells = static_cast<Eigen::Index>(size_y) * size_x;

    // With a positive capacity an empty cell contributes (0 * w) / capacity,
    // which is +0.0 and leaves every sum as it is: skipping empty cells gives
    // the same bits. Counts are never negative.
    const bool skip_empty = max_contamination_value > 0;

    // The visitable cells are the water cells, and each value depends on its
    // own cell only: one pass in memory order writes them all.
    const unsigned char* const water = this->water();
    for (Eigen::Index i = 0; i < cells; ++i) {
        const int count = counts[i];
        out[i] =
            water[i] && (count != 0 || !skip_empty) ? static_cast<double>(count) / capacity : 0.0;
    }
}

namespace {

// (count * w) / capacity is tabulated for the counts below this.
constexpr int kTabulated = 16;

// A run of consecutive open-water cells down one column: all 25 neighbours
// of each count, so the divisor is kernel_sum and no mask is read.
struct OpenRun {
    const int* counts;     // density at the run's first cell
    double* out;           // the field at the run's first cell
    Eigen::Index column;   // cells in a column
    const double* table;   // [25][kTabulated]: contribution of count to term k
    const double* weight;  // [25], in the order of the terms
    double capacity;
    double divisor;
    // A block whose neighbourhood holds no particle may be left as it is
    // (+0.0): its sums would be +0.0 / divisor.
    bool skip_quiet;
};

// Smooths the first cells of a run several side by side, one lane each, and
// returns how many it did; the caller does the rest one by one. Each lane
// forms its cell's 25 sums in the order and with the operations of the
// scalar chain, so the bits are the same.
using SmoothRun = Eigen::Index (*)(const OpenRun& run, Eigen::Index length);

Eigen::Index offset_of(int k, Eigen::Index column) { return (k / 5 - 2) + (k % 5 - 2) * column; }

#if defined(BRINELARK_HAVE_SSE2_SMOOTHING)
inline __m128d sse2_terms(int first, int second, const double* table_row, double weight,
                          __m128d capacity) {
    if ((static_cast<unsigned>(first) | static_cast<unsigned>(second)) < kTabulated)
        return _mm_set_pd(table_row[second], table_row[first]);
    const __m128d counts = _mm_set_pd(static_cast<double>(second), static_cast<double>(first));
    return _mm_div_pd(_mm_mul_pd(counts, _mm_set1_pd(weight)), capacity);
}

Eigen::Index smooth_run_sse2(const OpenRun& run, Eigen::Index length) {
    const __m128d capacity = _mm_set1_pd(run.capacity);
    const __m128d divisor = _mm_set1_pd(run.divisor);
    Eigen::Index i = 0;
    // Two chains of two cells: the additions of one wait on the other's.
    for (; i + 4 <= length; i += 4) {
        const int* const at = run.counts + i;
        if (run.skip_quiet) {
            // Rows -2 .. 5 of the five columns.
            __m128i any = _mm_setzero_si128();
            for (int b = -2; b <= 2; ++b) {
                const int* const top = at - 2 + b * run.column;
                any = _mm_or_si128(any, _mm_loadu_si128(reinterpret_cast<const __m128i*>(top)));
                any = _mm_or_si128(any, _mm_loadu_si128(reinterpret_cast<const __m128i*>(top + 4)));
            }
            if (_mm_movemask_epi8(_mm_cmpeq_epi32(any, _mm_setzero_si128())) == 0xffff) continue;
        }
        __m128d low = _mm_setzero_pd();
        __m128d high = _mm_setzero_pd();
        for (int k = 0; k < 25; ++k) {
            const int* const n = at + offset_of(k, run.column);
            const double* const table_row = run.table + k * kTabulated;
            low = _mm_add_pd(sse2_terms(n[0], n[1], table_row, run.weight[k], capacity), low);
            high = _mm_add_pd(sse2_terms(n[2], n[3], table_row, run.weight[k], capacity), high);
        }
        _mm_storeu_pd(run.out + i, _mm_div_pd(low, divisor));
        _mm_storeu_pd(run.out + i + 2, _mm_div_pd(high, divisor));
    }
    return i;
}
#endif

#if defined(BRINELARK_HAVE_AVX2_SMOOTHING)
// kChains chains of four cells from cell i of the run. Where every count of
// the block's neighbourhood is tabulated the terms are gathered from the
// table; otherwise all are worked out, with the same two operations.
template <int kChains>
__attribute__((target("avx2"))) inline void smooth_block_avx2(const OpenRun& run, Eigen::Index i) {
    const int* const at = run.counts + i;
    constexpr int kCells = 4 * kChains;
    // Rows -2 .. kCells + 1 of the five columns, in 8 + 4 (+ 4) ints.
    __m256i any = _mm256_setzero_si256();
    for (int b = -2; b <= 2; ++b) {
        const int* const top = at - 2 + b * run.column;
        any = _mm256_or_si256(any, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(top)));
        const __m128i rest = _mm_loadu_si128(reinterpret_cast<const __m128i*>(top + kCells));
        __m128i tail = rest;
        if (kChains == 2) {
            tail = _mm_or_si128(tail, _mm_loadu_si128(reinterpret_cast<const __m128i*>(top + 8)));
        }
        any = _mm256_or_si256(any, _mm256_castsi128_si256(tail));
    }
    if (run.skip_quiet && _mm256_testz_si256(any, any) != 0) return;
    const bool tabulated = _mm256_testz_si256(any, _mm256_set1_epi32(~(kTabulated - 1))) != 0;

    __m256d sums[static_cast<std::size_t>(kChains)];
    for (int chain = 0; chain < kChains; ++chain) sums[chain] = _mm256_setzero_pd();
    if (tabulated) {
#pragma GCC unroll 25
        for (int k = 0; k < 25; ++k) {
            const int* const n = at + offset_of(k, run.column);
            const double* const table_row = run.table + k * kTabulated;
            for (int chain = 0; chain < kChains; ++chain) {
                const __m128i counts =
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(n + 4 * chain));
                sums[chain] = _mm256_add_pd(_mm256_i32gather_pd(table_row, counts, 8), sums[chain]);
            }
        }
    } else {
        const __m256d capacity = _mm256_set1_pd(run.capacity);
        for (int k = 0; k < 25; ++k) {
            const int* const n = at + offset_of(k, run.column);
            const __m256d weight = _mm256_set1_pd(run.weight[k]);
            for (int chain = 0; chain < kChains; ++chain) {
                const __m128i counts =
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(n + 4 * chain));
                const __m256d term =
                    _mm256_div_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(counts), weight), capacity);
                sums[chain] = _mm256_add_pd(term, sums[chain]);
            }
        }
    }
    const __m256d divisor = _mm256_set1_pd(run.divisor);
    for (int chain = 0; chain < kChains; ++chain)
        _mm256_storeu_pd(run.out + i + 4 * chain, _mm256_div_pd(sums[chain], divisor));
}

__attribute__((target("avx2"))) Eigen::Index smooth_run_avx2(const OpenRun& run,
                                                             Eigen::Index length) {
    Eigen::Index i = 0;
    for (; i + 8 <= length; i += 8) smooth_block_avx2<2>(run, i);
    if (i + 4 <= length) {
        smooth_block_avx2<1>(run, i);
        i += 4;
    }
    return i;
}

// The same in AVX-512, kChains chains of eight cells: a count below
// kTabulated picks its term from the table's row held in two registers,
// one permutation for eight cells where a gather of four costs several.
template <int kChains>
__attribute__((target("avx2,avx512f"))) inline void smooth_block_avx512(const OpenRun& run,
                                                                        Eigen::Index i) {
    const int* const at = run.counts + i;
    constexpr int kCells = 8 * kChains;
    // Rows -2 .. kCells + 1 of the five columns: kCells + 4 ints each.
    __m512i any = _mm512_setzero_si512();
    for (int b = -2; b <= 2; ++b) {
        const int* const top = at - 2 + b * run.column;
        __m512i rows;
        if (kChains == 2) {
            rows = _mm512_loadu_si512(top);
        } else {
            rows =
                _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(top)));
        }
        const __m128i rest = _mm_loadu_si128(reinterpret_cast<const __m128i*>(top + kCells));
        any = _mm512_or_si512(any, _mm512_or_si512(rows, _mm512_castsi128_si512(rest)));
    }
    if (run.skip_quiet && _mm512_test_epi32_mask(any, any) == 0) return;
    const bool tabulated = _mm512_test_epi32_mask(any, _mm512_set1_epi32(~(kTabulated - 1))) == 0;

    __m512d sums[static_cast<std::size_t>(kChains)];
    for (int chain = 0; chain < kChains; ++chain) sums[chain] = _mm512_setzero_pd();
    if (tabulated) {
#pragma GCC unroll 25
        for (int k = 0; k < 25; ++k) {
            const int* const n = at + offset_of(k, run.column);
            const double* const table_row = run.table + k * kTabulated;
            const __m512d low = _mm512_loadu_pd(table_row);
            const __m512d high = _mm512_loadu_pd(table_row + 8);
            for (int chain = 0; chain < kChains; ++chain) {
                const __m512i counts = _mm512_cvtepi32_epi64(
                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(n + 8 * chain)));
                sums[chain] = _mm512_add_pd(_mm512_permutex2var_pd(low, counts, high), sums[chain]);
            }
        }
    } else {
        const __m512d capacity = _mm512_set1_pd(run.capacity);
        for (int k = 0; k < 25; ++k) {
            const int* const n = at + offset_of(k, run.column);
            const __m512d weight = _mm512_set1_pd(run.weight[k]);
            for (int chain = 0; chain < kChains; ++chain) {
                const __m256i counts =
                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(n + 8 * chain));
                const __m512d term =
                    _mm512_div_pd(_mm512_mul_pd(_mm512_cvtepi32_pd(counts), weight), capacity);
                sums[chain] = _mm512_add_pd(term, sums[chain]);
            }
        }
    }
    const __m512d divisor = _mm512_set1_pd(run.divisor);
    for (int chain = 0; chain < kChains; ++chain)
        _mm512_storeu_pd(run.out + i + 8 * chain, _mm512_div_pd(sums[chain], divisor));
}

__attribute__((target("avx2,avx512f"))) Eigen::Index smooth_run_avx512(const OpenRun& run,
                                                                       Eigen::Index length) {
    Eigen::Index i = 0;
    for (; i + 16 <= length; i += 16) smooth_block_avx512<2>(run, i);
    if (i + 8 <= length) {
        smooth_block_avx512<1>(run, i);
        i += 8;
    }
    if (i + 4 <= length) {
        smooth_block_avx2<1>(run, i);
        i += 4;
    }
    return i;
}

#endif

// The masked loads are beyond what AddressSanitizer follows: it would take
// them for reads of the whole 8 ints.
#if defined(BRINELARK_HAVE_AVX2_SMOOTHING) && !defined(__SANITIZE_ADDRESS__)
#define BRINELARK_HAVE_AVX2_QUIET_WINDOW 1

// Whether `height` (at most 16) counts down each of `columns` columns from
// `top` on, `column` apart, are all 0: two masked loads a column, which read
// nothing past the window.
__attribute__((target("avx2"))) bool quiet_window_avx2(const int* top, Eigen::Index column,
                                                       int columns, int height) {
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i first = _mm256_cmpgt_epi32(_mm256_set1_epi32(height), lanes);
    const __m256i second = _mm256_cmpgt_epi32(_mm256_set1_epi32(height - 8), lanes);
    __m256i any = _mm256_setzero_si256();
    for (int b = 0; b < columns; ++b) {
        const int* const at = top + b * column;
        any = _mm256_or_si256(any, _mm256_maskload_epi32(at, first));
        if (height > 8) any = _mm256_or_si256(any, _mm256_maskload_epi32(at + 8, second));
    }
    return _mm256_testz_si256(any, any) != 0;
}
#endif

// The lanes this build has for `set`, whether or not the processor runs
// them; null for one cell at a time.
SmoothRun smoother_built_for(InstructionSet set) {
    switch (set) {
        case InstructionSet::portable:
            return nullptr;
        case InstructionSet::sse2:
#if defined(BRINELARK_HAVE_SSE2_SMOOTHING)
            return smooth_run_sse2;
#else
            return nullptr;
#endif
        case InstructionSet::avx2:
#if defined(BRINELARK_HAVE_AVX2_SMOOTHING)
            return smooth_run_avx2;
#else
            return nullptr;
#endif
        case InstructionSet::avx512:
#if defined(BRINELARK_HAVE_AVX2_SMOOTHING)
            return smooth_run_avx512;
#else
            return nullptr;
#endif
    }
    return nullptr;
}

}  // namespace

bool SIMULATOR::Smoothing::built_with(InstructionSet set) {
    return set == InstructionSet::portable || smoother_built_for(set) != nullptr;
}

// Column-major size_y x size_x: each visitable cell's counts smoothed with
// the kernel over its neighbours that count, 0 elsewhere.
void SIMULATOR::smoothed_density(const int* const counts, double* const out) const {
    const int size_y = map->size_y;
    const int size_x = map->size_x;
    const double capacity = static_cast<double>(max_contamination_value);
    const Eigen::Index cells = static_cast<Eigen::Index>(size_y) * size_x;

    // With a positive capacity an empty cell contributes (0 * w) / capacity,
    // which is +0.0 and leaves every sum as it is: skipping empty cells gives
    // the same bits. Counts are never negative.
    const bool skip_empty = max_contamination_value > 0;

    std::fill_n(out, cells, 0.0);
    // (count * w) / capacity for the small counts, which are nearly all of
    // them, computed once with the very same operations.
    double contribution[25][kTabulated];
    for (int k = 0; k < 25; ++k) {
        for (int count = 0; count < kTabulated; ++count) {
            contribution[k][count] = (static_cast<double>(count) * kernel[k / 5][k % 5]) / capacity;
        }
    }
    // Offsets of the 25 neighbours in density, in the order the sums are
    // formed: row offset outer, column offset inner.
    Eigen::Index count_offset[25];
    double weight[25];
    for (int k = 0; k < 25; ++k) {
        const int a = k / 5 - 2;
        const int b = k % 5 - 2;
        count_offset[k] = a + b * static_cast<Eigen::Index>(size_y);
        weight[k] = kernel[k / 5][k % 5];
    }
    // A cell whose neighbours that count all hold no particle gets
    // 0.0 / divisor: +0.0, the value already there, as long as the divisor
    // is positive. In open water it is kernel_sum; near land the plan says.
    const bool skip_quiet = skip_empty && kernel_sum > 0.0;

    constexpr std::uint32_t kAllNeighbours = (std::uint32_t{1} << 25) - 1;
    struct Cell {
        Eigen::Index here;
        std::uint32_t neighbours;  // bit k: neighbour k counts
    };
    const Eigen::Index column = size_y;
    const auto lookup = [&](int k, int count) {
        return static_cast<unsigned>(count) < kTabulated
                   ? contribution[k][count]
                   : (static_cast<double>(count) * weight[k]) / capacity;
    };
    const auto term = [&](const Cell& cell, int k, double& sum, double& divisor) {
        if (!((cell.neighbours >> k) & 1)) {
            divisor = divisor - weight[k];
            return;
        }
        sum = lookup(k, counts[cell.here + count_offset[k]]) + sum;
    };
    // Each cell's 25 additions must follow one another in order; smoothing
    // two cells side by side lets the processor overlap the two chains.
    const auto smooth_pair = [&](const Cell& p, const Cell& q) {
        double sum_p = 0.0;
        double sum_q = 0.0;
        double divisor_p = kernel_sum;
        double divisor_q = kernel_sum;
        if ((p.neighbours & q.neighbours) == kAllNeighbours) {
            // Open water: every neighbour counts and the divisor is the sum.
            const int* const at_p = counts + p.here;
            const int* const at_q = counts + q.here;
#pragma GCC unroll 25
            for (int k = 0; k < 25; ++k) {
                const Eigen::Index offset = (k / 5 - 2) + (k % 5 - 2) * column;
                sum_p = lookup(k, at_p[offset]) + sum_p;
                sum_q = lookup(k, at_q[offset]) + sum_q;
            }
        } else {
            for (int k = 0; k < 25; ++k) {
                term(p, k, sum_p, divisor_p);
                term(q, k, sum_q, divisor_q);
            }
        }
        out[p.here] = sum_p / divisor_p;
        out[q.here] = sum_q / divisor_q;
    };

    const InstructionSet lanes = SmoothingKernels::in_use();
    const SmoothRun smooth_run = smoother_built_for(lanes);
    bool waiting = false;
    Cell pending{0, 0};
    const auto smooth = [&](const Cell& cell) {
        if (waiting) {
            smooth_pair(pending, cell);
        } else {
            pending = cell;
        }
        waiting = !waiting;
    };
    // Whether the cells of rows r .. r + height - 1 of column c have no
    // particle within two rows and two columns of any of them, on the map.
#if defined(BRINELARK_HAVE_AVX2_QUIET_WINDOW)
    const bool masked_loads = smooth_run != nullptr && lanes != InstructionSet::sse2;
#endif
    const auto quiet = [&](int r, int c, int height) {
        const int first_row = std::max(r - 2, 0);
        const int last_row = std::min(r + height + 1, size_y - 1);
        const int first_column = std::max(c - 2, 0);
        const int last_column = std::min(c + 2, size_x - 1);
#if defined(BRINELARK_HAVE_AVX2_QUIET_WINDOW)
        if (masked_loads && last_row - first_row < 16) {
            return quiet_window_avx2(counts + cell_index(first_row, first_column), column,
                                     last_column - first_column + 1, last_row - first_row + 1);
        }
#endif
        int any = 0;
        for (int b = first_column; b <= last_column; ++b) {
            const int* const cells_of_column = counts + cell_index(first_row, b);
            for (int a = 0; a <= last_row - first_row; ++a) any |= cells_of_column[a];
        }
        return any == 0;
    };
    OpenRun run{counts, out, column, &contribution[0][0], weight, capacity, kernel_sum, skip_quiet};
    // Open-water runs go to the lanes, which look for quiet blocks
    // themselves; what a run leaves over, and every cell near land, goes by
    // pairs, quiet ones passed over.
    const std::uint32_t* edge = area_->edge_neighbours.data();
    for (const SmoothingRun& cells_run : area_->smoothing_runs) {
        const Eigen::Index first = cells_run.first;
        const int length = cells_run.length;
        const int first_row = static_cast<int>(first % size_y);
        const int c = static_cast<int>(first / size_y);
        if (cells_run.open) {
            int done = 0;
            if (smooth_run != nullptr) {
                run.counts = counts + first;
                run.out = out + first;
                done = static_cast<int>(smooth_run(run, length));
            }
            for (; done < length; ++done) {
                if (!skip_quiet || !quiet(first_row + done, c, 1))
                    smooth(Cell{first + done, kAllNeighbours});
            }
            continue;
        }
        // Near land, eight cells at a time: one look at their neighbourhood
        // passes over all of them where the cloud is not.
        constexpr int kBlock = 8;
        for (int block = 0; block < length; block += kBlock) {
            const int height = std::min(kBlock, length - block);
            const bool all_quiet = skip_empty && quiet(first_row + block, c, height);
            for (int j = block; j < block + height; ++j) {
                const std::uint32_t neighbours = edge[j];
                if (all_quiet && (neighbours & kDivisorPositive) != 0) continue;
                smooth(Cell{first + j, neighbours & kAllNeighbours});
            }
        }
        edge += length;
    }
    if (waiting) smooth_pair(pending, pending);
}

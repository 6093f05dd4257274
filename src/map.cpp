#include "map.h"

#include "console.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define BRINELARK_MAP_AVX2 1
#endif

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>

namespace {

// Width of the pieces a map file is read in: small enough to stay in cache
// between the read and the parsing, and large enough that the calls cost
// nothing beside the parsing. A line longer than a piece grows the buffer.
// Rows are gathered in bands before they go to the columns (see
// read_rows): at first of at most kNarrowBandRows rows and
// kNarrowBandValues values, later of at most kBandRows rows and kBandValues
// values; a band holds a byte per cell while every value fits one. The
// fuzzer builds with pieces of a few bytes and bands of a few rows, so that
// its small inputs cross the ends of pieces and fill bands of both sizes
// too, and with bands of bytes for maps of any width.
#ifdef BRINELARK_MAP_READ_PIECE
constexpr std::size_t kReadPiece = BRINELARK_MAP_READ_PIECE;
constexpr std::size_t kNarrowBandRows = 3;
constexpr std::size_t kBandRows = 6;
constexpr std::size_t kByteBandColumns = 1;
#else
constexpr std::size_t kReadPiece = std::size_t{1} << 18;
constexpr std::size_t kNarrowBandRows = 32;
constexpr std::size_t kBandRows = 256;
constexpr std::size_t kByteBandColumns = 16;
#endif
constexpr std::size_t kNarrowBandValues = std::size_t{1} << 17;
constexpr std::size_t kBandValues = std::size_t{1} << 20;

}  // namespace

// The bytes of one map file, read through a single open (a pipe, a FIFO or
// /dev/stdin gives its bytes once, to whoever opens it first) and held a
// piece at a time: the text not yet taken, then whatever the next read adds.
class MAP::FileText {
public:
    FileText() = default;
    FileText(const FileText&) = delete;
    FileText& operator=(const FileText&) = delete;
    ~FileText() {
        std::free(data_);
        if (fd_ >= 0) ::close(fd_);
    }

    // False when the path cannot be opened for reading; throws when it names
    // no path at all.
    bool open(const std::string& path) {
        // The C library would see only the part before the NUL, a different file.
        if (path.find('\0') != std::string::npos) throw std::invalid_argument("embedded null byte");
        for (;;) {
            fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd_ >= 0 || errno != EINTR) break;
            interrupted();
        }
        if (fd_ < 0) return false;
        struct stat info{};
        if (::fstat(fd_, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
            file_size_ = static_cast<std::size_t>(info.st_size);
        }
        return true;
    }

    // The size of a regular file as it was opened, else 0: a hint only, since
    // a file may grow or shrink while it is read.
    std::size_t file_size() const { return file_size_; }

    // The bytes read and not yet taken.
    std::string_view text() const { return {data_ + taken_, size_ - taken_}; }
    void take(std::size_t bytes) { taken_ += bytes; }

    // Adds the bytes of one read after text(); false at the end of the file.
    // Throws when reading fails part way.
    bool read_more() {
        if (taken_ > 0) {
            std::memmove(data_, data_ + taken_, size_ - taken_);
            size_ -= taken_;
            taken_ = 0;
        }
        if (size_ == capacity_) {
            // A small regular file fits in one piece with room to see its end.
            const std::size_t first =
                file_size_ > 0 ? std::min(file_size_ + 1, kReadPiece) : kReadPiece;
            grow(capacity_ == 0 ? first : 2 * capacity_);
        }
        for (;;) {
            const ssize_t got = ::read(fd_, data_ + size_, capacity_ - size_);
            if (got > 0) {
                size_ += static_cast<std::size_t>(got);
                return true;
            }
            if (got == 0) return false;
            if (errno == EINTR) {
                interrupted();
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // A descriptor left non-blocking by someone else: wait for data.
                pollfd ready{fd_, POLLIN, 0};
                ::poll(&ready, 1, -1);
            } else if (errno == EISDIR) {
                // A directory opens but holds no bytes to read.
                return false;
            } else {
                throw std::runtime_error("Could not read file: " +
                                         std::error_code(errno, std::generic_category()).message());
            }
        }
    }

    // Reads the rest of the file, throwing if that fails. A map refused for
    // what its text holds is refused only once all of it has been read, as
    // when the whole file was read before any of it was looked at: a failing
    // read still wins, and a pipe's writer is never cut off.
    void read_to_end() {
        do {
            take(size_ - taken_);
        } while (read_more());
    }

private:
    static void interrupted() {
        if (MAP::on_interrupted_read != nullptr) MAP::on_interrupted_read();
    }

    void grow(std::size_t capacity) {
        void* larger = std::realloc(data_, capacity);
        if (larger == nullptr) throw std::bad_alloc();
        data_ = static_cast<char*>(larger);
        capacity_ = capacity;
    }

    int fd_ = -1;
    std::size_t file_size_ = 0;
    char* data_ = nullptr;
    std::size_t taken_ = 0;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

namespace {

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Extracts a decimal int at `at` the way a formatted stream extraction does:
// whitespace skipped, an optional '+' or '-', digits, the value within int.
// On success `at` moves past the digits; on failure nothing more is read
// from the line, so where `at` stands no longer matters.
inline bool extract_int(const char*& at, const char* end, int& value) {
    while (at != end && is_space(*at)) ++at;
    // Most cells are a single digit: no need to call into the general reader.
    if (at != end && is_digit(*at) && (at + 1 == end || !is_digit(at[1]))) {
        value = *at++ - '0';
        return true;
    }
    const char* digits = at;
    // from_chars takes a '-' itself but no '+'; after a '+' a digit must follow.
    if (digits != end && *digits == '+') {
        ++digits;
        if (digits == end || !is_digit(*digits)) return false;
    }
    const std::from_chars_result read = std::from_chars(digits, end, value);
    if (read.ec != std::errc()) return false;
    at = read.ptr;
    return true;
}

// Reads runs of eight cells of one digit each, each followed by the
// separator, into row[i...]; stops at the first 16 bytes that are not such a
// run, or when fewer than eight columns are left. Returns the new i.
template <typename Cell>
inline std::size_t read_single_digit_cells(const char*& at, const char* end, char separator,
                                           Cell* row, std::size_t i, std::size_t columns) {
#if defined(__SSE2__)
    const __m128i zero_char = _mm_set1_epi8('0');
    const __m128i nine = _mm_set1_epi8(9);
    const __m128i separators = _mm_set1_epi8(separator);
    const __m128i even_bytes = _mm_set1_epi16(0x00FF);
    while (i + 8 <= columns && end - at >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        const __m128i digits = _mm_sub_epi8(bytes, zero_char);
        const __m128i is_digit_byte = _mm_cmpeq_epi8(_mm_min_epu8(digits, nine), digits);
        const __m128i is_separator = _mm_cmpeq_epi8(bytes, separators);
        const __m128i fits = _mm_or_si128(_mm_and_si128(is_digit_byte, even_bytes),
                                          _mm_andnot_si128(even_bytes, is_separator));
        if (_mm_movemask_epi8(fits) != 0xFFFF) break;
        const __m128i values = _mm_and_si128(digits, even_bytes);
        if constexpr (sizeof(Cell) == 1) {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(row + i), _mm_packus_epi16(values, values));
        } else {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(row + i),
                             _mm_unpacklo_epi16(values, _mm_setzero_si128()));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(row + i + 4),
                             _mm_unpackhi_epi16(values, _mm_setzero_si128()));
        }
        at += 16;
        i += 8;
    }
#else
    (void)at;
    (void)end;
    (void)separator;
    (void)row;
    (void)columns;
#endif
    return i;
}

#if defined(BRINELARK_MAP_AVX2)
// As read_single_digit_cells, into cells of a byte, sixteen at a time.
// Compiled for AVX2 whatever the flags of the build; run only where the
// processor has it.
__attribute__((target("avx2"))) std::size_t read_single_digit_bytes_avx2(
    const char*& at, const char* end, char separator, std::uint8_t* row, std::size_t i,
    std::size_t columns) {
    const __m256i zero_char = _mm256_set1_epi8('0');
    const __m256i nine = _mm256_set1_epi8(9);
    const __m256i separators = _mm256_set1_epi8(separator);
    const __m256i even_bytes = _mm256_set1_epi16(0x00FF);
    while (i + 16 <= columns && end - at >= 32) {
        const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
        const __m256i digits = _mm256_sub_epi8(bytes, zero_char);
        const __m256i is_digit_byte = _mm256_cmpeq_epi8(_mm256_min_epu8(digits, nine), digits);
        const __m256i is_separator = _mm256_cmpeq_epi8(bytes, separators);
        const __m256i fits = _mm256_or_si256(_mm256_and_si256(is_digit_byte, even_bytes),
                                             _mm256_andnot_si256(even_bytes, is_separator));
        if (_mm256_movemask_epi8(fits) != -1) break;
        // Each half packs its eight values to its low eight bytes; the two
        // halves' low quarters then make the sixteen cells.
        const __m256i values = _mm256_and_si256(digits, even_bytes);
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(values, values), 0x08);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row + i), _mm256_castsi256_si128(packed));
        at += 32;
        i += 16;
    }
    return i;
}
#endif

// Each integer may be followed by one separator. Writes the line's first
// values to row[0..columns) and returns how many integers the line holds;
// values beyond the columns are only counted. With cells of one byte,
// returns kDoesNotFit at the first value to be written that a byte cannot
// hold.
constexpr std::size_t kDoesNotFit = std::numeric_limits<std::size_t>::max();

template <typename Cell>
std::size_t read_row(InstructionSet kernel, const char* at, const char* end, char separator,
                     std::size_t columns, Cell* row) {
    std::size_t i = 0;
    int value = 0;
    for (;;) {
        // The usual cells, one digit and the separator each, read the way the
        // general reader below would read them: sixteen or eight at a time,
        // then one.
#if defined(BRINELARK_MAP_AVX2)
        if constexpr (sizeof(Cell) == 1) {
            if (kernel == InstructionSet::avx2) {
                i = read_single_digit_bytes_avx2(at, end, separator, row, i, columns);
            }
        }
#endif
        if (kernel != InstructionSet::portable) {
            i = read_single_digit_cells(at, end, separator, row, i, columns);
        }
        while (i < columns && end - at >= 2 && is_digit(at[0]) && at[1] == separator) {
            row[i++] = static_cast<Cell>(at[0] - '0');
            at += 2;
        }
        if (!extract_int(at, end, value)) break;
        if (i < columns) {
            if constexpr (sizeof(Cell) == 1) {
                if (value < 0 || value > std::numeric_limits<Cell>::max()) return kDoesNotFit;
            }
            row[i] = static_cast<Cell>(value);
        }
        if (at != end && *at == separator) ++at;
        ++i;
    }
    return i;
}

std::string row_length_message(long line_number, std::size_t integers, std::size_t fields) {
    char message[160];
    std::snprintf(message, sizeof message,
                  "map line %ld holds %zu integers but the first line has %zu fields", line_number,
                  integers, fields);
    return message;
}

}  // namespace

void (*MAP::on_interrupted_read)() = nullptr;
bool MAP::byte_bands = true;

bool MAP::Reading::built_with(InstructionSet set) {
    switch (set) {
        case InstructionSet::portable:
            return true;
        case InstructionSet::sse2:
#if defined(__SSE2__)
            return true;
#else
            return false;
#endif
        case InstructionSet::avx2:
#if defined(__SSE2__) && defined(BRINELARK_MAP_AVX2)
            return true;
#else
            return false;
#endif
        case InstructionSet::avx512:
            return false;
    }
    return false;
}

MAP::MAP(Eigen::MatrixXi base_matrix)
    : filepath(), filename(), delimiter(','), grid(), size_x(0), size_y(0), visitable() {
    // Cells are addressed by int row and column throughout.
    constexpr Eigen::Index kLargest = std::numeric_limits<int>::max();
    if (base_matrix.rows() > kLargest || base_matrix.cols() > kLargest) {
        throw std::length_error("map of " + std::to_string(base_matrix.rows()) + " rows and " +
                                std::to_string(base_matrix.cols()) +
                                " columns is too large: at most 2147483647 of each");
    }
    size_x = static_cast<int>(base_matrix.cols());
    size_y = static_cast<int>(base_matrix.rows());
    grid.reserve(static_cast<std::size_t>(size_x));
    // The list of water cells is the largest thing a map holds: size it once.
    visitable.reserve(static_cast<std::size_t>((base_matrix.array() == 1).count()));
    for (int x = 0; x < size_x; ++x) {
        grid.emplace_back(x, std::vector<int>());
        std::vector<int>& column = grid.back().second;
        column.reserve(static_cast<std::size_t>(size_y));
        for (int y = 0; y < size_y; ++y) {
            const int value = base_matrix(y, x);
            column.push_back(value);
            if (value == 1) visitable.emplace_back(y, x);
        }
    }
    filepath = "Not provided";
    filename = "Not provided";
}

MAP::MAP(std::string path)
    : filepath(path), filename(), delimiter(','), grid(), size_x(0), size_y(0), visitable() {
    std::string rest = path;
    for (std::size_t slash = rest.find('/'); slash != std::string::npos; slash = rest.find('/')) {
        rest.erase(0, slash + 1);
    }
    filename = rest;

    // The file is opened once: a pipe or a FIFO gives its bytes to one
    // reader only, so the check that it opens is the opening itself.
    std::size_t water = 0;
    {
        FileText file;
        if (!file.open(filepath)) {
            write_console_line("\x1b[1;31mmap \"" + filename + "\" does not exist\x1b[0m");
            throw std::runtime_error("Could not open file");
        }
        water = read_map_text(file);
    }
    size_x = static_cast<int>(grid.size());
    size_y = static_cast<int>(grid.at(0).second.size());
    list_visitable(water);
}

void MAP::list_visitable(std::size_t water) {
    const InstructionSet kernel = Kernels::in_use();
    // The list of water cells is the largest thing a map holds: size it once.
    visitable.reserve(water);
    // Entries go to a small buffer without a branch on the cell (on a ragged
    // coast those branches go either way), four at a time where four water
    // cells follow each other, and the buffer is then appended.
    constexpr std::size_t kRun = 1024;
    constexpr std::uintptr_t kListAhead = 4096;
    std::pair<int, int> run[kRun + 4];
    std::size_t listed = 0;
    auto append_run = [&] {
        visitable.insert(visitable.end(), run, run + listed);
        listed = 0;
    };
    for (int x = 0; x < size_x; ++x) {
        const int* const values = grid.at(static_cast<std::size_t>(x)).second.data();
        int y = 0;
#if defined(__SSE2__)
        if (kernel != InstructionSet::portable) {
            const __m128i one = _mm_set1_epi32(1);
            const __m128i step = _mm_set_epi32(0, 4, 0, 4);
            __m128i first_two = _mm_set_epi32(x, 1, x, 0);
            __m128i last_two = _mm_set_epi32(x, 3, x, 2);
            for (; y + 4 <= size_y; y += 4) {
                // The grid comes from memory, not from the cache: each of its
                // lines is asked for a page ahead (past a column's end it is
                // the next column, or nothing, which a prefetch may ask for).
                if (y % 16 == 0) {
                    const std::uintptr_t ahead =
                        reinterpret_cast<std::uintptr_t>(values + y) + kListAhead;
                    _mm_prefetch(reinterpret_cast<const char*>(ahead), _MM_HINT_T0);
                }
                const __m128i cells = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + y));
                const int water_bits =
                    _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(cells, one)));
                if (water_bits == 0xF) {
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(run + listed), first_two);
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(run + listed + 2), last_two);
                    listed += 4;
                } else {
                    for (int k = 0; k < 4; ++k) {
                        run[listed] = {y + k, x};
                        listed += static_cast<std::size_t>((water_bits >> k) & 1);
                    }
                }
                first_two = _mm_add_epi32(first_two, step);
                last_two = _mm_add_epi32(last_two, step);
                if (listed >= kRun) append_run();
            }
        }
#endif
        for (; y < size_y; ++y) {
            run[listed] = {y, x};
            listed += values[y] == 1;
            if (listed >= kRun) append_run();
        }
    }
    append_run();
}

bool MAP::exists() const {
    std::ifstream file(filepath);
    const bool good = file.good();
    file.close();
    return good;
}

void MAP::read_csv() {
    FileText file;
    if (!file.open(filepath)) throw std::runtime_error("Could not open file");
    read_map_text(file);
}

std::size_t MAP::read_map_text(FileText& file) {
    try {
        // The separator and the columns come from the first line, then
        // every line is a row.
        std::size_t searched = 0;
        std::size_t feed = std::string_view::npos;
        for (;;) {
            feed = file.text().find('\n', searched);
            if (feed != std::string_view::npos) break;
            searched = file.text().size();
            if (!file.read_more()) break;
        }
        const std::string_view first_line = file.text().substr(0, feed);
        recognise_delimiter(first_line);
        make_columns(first_line);
        return read_rows(file, first_line.size());
    } catch (const std::runtime_error&) {
        file.read_to_end();
        throw;
    } catch (const std::out_of_range&) {
        file.read_to_end();
        throw;
    }
}

void MAP::recognise_delimiter(std::string_view first_line) {
    // The first integer of the first line that is directly followed by one of
    // the three separators decides which one the file uses; any other
    // character after an integer is stepped over.
    const char* at = first_line.data();
    const char* const end = at + first_line.size();
    int value = 0;
    while (extract_int(at, end, value)) {
        if (at != end && (*at == ',' || *at == ' ' || *at == ';')) {
            delimiter = *at;
            return;
        }
        if (at != end) ++at;
    }
    throw std::runtime_error("Could not recognise delimiter in map");
}

void MAP::make_columns(std::string_view first_line) {
    // One column per field of the first line; a separator at its very end
    // opens no further field.
    std::size_t fields =
        static_cast<std::size_t>(std::count(first_line.begin(), first_line.end(), delimiter));
    if (!first_line.empty() && first_line.back() != delimiter) ++fields;
    grid.reserve(grid.size() + fields);
    for (std::size_t k = 0; k < fields; ++k)
        grid.emplace_back(static_cast<int>(k), std::vector<int>());
}

std::size_t MAP::read_rows(FileText& file, std::size_t first_line_bytes) {
    const InstructionSet kernel = Kernels::in_use();
    const std::size_t columns = grid.size();
    const char separator = delimiter;
    // Size the columns once from the size of the file, with no pass to count
    // its lines: as many rows as there would be lines were every line as long
    // as the first, with a little room, but never more than the text can
    // hold, for every accepted row holds one integer per column and each
    // integer takes at least two bytes with what follows it. Should the file
    // hold more (or be a pipe, whose size is unknown), the columns grow as
    // vectors do.
    if (const std::size_t bytes = file.file_size(); bytes > 0) {
        const std::size_t most = bytes / (2 * columns) + 1;
        const std::size_t likely = bytes / (first_line_bytes + 1) + 1;
        const std::size_t rows = std::min(most, likely + likely / 16 + 16);
        for (auto& column : grid) column.second.reserve(rows);
    }

    // Rows are read into a band of rows, row by row, and the band is then
    // appended column by column: writing each value of a row straight to its
    // own column would touch as many pages as the map has columns. A flush
    // still touches a page or two of every column, so the fewer flushes the
    // better: the band grows from 32 rows (or 128 K values) to 256 rows (or
    // 1 M values), on a 4000-column map eight times fewer of those touches,
    // as soon as the water cells already read will fill a visitable list as
    // large as the wider band. The list comes once the band is gone, so the
    // wider band never raises the peak; a map of land keeps the narrow one.
    const std::size_t wide_rows = std::clamp<std::size_t>(kBandValues / columns, 1, kBandRows);
    std::size_t band_rows = std::min(
        wide_rows, std::clamp<std::size_t>(kNarrowBandValues / columns, 1, kNarrowBandRows));
    // A band holds a byte per cell while every value fits one, as in a map of
    // 0 and 1: a quarter of the bytes to write and to turn into columns. The
    // first value that does not fit sends the rows before it on and the rest
    // of the file to a band of ints. Maps of fewer columns than a byte band
    // turns at a time keep the band of ints, which turns them four at a time.
    bool byte_cells = byte_bands && columns >= kByteBandColumns;
    // Left uninitialised: every row is written before it is read.
    std::unique_ptr<std::uint8_t[]> byte_band;
    std::unique_ptr<int[]> int_band;
    auto make_band = [&] {
        if (byte_cells) {
            byte_band.reset(new std::uint8_t[band_rows * columns]);
        } else {
            int_band.reset(new int[band_rows * columns]);
        }
    };
    make_band();
    std::size_t banded = 0;
    std::size_t water = 0;
    auto append_column = [&](std::size_t x, const int* values) {
        std::vector<int>& column = grid[x].second;
        column.insert(column.end(), values, values + banded);
    };
#if defined(__SSE2__)
    // The ends of the columns [from, to) lie on pages this flush has yet to
    // touch: asking for them while the columns before are turned lets the
    // memory fetch them meanwhile.
    auto prefetch_column_ends = [&](std::size_t from, std::size_t to) {
        for (std::size_t k = from; k < to; ++k) {
            const std::vector<int>& column = grid[k].second;
            const char* const first = reinterpret_cast<const char*>(column.data() + column.size());
            const std::size_t room = column.capacity() - column.size();
            const char* const last = first + std::min(room, banded) * sizeof(int);
            for (const char* line = first; line < last; line += 64) _mm_prefetch(line, _MM_HINT_T0);
        }
    };
#endif
    auto turn_band = [&](const auto* band) {
        using Cell = std::remove_cv_t<std::remove_pointer_t<decltype(band)>>;
        std::size_t x = 0;
#if defined(__SSE2__)
        if (kernel != InstructionSet::portable) {
            // The water cells are counted on the way, for the list of them to be
            // sized once.
            alignas(16) int pieces[16][kBandRows];
            if constexpr (sizeof(Cell) == 1) {
                // Sixteen columns of sixteen rows at a time: one 16 x 16
                // transposition of bytes, then each column piece widened to ints.
                // The rows go in with their index's four bits reversed, which the
                // four rounds of interleaving reverse again.
                constexpr std::size_t kReversed[16] = {0, 8, 4, 12, 2, 10, 6, 14,
                                                       1, 9, 5, 13, 3, 11, 7, 15};
                const __m128i one = _mm_set1_epi8(1);
                const __m128i zero = _mm_setzero_si128();
                auto interleave = [](__m128i* v, auto low, auto high) {
                    __m128i out[16];
                    for (std::size_t i = 0; i < 8; ++i) {
                        out[2 * i] = low(v[i], v[i + 8]);
                        out[2 * i + 1] = high(v[i], v[i + 8]);
                    }
                    std::copy(out, out + 16, v);
                };
                for (; x + 16 <= columns; x += 16) {
                    if (x + 32 <= columns) prefetch_column_ends(x + 16, x + 32);
                    __m128i water_sums = _mm_setzero_si128();
                    std::size_t r = 0;
                    for (; r + 16 <= banded; r += 16) {
                        const Cell* in = band + r * columns + x;
                        __m128i v[16];
                        for (std::size_t k = 0; k < 16; ++k) {
                            v[k] = _mm_loadu_si128(
                                reinterpret_cast<const __m128i*>(in + kReversed[k] * columns));
                        }
                        interleave(
                            v, [](__m128i a, __m128i b) { return _mm_unpacklo_epi8(a, b); },
                            [](__m128i a, __m128i b) { return _mm_unpackhi_epi8(a, b); });
                        interleave(
                            v, [](__m128i a, __m128i b) { return _mm_unpacklo_epi16(a, b); },
                            [](__m128i a, __m128i b) { return _mm_unpackhi_epi16(a, b); });
                        interleave(
                            v, [](__m128i a, __m128i b) { return _mm_unpacklo_epi32(a, b); },
                            [](__m128i a, __m128i b) { return _mm_unpackhi_epi32(a, b); });
                        interleave(
                            v, [](__m128i a, __m128i b) { return _mm_unpacklo_epi64(a, b); },
                            [](__m128i a, __m128i b) { return _mm_unpackhi_epi64(a, b); });
                        __m128i water_bytes = _mm_setzero_si128();
                        for (std::size_t k = 0; k < 16; ++k) {
                            water_bytes = _mm_sub_epi8(water_bytes, _mm_cmpeq_epi8(v[k], one));
                            const __m128i low = _mm_unpacklo_epi8(v[k], zero);
                            const __m128i high = _mm_unpackhi_epi8(v[k], zero);
                            __m128i* out = reinterpret_cast<__m128i*>(pieces[k] + r);
                            _mm_store_si128(out, _mm_unpacklo_epi16(low, zero));
                            _mm_store_si128(out + 1, _mm_unpackhi_epi16(low, zero));
                            _mm_store_si128(out + 2, _mm_unpacklo_epi16(high, zero));
                            _mm_store_si128(out + 3, _mm_unpackhi_epi16(high, zero));
                        }
                        water_sums = _mm_add_epi64(water_sums, _mm_sad_epu8(water_bytes, zero));
                    }
                    water += static_cast<std::size_t>(_mm_cvtsi128_si64(water_sums)) +
                             static_cast<std::size_t>(
                                 _mm_cvtsi128_si64(_mm_unpackhi_epi64(water_sums, water_sums)));
                    for (; r < banded; ++r) {
                        for (std::size_t k = 0; k < 16; ++k) {
                            const int value = band[r * columns + x + k];
                            pieces[k][r] = value;
                            water += value == 1;
                        }
                    }
                    for (std::size_t k = 0; k < 16; ++k) append_column(x + k, pieces[k]);
                }
            } else {
                // Sixteen columns at a time, so that each row of the band gives a
                // whole cache line, then four at a time: four rows of four columns
                // at a time turned into four column pieces with one 4 x 4
                // transposition.
                const __m128i one = _mm_set1_epi32(1);
                auto turn_columns = [&](auto group_width) {
                    constexpr std::size_t kGroup = decltype(group_width)::value;
                    for (; x + kGroup <= columns; x += kGroup) {
                        if (x + 2 * kGroup <= columns)
                            prefetch_column_ends(x + kGroup, x + 2 * kGroup);
                        __m128i water_lanes = _mm_setzero_si128();
                        std::size_t r = 0;
                        for (; r + 4 <= banded; r += 4) {
                            for (std::size_t q = 0; q < kGroup; q += 4) {
                                const int* in = band + r * columns + x + q;
                                const __m128i a =
                                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
                                const __m128i b =
                                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + columns));
                                const __m128i c = _mm_loadu_si128(
                                    reinterpret_cast<const __m128i*>(in + 2 * columns));
                                const __m128i d = _mm_loadu_si128(
                                    reinterpret_cast<const __m128i*>(in + 3 * columns));
                                const __m128i ab_low = _mm_unpacklo_epi32(a, b);
                                const __m128i ab_high = _mm_unpackhi_epi32(a, b);
                                const __m128i cd_low = _mm_unpacklo_epi32(c, d);
                                const __m128i cd_high = _mm_unpackhi_epi32(c, d);
                                const __m128i column_pieces[4] = {
                                    _mm_unpacklo_epi64(ab_low, cd_low),
                                    _mm_unpackhi_epi64(ab_low, cd_low),
                                    _mm_unpacklo_epi64(ab_high, cd_high),
                                    _mm_unpackhi_epi64(ab_high, cd_high)};
                                for (std::size_t k = 0; k < 4; ++k) {
                                    _mm_storeu_si128(reinterpret_cast<__m128i*>(pieces[q + k] + r),
                                                     column_pieces[k]);
                                    water_lanes = _mm_sub_epi32(
                                        water_lanes, _mm_cmpeq_epi32(column_pieces[k], one));
                                }
                            }
                        }
                        alignas(16) int lanes[4];
                        _mm_store_si128(reinterpret_cast<__m128i*>(lanes), water_lanes);
                        water += static_cast<std::size_t>(lanes[0]) +
                                 static_cast<std::size_t>(lanes[1]) +
                                 static_cast<std::size_t>(lanes[2]) +
                                 static_cast<std::size_t>(lanes[3]);
                        for (; r < banded; ++r) {
                            for (std::size_t k = 0; k < kGroup; ++k) {
                                const int value = band[r * columns + x + k];
                                pieces[k][r] = value;
                                water += value == 1;
                            }
                        }
                        for (std::size_t k = 0; k < kGroup; ++k) append_column(x + k, pieces[k]);
                    }
                };
                turn_columns(std::integral_constant<std::size_t, 16>());
                turn_columns(std::integral_constant<std::size_t, 4>());
            }
        }
#endif
        int piece[kBandRows];
        for (; x < columns; ++x) {
            const Cell* in = band + x;
            for (std::size_t r = 0; r < banded; ++r, in += columns) {
                piece[r] = *in;
                water += *in == 1;
            }
            append_column(x, piece);
        }
    };
    auto flush_band = [&] {
        if (byte_cells) {
            turn_band(byte_band.get());
        } else {
            turn_band(int_band.get());
        }
        banded = 0;
    };
    auto widen_band = [&] {
        if (band_rows < wide_rows &&
            water * sizeof(std::pair<int, int>) >= wide_rows * columns * sizeof(int)) {
            byte_band.reset();
            int_band.reset();
            band_rows = wide_rows;
            make_band();
        }
    };

    // Lines end at a line feed; the last needs none, and a line feed at the
    // very end opens no further line. A line that holds some values but
    // fewer than the columns would leave the later columns short, and every
    // later reader assumes equal columns: refuse it, and a line with more
    // values than columns too.
    long line_number = 0;
    auto read_line = [&](const char* start, const char* stop) {
        ++line_number;
        std::size_t integers = kDoesNotFit;
        if (byte_cells) {
            integers = read_row(kernel, start, stop, separator, columns,
                                byte_band.get() + banded * columns);
            if (integers == kDoesNotFit) {
                flush_band();
                byte_band.reset();
                byte_cells = false;
                make_band();
            }
        }
        if (!byte_cells) {
            integers = read_row(kernel, start, stop, separator, columns,
                                int_band.get() + banded * columns);
        }
        if (integers == columns) {
            if (++banded == band_rows) {
                flush_band();
                widen_band();
            }
        } else if (integers > columns) {
            throw std::out_of_range(row_length_message(line_number, integers, columns));
        } else if (integers > 0) {
            throw std::runtime_error(row_length_message(line_number, integers, columns));
        }
    };
    do {
        const std::string_view text = file.text();
        const char* start = text.data();
        const char* const end = start + text.size();
        while (const void* feed = std::memchr(start, '\n', static_cast<std::size_t>(end - start))) {
            const char* const stop = static_cast<const char*>(feed);
            read_line(start, stop);
            start = stop + 1;
        }
        file.take(static_cast<std::size_t>(start - text.data()));
    } while (file.read_more());
    if (const std::string_view last = file.text(); !last.empty()) {
        read_line(last.data(), last.data() + last.size());
    }
    flush_band();
    for (auto& column : grid) {
        if (column.second.capacity() - column.second.size() > column.second.size() / 8) {
            column.second.shrink_to_fit();
        }
    }
    return water;
}

void MAP::print() const {
    std::cout << "map \"" << filepath << "\"" << std::endl;
    const std::size_t n = grid.at(0).second.size();
    std::vector<std::string> lines(n);
    for (const auto& column : grid) {
        const std::vector<int>& values = column.second;
        for (std::size_t y = 0; y < values.size() && y < n; ++y) {
            lines[y].push_back(values[y] != 0 ? '1' : '0');
        }
    }
    for (const std::string& text : lines) std::cout << text << std::endl;
}

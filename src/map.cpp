#include "map.h"

#include "console.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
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
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

namespace {

// All the bytes of one file, read through a single open: a pipe, a FIFO or
// /dev/stdin gives its bytes once, to whoever opens it first.
class FileBytes {
public:
    FileBytes() = default;
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;
    ~FileBytes() { release(); }

    // False when the path cannot be opened for reading; throws when it names
    // no path at all or when reading fails part way.
    bool read(const std::string& path) {
        // The C library would see only the part before the NUL, a different file.
        if (path.find('\0') != std::string::npos) throw std::invalid_argument("embedded null byte");
        int fd = -1;
        for (;;) {
            fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0 || errno != EINTR) break;
            interrupted();
        }
        if (fd < 0) return false;
        struct Closer {
            int fd;
            ~Closer() { ::close(fd); }
        } closer{fd};

        // A regular file tells its size, so that it is read in one piece;
        // anything else grows the buffer as bytes come.
        std::size_t want = 1 << 16;
        struct stat info{};
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
            want = static_cast<std::size_t>(info.st_size) + 1;
        }
        for (;;) {
            if (size_ == capacity_) grow(std::max(want, 2 * capacity_));
            const ssize_t got = ::read(fd, data_ + size_, capacity_ - size_);
            if (got > 0) {
                size_ += static_cast<std::size_t>(got);
            } else if (got == 0) {
                break;
            } else if (errno == EINTR) {
                interrupted();
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // A descriptor left non-blocking by someone else: wait for data.
                pollfd ready{fd, POLLIN, 0};
                ::poll(&ready, 1, -1);
            } else if (errno == EISDIR) {
                // A directory opens but holds no bytes to read.
                break;
            } else {
                throw std::runtime_error("Could not read file: " +
                                         std::error_code(errno, std::generic_category()).message());
            }
        }
        return true;
    }

    std::string_view view() const { return {data_, size_}; }

    void release() {
        std::free(data_);
        data_ = nullptr;
        size_ = capacity_ = 0;
    }

private:
    static void interrupted() {
        if (MAP::on_interrupted_read != nullptr) MAP::on_interrupted_read();
    }

    // realloc moves a large block by remapping its pages rather than copying.
    void grow(std::size_t capacity) {
        void* larger = std::realloc(data_, capacity);
        if (larger == nullptr) throw std::bad_alloc();
        data_ = static_cast<char*>(larger);
        capacity_ = capacity;
    }

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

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
inline std::size_t read_single_digit_cells(const char*& at, const char* end, char separator,
                                           int* row, std::size_t i, std::size_t columns) {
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
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row + i),
                         _mm_unpacklo_epi16(values, _mm_setzero_si128()));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row + i + 4),
                         _mm_unpackhi_epi16(values, _mm_setzero_si128()));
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

// The number of lines: line feeds, and a last line without one.
std::size_t count_lines(std::string_view text) {
    std::size_t lines = 0;
    const char* at = text.data();
    const char* const end = at + text.size();
    while (at != end) {
        const void* feed = std::memchr(at, '\n', static_cast<std::size_t>(end - at));
        ++lines;
        if (feed == nullptr) break;
        at = static_cast<const char*>(feed) + 1;
    }
    return lines;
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
    FileBytes bytes;
    if (!bytes.read(filepath)) {
        write_console_line("\x1b[1;31mmap \"" + filename + "\" does not exist\x1b[0m");
        throw std::runtime_error("Could not open file");
    }
    read_map_text(bytes.view());
    bytes.release();
    size_x = static_cast<int>(grid.size());
    size_y = static_cast<int>(grid.at(0).second.size());
    list_visitable();
}

void MAP::list_visitable() {
    // The list of water cells is the largest thing a map holds: size it once.
    std::size_t water = 0;
    for (const auto& column : grid) {
        for (const int value : column.second) water += value == 1;
    }
    visitable.reserve(water);
    // Each run of a column is listed into a small buffer without a branch on
    // the cell (on a ragged coast those branches go either way), then copied.
    constexpr int kRun = 256;
    std::pair<int, int> run[kRun + 1];
    for (int x = 0; x < size_x; ++x) {
        const int* const values = grid.at(static_cast<std::size_t>(x)).second.data();
        for (int y0 = 0; y0 < size_y; y0 += kRun) {
            const int stop = std::min(size_y - y0, kRun);
            int listed = 0;
            for (int k = 0; k < stop; ++k) {
                run[listed] = {y0 + k, x};
                listed += values[y0 + k] == 1;
            }
            visitable.insert(visitable.end(), run, run + listed);
        }
    }
}

bool MAP::exists() const {
    std::ifstream file(filepath);
    const bool good = file.good();
    file.close();
    return good;
}

void MAP::read_csv() {
    FileBytes bytes;
    if (!bytes.read(filepath)) throw std::runtime_error("Could not open file");
    read_map_text(bytes.view());
}

void MAP::read_map_text(std::string_view text) {
    const std::string_view first_line = text.substr(0, text.find('\n'));
    recognise_delimiter(first_line);
    make_columns(first_line);
    read_rows(text);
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

void MAP::read_rows(std::string_view text) {
    const std::size_t columns = grid.size();
    // Every accepted row holds one integer per column, and each integer takes
    // at least two bytes with what follows it: reserve the columns for as
    // many rows as the text can hold, so that reading a large map neither
    // keeps doubling them nor copies them to trim the slack.
    const std::size_t lines = count_lines(text);
    const std::size_t rows_bound = std::min(lines, text.size() / (2 * columns) + 1);
    for (auto& column : grid) column.second.reserve(rows_bound);

    // Rows are read into a band of a few rows, row by row, and the band is
    // then appended column by column: writing each value of a row straight
    // to its own column would touch as many pages as the map has columns.
    constexpr std::size_t kBandValues = std::size_t{1} << 16;
    constexpr std::size_t kBandRows = 32;
    const std::size_t band_rows = std::clamp<std::size_t>(kBandValues / columns, 1, kBandRows);
    std::vector<int> band(band_rows * columns);
    std::size_t banded = 0;
    auto flush_band = [&] {
        int piece[kBandRows];
        for (std::size_t x = 0; x < columns; ++x) {
            const int* in = band.data() + x;
            for (std::size_t r = 0; r < banded; ++r, in += columns) piece[r] = *in;
            std::vector<int>& column = grid[x].second;
            column.insert(column.end(), piece, piece + banded);
        }
        banded = 0;
    };

    // Lines end at a line feed; the last needs none, and a line feed at the
    // very end opens no further line. A line that holds some values but
    // fewer than the columns would leave the later columns short, and every
    // later reader assumes equal columns: refuse it, and a line with more
    // values than columns too.
    long line_number = 0;
    std::size_t start = 0;
    do {
        std::size_t stop = text.find('\n', start);
        if (stop == std::string_view::npos) stop = text.size();
        ++line_number;
        const std::size_t integers =
            read_row(text.data() + start, text.data() + stop, band.data() + banded * columns);
        if (integers == columns) {
            if (++banded == band_rows) flush_band();
        } else if (integers > columns) {
            throw std::out_of_range(row_length_message(line_number, integers, columns));
        } else if (integers > 0) {
            throw std::runtime_error(row_length_message(line_number, integers, columns));
        }
        start = stop + 1;
    } while (start < text.size());
    flush_band();
    for (auto& column : grid) {
        if (column.second.capacity() - column.second.size() > column.second.size() / 8) {
            column.second.shrink_to_fit();
        }
    }
}

std::size_t MAP::read_row(const char* at, const char* end, int* row) const {
    // Each integer may be followed by one separator. Values beyond the
    // columns are only counted.
    const std::size_t columns = grid.size();
    const char separator = delimiter;
    std::size_t i = 0;
    int value = 0;
    for (;;) {
        // The usual cells, one digit and the separator each, read the way the
        // general reader below would read them: eight at a time, then one.
        i = read_single_digit_cells(at, end, separator, row, i, columns);
        while (i < columns && end - at >= 2 && is_digit(at[0]) && at[1] == separator) {
            row[i++] = at[0] - '0';
            at += 2;
        }
        if (!extract_int(at, end, value)) break;
        if (i < columns) row[i] = value;
        if (at != end && *at == separator) ++at;
        ++i;
    }
    return i;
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

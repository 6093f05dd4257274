// Tests of the map grid (MAP): both constructors, the map file reader and
// print(). Expected grids are written out by hand from the map text, never
// taken from the reader's own output.
#include "map.h"
#include "simulator_support.h"

#include <gtest/gtest.h>

#include <Eigen/Core>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Grid = std::vector<std::pair<int, std::vector<int>>>;
using Cells = std::vector<std::pair<int, int>>;

fs::path maps_dir() {
#ifdef BRINELARK_TEST_DATA
    return fs::path(BRINELARK_TEST_DATA) / "maps";
#else
    return fs::path(__FILE__).parent_path().parent_path() / "data" / "maps";
#endif
}

std::string data_map(const std::string& name) { return (maps_dir() / name).string(); }

// The coast used throughout: rows 0110 / 1100 / 0111.
Eigen::MatrixXi coast_matrix() {
    Eigen::MatrixXi m(3, 4);
    m << 0, 1, 1, 0, 1, 1, 0, 0, 0, 1, 1, 1;
    return m;
}
const Grid kCoastGrid = {{0, {0, 1, 0}}, {1, {1, 1, 1}}, {2, {1, 0, 1}}, {3, {0, 0, 1}}};
const Cells kCoastVisitable = {{1, 0}, {0, 1}, {1, 1}, {2, 1}, {0, 2}, {2, 2}, {2, 3}};

using simtest::CoutCapture;

// Changes the working directory for the lifetime of the object.
class WorkingDirectory {
public:
    explicit WorkingDirectory(const fs::path& dir) : old_(fs::current_path()) {
        fs::current_path(dir);
    }
    ~WorkingDirectory() { fs::current_path(old_); }

private:
    fs::path old_;
};

void expect_same_map(const MAP& actual, const MAP& expected) {
    EXPECT_EQ(actual.grid, expected.grid);
    EXPECT_EQ(actual.size_x, expected.size_x);
    EXPECT_EQ(actual.size_y, expected.size_y);
    EXPECT_EQ(actual.visitable, expected.visitable);
}

// Runs f, which must throw E, and returns the exception's message.
template <class E, class F>
std::string message_of(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    ADD_FAILURE() << "expected exception was not thrown";
    return {};
}

// Every kernel of the reader this build and processor run, each to be
// checked against the same expectations.
std::vector<InstructionSet> available_kernels() {
    std::vector<InstructionSet> found;
    for (const auto kernel :
         {InstructionSet::portable, InstructionSet::sse2, InstructionSet::avx2}) {
        if (MAP::Kernels::available(kernel)) found.push_back(kernel);
    }
    return found;
}

// Readings use `kernel` for the lifetime of the object.
class KernelInUse {
public:
    explicit KernelInUse(InstructionSet kernel) : old_(MAP::Kernels::in_use()) {
        EXPECT_TRUE(MAP::Kernels::use(kernel));
    }
    ~KernelInUse() { MAP::Kernels::use(old_); }

private:
    InstructionSet old_;
};

// Every test that writes files gets a fresh directory of its own.
class MapFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::path(::testing::TempDir()) / "brinelark_map_XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    // Writes bytes exactly as given (no newline translation) and returns the path.
    std::string write(const std::string& name, const std::string& bytes) {
        const fs::path path = dir_ / name;
        std::ofstream out(path, std::ios::binary);
        out << bytes;
        out.close();
        EXPECT_TRUE(out) << "could not write " << path;
        return path.string();
    }
    fs::path dir_;
};

// ---------------------------------------------------------------- matrix

TEST(MapMatrix, WorkedExample) {
    const MAP map(coast_matrix());
    EXPECT_EQ(map.size_x, 4);
    EXPECT_EQ(map.size_y, 3);
    EXPECT_EQ(map.grid, kCoastGrid);
    EXPECT_EQ(map.visitable, kCoastVisitable);
    EXPECT_EQ(map.filepath, "Not provided");
    EXPECT_EQ(map.filename, "Not provided");
    EXPECT_EQ(map.delimiter, ',');
}

TEST(MapMatrix, VisitableListsOnlyOnesColumnByColumn) {
    // 2 rows, 3 columns: not transposed.
    Eigen::MatrixXi ones = Eigen::MatrixXi::Ones(2, 3);
    const MAP all(ones);
    EXPECT_EQ(all.size_x, 3);
    EXPECT_EQ(all.size_y, 2);
    EXPECT_EQ(all.grid, (Grid{{0, {1, 1}}, {1, {1, 1}}, {2, {1, 1}}}));
    EXPECT_EQ(all.visitable, (Cells{{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0, 2}, {1, 2}}));

    const MAP none(Eigen::MatrixXi::Zero(2, 3));
    EXPECT_TRUE(none.visitable.empty());

    // Only exactly 1 is water; everything else is stored as given.
    Eigen::MatrixXi odd(2, 3);
    odd << 2, -1, 1, 0, 1, -7;
    const MAP m(odd);
    EXPECT_EQ(m.grid, (Grid{{0, {2, 0}}, {1, {-1, 1}}, {2, {1, -7}}}));
    EXPECT_EQ(m.visitable, (Cells{{1, 1}, {0, 2}}));
}

TEST(MapMatrix, EmptyShapes) {
    const MAP no_columns(Eigen::MatrixXi(4, 0));
    EXPECT_EQ(no_columns.size_x, 0);
    EXPECT_EQ(no_columns.size_y, 4);
    EXPECT_TRUE(no_columns.grid.empty());
    EXPECT_TRUE(no_columns.visitable.empty());

    const MAP no_rows(Eigen::MatrixXi(0, 3));
    EXPECT_EQ(no_rows.size_x, 3);
    EXPECT_EQ(no_rows.size_y, 0);
    EXPECT_EQ(no_rows.grid, (Grid{{0, {}}, {1, {}}, {2, {}}}));
    EXPECT_TRUE(no_rows.visitable.empty());

    const MAP nothing(Eigen::MatrixXi(0, 0));
    EXPECT_EQ(nothing.size_x, 0);
    EXPECT_EQ(nothing.size_y, 0);
    EXPECT_TRUE(nothing.grid.empty());
}

// Rows and columns are ints: an extent beyond them is refused, not wrapped.
// Empty matrices of such extents hold nothing, so they cost no memory.
TEST(MapMatrix, ExtentsBeyondIntAreRefused) {
    const Eigen::Index beyond = Eigen::Index{1} << 31;
    EXPECT_THROW(MAP{Eigen::MatrixXi(beyond, 0)}, std::length_error);
    EXPECT_THROW(MAP{Eigen::MatrixXi(0, beyond + 5)}, std::length_error);
    try {
        MAP{Eigen::MatrixXi((Eigen::Index{1} << 32) + 5, 0)};
        FAIL() << "a map of 2^32 + 5 rows was made";
    } catch (const std::length_error& error) {
        EXPECT_STREQ(
            error.what(),
            "map of 4294967301 rows and 0 columns is too large: at most 2147483647 of each");
    }
    const MAP largest(Eigen::MatrixXi(beyond - 1, 0));
    EXPECT_EQ(largest.size_y, 2147483647);
}

// ---------------------------------------------------------------- print

TEST(MapPrint, WritesHeaderAndRowsOfZerosAndOnes) {
    Eigen::MatrixXi odd(2, 3);
    odd << 2, -1, 1, 0, 1, 0;
    struct Case {
        const char* label;
        Eigen::MatrixXi matrix;
        std::string expected;
    } cases[] = {
        {"coast", coast_matrix(), "map \"Not provided\"\n0110\n1100\n0111\n"},
        {"non-zero values print as 1", odd, "map \"Not provided\"\n111\n010\n"},
        {"zero rows: header only", Eigen::MatrixXi(0, 3), "map \"Not provided\"\n"},
        {"one cell", Eigen::MatrixXi::Zero(1, 1), "map \"Not provided\"\n0\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const MAP map(c.matrix);
        CoutCapture out;
        map.print();
        EXPECT_EQ(out.text(), c.expected);
    }
}

TEST(MapPrint, NoColumnsWritesHeaderThenThrows) {
    const MAP map(Eigen::MatrixXi(3, 0));
    CoutCapture out;
    EXPECT_THROW(map.print(), std::out_of_range);
    EXPECT_EQ(out.text(), "map \"Not provided\"\n");
}

TEST(MapPrint, FileMapShowsFullPath) {
    const std::string path = data_map("odd_values.csv");
    const MAP map(path);
    CoutCapture out;
    map.print();
    EXPECT_EQ(out.text(), "map \"" + path + "\"\n111\n011\n");
}

// ---------------------------------------------------------------- path constructor

TEST(MapFile, SeparatorsAndLineEndingsGiveTheCoast) {
    const struct {
        const char* file;
        char delimiter;
    } cases[] = {
        {"coast_comma.csv", ','}, {"coast_semicolon.csv", ';'}, {"coast_blank.txt", ' '},
        {"coast_crlf.csv", ','},  {"coast_gaps.csv", ','},  // blank and whitespace-only lines, no
                                                            // final newline
    };
    const MAP from_matrix(coast_matrix());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = data_map(c.file);
        CoutCapture out;
        const MAP map(path);
        EXPECT_EQ(out.text(), "");
        EXPECT_EQ(map.grid, kCoastGrid);
        EXPECT_EQ(map.size_x, 4);
        EXPECT_EQ(map.size_y, 3);
        EXPECT_EQ(map.visitable, kCoastVisitable);
        expect_same_map(map, from_matrix);
        EXPECT_EQ(map.delimiter, c.delimiter);
        EXPECT_EQ(map.filepath, path);
        EXPECT_EQ(map.filename, c.file);
    }
}

TEST_F(MapFileTest, TolerantLayoutsGiveTheCoast) {
    const struct {
        const char* label;
        const char* text;
    } cases[] = {
        {"no final newline", "0,1,1,0\n1,1,0,0\n0,1,1,1"},
        {"CRLF, no final newline", "0,1,1,0\r\n1,1,0,0\r\n0,1,1,1"},
        {"blank lines between and after rows", "0;1;1;0\n\n\n1;1;0;0\n\n0;1;1;1\n\n"},
        {"lines not starting with an integer add no row",
         "0,1,1,0\n# note\n1,1,0,0\nx,1\n0,1,1,1\n"},
        {"whitespace before values", "  0,1,1,0\n\t1, 1, 0,0\n0,1,1, 1\n"},
        {"signs", "+0,+1,1,-0\n1,1,0,0\n0,+1,1,1\n"},
        {"trailing separators", "0,1,1,0,\n1,1,0,0,\n0,1,1,1,\n"},
        {"runs of blanks in later blank-separated lines", "0 1 1 0\n1  1   0 0\n 0 1 1     1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const MAP map(write("map.csv", c.text));
        EXPECT_EQ(map.grid, kCoastGrid);
        EXPECT_EQ(map.size_y, 3);
        EXPECT_EQ(map.visitable, kCoastVisitable);
    }
}

TEST(MapFile, OneColumnNeedsTrailingSeparator) {
    const MAP map(data_map("one_column.csv"));
    EXPECT_EQ(map.size_x, 1);
    EXPECT_EQ(map.size_y, 3);
    EXPECT_EQ(map.grid, (Grid{{0, {1, 0, 1}}}));
    EXPECT_EQ(map.visitable, (Cells{{0, 0}, {2, 0}}));
}

TEST(MapFile, OddValuesStoredButNotVisitable) {
    Eigen::MatrixXi odd(2, 3);
    odd << 2, -1, 1, 0, 1, -7;
    const MAP map(data_map("odd_values.csv"));
    EXPECT_EQ(map.grid, (Grid{{0, {2, 0}}, {1, {-1, 1}}, {2, {1, -7}}}));
    EXPECT_EQ(map.visitable, (Cells{{1, 1}, {0, 2}}));
    expect_same_map(map, MAP(odd));
}

TEST_F(MapFileTest, FilenameIsTextAfterLastSlash) {
    fs::create_directories(dir_ / "sub" / "deeper");
    write("top.csv", "1,0\n");
    write("sub/deeper/coast.csv", "1,0\n");
    {
        WorkingDirectory cwd(dir_);
        const MAP plain("top.csv");
        EXPECT_EQ(plain.filepath, "top.csv");
        EXPECT_EQ(plain.filename, "top.csv");
        const MAP nested("./sub//deeper/coast.csv");
        EXPECT_EQ(nested.filepath, "./sub//deeper/coast.csv");
        EXPECT_EQ(nested.filename, "coast.csv");
    }
    const std::string absolute = (dir_ / "sub" / "deeper" / "coast.csv").string();
    const MAP full(absolute);
    EXPECT_EQ(full.filepath, absolute);
    EXPECT_EQ(full.filename, "coast.csv");
}

TEST_F(MapFileTest, MissingFilePrintsRedLineThenThrows) {
    const std::string base = dir_.string();
    const struct {
        std::string path;
        std::string filename;
    } cases[] = {
        {"brinelark_no_such_map.csv", "brinelark_no_such_map.csv"},
        {base + "/gone/coast.csv", "coast.csv"},
        {base + "/gone/", ""},
        {base + "/a b/we\"ird", "we\"ird"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string text;
        const std::string what = message_of<std::runtime_error>([&] {
            CoutCapture out;
            try {
                MAP map(c.path);
            } catch (...) {
                text = out.text();
                throw;
            }
        });
        EXPECT_EQ(what, "Could not open file");
        const std::string expected = std::string("\x1b[1;31m") + "map \"" + c.filename +
                                     "\" does not exist" + "\x1b[0m" + "\n";
        EXPECT_EQ(text, expected);
        // The escape sequences, byte for byte.
        ASSERT_GE(text.size(), 12u);
        EXPECT_EQ(text.substr(0, 7), std::string("\x1b\x5b\x31\x3b\x33\x31\x6d", 7));
        EXPECT_EQ(text.substr(text.size() - 5), std::string("\x1b\x5b\x30\x6d\n", 5));
    }
}

TEST_F(MapFileTest, UnreadableFileCountsAsMissing) {
    const std::string path = write("locked.csv", "1,0\n");
    fs::permissions(path, fs::perms::none);
    if (std::ifstream(path).good()) GTEST_SKIP() << "permissions do not stop this user reading";
    CoutCapture out;
    EXPECT_EQ(message_of<std::runtime_error>([&] { MAP map(path); }), "Could not open file");
    EXPECT_EQ(out.text(), "\x1b[1;31mmap \"locked.csv\" does not exist\x1b[0m\n");
}

TEST(MapFile, ExistsTellsWhetherFilepathOpens) {
    MAP map(Eigen::MatrixXi(0, 0));
    EXPECT_FALSE(map.exists());  // "Not provided"
    map.filepath = data_map("coast_comma.csv");
    EXPECT_TRUE(map.exists());
    map.filepath = data_map("no_such_file.csv");
    EXPECT_FALSE(map.exists());
}

// A path holding a NUL names no file: the C library would see the path cut
// at the NUL, here an existing map.
TEST_F(MapFileTest, PathWithNulIsRefused) {
    const std::string real = write("real.csv", "1,0\n");
    const std::string paths[] = {real + std::string("\0/no/such", 9), std::string("\0", 1)};
    for (const std::string& path : paths) {
        CoutCapture out;
        EXPECT_EQ(message_of<std::invalid_argument>([&] { MAP map(path); }), "embedded null byte");
        EXPECT_EQ(out.text(), "");
        MAP empty(Eigen::MatrixXi(0, 0));
        empty.filepath = path;
        EXPECT_EQ(message_of<std::invalid_argument>([&] { empty.read_csv(); }),
                  "embedded null byte");
    }
}

// A path that opens but whose bytes cannot be read: a directory reads as
// empty, as it always has; a failing read is an error, not the end of the map.
TEST_F(MapFileTest, UnreadableBytes) {
    CoutCapture out;
    EXPECT_EQ(message_of<std::runtime_error>([&] { MAP map(dir_.string()); }),
              "Could not recognise delimiter in map");
    // The kernel refuses reads of this process's memory below its mappings.
    EXPECT_EQ(message_of<std::runtime_error>([] { MAP map("/proc/self/mem"); }),
              "Could not read file: Input/output error");
    EXPECT_EQ(out.text(), "");
}

// The bytes of a FIFO come once, in pieces of any size: the map read from it
// is the map read from a regular file with the same bytes.
TEST_F(MapFileTest, FifoGivesTheBytesOfAFile) {
    std::string text;
    for (int y = 0; y < 300; ++y) {
        for (int x = 0; x < 500; ++x)
            text += std::to_string((x * 7 + y * 3) % 5 == 0 ? 0 : 1) + ";";
        text.back() = '\n';
    }
    const MAP from_file(write("map.csv", text));
    const std::string fifo = (dir_ / "map.fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([&] {
        std::FILE* out = std::fopen(fifo.c_str(), "w");
        ASSERT_NE(out, nullptr);
        for (std::size_t at = 0; at < text.size(); at += 4093) {
            std::fwrite(text.data() + at, 1, std::min<std::size_t>(4093, text.size() - at), out);
            std::fflush(out);
        }
        std::fclose(out);
    });
    const MAP from_fifo(fifo);
    writer.join();
    EXPECT_EQ(from_fifo.size_y, 300);
    EXPECT_EQ(from_fifo.size_x, 500);
    expect_same_map(from_fifo, from_file);
}

// ---------------------------------------------------------------- reader

// The separator comes from the first integer of the first line that is
// directly followed by ',', ' ' or ';'. read_csv is driven directly on an
// empty map so that the delimiter it stored can be seen even when the rest
// of the file is then refused.
TEST_F(MapFileTest, SeparatorRecognition) {
    enum Outcome { kReads, kUnrecognised, kShortLine };
    const struct {
        const char* label;
        std::string text;
        char delimiter;  // '\0': left as it was
        Outcome outcome;
        std::size_t columns;  // grid entries made (kReads, kShortLine)
    } cases[] = {
        {"comma", "1,0,1\n", ',', kReads, 3},
        {"blank", "1 0 1\n", ' ', kReads, 3},
        {"semicolon", "1;0;1\n", ';', kReads, 3},
        {"blank right after the first integer wins", "1 ,0,1\n", ' ', kShortLine, 2},
        {"colon skipped, then comma", "1:0,1\n", ',', kShortLine, 2},
        {"point skipped, then semicolon", "1.5;2\n", ';', kShortLine, 2},
        {"letter skipped, then no integer", "1a,0\n", '\0', kUnrecognised, 0},
        {"single integer", "1\n", '\0', kUnrecognised, 0},
        {"single integer, trailing separator", "1,\n", ',', kReads, 1},
        {"tabs", "1\t0\t1\n", '\0', kUnrecognised, 0},
        {"header", "x,y\n1,0\n", '\0', kUnrecognised, 0},
        {"empty file", "", '\0', kUnrecognised, 0},
        {"empty first line", "\n1,0,1\n", '\0', kUnrecognised, 0},
        {"byte-order mark",
         "\xEF\xBB\xBF"
         "1,0,1\n",
         '\0', kUnrecognised, 0},
        {"leading whitespace", "  1;0\n", ';', kReads, 2},
        {"signed values", "-1 +0\n", ' ', kReads, 2},
        {"too large for 32 bits", "4294967296,1\n", '\0', kUnrecognised, 0},
        {"first line ends in separator then CR", "1,\r\n", ',', kShortLine, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        MAP map(Eigen::MatrixXi(0, 0));
        map.filepath = write("first_line.csv", c.text);
        map.delimiter = '\0';
        switch (c.outcome) {
            case kReads:
                EXPECT_NO_THROW(map.read_csv());
                break;
            case kUnrecognised:
                EXPECT_EQ(message_of<std::runtime_error>([&] { map.read_csv(); }),
                          "Could not recognise delimiter in map");
                break;
            case kShortLine:
                EXPECT_EQ(message_of<std::runtime_error>([&] { map.read_csv(); }),
                          "map line 1 holds 1 integers but the first line has 2 fields");
                break;
        }
        EXPECT_EQ(map.delimiter, c.delimiter);
        EXPECT_EQ(map.grid.size(), c.columns);
    }
}

TEST_F(MapFileTest, UnrecognisedFileIsNotReportedMissing) {
    for (const char* text : {"", "\n1,0\n", "x,y\n0,1\n", "1\n0\n1\n"}) {
        SCOPED_TRACE(::testing::PrintToString(std::string(text)));
        const std::string path = write("map.csv", text);
        CoutCapture out;
        EXPECT_EQ(message_of<std::runtime_error>([&] { MAP map(path); }),
                  "Could not recognise delimiter in map");
        EXPECT_EQ(out.text(), "");
    }
}

TEST_F(MapFileTest, ReadsRowsIntoColumns) {
    MAP map(Eigen::MatrixXi(0, 0));
    map.filepath = write("map.csv", "5;6;7\n-1;0;2\n");
    map.read_csv();
    EXPECT_EQ(map.delimiter, ';');
    EXPECT_EQ(map.grid, (Grid{{0, {5, -1}}, {1, {6, 0}}, {2, {7, 2}}}));
}

// A line with more integers than the first line has fields is out of range;
// the message counts every integer of the line and the line itself among all
// the lines of the file, skipped ones included.
TEST_F(MapFileTest, ExtraIntegerNamesLineAndCounts) {
    const auto ones = [](int n, char separator) {
        std::string line;
        for (int k = 0; k < n; ++k) line += std::string("1") + separator;
        return line;
    };
    EXPECT_EQ(message_of<std::out_of_range>([] { MAP map(data_map("extra_value.csv")); }),
              "map line 2 holds 4 integers but the first line has 3 fields");
    const struct {
        const char* label;
        std::string text;
        const char* message;
    } cases[] = {
        {"one more on the last line", "0,1,1\n1,1,0\n0,0,0,0\n",
         "map line 3 holds 4 integers but the first line has 3 fields"},
        {"trailing separator does not count", "0,1\n1,1,\n1,1,1\n",
         "map line 3 holds 3 integers but the first line has 2 fields"},
        {"blank is no separator here, but the row reader reads past it", "1,0 1\n",
         "map line 1 holds 3 integers but the first line has 2 fields"},
        {"blank-separated", "1 0\n1 0 1\n",
         "map line 2 holds 3 integers but the first line has 2 fields"},
        {"one column", "1,\n0\n0,1\n",
         "map line 3 holds 2 integers but the first line has 1 fields"},
        {"far more single digits than columns", "1,0\n" + ones(100, ',') + "\n",
         "map line 2 holds 100 integers but the first line has 2 fields"},
        {"signs run values together", "1,0\n\n# x\n1-1-1+1\n",
         "map line 4 holds 4 integers but the first line has 2 fields"},
        {"counting stops where integers stop", "1;0\n1;0;1;1;x;1\n",
         "map line 2 holds 4 integers but the first line has 2 fields"},
        {"last line without newline, after CRLF lines", "1,0\r\n1,0\r\n1,0,1",
         "map line 3 holds 3 integers but the first line has 2 fields"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = write("map.csv", c.text);
        EXPECT_EQ(message_of<std::out_of_range>([&] { MAP map(path); }), c.message);
    }
}

TEST_F(MapFileTest, ShortLineNamesLineAndCounts) {
    EXPECT_EQ(message_of<std::runtime_error>([] { MAP map(data_map("short_line.csv")); }),
              "map line 3 holds 2 integers but the first line has 3 fields");
    const struct {
        const char* label;
        const char* text;
        const char* message;
    } cases[] = {
        {"other separator", "1,0,1\n1;0;1\n",
         "map line 2 holds 1 integers but the first line has 3 fields"},
        {"empty field", "1,0,1\n0,1,0\n1,,1\n",
         "map line 3 holds 1 integers but the first line has 3 fields"},
        {"non-integer field", "1,0,1\n1,0,x\n",
         "map line 2 holds 2 integers but the first line has 3 fields"},
        {"value too large", "1,0,1\n1,0,99999999999\n",
         "map line 2 holds 2 integers but the first line has 3 fields"},
        {"blank before separator", "1,0,1\n1 ,0,1\n",
         "map line 2 holds 1 integers but the first line has 3 fields"},
        {"physical line count includes skipped lines", "1,0,1\n\n# x\n1,1,1\n\r\n0\n",
         "map line 6 holds 1 integers but the first line has 3 fields"},
        {"empty field in first line", "1,,1\n1,1,1\n",
         "map line 1 holds 1 integers but the first line has 3 fields"},
        {"extra blanks in blank-separated first line", "0  1\n0 1 1\n",
         "map line 1 holds 2 integers but the first line has 3 fields"},
        {"one column with CRLF: the CR makes a second field", "1,\r\n0\r\n",
         "map line 1 holds 1 integers but the first line has 2 fields"},
        {"short last line without newline", "1;0\n1;0\n1",
         "map line 3 holds 1 integers but the first line has 2 fields"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = write("map.csv", c.text);
        EXPECT_EQ(message_of<std::runtime_error>([&] { MAP map(path); }), c.message);
    }
}

// A map far larger than the hand-written ones, with values beyond 0 and 1,
// in each separator.
TEST_F(MapFileTest, LargeGeneratedMap) {
    const int rows = 200;
    const int cols = 300;
    Eigen::MatrixXi matrix(rows, cols);
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            const int h = (y * 7919 + x * 104729 + (x * y) % 13) % 17;
            matrix(y, x) = h < 9 ? 1 : h < 14 ? 0 : h == 14 ? 2 : h == 15 ? -1 : 123456789;
        }
    }
    Cells expected_visitable;
    for (int x = 0; x < cols; ++x) {
        for (int y = 0; y < rows; ++y) {
            if (matrix(y, x) == 1) expected_visitable.emplace_back(y, x);
        }
    }
    for (const char sep : {',', ';', ' '}) {
        SCOPED_TRACE(std::string("separator '") + sep + "'");
        std::string text;
        for (int y = 0; y < rows; ++y) {
            for (int x = 0; x < cols; ++x) {
                if (x > 0) text += sep;
                text += std::to_string(matrix(y, x));
            }
            text += '\n';
        }
        const MAP map(write("large.csv", text));
        EXPECT_EQ(map.delimiter, sep);
        ASSERT_EQ(map.size_x, cols);
        ASSERT_EQ(map.size_y, rows);
        ASSERT_EQ(map.grid.size(), static_cast<std::size_t>(cols));
        for (int x = 0; x < cols; ++x) {
            ASSERT_EQ(map.grid[x].first, x);
            ASSERT_EQ(map.grid[x].second.size(), static_cast<std::size_t>(rows));
            for (int y = 0; y < rows; ++y) ASSERT_EQ(map.grid[x].second[y], matrix(y, x));
        }
        EXPECT_EQ(map.visitable, expected_visitable);
        expect_same_map(map, MAP(matrix));
    }
}

// Files far larger than the pieces the reader takes at a time: lines run
// across the ends of pieces, a first line longer than a piece, and rows
// whose width differs from the first line's, so that the columns sized from
// the first line turn out too short or too long. Each is compared with the
// same cells given as a matrix.
TEST_F(MapFileTest, MapsLargerThanAReadPiece) {
    const auto value_at = [](int y, int x, int kind) {
        const int h = (y * 31 + x * 17 + (x * y) % 7) % 11;
        switch (kind) {
            case 0:  // 0 and 1 only
                return h < 8 ? 1 : 0;
            case 1:  // a first row of zeros, then wide values
                return y == 0 ? 0 : h < 6 ? 1 : h < 8 ? -123456 : 2147483647;
            default:  // a first row of wide values, then 0 and 1
                return y == 0 ? -2147483647 - 1 : h < 8 ? 1 : 0;
        }
    };
    const struct {
        const char* label;
        int rows, cols, kind;
        char separator;
        const char* line_end;
    } cases[] = {
        {"first line longer than a piece", 3, 140001, 0, ',', "\n"},
        {"many short lines", 90001, 3, 0, ';', "\r\n"},
        {"rows wider than the first", 20000, 7, 1, ' ', "\n"},
        {"rows narrower than the first", 60000, 5, 2, ',', "\n\n"},
        {"thousands of columns", 70, 4001, 0, ',', "\n"},
        {"thousands of columns over several bands", 523, 4001, 0, ',', "\n"},
        {"bands of a column count past a multiple of 16", 7203, 37, 1, ';', "\n"},
        {"one-digit cells read eight at a time, then one", 20011, 29, 0, ' ', "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Eigen::MatrixXi matrix(c.rows, c.cols);
        std::string text;
        for (int y = 0; y < c.rows; ++y) {
            for (int x = 0; x < c.cols; ++x) {
                matrix(y, x) = value_at(y, x, c.kind);
                if (x > 0) text += c.separator;
                text += std::to_string(matrix(y, x));
            }
            text += c.line_end;
        }
        ASSERT_GT(text.size(), std::size_t{1} << 19);
        const std::string path = write("large.csv", text);
        const std::string bad_path = write("bad.csv", text + "1" + c.separator + "x\n");
        const MAP expected(matrix);
        for (const auto kernel : available_kernels()) {
            SCOPED_TRACE(instruction_set_name(kernel));
            const KernelInUse in_use(kernel);
            const MAP map(path);
            ASSERT_EQ(map.size_y, c.rows);
            ASSERT_EQ(map.size_x, c.cols);
            expect_same_map(map, expected);

            // A refused line far into the file is named by its place among
            // all the lines.
            const int lines = c.rows * (std::string(c.line_end) == "\n\n" ? 2 : 1);
            EXPECT_EQ(message_of<std::runtime_error>([&] { MAP bad(bad_path); }),
                      "map line " + std::to_string(lines + 1) +
                          " holds 1 integers but the first line has " + std::to_string(c.cols) +
                          " fields");
        }
    }
}

// Rows of values that fit a byte are gathered a byte per cell until the
// first value that does not; the map must come out the same wherever that
// value stands (or with no such value), and the same as through bands of
// ints alone. 700 rows of 37 columns fill narrow and wide bands, blocks of
// 16 x 16 cells and the rows and columns left over from them.
TEST_F(MapFileTest, BandsOfBytesAndOfIntsGiveTheSameMap) {
    constexpr int kRows = 700;
    constexpr int kCols = 37;
    const struct {
        const char* label;
        int row, col, value;
        bool signed_sevens;
    } cases[] = {
        {"every value fits a byte", 0, 0, 255, false},
        {"a value of 9 among them", 411, 17, 9, false},
        {"256 in the first row", 0, 3, 256, false},
        {"a negative value in a block of sixteen columns, mid-file", 333, 20, -1, false},
        {"a wide value past the blocks, on the last row", kRows - 1, 35, 2147483647, false},
        {"a wide value at the end of a narrow band", 31, 0, 1000, false},
        {"sevens written with a sign and a leading zero", 5, 5, 7, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Eigen::MatrixXi matrix(kRows, kCols);
        std::string text;
        for (int y = 0; y < kRows; ++y) {
            for (int x = 0; x < kCols; ++x) {
                const int h = (y * 13 + x * 29 + (x * y) % 5) % 10;
                int value = h < 7 ? 1 : h < 9 ? 0 : 7;
                if (y == c.row && x == c.col) value = c.value;
                matrix(y, x) = value;
                if (x > 0) text += ',';
                text += value == 7 && c.signed_sevens ? "+07" : std::to_string(value);
            }
            text += '\n';
        }
        const std::string path = write("bands.csv", text);
        const MAP expected(matrix);
        for (const auto kernel : available_kernels())
            for (const bool bytes : {true, false}) {
                SCOPED_TRACE(instruction_set_name(kernel));
                SCOPED_TRACE(bytes ? "bands of bytes first" : "bands of ints only");
                const KernelInUse in_use(kernel);
                MAP::byte_bands = bytes;
                const MAP map(path);
                expect_same_map(map, expected);
                // A line with one integer too many, or a wide value in a short
                // line, is refused as before.
                std::string ones;
                for (int x = 1; x < kCols; ++x) ones += ",1";
                const std::string extra = write("extra.csv", text + "1000" + ones + ",3\n");
                EXPECT_EQ(message_of<std::out_of_range>([&] { MAP bad(extra); }),
                          "map line 701 holds 38 integers but the first line has 37 fields");
                const std::string short_line = write("short.csv", text + "0,256\n");
                EXPECT_EQ(message_of<std::runtime_error>([&] { MAP bad(short_line); }),
                          "map line 701 holds 2 integers but the first line has 37 fields");
                MAP::byte_bands = true;
            }
    }
}

// The portable kernel is always there, SSE2 wherever the build targets it,
// AVX2 only where the processor has it; asking for a missing one changes
// nothing.
TEST(MapKernels, AvailableOnesCanBeUsedAndMissingOnesAreRefused) {
    EXPECT_TRUE(MAP::Kernels::available(InstructionSet::portable));
#if defined(__SSE2__)
    EXPECT_TRUE(MAP::Kernels::available(InstructionSet::sse2));
#endif
    const InstructionSet before = MAP::Kernels::in_use();
    EXPECT_TRUE(MAP::Kernels::available(before));
    for (const auto kernel :
         {InstructionSet::portable, InstructionSet::sse2, InstructionSet::avx2}) {
        SCOPED_TRACE(instruction_set_name(kernel));
        if (MAP::Kernels::available(kernel)) {
            EXPECT_TRUE(MAP::Kernels::use(kernel));
            EXPECT_EQ(MAP::Kernels::in_use(), kernel);
        } else {
            EXPECT_FALSE(MAP::Kernels::use(kernel));
            EXPECT_NE(MAP::Kernels::in_use(), kernel);
        }
    }
    MAP::Kernels::use(before);
}

// A map refused for its text is refused only once all of its bytes have
// come: the writer of a FIFO finishes writing, and is not cut off.
TEST_F(MapFileTest, RefusedFifoIsReadToTheEnd) {
    // A reader that stopped early would end the writer with SIGPIPE.
    const auto old_handler = std::signal(SIGPIPE, SIG_IGN);
    std::string text = "1,0,1\n1,0\n";
    for (int y = 0; y < 40000; ++y) text += "1,1,1\n";
    const std::string fifo = (dir_ / "refused.fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::size_t written = 0;
    std::thread writer([&] {
        const int out = ::open(fifo.c_str(), O_WRONLY);
        if (out < 0) return;
        for (ssize_t got = 0; written < text.size(); written += static_cast<std::size_t>(got)) {
            got = ::write(out, text.data() + written, text.size() - written);
            if (got <= 0) break;
        }
        ::close(out);
    });
    const std::string what = message_of<std::runtime_error>([&] { MAP map(fifo); });
    writer.join();
    std::signal(SIGPIPE, old_handler);
    EXPECT_EQ(what, "map line 2 holds 2 integers but the first line has 3 fields");
    EXPECT_EQ(written, text.size());
}

}  // namespace

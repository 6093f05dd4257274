// Helpers shared by the engine tests: console capture, a simulator factory,
// and the engine's three draw kinds written out from their definitions so
// that a test can follow the engine's random stream with its own
// std::mt19937.
#pragma once

#include "basic_simulator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace simtest {

// Sends std::cout to a buffer while alive.
class CoutCapture {
public:
    CoutCapture() : previous_(std::cout.rdbuf(buffer_.rdbuf())) {}
    ~CoutCapture() { std::cout.rdbuf(previous_); }
    CoutCapture(const CoutCapture&) = delete;
    CoutCapture& operator=(const CoutCapture&) = delete;
    std::string text() const { return buffer_.str(); }
    void clear() { buffer_.str(""); }

private:
    std::ostringstream buffer_;
    std::streambuf* previous_;
};

struct Params {
    double dt = 10.0;
    double kw = 0.5;
    double kc = 1.0;
    double gamma = 1.0;
    double flow = 50.0;
    int sources = 3;
    int capacity = 5;
    int fuel = 1000;
    int seed = 0;
    bool triangular = false;
};

inline std::unique_ptr<SIMULATOR> make_sim(const Eigen::MatrixXi& map, const Params& p = Params()) {
    return std::make_unique<SIMULATOR>(map, p.dt, p.kw, p.kc, p.gamma, p.flow, p.sources,
                                       p.capacity, p.fuel, p.seed, p.triangular);
}

inline Eigen::MatrixXi water(int rows, int cols) { return Eigen::MatrixXi::Ones(rows, cols); }

// A two-row matrix with one column per (first, second) pair: source points
// or particle positions.
template <typename Scalar>
Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic> two_rows(
    std::initializer_list<std::pair<Scalar, Scalar>> columns) {
    Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic> m(
        2, static_cast<Eigen::Index>(columns.size()));
    Eigen::Index k = 0;
    for (const auto& column : columns) {
        m(0, k) = column.first;
        m(1, k) = column.second;
        ++k;
    }
    return m;
}
inline Eigen::MatrixXi points(std::initializer_list<std::pair<int, int>> cells) {
    return two_rows<int>(cells);
}
inline Eigen::MatrixXd positions(std::initializer_list<std::pair<double, double>> cells) {
    return two_rows<double>(cells);
}

// Empty arguments of reset.
inline Eigen::MatrixXi no_sources() { return Eigen::MatrixXi(); }
inline Eigen::MatrixXd no_field() { return Eigen::MatrixXd(); }
inline Eigen::VectorXd no_wind() { return Eigen::VectorXd(); }
inline Eigen::MatrixXd no_particles() { return Eigen::MatrixXd(); }

inline Eigen::VectorXd wind(double first, double second) {
    Eigen::VectorXd w(2);
    w << first, second;
    return w;
}

// One output of the engine, as an unsigned 32-bit value.
inline std::uint64_t draw(std::mt19937& g) { return static_cast<std::uint32_t>(g()); }

// uniform_int(a, b): multiply by the range, keep the high word, reject low
// words below (2^32 - n) mod n once the low word falls below n.
inline std::int64_t expected_uniform_int(std::mt19937& g, std::int64_t a, std::int64_t b) {
    const unsigned __int128 two32 = static_cast<unsigned __int128>(1) << 32;
    const unsigned __int128 n = static_cast<unsigned __int128>(b - a + 1) & 0xffffffffffffffffULL;
    if (n == two32) return a + static_cast<std::int64_t>(draw(g));
    unsigned __int128 product = static_cast<unsigned __int128>(draw(g)) * n;
    if (product % two32 < n) {
        const unsigned __int128 threshold = (two32 - n) % n;
        while (product % two32 < threshold) product = static_cast<unsigned __int128>(draw(g)) * n;
    }
    return a + static_cast<std::int64_t>(product / two32);
}

// canonical: w1 + w2 * 2^32 in one double addition, scaled by 2^-64, held
// below 1.
inline double expected_canonical(std::mt19937& g) {
    const double low = static_cast<double>(draw(g));
    const double high = static_cast<double>(draw(g));
    double q = std::ldexp(low + std::ldexp(high, 32), -64);
    if (q >= 1.0) q = std::nextafter(1.0, 0.0);
    return q;
}

inline double expected_uniform_real(std::mt19937& g, double a, double b) {
    return expected_canonical(g) * (b - a) + a;
}

// MT19937's output tempering undone: the state word that yields `y`.
inline std::uint32_t untemper(std::uint32_t y) {
    y ^= y >> 18;
    y ^= (y << 15) & 0xefc60000u;
    std::uint32_t x = y;
    for (int i = 0; i < 5; ++i) x = y ^ ((x << 7) & 0x9d2c5680u);
    y = x;
    x = y;
    for (int i = 0; i < 3; ++i) x = y ^ (x >> 11);
    return x;
}

// Puts g in a state whose next outputs are `outputs` (at most 624), by
// writing the untempered words at the end of the state with the read index in
// front of them. This relies on libstdc++ streaming the read index after the
// 624 words; false when that does not hold. `g` is a std::mt19937 or the
// engine's stream, which takes over a std::mt19937's outputs.
template <typename Engine>
bool force_next_outputs(Engine& g, const std::vector<std::uint32_t>& outputs) {
    constexpr std::size_t n = 624;
    if (outputs.size() > n) return false;
    std::mt19937 filler(12345u);
    std::ostringstream state;
    const std::size_t start = n - outputs.size();
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint32_t word =
            k < start ? static_cast<std::uint32_t>(filler()) : untemper(outputs[k - start]);
        state << word << ' ';
    }
    state << start;
    std::istringstream in(state.str());
    std::mt19937 candidate;
    in >> candidate;
    if (!in) return false;
    std::mt19937 probe = candidate;
    for (std::uint32_t expected : outputs) {
        if (static_cast<std::uint32_t>(probe()) != expected) return false;
    }
    g = candidate;
    return true;
}

// Bitwise equality of doubles, so that -0.0 and 0.0 differ and NaN equals
// itself.
inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

template <typename Shared, typename Dense>
::testing::AssertionResult same_matrix(const Shared& actual, const Dense& expected) {
    if (actual.rows() != expected.rows() || actual.cols() != expected.cols()) {
        return ::testing::AssertionFailure()
               << "shape " << actual.rows() << "x" << actual.cols() << ", expected "
               << expected.rows() << "x" << expected.cols();
    }
    for (Eigen::Index c = 0; c < expected.cols(); ++c) {
        for (Eigen::Index r = 0; r < expected.rows(); ++r) {
            const double a = static_cast<double>(actual(r, c));
            const double e = static_cast<double>(expected(r, c));
            if (!same_bits(a, e)) {
                std::ostringstream message;
                message.precision(17);
                message << "entry (" << r << "," << c << ") is " << a << ", expected " << e;
                return ::testing::AssertionFailure() << message.str();
            }
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace simtest

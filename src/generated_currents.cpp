// The current fields reset makes when none is supplied.
#include "basic_simulator.h"

#include <cmath>
#include <cstddef>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr long double kPiExtended = 3.141592653589793238462643383279502884L;

}  // namespace

void SIMULATOR::generate_triangular_currents() {
    const int size_x = map->size_x;
    const int size_y = map->size_y;
    u.set_zero(size_x, size_y);
    v.set_zero(size_x, size_y);
    // Without a source there is nothing to point away from: no current.
    if (source_points.cols() == 0) return;
    const double s0 = source_points(0, 0);
    const double s1 = source_points(1, 0);
    if (size_x <= 2 || size_y <= 2) return;
    const double amplitude = triangular_amplitude;
    const double exponent = triangular_exponent;
    for (int i = 1; i <= size_x - 2; ++i) {
        for (int j = 1; j <= size_y - 2; ++j) {
            const double di = static_cast<double>(i) - s1;
            const double dj = static_cast<double>(j) - s0;
            if (di == 0 && dj == 0) {
                u(i, j) = amplitude * uniform_int(-1, 1);
                v(i, j) = amplitude * uniform_int(-1, 1);
            } else if (std::fabs(dj) <= std::fabs(di)) {
                u(i, j) = (amplitude * di) / std::pow(std::fabs(di), exponent);
            } else {
                v(i, j) = (amplitude * dj) / std::pow(std::fabs(dj), exponent);
            }
        }
    }
}

void SIMULATOR::generate_cellular_currents() {
    const int size_x = map->size_x;
    const int size_y = map->size_y;
    // The centre of the pattern. Its first coordinate is drawn over the
    // column range and its second over the row range, the other way round
    // from the extents of x and y; on a square map the two agree.
    const int centre_first = uniform_int(0, size_x - 1);
    const int centre_second = uniform_int(0, size_y - 1);
    // Each component is a sine times a cosine of a cell's offsets from the
    // centre, with a wavelength of its own (in cells) along each coordinate.
    const double u_wavelength_second = uniform_real(3, 100);
    const double u_frequency_second = kPi / u_wavelength_second;
    const double u_wavelength_first = uniform_real(3, 100);
    const double u_frequency_first =
        static_cast<double>(kPiExtended / static_cast<long double>(u_wavelength_first));
    // The coordinates are the ramps build_coordinate_grids made and nothing
    // changes: x(i, j) depends on j alone and y(i, j) on i alone. Each factor
    // then takes one value per column or row of the fields, worked out once
    // instead of for every cell (the same calls on the same arguments, so
    // the same bits), which makes a reset about ten times cheaper.
    // (A map without cells has no line to read a coordinate from.)
    const int columns = size_x > 0 ? size_y : 0;
    const int rows = size_y > 0 ? size_x : 0;
    std::vector<double> along_j(static_cast<std::size_t>(size_y));
    std::vector<double> along_i(static_cast<std::size_t>(size_x));
    const auto first_from_centre = [&](int j) {
        return static_cast<double>(x(0, j) - centre_first);
    };
    const auto second_from_centre = [&](int i) {
        return static_cast<double>(y(i, 0) - centre_second);
    };
    // The fields, each cell the product of its column's and its row's
    // factor, in the order of the formula.
    const auto fill = [&](SharedMatrix<double>& field) {
        field.reshape(size_x, size_y);
        for (int j = 0; j < size_y; ++j) {
            for (int i = 0; i < size_x; ++i) {
                field(i, j) =
                    along_j[static_cast<std::size_t>(j)] * along_i[static_cast<std::size_t>(i)];
            }
        }
    };
    for (int j = 0; j < columns; ++j) {
        along_j[static_cast<std::size_t>(j)] = std::sin(u_frequency_first * first_from_centre(j));
    }
    for (int i = 0; i < rows; ++i) {
        along_i[static_cast<std::size_t>(i)] = std::cos(u_frequency_second * second_from_centre(i));
    }
    fill(u);
    const double v_wavelength_second = uniform_real(3, 100);
    const double v_frequency_second = kPi / v_wavelength_second;
    const double v_wavelength_first = uniform_real(3, 100);
    const double v_frequency_first =
        static_cast<double>(kPiExtended / static_cast<long double>(v_wavelength_first));
    for (int j = 0; j < columns; ++j) {
        along_j[static_cast<std::size_t>(j)] = -std::cos(v_frequency_first * first_from_centre(j));
    }
    for (int i = 0; i < rows; ++i) {
        along_i[static_cast<std::size_t>(i)] = std::sin(v_frequency_second * second_from_centre(i));
    }
    fill(v);
}

// The current fields reset makes when none is supplied.
#include "basic_simulator.h"

#include <cmath>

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
    u.reshape(size_x, size_y);
    for (int j = 0; j < size_y; ++j) {
        for (int i = 0; i < size_x; ++i) {
            const double first_from_centre = static_cast<double>(x(i, j) - centre_first);
            const double second_from_centre = static_cast<double>(y(i, j) - centre_second);
            u(i, j) = std::sin(u_frequency_first * first_from_centre) *
                      std::cos(u_frequency_second * second_from_centre);
        }
    }
    const double v_wavelength_second = uniform_real(3, 100);
    const double v_frequency_second = kPi / v_wavelength_second;
    const double v_wavelength_first = uniform_real(3, 100);
    const double v_frequency_first =
        static_cast<double>(kPiExtended / static_cast<long double>(v_wavelength_first));
    v.reshape(size_x, size_y);
    for (int j = 0; j < size_y; ++j) {
        for (int i = 0; i < size_x; ++i) {
            const double first_from_centre = static_cast<double>(x(i, j) - centre_first);
            const double second_from_centre = static_cast<double>(y(i, j) - centre_second);
            v(i, j) = -std::cos(v_frequency_first * first_from_centre) *
                      std::sin(v_frequency_second * second_from_centre);
        }
    }
}

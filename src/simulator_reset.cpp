// Reset and its stages, in the order reset runs them, and what adds to the
// scenario it set up (arrival tracking, added particles).
#include "basic_simulator.h"

#include "platform.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

void SIMULATOR::reset(int _seed, Eigen::MatrixXi _source_points_pos, Eigen::MatrixXd _v,
                      Eigen::MatrixXd _u, Eigen::VectorXd _wind_speed,
                      Eigen::MatrixXd _contamination_position) {
    reset_before_currents(_seed, _source_points_pos, _wind_speed, _contamination_position);
    let_go_of_records();
    take_currents(_u, _v);
    count_particles();
    initiated = true;
}

void SIMULATOR::reset_with_record(int _seed, Eigen::MatrixXi _source_points_pos,
                                  std::shared_ptr<const CurrentRecord> field, double scale,
                                  Eigen::VectorXd _wind_speed,
                                  Eigen::MatrixXd _contamination_position) {
    if (!field) throw std::invalid_argument("reset_with_record needs a record of currents");
    if (field->fields() != 1) {
        throw std::invalid_argument(
            "reset_with_record takes a single record of currents, not a pair");
    }
    if (!std::isfinite(scale)) {
        throw std::invalid_argument("scale must be finite, got " + std::to_string(scale));
    }
    reset_before_currents(_seed, _source_points_pos, _wind_speed, _contamination_position);
    // Checked before anything of the currents held changes, so that u and v
    // need not catch up with what they lag behind only to be replaced: a
    // refusal lets go of it as reset's does.
    try {
        check_shared_field(*field, scale);
    } catch (...) {
        let_go_of_records();
        throw;
    }
    currents_lag_ = false;
    let_go_of_records();
    take_shared_field(std::move(field), scale);
    count_particles();
    initiated = true;
}

void SIMULATOR::reset_before_currents(int seed, const Eigen::MatrixXi& points,
                                      const Eigen::VectorXd& wind,
                                      const Eigen::MatrixXd& positions) {
    if (seed != -1) {
        random_seed = seed;
        gen.seed(static_cast<std::uint32_t>(seed));
    }
    // Until every stage has passed the scenario is incomplete, and step must
    // not run on it.
    initiated = false;
    step_count = 0;

    take_sources(points);
    take_wind(wind);
    place_starting_particles(positions);
}

void SIMULATOR::refuel(int fuel) {
    source_fuel = fuel;
    release_accumulator = 0.0f;
}

void SIMULATOR::take_sources(const Eigen::MatrixXi& points) {
    const int size_x = map->size_x;
    const int size_y = map->size_y;
    if (points.size() != 0) {
        if (points.rows() != 2 || points.cols() != number_of_sources) {
            fail(Refusal::source, "bad source points shape %dx%d when it should be %dx2",
                 static_cast<int>(points.cols()), static_cast<int>(points.rows()),
                 number_of_sources);
        }
        for (Eigen::Index k = 0; k < points.cols(); ++k) {
            const int first = points(0, k);
            const int second = points(1, k);
            if (first > size_y - 1 || second > size_x - 1) {
                fail(Refusal::source, "bad source point position %d,%d is out of bounds", first,
                     second);
            }
            if (first < 0 || second < 0 || !water()[cell_index(first, second)]) {
                fail(Refusal::source, "bad source point position %d,%d is not visitable", first,
                     second);
            }
        }
        source_points.assign(points);
        return;
    }
    const auto& visitable = map->visitable;
    if (number_of_sources > 0 && visitable.empty())
        fail(Refusal::map, "map has no visitable cells");
    source_points.reshape(2, number_of_sources);
    for (int k = 0; k < number_of_sources; ++k) {
        const int i = uniform_int(0, static_cast<int>(visitable.size()) - 1);
        source_points(0, k) = visitable[static_cast<std::size_t>(i)].first;
        source_points(1, k) = visitable[static_cast<std::size_t>(i)].second;
    }
}

void SIMULATOR::take_wind(const Eigen::VectorXd& wind) {
    if (wind.size() != 0) {
        supply_wind(wind);
        return;
    }
    wind_speed.reshape(2, 1);
    wind_speed(0) = uniform_real(-1, 1);
    wind_speed(1) = uniform_real(-1, 1);
}

void SIMULATOR::supply_wind(const Eigen::VectorXd& wind) {
    if (wind.size() != 2) {
        fail(Refusal::wind, "bad wind speed shape %dx%d when it should be 2x1", 1,
             static_cast<int>(wind.size()));
    }
    // A non-finite wind would carry every particle off the map unseen.
    for (Eigen::Index k = 0; k < 2; ++k) {
        if (!std::isfinite(wind(k))) fail(Refusal::wind, "bad wind speed value %f", wind(k));
    }
    wind_speed.assign(wind);
}

void SIMULATOR::place_starting_particles(const Eigen::MatrixXd& positions) {
    if (positions.size() == 0) {
        contamination_position.assign(source_points.view().cast<double>());
        forget_tags();
        return;
    }
    if (positions.rows() != 2) {
        fail(Refusal::positions, "bad contamination position shape %dx%d when it should be 2xN",
             static_cast<int>(positions.cols()), static_cast<int>(positions.rows()));
    }
    for (Eigen::Index k = 0; k < positions.cols(); ++k) {
        const double first = positions(0, k);
        const double second = positions(1, k);
        if (!inside(truncate_to_int(first), truncate_to_int(second))) {
            fail(Refusal::positions, "bad contamination position %f,%f is out of bounds", first,
                 second);
        }
    }
    contamination_position.assign(positions);
    forget_tags();
}

void SIMULATOR::take_currents(const Eigen::MatrixXd& u_field, const Eigen::MatrixXd& v_field) {
    if (u_field.size() != 0 || v_field.size() != 0) {
        supply_currents(u_field, v_field);
    } else {
        if (triangular) {
            generate_triangular_currents();
        } else {
            generate_cellular_currents();
        }
        currents_transposed = true;
    }
    interleave_currents();
}

void SIMULATOR::check_shared_field(const CurrentRecord& field, double scale) {
    const int size_x = map->size_x;
    const int size_y = map->size_y;
    if (field.rows() != size_y || field.cols() != size_x) {
        fail(Refusal::currents, "bad u or v shape %dx%d  %dx%d when it should be %dx%d",
             field.cols(), field.rows(), field.cols(), field.rows(), size_x, size_y);
    }
    const double* const cells = field.cells();
    const std::size_t values =
        2 * static_cast<std::size_t>(size_x) * static_cast<std::size_t>(size_y);
    if (measured_field_.lock().get() != &field) {
        double largest = 0.0;
        if (field.finite()) {
            for (std::size_t k = 0; k < values; ++k)
                largest = std::max(largest, std::fabs(cells[k]));
        } else {
            largest = std::numeric_limits<double>::infinity();
        }
        field_largest_ = largest;
        // Measured for this field from now on once it is held.
        measured_field_.reset();
        measuring_ = &field;
    }
    // Rounding keeps the order of magnitudes, so every product u * scale is
    // finite exactly when the largest's is. Otherwise the first that is not
    // is refused as the check of the scaled fields would find it: row by
    // row, u before v in a cell.
    if (!(field_largest_ * std::fabs(scale) <= std::numeric_limits<double>::max())) {
        for (int r = 0; r < size_y; ++r) {
            for (int c = 0; c < size_x; ++c) {
                const double* const cell = cells + 2 * static_cast<std::size_t>(cell_index(r, c));
                const double u_value = cell[1] * scale;
                const double v_value = cell[0] * scale;
                if (!std::isfinite(u_value))
                    fail(Refusal::currents, "bad u or v value %f at %d,%d", u_value, r, c);
                if (!std::isfinite(v_value))
                    fail(Refusal::currents, "bad u or v value %f at %d,%d", v_value, r, c);
            }
        }
    }
}

void SIMULATOR::take_shared_field(std::shared_ptr<const CurrentRecord> field, double scale) {
    const int size_x = map->size_x;
    const int size_y = map->size_y;
    if (measuring_ == field.get()) measured_field_ = field;
    measuring_ = nullptr;
    held_field_ = std::move(field);
    field_scale_ = scale;
    currents_transposed = false;
    currents_lag_ = true;
    // As reset's own fields would, these leave a view made before with what
    // it showed.
    if (u.viewed() || v.viewed()) {
        u.reshape(size_y, size_x);
        v.reshape(size_y, size_x);
        settle_currents();
    }
}

void SIMULATOR::check_current_field(const Eigen::MatrixXd& u_field,
                                    const Eigen::MatrixXd& v_field) {
    const int size_x = map->size_x;
    const int size_y = map->size_y;
    if (u_field.rows() != size_y || u_field.cols() != size_x || v_field.rows() != size_y ||
        v_field.cols() != size_x) {
        fail(Refusal::currents, "bad u or v shape %dx%d  %dx%d when it should be %dx%d",
             static_cast<int>(u_field.cols()), static_cast<int>(u_field.rows()),
             static_cast<int>(v_field.cols()), static_cast<int>(v_field.rows()), size_x, size_y);
    }
    // Ocean model output often holds NaN on land; a particle reading one
    // would leave the map without a word. The fields are searched in their
    // own order first, which is fast; only a field holding a bad value is
    // searched again for the first, row by row, u before v in a cell.
    const auto all_finite = [](const Eigen::MatrixXd& field) {
        const double* const values = field.data();
        const Eigen::Index size = field.size();
        bool finite = true;
        for (Eigen::Index k = 0; k < size; ++k) finite &= std::isfinite(values[k]);
        return finite;
    };
    if (all_finite(u_field) && all_finite(v_field)) return;
    for (int r = 0; r < size_y; ++r) {
        for (int c = 0; c < size_x; ++c) {
            if (!std::isfinite(u_field(r, c)))
                fail(Refusal::currents, "bad u or v value %f at %d,%d", u_field(r, c), r, c);
            if (!std::isfinite(v_field(r, c)))
                fail(Refusal::currents, "bad u or v value %f at %d,%d", v_field(r, c), r, c);
        }
    }
}

void SIMULATOR::supply_currents(const Eigen::MatrixXd& u_field, const Eigen::MatrixXd& v_field) {
    check_current_field(u_field, v_field);
    u.assign(u_field);
    v.assign(v_field);
    currents_transposed = false;
}

void SIMULATOR::interleave_currents() {
    const int size_x = map->size_x;
    const int size_y = map->size_y;
    // The step reads both components of a cell's current together: keep
    // them side by side, indexed like density.
    const std::size_t current_values =
        2 * static_cast<std::size_t>(size_x) * static_cast<std::size_t>(size_y);
    reserve_large(currents_, current_values);
    currents_.resize(current_values);
    for (int c = 0; c < size_x; ++c) {
        for (int r = 0; r < size_y; ++r) {
            const std::size_t at = 2 * static_cast<std::size_t>(cell_index(r, c));
            currents_[at] = currents_transposed ? v(c, r) : v(r, c);
            currents_[at + 1] = currents_transposed ? u(c, r) : u(r, c);
        }
    }
}

void SIMULATOR::count_particles() {
    // The summary of an empty map first, then each count keeps it in step:
    // the summary the counts make, without a pass over every cell.
    density.set_zero(map->size_y, map->size_x);
    density.summarise_empty(water(), map->size_y, map->size_x, max_contamination_value);
    const Eigen::Index particles = contamination_position.cols();
    for (Eigen::Index k = 0; k < particles; ++k) {
        const int r = truncate_to_int(contamination_position(0, k));
        const int c = truncate_to_int(contamination_position(1, k));
        density(r, c) += 1;
    }
    if (tracking_arrival) {
        first_arrival.reshape(map->size_y, map->size_x);
        std::fill_n(first_arrival.data(), first_arrival.size(), -1);
        // The cells occupied now are the particles' own.
        for (Eigen::Index k = 0; k < particles; ++k) {
            int& arrival = first_arrival(truncate_to_int(contamination_position(0, k)),
                                         truncate_to_int(contamination_position(1, k)));
            if (arrival < 0) arrival = 0;
        }
    }
}

void SIMULATOR::record_arrivals(int stamp) {
    const int* const counts = density.data();
    int* const arrival = first_arrival.data();
    for (Eigen::Index i = 0; i < density.size(); ++i) {
        if (counts[i] > 0 && arrival[i] < 0) arrival[i] = stamp;
    }
}

void SIMULATOR::track_arrival(bool on) {
    if (!on) {
        tracking_arrival = false;
        first_arrival.reshape(0, 0);
        std::vector<Eigen::Index>().swap(entered_cells_);
        return;
    }
    if (tracking_arrival) return;
    tracking_arrival = true;
    first_arrival.reshape(map->size_y, map->size_x);
    std::fill_n(first_arrival.data(), first_arrival.size(), -1);
    // Before the first reset there are no counts yet, and nothing to record.
    if (density.rows() == map->size_y && density.cols() == map->size_x) record_arrivals(step_count);
}

void SIMULATOR::add_particles(const Eigen::MatrixXd& positions,
                              const std::vector<std::int32_t>& tags) {
    if (!initiated) refuse_not_initiated();
    if (positions.size() == 0 && tags.empty()) return;
    if (positions.rows() != 2) {
        fail(Refusal::positions, "bad added particle shape %dx%d when it should be 2xN",
             static_cast<int>(positions.cols()), static_cast<int>(positions.rows()));
    }
    if (!tags.empty() && static_cast<Eigen::Index>(tags.size()) != positions.cols()) {
        fail(Refusal::positions, "bad added particle tags, %d of them when there are %d particles",
             static_cast<int>(tags.size()), static_cast<int>(positions.cols()));
    }
    // Every position is checked before any is added, so a refusal leaves the
    // scenario as it was.
    for (Eigen::Index k = 0; k < positions.cols(); ++k) {
        const double first = positions(0, k);
        const double second = positions(1, k);
        const int r = truncate_to_int(first);
        const int c = truncate_to_int(second);
        if (!inside(r, c))
            fail(Refusal::positions, "bad added particle position %f,%f is out of bounds", first,
                 second);
        if (map_value(r, c) != 1)
            fail(Refusal::positions, "bad added particle position %f,%f is not water", first,
                 second);
    }
    if (!tagging) {
        particle_tags.assign(static_cast<std::size_t>(contamination_position.cols()), 0);
        tagging = true;
    }
    for (Eigen::Index k = 0; k < positions.cols(); ++k) {
        const int r = truncate_to_int(positions(0, k));
        const int c = truncate_to_int(positions(1, k));
        contamination_position.push_back(positions(0, k), positions(1, k));
        particle_tags.push_back(tags.empty() ? 0 : tags[static_cast<std::size_t>(k)]);
        density(r, c) += 1;
        if (tracking_arrival) {
            int& arrival = first_arrival(r, c);
            if (arrival < 0) arrival = step_count;
        }
    }
}

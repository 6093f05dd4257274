// The simulator as plain values, and back.
#include "basic_simulator.h"

#include "platform.h"

#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

// Refusals of from_state: one line naming the member.
[[noreturn]] void refuse_state(const std::string& what) {
    throw std::invalid_argument("simulator state: " + what);
}

std::string shape_of(Eigen::Index rows, Eigen::Index cols) {
    return std::to_string(rows) + " x " + std::to_string(cols);
}

// Takes a DenseBase so that the integer matrices, the double matrices and the wind vector all go
// through one check. The name is the state member's own, so the refusal says which one to look at.
template <typename Derived>
void require_shape(const char* name, const Eigen::DenseBase<Derived>& m, Eigen::Index rows,
                   Eigen::Index cols) {
    if (m.rows() != rows || m.cols() != cols) {
        refuse_state(std::string(name) + " is " + shape_of(m.rows(), m.cols()) +
                     " where it should be " + shape_of(rows, cols));
    }
}

// Searches column by column, so the entry named is the first in that order, not the first by rows
// as check_current_field reports it. An empty matrix passes: whether a member may be empty is for
// require_shape to settle.
template <typename Derived>
void require_finite(const char* name, const Eigen::DenseBase<Derived>& m) {
    for (Eigen::Index c = 0; c < m.cols(); ++c) {
        for (Eigen::Index r = 0; r < m.rows(); ++r) {
            if (!std::isfinite(m(r, c))) {
                std::ostringstream text;
                text << name << " holds " << m(r, c) << " at " << r << "," << c
                     << ", which is not finite";
                refuse_state(text.str());
            }
        }
    }
}

}  // namespace

// Copies the members into plain matrices and scalars that share nothing with the simulator's own
// arrays. It doesn't ask whether a reset has passed; initiated goes into the state, and from_state
// demands less of a state where it is false.
SimulatorState SIMULATOR::state() const {
    SimulatorState s;
    s.dt = dt;
    s.kw = kw;
    s.kc = kc;
    s.gamma = gamma;
    s.flow = flow;
    s.number_of_sources = number_of_sources;
    s.max_contamination_value = max_contamination_value;
    s.source_fuel = source_fuel;
    s.random_seed = random_seed;
    s.release_accumulator = release_accumulator;
    s.initiated = initiated;
    s.step_count = step_count;
    s.triangular = triangular;
    s.triangular_amplitude = triangular_amplitude;
    s.triangular_exponent = triangular_exponent;
    // Rows are size_y and columns size_x: a map with size_x 5 and size_y 3 is written as 3 x 5.
    // from_state reads its rows and columns off this matrix and measures the other cell fields by
    // them.
    s.map.resize(map->size_y, map->size_x);
    for (int c = 0; c < map->size_x; ++c) {
        for (int r = 0; r < map->size_y; ++r) s.map(r, c) = map_value(r, c);
    }
    // The stream is kept apart from random_seed, which alone would start the draws over instead of
    // going on from where they stood.
    s.random_stream = gen.state();
    s.source_points = source_points.matrix();
    s.contamination_position = contamination_position.matrix();
    s.density = density.matrix();
    s.currents_transposed = currents_transposed;
    // Held records are the state's fields as they were given, whether or
    // not u and v have caught up with the first.
    s.u = current_records_ ? held_records_->u_field(0) : u.matrix();
    s.v = current_records_ ? held_records_->v_field(0) : v.matrix();
    if (current_records_) s.currents_transposed = false;
    // A field of reset_with_record is the state's as the scaled fields
    // reset would have taken.
    if (!current_records_ && held_field_) {
        // The scale is multiplied in and not stored itself: a current of 0.5 held at scale 2 is
        // written as 1.0. A simulator made from this state therefore has the products as its own u
        // and v, and holds no shared field.
        s.u = (held_field_->u_field(0).array() * field_scale_).matrix();
        s.v = (held_field_->v_field(0).array() * field_scale_).matrix();
        s.currents_transposed = false;
    }
    s.wind_speed = Eigen::Map<const Eigen::VectorXd>(wind_speed.data(), wind_speed.size());
    s.tracking_arrival = tracking_arrival;
    s.first_arrival = first_arrival.matrix();
    s.tagging = tagging;
    // Left empty while tagging is off, because from_state refuses a state that carries tags
    // without it.
    if (tagging) s.particle_tags = particle_tags;
    s.console = console;
    s.diagnostics = diagnostics;
    s.current_records = current_records_;
    if (current_records_) {
        s.second_u = held_records_->u_field(1);
        s.second_v = held_records_->v_field(1);
    }
    // Written with or without records. Without them from_state accepts only weight 0, scale 1 and
    // untimed, so these members must stand at those values whenever current_records_ is false.
    s.current_weight = current_weight_;
    s.current_scale = current_scale_;
    s.current_timed = current_timed_;
    s.current_first_time = current_first_time_;
    s.current_second_time = current_second_time_;
    s.current_seconds_per_step = current_seconds_per_step_;
    return s;
}

// Works in three stages: check the state against its own map and counts, construct a simulator
// from the constructor's arguments, then overwrite its members and rebuild what the state doesn't
// carry, namely the density summary and the interleaved currents. A new member of the state needs
// a line in state(), a check here and an assignment below.
std::unique_ptr<SIMULATOR> SIMULATOR::from_state(const SimulatorState& s) {
    // Every check comes before the simulator is made, so a refused state
    // costs no map and prints nothing.
    if (s.format != SimulatorState::kFormat) {
        refuse_state("format version " + std::to_string(s.format) + ", where this engine reads " +
                     std::to_string(SimulatorState::kFormat));
    }
    if (s.number_of_sources < 0) {
        refuse_state("number_of_sources is " + std::to_string(s.number_of_sources));
    }
    if (s.step_count < 0) refuse_state("step_count is " + std::to_string(s.step_count));
    if (!std::isfinite(s.release_accumulator)) {
        refuse_state("release_accumulator is not finite");
    }
    const Eigen::Index rows = s.map.rows();
    const Eigen::Index cols = s.map.cols();
    const auto is_inside = [&](int r, int c) { return r >= 0 && r < rows && c >= 0 && c < cols; };
    require_shape("source_points", s.source_points, 2, s.number_of_sources);
    // The shape above is required of every state, but the cells only of an initiated one: until a
    // reset has passed, the points need not lie on water.
    if (s.initiated) {
        for (Eigen::Index k = 0; k < s.source_points.cols(); ++k) {
            const int r = s.source_points(0, k);
            const int c = s.source_points(1, k);
            if (!is_inside(r, c) || s.map(r, c) != 1) {
                refuse_state("source " + std::to_string(k) + " at " + std::to_string(r) + "," +
                             std::to_string(c) + " is not a water cell of the " +
                             shape_of(rows, cols) + " map");
            }
        }
    }
    const Eigen::MatrixXd& positions = s.contamination_position;
    // Only the row count is really tested, since the column count is compared with itself. An
    // initiated state without particles must hold 2 x 0; an empty 0 x 0 passes only when not
    // initiated.
    if (positions.size() != 0 || s.initiated) {
        require_shape("contamination_position", positions, 2, positions.cols());
    }
    // Comes before the bounds check so that no NaN or infinity is handed to truncate_to_int.
    require_finite("contamination_position", positions);
    for (Eigen::Index k = 0; k < positions.cols(); ++k) {
        if (!is_inside(truncate_to_int(positions(0, k)), truncate_to_int(positions(1, k)))) {
            std::ostringstream text;
            text << "particle " << k << " at " << positions(0, k) << "," << positions(1, k)
                 << " is outside the " << shape_of(rows, cols) << " map";
            refuse_state(text.str());
        }
    }
    if (s.initiated || s.density.size() != 0) {
        require_shape("density", s.density, rows, cols);
        // The density is counted again from the positions and must agree cell by cell. Particles
        // at 2.7,4.1 and 2.2,4.9 both fall in cell 2,4, so density must hold 2 there. Later
        // changes only add to the counts, as add_particles does, so a wrong start would be carried
        // along.
        Eigen::MatrixXi counted = Eigen::MatrixXi::Zero(rows, cols);
        for (Eigen::Index k = 0; k < positions.cols(); ++k) {
            counted(truncate_to_int(positions(0, k)), truncate_to_int(positions(1, k))) += 1;
        }
        for (Eigen::Index c = 0; c < cols; ++c) {
            for (Eigen::Index r = 0; r < rows; ++r) {
                if (counted(r, c) != s.density(r, c)) {
                    refuse_state("density counts " + std::to_string(s.density(r, c)) + " at " +
                                 std::to_string(r) + "," + std::to_string(c) +
                                 " where the particles number " + std::to_string(counted(r, c)));
                }
            }
        }
    }
    if (s.initiated || s.u.size() != 0 || s.v.size() != 0) {
        // Generated currents are stored transposed, supplied ones are not. For a map of 3 rows and
        // 5 columns, u and v must be 5 x 3 when currents_transposed is set and 3 x 5 otherwise,
        // which is how interleave_currents indexes them.
        const Eigen::Index u_rows = s.currents_transposed ? cols : rows;
        const Eigen::Index u_cols = s.currents_transposed ? rows : cols;
        require_shape("u", s.u, u_rows, u_cols);
        require_shape("v", s.v, u_rows, u_cols);
        require_finite("u", s.u);
        require_finite("v", s.v);
    }
    if (s.initiated || s.wind_speed.size() != 0) {
        require_shape("wind_speed", s.wind_speed, 2, 1);
        require_finite("wind_speed", s.wind_speed);
    }
    if (s.tracking_arrival) {
        require_shape("first_arrival", s.first_arrival, rows, cols);
        // A stamp of -1 marks a cell no particle has reached. Others are step numbers, so with
        // step_count 10 a stamp of 10 passes and 11 is refused as an arrival yet to come.
        for (Eigen::Index i = 0; i < s.first_arrival.size(); ++i) {
            const int stamp = s.first_arrival(i);
            if (stamp < -1 || stamp > s.step_count) {
                refuse_state("first_arrival holds step " + std::to_string(stamp) +
                             ", outside -1 .. step_count " + std::to_string(s.step_count));
            }
        }
    } else {
        require_shape("first_arrival", s.first_arrival, 0, 0);
    }
    // Tags pair with particles by index, as add_particles appends to both together, so the lengths
    // must match.
    if (s.tagging && static_cast<Eigen::Index>(s.particle_tags.size()) != positions.cols()) {
        refuse_state("particle_tags holds " + std::to_string(s.particle_tags.size()) +
                     " tags where there are " + std::to_string(positions.cols()) + " particles");
    }
    if (!s.tagging && !s.particle_tags.empty()) {
        refuse_state("particle_tags holds tags while tagging is off");
    }
    for (const auto& [line, count] : s.diagnostics) {
        if (count < 0) refuse_state("diagnostics count " + line + " below zero");
    }
    if (s.current_records) {
        // Records are laid out by map row and column, so the transposed layout can't go with them.
        // The first record is s.u and s.v, already checked above.
        if (s.currents_transposed) refuse_state("current_records with currents_transposed");
        require_shape("second_u", s.second_u, rows, cols);
        require_shape("second_v", s.second_v, rows, cols);
        require_finite("second_u", s.second_u);
        require_finite("second_v", s.second_v);
        // Written as a negated range so that a NaN weight, which fails both comparisons, is
        // refused too.
        if (!(s.current_weight >= 0.0 && s.current_weight <= 1.0)) {
            refuse_state("current_weight is outside 0 .. 1");
        }
        if (!std::isfinite(s.current_scale)) refuse_state("current_scale is not finite");
        // Two equal times are accepted; only a second before the first is refused. The times of an
        // untimed state are not looked at.
        if (s.current_timed &&
            (!std::isfinite(s.current_first_time) || !std::isfinite(s.current_second_time) ||
             s.current_second_time < s.current_first_time || !(s.current_seconds_per_step > 0.0) ||
             !std::isfinite(s.current_seconds_per_step))) {
            refuse_state("current times are not finite and in order");
        }
    } else {
        if (s.current_timed) refuse_state("current_timed without current_records");
        require_shape("second_u", s.second_u, 0, 0);
        require_shape("second_v", s.second_v, 0, 0);
        // Compared exactly: these are the neutral values, and anything else would be a setting
        // with no records to apply to.
        if (s.current_weight != 0.0 || s.current_scale != 1.0) {
            refuse_state("current_weight or current_scale without current_records");
        }
    }

    // A seed other than -1, so that construction draws nothing from the
    // machine and prints nothing; the stream is set afterwards.
    auto sim =
        std::make_unique<SIMULATOR>(s.map, s.dt, s.kw, s.kc, s.gamma, s.flow, s.number_of_sources,
                                    s.max_contamination_value, s.source_fuel, 0, s.triangular);
    sim->random_seed = s.random_seed;
    sim->release_accumulator = s.release_accumulator;
    sim->step_count = s.step_count;
    sim->triangular_amplitude = s.triangular_amplitude;
    sim->triangular_exponent = s.triangular_exponent;
    sim->gen.set_state(s.random_stream);
    sim->source_points.assign(s.source_points);
    sim->contamination_position.assign(positions);
    // Must be set before interleave_currents runs below, which reads it to choose between u(c, r)
    // and u(r, c).
    sim->currents_transposed = s.currents_transposed;
    sim->u.assign(s.u);
    sim->v.assign(s.v);
    if (s.wind_speed.size() != 0) sim->wind_speed.assign(s.wind_speed);
    if (s.density.size() != 0) {
        // set_zero gives the counts their size before the raw copy fills them. The copy doesn't
        // count particle by particle as count_particles does, so the summary is prepared
        // afterwards, from the finished counts.
        sim->density.set_zero(rows, cols);
        std::copy_n(s.density.data(), s.density.size(), sim->density.counts());
        sim->density.prepare_summary(sim->water(), static_cast<int>(rows), static_cast<int>(cols),
                                     sim->max_contamination_value);
    }
    // The interleaved copy that the step reads is not part of the state and is built again from u
    // and v, which must both be assigned by now.
    if (s.u.size() != 0) sim->interleave_currents();
    sim->tracking_arrival = s.tracking_arrival;
    sim->first_arrival.assign(s.first_arrival);
    sim->tagging = s.tagging;
    sim->particle_tags = s.particle_tags;
    sim->console = s.console;
    sim->diagnostics = s.diagnostics;
    if (s.current_records) {
        sim->hold_records(CurrentRecord::pair(*CurrentRecord::of(s.u, s.v), 0,
                                              *CurrentRecord::of(s.second_u, s.second_v), 0));
        sim->settle_currents();
        // Weight, scale and times are assigned after hold_records and settle_currents, so the
        // saved values are the ones that stand at the end.
        sim->current_weight_ = s.current_weight;
        sim->current_scale_ = s.current_scale;
        sim->current_timed_ = s.current_timed;
        sim->current_first_time_ = s.current_first_time;
        sim->current_second_time_ = s.current_second_time;
        sim->current_seconds_per_step_ = s.current_seconds_per_step;
    }
    // Carried over as saved: a state taken before a reset had passed gives a simulator that still
    // refuses add_particles until it is reset.
    sim->initiated = s.initiated;
    return sim;
}

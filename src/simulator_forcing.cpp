// Forcing replaced between steps: the currents, the two records of currents
// the step blends, and the wind.
#include "basic_simulator.h"

#include "platform.h"

#include <cmath>
#include <utility>

void SIMULATOR::set_currents(Eigen::MatrixXd _u, Eigen::MatrixXd _v) {
    if (!initiated) refuse_not_initiated();
    supply_currents(_u, _v);
    interleave_currents();
    let_go_of_records();
}

void SIMULATOR::scale_currents(double factor) {
    auto fields = currents();
    fields.first *= factor;
    fields.second *= factor;
    set_currents(std::move(fields.first), std::move(fields.second));
}

void SIMULATOR::let_go_of_records() {
    current_timed_ = false;
    current_records_ = false;
    current_weight_ = 0.0;
    current_scale_ = 1.0;
    std::vector<double>().swap(second_currents_);
    second_u_.resize(0, 0);
    second_v_.resize(0, 0);
}

void SIMULATOR::take_second_record(Eigen::MatrixXd&& u_field, Eigen::MatrixXd&& v_field) {
    const int size_x = map->size_x;
    const int size_y = map->size_y;
    const std::size_t values =
        2 * static_cast<std::size_t>(size_x) * static_cast<std::size_t>(size_y);
    reserve_large(second_currents_, values);
    second_currents_.resize(values);
    for (int c = 0; c < size_x; ++c) {
        for (int r = 0; r < size_y; ++r) {
            const std::size_t at = 2 * static_cast<std::size_t>(cell_index(r, c));
            second_currents_[at] = v_field(r, c);
            second_currents_[at + 1] = u_field(r, c);
        }
    }
    second_u_ = std::move(u_field);
    second_v_ = std::move(v_field);
}

void SIMULATOR::set_current_records(Eigen::MatrixXd first_u, Eigen::MatrixXd first_v,
                                    Eigen::MatrixXd second_u, Eigen::MatrixXd second_v) {
    if (!initiated) refuse_not_initiated();
    // Both checked before either is taken: a refusal leaves the simulator
    // as it was.
    check_current_field(first_u, first_v);
    check_current_field(second_u, second_v);
    u.assign(first_u);
    v.assign(first_v);
    currents_transposed = false;
    interleave_currents();
    take_second_record(std::move(second_u), std::move(second_v));
    current_records_ = true;
    current_weight_ = 0.0;
    current_scale_ = 1.0;
    current_timed_ = false;
}

void SIMULATOR::push_current_record(Eigen::MatrixXd _u, Eigen::MatrixXd _v) {
    if (!initiated) refuse_not_initiated();
    if (!current_records_) {
        throw std::runtime_error("no current records held: set_current_records first");
    }
    check_current_field(_u, _v);
    // The second record becomes the first, as set_currents would take it.
    u.assign(second_u_);
    v.assign(second_v_);
    currents_.swap(second_currents_);
    take_second_record(std::move(_u), std::move(_v));
    current_weight_ = 0.0;
    current_timed_ = false;
}

void SIMULATOR::set_current_blend(double weight, double scale) {
    if (!initiated) refuse_not_initiated();
    if (!current_records_) {
        throw std::runtime_error("no current records held: set_current_records first");
    }
    if (!(weight >= 0.0 && weight <= 1.0)) {
        throw std::invalid_argument("weight must lie in 0..1, got " + std::to_string(weight));
    }
    if (!std::isfinite(scale)) {
        throw std::invalid_argument("scale must be finite, got " + std::to_string(scale));
    }
    current_weight_ = weight;
    current_scale_ = scale;
    current_timed_ = false;
}

void SIMULATOR::set_current_times(double first_time, double second_time, double seconds_per_step,
                                  double scale) {
    if (!initiated) refuse_not_initiated();
    if (!current_records_) {
        throw std::runtime_error("no current records held: set_current_records first");
    }
    if (!std::isfinite(first_time) || !std::isfinite(second_time) || second_time < first_time) {
        throw std::invalid_argument("the records' times must be finite and in order");
    }
    if (!(seconds_per_step > 0.0) || !std::isfinite(seconds_per_step)) {
        throw std::invalid_argument("seconds_per_step must be positive and finite");
    }
    if (!std::isfinite(scale)) {
        throw std::invalid_argument("scale must be finite, got " + std::to_string(scale));
    }
    current_first_time_ = first_time;
    current_second_time_ = second_time;
    current_seconds_per_step_ = seconds_per_step;
    current_scale_ = scale;
    current_timed_ = true;
    time_the_blend();
}

void SIMULATOR::time_the_blend() {
    // The package's own arithmetic: t = step * seconds, then the weight.
    const double t = static_cast<double>(step_count) * current_seconds_per_step_;
    if (current_second_time_ == current_first_time_) {
        if (t != current_first_time_) {
            throw std::runtime_error(
                "the step's time lies outside the two records of currents held");
        }
        current_weight_ = 0.0;
        return;
    }
    const double weight = (t - current_first_time_) / (current_second_time_ - current_first_time_);
    if (!(weight >= 0.0 && weight < 1.0)) {
        throw std::runtime_error("the step's time lies outside the two records of currents held");
    }
    current_weight_ = weight;
}

void SIMULATOR::set_wind(Eigen::VectorXd _wind_speed) {
    if (!initiated) refuse_not_initiated();
    supply_wind(_wind_speed);
}

std::pair<Eigen::MatrixXd, Eigen::MatrixXd> SIMULATOR::currents() const {
    if (!initiated) refuse_not_initiated();
    if (current_records_ && (current_weight_ != 0.0 || current_scale_ != 1.0)) {
        // What the step reads, cell by cell, in the step's own operations.
        Eigen::MatrixXd u_field = u.matrix();
        Eigen::MatrixXd v_field = v.matrix();
        if (current_weight_ != 0.0) {
            const double first = 1.0 - current_weight_;
            u_field = (first * u_field.array() + current_weight_ * second_u_.array()).matrix();
            v_field = (first * v_field.array() + current_weight_ * second_v_.array()).matrix();
        }
        return {(u_field.array() * current_scale_).matrix(),
                (v_field.array() * current_scale_).matrix()};
    }
    if (currents_transposed) return {u.view().transpose(), v.view().transpose()};
    return {u.matrix(), v.matrix()};
}

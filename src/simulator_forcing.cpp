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
    // u and v hold the new field: nothing of the records is to catch up.
    currents_lag_ = false;
    let_go_of_records();
}

void SIMULATOR::let_go_of_records() {
    settle_currents();
    current_timed_ = false;
    current_records_ = false;
    current_weight_ = 0.0;
    current_scale_ = 1.0;
    first_record_.reset();
    second_record_.reset();
}

void SIMULATOR::refuse_no_records() {
    throw EngineRefusal(Refusal::records, "no current records held: set_current_records first");
}

void SIMULATOR::check_current_record(const CurrentRecord& record) {
    const int size_x = map->size_x;
    const int size_y = map->size_y;
    if (record.rows() != size_y || record.cols() != size_x) {
        fail(Refusal::currents, "bad u or v shape %dx%d  %dx%d when it should be %dx%d",
             record.cols(), record.rows(), record.cols(), record.rows(), size_x, size_y);
    }
    if (!record.finite()) {
        fail(Refusal::currents, "bad u or v value %f at %d,%d", record.bad_value(),
             record.bad_row(), record.bad_col());
    }
}

void SIMULATOR::hold_records(std::shared_ptr<const CurrentRecord> first,
                             std::shared_ptr<const CurrentRecord> second) {
    first_record_ = std::move(first);
    second_record_ = std::move(second);
    current_records_ = true;
    current_weight_ = 0.0;
    current_scale_ = 1.0;
    current_timed_ = false;
    currents_lag_ = true;
    if (u.viewed() || v.viewed()) settle_currents();
}

void SIMULATOR::settle_currents() {
    if (!currents_lag_) return;
    currents_lag_ = false;
    if (!first_record_) return;
    const int size_x = map->size_x;
    const int size_y = map->size_y;
    // In place where the size allows, so that a view follows.
    u.reshape(size_y, size_x);
    v.reshape(size_y, size_x);
    const double* const cells = first_record_->cells();
    double* const u_values = u.data();
    double* const v_values = v.data();
    const std::size_t count = static_cast<std::size_t>(size_x) * static_cast<std::size_t>(size_y);
    for (std::size_t k = 0; k < count; ++k) {
        v_values[k] = cells[2 * k];
        u_values[k] = cells[2 * k + 1];
    }
    currents_transposed = false;
}

void SIMULATOR::set_current_records(Eigen::MatrixXd first_u, Eigen::MatrixXd first_v,
                                    Eigen::MatrixXd second_u, Eigen::MatrixXd second_v) {
    if (!initiated) refuse_not_initiated();
    // Both checked before either is taken: a refusal leaves the simulator
    // as it was.
    check_current_field(first_u, first_v);
    check_current_field(second_u, second_v);
    hold_records(CurrentRecord::of(first_u, first_v), CurrentRecord::of(second_u, second_v));
    settle_currents();
}

void SIMULATOR::push_current_record(Eigen::MatrixXd _u, Eigen::MatrixXd _v) {
    if (!initiated) refuse_not_initiated();
    if (!current_records_) refuse_no_records();
    check_current_field(_u, _v);
    push_shared_record(CurrentRecord::of(_u, _v));
    settle_currents();
}

void SIMULATOR::set_shared_records(std::shared_ptr<const CurrentRecord> first,
                                   std::shared_ptr<const CurrentRecord> second) {
    if (!initiated) refuse_not_initiated();
    check_current_record(*first);
    check_current_record(*second);
    hold_records(std::move(first), std::move(second));
}

void SIMULATOR::push_shared_record(std::shared_ptr<const CurrentRecord> record) {
    if (!initiated) refuse_not_initiated();
    if (!current_records_) refuse_no_records();
    check_current_record(*record);
    // The second record becomes the first, as set_currents would take it.
    const double scale = current_scale_;
    hold_records(std::move(second_record_), std::move(record));
    current_scale_ = scale;
}

void SIMULATOR::set_current_blend(double weight, double scale) {
    if (!initiated) refuse_not_initiated();
    if (!current_records_) refuse_no_records();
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
    if (!current_records_) refuse_no_records();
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
        Eigen::MatrixXd u_field = first_record_->u_field();
        Eigen::MatrixXd v_field = first_record_->v_field();
        if (current_weight_ != 0.0) {
            const double first = 1.0 - current_weight_;
            const Eigen::MatrixXd second_u = second_record_->u_field();
            const Eigen::MatrixXd second_v = second_record_->v_field();
            u_field = (first * u_field.array() + current_weight_ * second_u.array()).matrix();
            v_field = (first * v_field.array() + current_weight_ * second_v.array()).matrix();
        }
        return {(u_field.array() * current_scale_).matrix(),
                (v_field.array() * current_scale_).matrix()};
    }
    if (current_records_) return {first_record_->u_field(), first_record_->v_field()};
    if (currents_transposed) return {u.view().transpose(), v.view().transpose()};
    return {u.matrix(), v.matrix()};
}

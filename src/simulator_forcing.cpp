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
    // Must follow the clearing of currents_lag_: this settles first, and with the flag still set
    // it would copy the old records over the field just supplied.
    let_go_of_records();
}

// Works on what currents() returns, with any blend and scale already applied, and stores the
// result as a plain field. Records held with weight 0 and scale 2, scaled by 3, become a field of
// six times the first record, and the records are let go.
void SIMULATOR::scale_currents(double factor) {
    auto fields = currents();
    fields.first *= factor;
    fields.second *= factor;
    set_currents(std::move(fields.first), std::move(fields.second));
}

// Settling comes first because it needs current_records_ and the held pointers to find its source;
// once they are reset, u and v could no longer catch up. The blend then returns to its neutral
// values, weight 0 and scale 1.
void SIMULATOR::let_go_of_records() {
    settle_currents();
    current_timed_ = false;
    current_records_ = false;
    current_weight_ = 0.0;
    current_scale_ = 1.0;
    held_records_.reset();
    held_field_.reset();
    field_scale_ = 1.0;
}

void SIMULATOR::refuse_no_records() {
    throw EngineRefusal(Refusal::records, "no current records held: set_current_records first");
}

// The shape is checked before the values. One record carries both u and v, so the message prints
// the same size for each, columns first.
void SIMULATOR::check_current_record(const CurrentRecord& records) {
    const int size_x = map->size_x;
    const int size_y = map->size_y;
    if (records.rows() != size_y || records.cols() != size_x) {
        fail(Refusal::currents, "bad u or v shape %dx%d  %dx%d when it should be %dx%d",
             records.cols(), records.rows(), records.cols(), records.rows(), size_x, size_y);
    }
    if (!records.finite()) {
        fail(Refusal::currents, "bad u or v value %f at %d,%d", records.bad_value(),
             records.bad_row(), records.bad_col());
    }
}

// Checks nothing itself: callers refuse bad records before they get here. The blend starts again
// at weight 0, scale 1 and untimed, so a caller that wants to keep any of it must put it back
// afterwards.
void SIMULATOR::hold_records(std::shared_ptr<const CurrentRecord> records) {
    held_records_ = std::move(records);
    held_field_.reset();
    field_scale_ = 1.0;
    current_records_ = true;
    current_weight_ = 0.0;
    current_scale_ = 1.0;
    current_timed_ = false;
    currents_lag_ = true;
    // A view reads the block of u or v directly and would go on showing the old field, so the copy
    // is made now. Without views it waits until something settles.
    if (u.viewed() || v.viewed()) settle_currents();
}

// Brings u and v up to the held records or field, at most once for each time they fall behind.
// From a pair it copies the first record alone, without weight or scale; from a single field it
// applies field_scale_.
void SIMULATOR::settle_currents() {
    if (!currents_lag_) return;
    currents_lag_ = false;
    const CurrentRecord* const from = current_records_ ? held_records_.get() : held_field_.get();
    if (from == nullptr) return;
    const int size_x = map->size_x;
    const int size_y = map->size_y;
    // In place where the size is the same, so that a view follows.
    if (u.rows() != size_y || u.cols() != size_x) u.reshape(size_y, size_x);
    if (v.rows() != size_y || v.cols() != size_x) v.reshape(size_y, size_x);
    const double* const cells = from->cells();
    double* const u_values = u.data();
    double* const v_values = v.data();
    const std::size_t count = static_cast<std::size_t>(size_x) * static_cast<std::size_t>(size_y);
    // A pair takes four values a cell and a single field two, with v before u in both. Cell 3 is
    // read at 12 and 13 from a pair, at 6 and 7 from a field.
    if (current_records_) {
        for (std::size_t k = 0; k < count; ++k) {
            v_values[k] = cells[4 * k];
            u_values[k] = cells[4 * k + 1];
        }
    } else {
        // The products the step forms.
        const double scale = field_scale_;
        for (std::size_t k = 0; k < count; ++k) {
            v_values[k] = cells[2 * k] * scale;
            u_values[k] = cells[2 * k + 1] * scale;
        }
    }
    // The values were written size_y by size_x, so currents() must not turn them round again.
    currents_transposed = false;
}

void SIMULATOR::set_current_records(Eigen::MatrixXd first_u, Eigen::MatrixXd first_v,
                                    Eigen::MatrixXd second_u, Eigen::MatrixXd second_v) {
    if (!initiated) refuse_not_initiated();
    // Both checked before either is taken: a refusal leaves the simulator
    // as it was.
    check_current_field(first_u, first_v);
    check_current_field(second_u, second_v);
    hold_records(CurrentRecord::pair(*CurrentRecord::of(first_u, first_v), 0,
                                     *CurrentRecord::of(second_u, second_v), 0));
    // u and v follow at once here, viewed or not, unlike after set_shared_records, which may leave
    // them behind.
    settle_currents();
}

void SIMULATOR::push_current_record(Eigen::MatrixXd _u, Eigen::MatrixXd _v) {
    if (!initiated) refuse_not_initiated();
    if (!current_records_) refuse_no_records();
    check_current_field(_u, _v);
    // The second record becomes the first, as set_currents would take it.
    const double scale = current_scale_;
    hold_records(CurrentRecord::pair(*held_records_, 1, *CurrentRecord::of(_u, _v), 0));
    current_scale_ = scale;
    settle_currents();
}

void SIMULATOR::set_shared_records(std::shared_ptr<const CurrentRecord> records) {
    if (!initiated) refuse_not_initiated();
    if (records->fields() != 2) {
        throw std::invalid_argument(
            "set_shared_records takes a pair of records (CurrentRecord.pair)");
    }
    check_current_record(*records);
    // The record is held, not copied, so simulators given the same pointer read the same cells.
    hold_records(std::move(records));
}

void SIMULATOR::set_current_blend(double weight, double scale) {
    if (!initiated) refuse_not_initiated();
    if (!current_records_) refuse_no_records();
    // Written as a negated range so that NaN is refused too. Both ends are allowed here, while a
    // weight worked out from times must stay below 1.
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
    // Equal times are accepted; time_the_blend handles that case separately.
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
    // Done at once, so that currents() shows the blend for the present step without waiting for
    // the next one.
    time_the_blend();
}

// The weight is the step's place between the two times. Step 30 at 60 seconds a step is t = 1800,
// which between 0 and 3600 gives 0.5.
void SIMULATOR::time_the_blend() {
    // The package's own arithmetic: t = step * seconds, then the weight.
    const double t = static_cast<double>(step_count) * current_seconds_per_step_;
    // Equal times would divide by zero. Only a step at exactly that time is accepted, and it reads
    // the first record alone.
    if (current_second_time_ == current_first_time_) {
        if (t != current_first_time_) {
            throw std::runtime_error(
                "the step's time lies outside the two records of currents held");
        }
        current_weight_ = 0.0;
        return;
    }
    const double weight = (t - current_first_time_) / (current_second_time_ - current_first_time_);
    // The second time itself is outside: at t = 3600 in the example the weight would be 1, and the
    // step belongs to the next pair.
    if (!(weight >= 0.0 && weight < 1.0)) {
        throw std::runtime_error("the step's time lies outside the two records of currents held");
    }
    current_weight_ = weight;
}

void SIMULATOR::set_wind(Eigen::VectorXd _wind_speed) {
    if (!initiated) refuse_not_initiated();
    supply_wind(_wind_speed);
}

// Held records and then the held field are asked before u and v, which may lag behind them. This
// way the answer is current without settling, which a const method could not do.
std::pair<Eigen::MatrixXd, Eigen::MatrixXd> SIMULATOR::currents() const {
    if (!initiated) refuse_not_initiated();
    if (current_records_ && (current_weight_ != 0.0 || current_scale_ != 1.0)) {
        // What the step reads, cell by cell, in the step's own operations.
        Eigen::MatrixXd u_field = held_records_->u_field(0);
        Eigen::MatrixXd v_field = held_records_->v_field(0);
        // At weight 0 the second record is not read at all. Otherwise the blend comes before the
        // scale: values 4 and 8 at weight 0.25 give 5, and scale 2 makes that 10.
        if (current_weight_ != 0.0) {
            const double first = 1.0 - current_weight_;
            const Eigen::MatrixXd second_u = held_records_->u_field(1);
            const Eigen::MatrixXd second_v = held_records_->v_field(1);
            u_field = (first * u_field.array() + current_weight_ * second_u.array()).matrix();
            v_field = (first * v_field.array() + current_weight_ * second_v.array()).matrix();
        }
        return {(u_field.array() * current_scale_).matrix(),
                (v_field.array() * current_scale_).matrix()};
    }
    if (current_records_) return {held_records_->u_field(0), held_records_->v_field(0)};
    if (held_field_) {
        return {(held_field_->u_field(0).array() * field_scale_).matrix(),
                (held_field_->v_field(0).array() * field_scale_).matrix()};
    }
    if (currents_transposed) return {u.view().transpose(), v.view().transpose()};
    return {u.matrix(), v.matrix()};
}

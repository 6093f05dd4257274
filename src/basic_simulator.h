// The simulation engine: every piece of state one study area needs (the map,
// the coefficients, the random engine, the scenario matrices) and the
// operations that set up a scenario, advance it and summarise it.
#pragma once

#include "cell_counts.h"
#include "current_record.h"
#include "instruction_set.h"
#include "map.h"
#include "random_stream.h"
#include "shared_matrix.h"

#include <Eigen/Core>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// What a refused input or call is about: the layers above name the input to
// blame from this, never from the message, whose words are free to change.
// `records`: a call about records of currents while none are held.
enum class Refusal { source, map, wind, currents, positions, not_initiated, records };

// The engine's refusals: std::runtime_error with the message a caller reads,
// and the kind of input refused.
class EngineRefusal : public std::runtime_error {
public:
    EngineRefusal(Refusal kind, const std::string& message)
        : std::runtime_error(message), kind(kind) {}
    Refusal kind;
};

// The kind's name as the Python layers spell it ("source", "not_initiated").
const char* refusal_name(Refusal kind);

// The whole state of a simulator as plain values: what `SIMULATOR::state`
// returns and `SIMULATOR::from_state` makes a simulator of, which then steps
// on exactly as the original would. Matrices keep the engine's own shapes
// and orientations; `map` is the map's cell values, size_y by size_x.
struct SimulatorState {
    // The layout of this struct; a state of any other is refused.
    static constexpr int kFormat = 1;
    int format = kFormat;
    double dt = 0;
    double kw = 0;
    double kc = 0;
    double gamma = 0;
    double flow = 0;
    int number_of_sources = 0;
    int max_contamination_value = 0;
    int source_fuel = 0;
    int random_seed = 0;
    float release_accumulator = 0;
    bool initiated = false;
    int step_count = 0;
    bool triangular = false;
    double triangular_amplitude = 0;
    double triangular_exponent = 0;
    Eigen::MatrixXi map;
    Mt19937Stream::Words random_stream{};
    Eigen::MatrixXi source_points;
    Eigen::MatrixXd contamination_position;
    Eigen::MatrixXi density;
    // Generated currents are size_x by size_y (transposed); supplied ones
    // size_y by size_x.
    bool currents_transposed = true;
    Eigen::MatrixXd u;
    Eigen::MatrixXd v;
    Eigen::VectorXd wind_speed;
    bool tracking_arrival = false;
    Eigen::MatrixXi first_arrival;
    // The particles' tags while add_particles has given some since the last
    // reset (one per particle), else none.
    bool tagging = false;
    std::vector<std::int32_t> particle_tags;
    bool console = true;
    std::map<std::string, long long, std::less<>> diagnostics;
    // Two records of currents held (set_current_records): u and v above are
    // the first, these the second (size_y by size_x), blended by the weight
    // and scaled by the scale. Empty with no records held.
    bool current_records = false;
    Eigen::MatrixXd second_u;
    Eigen::MatrixXd second_v;
    double current_weight = 0;
    double current_scale = 1;
    // The records' times, when the step works the weight out itself
    // (set_current_times).
    bool current_timed = false;
    double current_first_time = 0;
    double current_second_time = 0;
    double current_seconds_per_step = 0;
};

// What simulators derive from their map and never change after: the map,
// the coordinate grids, the water mask and the plan the smoothed density
// follows. Made once with a simulator's map (SIMULATOR::area); the
// simulators made on one (SIMULATOR's area constructor) hold it between
// them instead of a copy each.
struct StudyArea {
    std::shared_ptr<const MAP> map;
    // SIMULATOR::x and y read these blocks.
    SharedMatrix<int> x;
    SharedMatrix<int> y;
    // Per cell, column-major like density: the map value is exactly 1.
    std::vector<unsigned char> water;
    // The visitable cells as the smoothed density goes through them: runs of
    // cells that follow each other down a column and are all open water
    // (all 25 neighbours count) or all near land or the edge, in the order
    // of map->visitable. Only the runs and the cells near land are listed; a
    // field adds nothing up over the rest of the map.
    struct SmoothingRun {
        Eigen::Index first;  // the cell index of the run's first cell
        int length;
        bool open;
    };
    std::vector<SmoothingRun> smoothing_runs;
    // Per cell of the runs near land, in order: bit k set when neighbour k
    // (in the order the sums are formed) counts, and kDivisorPositive when
    // the cell's divisor, kernel_sum less the weights of the neighbours that
    // do not count, is above zero.
    std::vector<std::uint32_t> edge_neighbours;
    static constexpr std::uint32_t kDivisorPositive = std::uint32_t{1} << 31;
    // What it holds, in bytes.
    std::size_t bytes() const;
};

class SIMULATOR {
public:
    double dt;
    double kw;
    double kc;
    double gamma;
    double flow;
    int number_of_sources;
    int max_contamination_value;
    int source_fuel;
    int random_seed;
    float release_accumulator;
    bool initiated;
    int step_count;
    double sigma;
    double kernel[5][5];
    double kernel_sum;
    // The study area's map (area()).
    std::shared_ptr<const MAP> map;
    std::random_device rd;
    // The engine's MT19937 stream: std::mt19937's, output for output.
    Mt19937Stream gen;
    bool triangular;
    double triangular_amplitude;
    double triangular_exponent;
    SharedMatrix<int> source_points;
    SharedMatrix<double> contamination_position;
    CellCounts density;
    SharedMatrix<int> x;
    SharedMatrix<int> y;
    SharedMatrix<double> v;
    SharedMatrix<double> u;
    // A column of two entries once a scenario is set.
    SharedMatrix<double> wind_speed;

    // True when u and v were generated (size_x by size_y, read at (column,
    // row) of a cell); false when they were supplied in the map's own
    // orientation (size_y by size_x, read at (row, column)).
    bool currents_transposed = true;

    // Serialises reset, step and get_normalized_density of callers that share
    // one simulator across threads; the engine itself never takes it.
    std::mutex call_mutex;

    // When false, the engine's console lines are counted in diagnostics
    // instead of printed: key, the line's fixed text (the format of a
    // formatted one); value, how many since construction.
    bool console = true;
    // Looked up by the line's fixed text as it stands, without making a
    // string of it for every line counted.
    std::map<std::string, long long, std::less<>> diagnostics;

    // Per cell (size_y by size_x, like density): the step_count at which the
    // cell first held a particle since the last reset, -1 for never. 0 by 0
    // while arrival tracking is off.
    SharedMatrix<int> first_arrival;
    bool tracking_arrival = false;
    // One label per particle, in contamination_position's order, kept from
    // the first add_particles until the next reset: the tag add_particles
    // gave it, 0 for the others. Empty while no particle was added, when
    // every particle's tag is 0, so that a step without it costs nothing.
    std::vector<std::int32_t> particle_tags;
    bool tagging = false;

    SIMULATOR(std::string path, double _dt, double _kw, double _kc, double _gamma, double _flow,
              int _number_of_sources, int _max_contamination_value, int _source_fuel,
              int _random_seed, bool _triangular);
    SIMULATOR(Eigen::MatrixXi base_matrix, double _dt, double _kw, double _kc, double _gamma,
              double _flow, int _number_of_sources, int _max_contamination_value, int _source_fuel,
              int _random_seed, bool _triangular);
    // A simulator of `area`'s map, as the matrix constructor makes one of
    // it, step for step and bit for bit, holding the area as it is (shared
    // with the other simulators made on it) instead of building its own.
    // std::invalid_argument for no area.
    SIMULATOR(std::shared_ptr<const StudyArea> area, double _dt, double _kw, double _kc,
              double _gamma, double _flow, int _number_of_sources, int _max_contamination_value,
              int _source_fuel, int _random_seed, bool _triangular);
    // What this simulator derived from its map, to make others on it.
    const std::shared_ptr<const StudyArea>& area() const { return area_; }

    // Random draws; every random number of the engine comes from these.
    int uniform_int(int a, int b);
    // Two engine outputs, the first one the low half: s = w1 + w2 * 2^32,
    // scaled by 2^-64 and held below 1.
    double canonical() {
        const std::uint32_t w1 = gen();
        const std::uint32_t w2 = gen();
        return canonical_of(w1, w2);
    }
    double uniform_real(double a, double b) { return canonical() * (b - a) + a; }
    // The random jump of one particle: gamma * uniform_real(-2, 2) for the
    // first coordinate, then for the second. Its four engine outputs are
    // taken together, inline in the loops that call it.
    __attribute__((flatten)) std::pair<double, double> jump(double scale) {
        Mt19937Stream::result_type w[4];
        gen.take(w);
        const double first = scale * (canonical_of(w[0], w[1]) * 4.0 + -2.0);
        const double second = scale * (canonical_of(w[2], w[3]) * 4.0 + -2.0);
        return {first, second};
    }

    // Everything this simulator holds, as values.
    SimulatorState state() const;
    // A simulator in `state`, or std::invalid_argument naming the first
    // member that does not fit the others (a shape, a particle outside the
    // map, a count that is not the particles', a value that is not finite).
    static std::unique_ptr<SIMULATOR> from_state(const SimulatorState& state);

    void reset(int _seed, Eigen::MatrixXi _source_points_pos, Eigen::MatrixXd _v,
               Eigen::MatrixXd _u, Eigen::VectorXd _wind_speed,
               Eigen::MatrixXd _contamination_position);
    // reset with the current field of `field` (a single record) times
    // `scale` in place of _u and _v: the scenario reset(seed, sources,
    // u * scale, v * scale, wind, positions) sets up, bit for bit, refusals
    // and their messages included, with each cell's product formed by the
    // step, where reset would have stored it, and the field held as it is,
    // perhaps shared with other simulators, without a copy. u and v follow
    // at once while a view holds either, and otherwise when read
    // (settle_currents). std::invalid_argument, before anything changes, for
    // a pair or a scale that is not finite.
    void reset_with_record(int _seed, Eigen::MatrixXi _source_points_pos,
                           std::shared_ptr<const CurrentRecord> field, double scale,
                           Eigen::VectorXd _wind_speed, Eigen::MatrixXd _contamination_position);
    // Whether the step reads a field of reset_with_record.
    bool holds_shared_field() const { return held_field_ != nullptr; }
    // Gives the sources `fuel` particles to release, all together, and starts
    // the release afresh (release_accumulator 0), as a newly made simulator
    // has them: reset keeps what earlier runs used of both, so a simulator
    // reused for another run takes this first, then reset, and runs as a
    // new one would. Draws nothing and changes nothing else.
    void refuel(int fuel);
    void step();
    // `steps` steps; the same as calling step that many times.
    void advance(long long steps);
    // Replace the forcing of an initiated scenario between steps, with the
    // checks reset applies to supplied fields; u and v in the map's
    // orientation.
    void set_currents(Eigen::MatrixXd _u, Eigen::MatrixXd _v);
    // set_currents(u * factor, v * factor) of the currents the step reads
    // (currents()), each product the one double multiplication it is there,
    // without the fields leaving the engine.
    void scale_currents(double factor);
    // Two records of currents, as set_currents takes them (size_y by size_x),
    // that the step blends: a particle reads ((1 - weight) * first + weight *
    // second) * scale at its cell, with weight 0 and scale 1 until
    // set_current_blend says otherwise. push_current_record makes the
    // second record the first and takes a new second. set_currents and reset
    // let go of both.
    void set_current_records(Eigen::MatrixXd first_u, Eigen::MatrixXd first_v,
                             Eigen::MatrixXd second_u, Eigen::MatrixXd second_v);
    void push_current_record(Eigen::MatrixXd _u, Eigen::MatrixXd _v);
    // The same with a pair of records made already (CurrentRecord::pair),
    // perhaps held by other simulators too: checked against the map as two
    // fields are, then held as it is, without a copy.
    void set_shared_records(std::shared_ptr<const CurrentRecord> records);
    // u and v hold the first record held (or the field of reset_with_record
    // times its scale): they follow it at once while a view holds either, and
    // on this call otherwise.
    void settle_currents();
    void set_current_blend(double weight, double scale);
    // The records' times (seconds) and the length of a step: each step then
    // takes the weight (t - first_time) / (second_time - first_time) at its
    // own time t = step_count * seconds_per_step (0 where the times are
    // equal), as the package worked it out per step, and refuses a time
    // outside the two. set_current_blend, push_current_record,
    // set_current_records, set_currents and reset end it.
    void set_current_times(double first_time, double second_time, double seconds_per_step,
                           double scale);
    bool holds_current_records() const { return current_records_; }
    double current_weight() const { return current_weight_; }
    double current_record_scale() const { return current_scale_; }
    void set_wind(Eigen::VectorXd _wind_speed);
    // (u, v) as the step reads them, in the map's orientation.
    std::pair<Eigen::MatrixXd, Eigen::MatrixXd> currents() const;
    // Starts (recording the cells occupied now at the current step_count) or
    // stops keeping first_arrival.
    void track_arrival(bool on);
    // Appends particles at the given positions (2 x n: row coordinate, then
    // column coordinate, per column) to an initiated scenario and counts
    // them, in their order, without the capacity test and without drawing:
    // the random stream, the fuel, the release accumulator and step_count
    // stay as they are. Every position must lie in a water cell; otherwise
    // nothing is added. `tags` (n values, or none for all 0) label the new
    // particles in particle_tags.
    void add_particles(const Eigen::MatrixXd& positions,
                       const std::vector<std::int32_t>& tags = {});
    Eigen::VectorXd get_closest_neighbourgh(Eigen::VectorXd position);
    Eigen::MatrixXd get_normalized_density(bool gaussian);
    // Writes what get_normalized_density returns into size_y x size_x
    // doubles, element (r, c) at out + r * row_stride + c * column_stride
    // (strides in elements).
    void get_normalized_density_into(double* out, Eigen::Index row_stride,
                                     Eigen::Index column_stride, bool gaussian);
    // The field get_normalized_density would give were the cells' counts
    // `counts` (size_y x size_x, column-major like density), into `out`
    // (column-major too). It reads only what construction made (the map,
    // the kernel, the smoothing plan and the capacity), never the particles
    // or the counts, so it runs beside a step on another thread, without
    // the call lock: a recorded run smooths the counts of an output time
    // while the next steps are made.
    void normalized_density_of(const int* counts, double* out, bool gaussian) const;
    // How the smoothed field adds up runs of open-water cells down a column:
    // one cell at a time (portable), or several side by side in SSE2, AVX2 or
    // AVX-512 lanes, read once per field. All of them give the same bits.
    struct Smoothing {
        static bool built_with(InstructionSet set);
    };
    using SmoothingKernels = KernelSwitch<Smoothing>;
    // Deletes one column of `matrix` in place, for callers of the engine's
    // interface; the step drops particles in its own pass instead.
    void removeColumn(Eigen::MatrixXd& matrix, unsigned int column);

    void generate_triangular_currents();
    void generate_cellular_currents();

    // The cell coordinate of a position coordinate: truncated toward zero,
    // and the most negative int for anything that does not fit (NaN too).
    static int cell_of(double coordinate);

private:
    struct Position {
        double first;
        double second;
    };

    // Both public constructors end here; `make_map` builds the map once
    // the arguments are stored (a bad number of sources is refused before
    // any file is read).
    using MapMaker = std::function<std::unique_ptr<MAP>()>;
    SIMULATOR(const MapMaker& make_map, double _dt, double _kw, double _kc, double _gamma,
              double _flow, int _number_of_sources, int _max_contamination_value, int _source_fuel,
              int _random_seed, bool _triangular);
    // The stages of construction after the map, in their order; the first
    // and the last build the study area.
    void build_coordinate_grids(StudyArea& area);
    void seed_engine();
    void compute_kernel();
    void build_neighbour_masks(StudyArea& area);
    std::shared_ptr<const StudyArea> area_;

    // The stages of reset, in the order it runs them.
    void take_sources(const Eigen::MatrixXi& points);
    void take_wind(const Eigen::VectorXd& wind);
    void place_starting_particles(const Eigen::MatrixXd& positions);
    void take_currents(const Eigen::MatrixXd& u_field, const Eigen::MatrixXd& v_field);
    // Refuses a field reset_with_record cannot take as reset would refuse
    // the scaled fields; changes nothing the step reads.
    void check_shared_field(const CurrentRecord& field, double scale);
    void take_shared_field(std::shared_ptr<const CurrentRecord> field, double scale);
    void count_particles();
    // The stages of reset before the currents: the seed, then the sources,
    // the wind and the starting particles.
    void reset_before_currents(int seed, const Eigen::MatrixXi& points, const Eigen::VectorXd& wind,
                               const Eigen::MatrixXd& positions);
    // New starting particles have no tags.
    void forget_tags() {
        tagging = false;
        std::vector<std::int32_t>().swap(particle_tags);
    }
    // The supplied-field parts of the wind and current stages, which
    // set_wind and set_currents share.
    void supply_wind(const Eigen::VectorXd& wind);
    void supply_currents(const Eigen::MatrixXd& u_field, const Eigen::MatrixXd& v_field);
    // Lays u and v out as the step reads them.
    void interleave_currents();

    // Every console line of the simulator goes through here: printed, or
    // counted under `kind` while the console is off.
    void report(const char* kind, const std::string& line);
    void report(const char* line) { report(line, line); }
    // Reports the formatted message, then throws it as an EngineRefusal of `kind`.
    [[noreturn]] void fail(Refusal kind, const char* format, ...)
        __attribute__((format(printf, 3, 4)));
    // The refusal of every call that needs a scenario before the first reset.
    [[noreturn]] __attribute__((cold, noinline)) static void refuse_not_initiated();
    // Off the step's path: kept out of line so that it costs the loop nothing.
    __attribute__((cold, noinline)) void report_erased(bool left_map, double first, double second);

    // How the step reads a cell's current: the one field as it is, the
    // shared field scaled, the first record scaled, or the two records blended and scaled.
    enum CurrentRead { kOneField, kScaledField, kScaledRecord, kBlendedRecords };
    template <bool kTrackArrival, bool kTags, int kCurrentRead>
    void move_particles();
    template <bool kTrackArrival, bool kTags>
    void move_particles_reading_currents();
    void check_current_field(const Eigen::MatrixXd& u_field, const Eigen::MatrixXd& v_field);
    void check_current_record(const CurrentRecord& record);
    [[noreturn]] __attribute__((cold, noinline)) static void refuse_no_records();
    void hold_records(std::shared_ptr<const CurrentRecord> records);
    void let_go_of_records();
    // Marks the occupied cells that have no arrival yet with `stamp`.
    void record_arrivals(int stamp);

    void plain_density(const int* counts, double* out) const;
    void smoothed_density(const int* counts, double* out) const;
    bool inside(int r, int c) const {
        return r >= 0 && r <= map->size_y - 1 && c >= 0 && c <= map->size_x - 1;
    }
    static double canonical_of(std::uint32_t low, std::uint32_t high) {
        const double s = static_cast<double>(low) + static_cast<double>(high) * 4294967296.0;
        const double q = s * 0x1p-64;
        return q >= 1.0 ? 1.0 - 0x1p-53 : q;
    }
    Eigen::Index cell_index(int r, int c) const {
        return static_cast<Eigen::Index>(r) +
               static_cast<Eigen::Index>(c) * static_cast<Eigen::Index>(map->size_y);
    }
    int map_value(int r, int c) const {
        return map->grid.at(static_cast<std::size_t>(c)).second[static_cast<std::size_t>(r)];
    }
    // The nearest-cell search without allocations; true when it found room.
    bool find_closest(Position& position);
    // One ring of it. Each returns the number of candidates the ring holds,
    // and when there are any, draws one and moves `position` there.
    struct WindowRows;
    int search_ring_by_window(int r, WindowRows& rows, Position& position);
    int search_ring_by_runs(int r, int r0, int c0, Position& position);
    int search_ring_by_cells(int r, Position& position);
    // The source release stage of the step.
    void release_from_sources();

    using SmoothingRun = StudyArea::SmoothingRun;
    static constexpr std::uint32_t kDivisorPositive = StudyArea::kDivisorPositive;
    // The area's water mask.
    const unsigned char* water() const { return area_->water.data(); }
    void plan_smoothing(const std::vector<unsigned char>& included, StudyArea& area);
    // (v, u) of every cell, in density's order; filled by reset.
    std::vector<double> currents_;
    // The pair of records the step blends while current_records_, read in
    // place of currents_. u and v lag behind its first record while
    // currents_lag_ (see settle_currents).
    bool current_records_ = false;
    std::shared_ptr<const CurrentRecord> held_records_;
    bool currents_lag_ = false;
    // The field of reset_with_record, read in place of currents_ (each
    // cell's (v, u) times field_scale_) while no records are held; u and v
    // lag behind it while currents_lag_.
    std::shared_ptr<const CurrentRecord> held_field_;
    double field_scale_ = 1.0;
    // The largest magnitude of the last field held, measured once for all
    // the resets that hold it: a product u * scale overflows exactly when
    // the largest's does.
    std::weak_ptr<const CurrentRecord> measured_field_;
    double field_largest_ = 0.0;
    // The field check_shared_field measured, until take_shared_field holds it.
    const CurrentRecord* measuring_ = nullptr;
    double current_weight_ = 0.0;
    double current_scale_ = 1.0;
    bool current_timed_ = false;
    double current_first_time_ = 0.0;
    double current_second_time_ = 0.0;
    double current_seconds_per_step_ = 0.0;
    void time_the_blend();
    // Candidates of the current ring of the nearest-cell search.
    std::vector<Position> candidates_;
    // Rings up to this are searched with one word of the summary per row.
    static constexpr int kWindowRings = 31;
    // The summary's rows around the cell (r0, c0) of a search, each read once
    // and shared by all the rings of the search up to kWindowRings: entry a +
    // kWindowRings holds map row r0 + a from column c0 - shift on (bit j for
    // column c0 - shift + j), cut at the map's last column. Ring r reads rows
    // r0 - r and r0 + r; the rings before it read the others.
    struct WindowRows {
        int r0;
        int c0;
        int shift;
        std::uint64_t in_map;
        std::uint64_t word[2 * kWindowRings + 1];
    };
    // Column-major room for a density written to a differently laid out
    // destination.
    std::vector<double> density_scratch_;
    // Cells a step moved a particle into while they were empty, for the
    // arrival record; room for one per particle.
    std::vector<Eigen::Index> entered_cells_;
};

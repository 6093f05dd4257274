// A simulator's whole state taken and made again: the stream's place against
// std::mt19937 at every offset around a generation's end, a simulator made
// from a state stepping on exactly as the one it was taken from (after 0, 1
// and many steps, with searches, arrival records, supplied and generated
// currents, on every stream kernel), and every refusal of an altered state.
#include "simulator_support.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

using namespace simtest;

namespace {

using Kernel = InstructionSet;

std::vector<Kernel> kernels() {
    std::vector<Kernel> found;
    for (Kernel kernel : {Kernel::portable, Kernel::sse2, Kernel::avx2}) {
        if (Mt19937Stream::Kernels::available(kernel)) found.push_back(kernel);
    }
    return found;
}

class UsingKernel {
public:
    explicit UsingKernel(Kernel kernel) : previous_(Mt19937Stream::Kernels::in_use()) {
        EXPECT_TRUE(Mt19937Stream::Kernels::use(kernel));
    }
    ~UsingKernel() { Mt19937Stream::Kernels::use(previous_); }
    UsingKernel(const UsingKernel&) = delete;
    UsingKernel& operator=(const UsingKernel&) = delete;

private:
    Kernel previous_;
};

// A std::mt19937 made from the words as libstdc++ reads its text form: the
// 624 words, then its position, at the end of its buffer.
std::mt19937 engine_of(const Mt19937Stream::Words& words) {
    std::ostringstream text;
    for (auto word : words) text << word << ' ';
    text << 624;
    std::istringstream in(text.str());
    std::mt19937 engine;
    in >> engine;
    return engine;
}

template <typename Derived>
bool same_bits(const Eigen::DenseBase<Derived>& a, const Eigen::DenseBase<Derived>& b) {
    using Scalar = typename Derived::Scalar;
    if (a.rows() != b.rows() || a.cols() != b.cols()) return false;
    if (a.size() == 0) return true;
    const Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic> x = a;
    const Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic> y = b;
    return std::memcmp(x.data(), y.data(), sizeof(Scalar) * static_cast<std::size_t>(x.size())) ==
           0;
}

// Everything a later step can read or a caller can see, compared bit for bit.
void expect_same(const SIMULATOR& a, const SIMULATOR& b) {
    EXPECT_TRUE(same_bits(a.contamination_position.view(), b.contamination_position.view()));
    EXPECT_TRUE(a.density.view() == b.density.view());
    EXPECT_TRUE(a.source_points.view() == b.source_points.view());
    EXPECT_TRUE(same_bits(a.u.view(), b.u.view()));
    EXPECT_TRUE(same_bits(a.v.view(), b.v.view()));
    EXPECT_TRUE(same_bits(a.wind_speed.view(), b.wind_speed.view()));
    EXPECT_TRUE(a.first_arrival.view() == b.first_arrival.view());
    EXPECT_EQ(a.source_fuel, b.source_fuel);
    EXPECT_EQ(std::memcmp(&a.release_accumulator, &b.release_accumulator, sizeof(float)), 0);
    EXPECT_EQ(a.step_count, b.step_count);
    EXPECT_EQ(a.initiated, b.initiated);
    EXPECT_EQ(a.random_seed, b.random_seed);
    EXPECT_TRUE(a.gen == b.gen);
    EXPECT_EQ(a.diagnostics, b.diagnostics);
    if (a.initiated) {
        const auto [au, av] = a.currents();
        const auto [bu, bv] = b.currents();
        EXPECT_TRUE(same_bits(au, bu));
        EXPECT_TRUE(same_bits(av, bv));
    }
}

}  // namespace

// The words state() gives are the stream's place: any MT19937 given them
// continues with the stream's outputs, and set_state continues from them,
// wherever in a generation the stream stands and however it got there.
TEST(StreamState, WordsContinueTheStreamAtEveryOffset) {
    const std::vector<unsigned long long> offsets = {0,   1,   2,   127, 128,  129,  500,  623,
                                                     624, 625, 751, 752, 1247, 1248, 1249, 5000};
    for (Kernel kernel : kernels()) {
        UsingKernel using_kernel(kernel);
        for (std::uint32_t seed : {0u, 5489u, 0xffffffffu}) {
            for (unsigned long long offset : offsets) {
                SCOPED_TRACE(std::to_string(seed) + " at " + std::to_string(offset));
                std::mt19937 reference(seed);
                reference.discard(offset);
                // Reached by single outputs, and by peeking and taking in
                // fours, the way the step reads it.
                Mt19937Stream single(seed);
                for (unsigned long long k = 0; k < offset; ++k) single();
                Mt19937Stream taken(seed);
                unsigned long long left = offset;
                while (left >= 4) {
                    (void)taken.peek(0, 4);
                    Mt19937Stream::result_type w[4];
                    taken.take(w);
                    left -= 4;
                }
                taken.skip(left);
                for (const Mt19937Stream* stream : {&single, &taken}) {
                    const Mt19937Stream::Words words = stream->state();
                    std::mt19937 from_words = engine_of(words);
                    Mt19937Stream restored;
                    restored.set_state(words);
                    std::mt19937 check = reference;
                    for (int k = 0; k < 1300; ++k) {
                        const auto expected = static_cast<std::uint32_t>(check());
                        ASSERT_EQ(static_cast<std::uint32_t>(from_words()), expected) << k;
                        ASSERT_EQ(restored(), expected) << k;
                    }
                }
            }
        }
    }
}

namespace {

Eigen::MatrixXi coast() {
    Eigen::MatrixXi map = water(36, 28);
    map.block(8, 10, 6, 5).setZero();
    map.col(0).setZero();
    map(30, 20) = 2;  // neither water nor land: counted by the smoothing only
    return map;
}

struct Case {
    const char* name;
    bool triangular;
    bool supplied;
    bool track;
    int capacity;
};

std::unique_ptr<SIMULATOR> started(const Case& c) {
    Params p;
    p.dt = 1.0;
    p.flow = 40.0;
    p.gamma = 0.7;
    p.capacity = c.capacity;
    p.fuel = 4000;
    p.sources = 2;
    p.seed = 11;
    p.triangular = c.triangular;
    auto sim = make_sim(coast(), p);
    if (c.track) sim->track_arrival(true);
    if (c.supplied) {
        Eigen::MatrixXd u = Eigen::MatrixXd::Constant(36, 28, 0.03);
        Eigen::MatrixXd v = Eigen::MatrixXd::Constant(36, 28, -0.02);
        sim->reset(-1, points({{4, 4}, {30, 25}}), v, u, Eigen::Vector2d(0.1, 0.05),
                   Eigen::MatrixXd());
    } else {
        sim->reset(-1, Eigen::MatrixXi(), Eigen::MatrixXd(), Eigen::MatrixXd(), Eigen::VectorXd(),
                   Eigen::MatrixXd());
    }
    return sim;
}

// The forcing handed in between steps, the same for both simulators.
void force(SIMULATOR& sim, int k) {
    if (k % 7 == 3) sim.set_wind(Eigen::Vector2d(0.05 * (k % 5) - 0.1, 0.002 * k));
    if (k % 11 == 5) {
        sim.set_currents(Eigen::MatrixXd::Constant(36, 28, 0.002 * k),
                         Eigen::MatrixXd::Constant(36, 28, -0.03));
    }
}

}  // namespace

// Made from its state after 0, 1 and many steps, a simulator steps on
// exactly as the one it came from: positions, counts, fuel, the accumulator,
// arrivals, console lines and the stream's place, on every kernel.
TEST(SimulatorState, RestoredSimulatorStepsOnExactly) {
    const Case cases[] = {
        {"cellular, full cells, arrivals", false, false, true, 2},
        {"triangular", true, false, false, 5},
        {"supplied and changed forcing, arrivals", false, true, true, 3},
    };
    for (Kernel kernel : kernels()) {
        UsingKernel using_kernel(kernel);
        for (const Case& c : cases) {
            for (int before : {0, 1, 37}) {
                SCOPED_TRACE(std::string(c.name) + " after " + std::to_string(before));
                auto original = started(c);
                for (int k = 0; k < before; ++k) {
                    if (c.supplied) force(*original, k);
                    original->step();
                }
                const SimulatorState state = original->state();
                auto restored = SIMULATOR::from_state(state);
                expect_same(*original, *restored);
                std::string printed[2];
                for (int which = 0; which < 2; ++which) {
                    SIMULATOR& sim = which == 0 ? *original : *restored;
                    CoutCapture capture;
                    for (int k = before; k < before + 60; ++k) {
                        if (c.supplied) force(sim, k);
                        sim.step();
                    }
                    printed[which] = capture.text();
                }
                expect_same(*original, *restored);
                EXPECT_EQ(printed[0], printed[1]);
                // The runs did draw, search and spread.
                EXPECT_GT(original->contamination_position.cols(), 40);
            }
        }
    }
}

// A simulator never reset, and one whose state is taken twice, round-trip.
TEST(SimulatorState, StateOfAStateIsTheSame) {
    auto fresh = make_sim(coast());
    auto again = SIMULATOR::from_state(fresh->state());
    expect_same(*fresh, *again);
    EXPECT_FALSE(again->initiated);
    EXPECT_THROW(again->step(), std::runtime_error);

    Case c{"", false, false, true, 2};
    auto sim = started(c);
    sim->advance(20);
    auto copy = SIMULATOR::from_state(SIMULATOR::from_state(sim->state())->state());
    expect_same(*sim, *copy);
}

// Each alteration is refused with the member it concerns named, before any
// simulator is made.
TEST(SimulatorState, AlteredStatesAreRefusedNamingWhatIsWrong) {
    Case c{"", false, false, true, 2};
    auto sim = started(c);
    sim->advance(15);
    const SimulatorState good = sim->state();
    ASSERT_GT(good.contamination_position.cols(), 3);
    struct Alteration {
        const char* expected;
        std::function<void(SimulatorState&)> alter;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Alteration alterations[] = {
        {"format version 2, where this engine reads 1", [](SimulatorState& s) { s.format = 2; }},
        {"format version 0", [](SimulatorState& s) { s.format = 0; }},
        {"source_points is 2 x 3 where it should be 2 x 2",
         [](SimulatorState& s) { s.source_points.conservativeResize(2, 3); }},
        {"source 0 at 9,11 is not a water cell",
         [](SimulatorState& s) { s.source_points(0, 0) = 9, s.source_points(1, 0) = 11; }},
        {"contamination_position is 3 x",
         [](SimulatorState& s) {
             s.contamination_position.conservativeResize(3, s.contamination_position.cols());
         }},
        {"particle 2 at 36,", [](SimulatorState& s) { s.contamination_position(0, 2) = 36.0; }},
        {"particle 1 at -1.5,", [](SimulatorState& s) { s.contamination_position(0, 1) = -1.5; }},
        {"contamination_position holds nan at 1,3, which is not finite",
         [nan](SimulatorState& s) { s.contamination_position(1, 3) = nan; }},
        {"density counts",
         [](SimulatorState& s) {
             const int r = static_cast<int>(s.contamination_position(0, 0));
             const int col = static_cast<int>(s.contamination_position(1, 0));
             s.density(r, col) += 1;
         }},
        {"density is 36 x 27 where it should be 36 x 28",
         [](SimulatorState& s) { s.density.conservativeResize(36, 27); }},
        {"u is 36 x 28 where it should be 28 x 36", [](SimulatorState& s) { s.u.resize(36, 28); }},
        {"v holds inf at", [](SimulatorState& s) { s.v(4, 5) = 1.0 / 0.0; }},
        {"wind_speed holds nan", [nan](SimulatorState& s) { s.wind_speed(1) = nan; }},
        {"wind_speed is 3 x 1", [](SimulatorState& s) { s.wind_speed.resize(3); }},
        {"first_arrival holds step 16, outside -1 .. step_count 15",
         [](SimulatorState& s) { s.first_arrival(0, 5) = 16; }},
        {"first_arrival is 0 x 0 where it should be 36 x 28",
         [](SimulatorState& s) { s.first_arrival.resize(0, 0); }},
        {"first_arrival is 36 x 28 where it should be 0 x 0",
         [](SimulatorState& s) { s.tracking_arrival = false; }},
        {"step_count is -1", [](SimulatorState& s) { s.step_count = -1; }},
        {"release_accumulator is not finite",
         [](SimulatorState& s) { s.release_accumulator = std::numeric_limits<float>::infinity(); }},
        {"number_of_sources is -2", [](SimulatorState& s) { s.number_of_sources = -2; }},
        {"30 x 28", [](SimulatorState& s) { s.map.conservativeResize(30, 28); }},
    };
    for (const Alteration& alteration : alterations) {
        SCOPED_TRACE(alteration.expected);
        SimulatorState altered = good;
        alteration.alter(altered);
        CoutCapture capture;
        try {
            SIMULATOR::from_state(altered);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& error) {
            const std::string message = error.what();
            EXPECT_EQ(message.rfind("simulator state: ", 0), 0u) << message;
            EXPECT_NE(message.find(alteration.expected), std::string::npos) << message;
        }
        EXPECT_EQ(capture.text(), "");
    }
    // The good state itself still makes a simulator.
    EXPECT_NO_THROW(SIMULATOR::from_state(good));
}

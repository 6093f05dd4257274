"""A plain, slow Python model of the brinelark engine, used as the oracle of
the bit-exact tests.

Everything here is written out step by step: the Mersenne Twister, the three
draw kinds, scenario set-up, the time step (removing particles one at a time
and appending new ones), the ring search and the density field. Arithmetic is
done on Python floats (IEEE doubles) in the same order as the engine's; the
single-precision release accumulator is rounded through numpy.float32, and the
extended-precision quotient of the cellular field is computed exactly with
fractions. numpy is used only to hand the state out as arrays.

Use small maps: the model is a few thousand times slower than the engine.
"""

import math
from fractions import Fraction

import numpy as np

INT32_MIN = -(2**31)
TWO32 = 2**32
MASK32 = 0xFFFFFFFF


class ModelError(RuntimeError):
    """What the engine raises as std::runtime_error."""


# ---------------------------------------------------------------- MT19937


class MT19937:
    """32-bit Mersenne Twister with the standard parameters and the
    init_genrand seeding (the seeding of std::mt19937, not of Python's own
    random module)."""

    N = 624
    M = 397

    def __init__(self, seed=5489):
        self.seed(seed)

    def seed(self, value):
        mt = [0] * self.N
        mt[0] = value & MASK32
        for i in range(1, self.N):
            prev = mt[i - 1]
            mt[i] = (1812433253 * (prev ^ (prev >> 30)) + i) & MASK32
        self.mt = mt
        self.index = self.N
        self.count = 0

    def _twist(self):
        mt = self.mt
        n, m = self.N, self.M
        for i in range(n):
            y = (mt[i] & 0x80000000) | (mt[(i + 1) % n] & 0x7FFFFFFF)
            value = mt[(i + m) % n] ^ (y >> 1)
            if y & 1:
                value ^= 0x9908B0DF
            mt[i] = value
        self.index = 0

    def __call__(self):
        if self.index >= self.N:
            self._twist()
        y = self.mt[self.index]
        self.index += 1
        self.count += 1
        y ^= y >> 11
        y ^= (y << 7) & 0x9D2C5680
        y ^= (y << 15) & 0xEFC60000
        y ^= y >> 18
        return y & MASK32


# ---------------------------------------------------------------- numbers


def f32(value):
    """Round a double to single precision (nearest, ties to even)."""
    return float(np.float32(value))


def ieee_div(a, b):
    """a / b with IEEE semantics for a zero divisor (Python raises there)."""
    if b != 0.0:
        return a / b
    if a != a or a == 0.0:
        return math.nan
    sign = math.copysign(1.0, a) * math.copysign(1.0, b)
    return math.copysign(math.inf, sign)


def cell_of(value):
    """Truncation toward zero to a 32-bit int; NaN, infinities and anything
    that does not fit give the most negative int."""
    if value != value or not (-2147483649.0 < value < 2147483648.0):
        return INT32_MIN
    return int(value)


def round_to_bits(x, bits):
    """Round a positive Fraction to the nearest number with a `bits`-bit
    significand, ties to even."""
    assert x > 0
    e = x.numerator.bit_length() - x.denominator.bit_length()
    if Fraction(2) ** e > x:
        e -= 1
    scale = Fraction(2) ** (bits - 1 - e)
    scaled = x * scale
    n = scaled.numerator // scaled.denominator
    rest = scaled - n
    if rest > Fraction(1, 2) or (rest == Fraction(1, 2) and n % 2 == 1):
        n += 1
    return n / scale


_PI_DIGITS = "3.14159265358979323846264338327950288419716939937510582097494459230781640628"
# pi rounded to a 64-bit significand: the x86 long double value of pi.
PI_LONG_DOUBLE = round_to_bits(Fraction(_PI_DIGITS), 64)


def pi_over_long_double(length):
    """pi (long double) / length (double), rounded to long double, then to double."""
    quotient = round_to_bits(PI_LONG_DOUBLE / Fraction(length), 64)
    return float(quotient)


def ramp(n):
    """Integer coordinate ramp: k * (n // (n - 1)); [1] for n = 1."""
    if n <= 0:
        return []
    if n == 1:
        return [1]
    return [k * (n // (n - 1)) for k in range(n)]


def eigen_row(values):
    """Eigen's default stream format of a 1 x n row (precision 6)."""
    texts = ["%g" % v for v in values]
    width = max(len(t) for t in texts)
    return " ".join(t.rjust(width) for t in texts)


# ---------------------------------------------------------------- simulator


class Model:
    def __init__(self, base_matrix, _dt=10.0, _kw=0.5, _kc=1.0, _gamma=1.0, _flow=50.0,
                 _number_of_sources=3, _max_contamination_value=5, _source_fuel=1000,
                 _random_seed=-1, _triangular=False):
        if _random_seed == -1:
            raise ValueError("the model needs a fixed seed")
        if _number_of_sources < 0:
            raise ModelError("number of sources must not be negative, got %d" % _number_of_sources)
        grid = np.asarray(base_matrix, dtype=np.int32)
        if grid.ndim == 1:
            grid = grid.reshape(-1, 1)
        self.dt = float(_dt)
        self.kw = float(_kw)
        self.kc = float(_kc)
        self.gamma = float(_gamma)
        self.flow = float(_flow)
        self.number_of_sources = int(_number_of_sources)
        self.max_contamination_value = int(_max_contamination_value)
        self.source_fuel = int(_source_fuel)
        self.random_seed = int(_random_seed)
        self.triangular = bool(_triangular)
        self.release_accumulator = 0.0
        self.initiated = False
        self.step_count = 0
        self.sigma = 1.0
        self.triangular_amplitude = 1.0
        self.triangular_exponent = 1.2
        self.log = []  # lines the engine writes to standard output
        self.searches = 0  # nearest-cell searches, and those that found no room
        self.failed_searches = 0

        # map: cells[r][c], visitable in column-major order
        self.size_y, self.size_x = int(grid.shape[0]), int(grid.shape[1])
        self.cells = [[int(grid[r, c]) for c in range(self.size_x)] for r in range(self.size_y)]
        self.visitable = [(r, c) for c in range(self.size_x) for r in range(self.size_y)
                          if self.cells[r][c] == 1]

        self.gen = MT19937(5489)
        self.sources = [(0, 0)] * self.number_of_sources
        self.positions = []          # list of [first, second]
        self.positions_set = False   # contamination_position is 0x0 until set
        self.density_grid = None     # None = empty; else density_grid[r][c]
        self.u_field = None          # nested lists, rows x cols as exposed
        self.v_field = None
        self.currents_transposed = False
        self.wind = None

        ry, rx = ramp(self.size_y), ramp(self.size_x)
        # x(i, j) = ramp(size_y)[j], y(i, j) = ramp(size_x)[i]; i < size_x, j < size_y
        self.x_grid = [[ry[j] for j in range(self.size_y)] for i in range(self.size_x)]
        self.y_grid = [[rx[i] for j in range(self.size_y)] for i in range(self.size_x)]

        self.gen.seed(self.random_seed % TWO32)

        self.kernel = [[0.0] * 5 for _ in range(5)]
        self.kernel_sum = 0.0
        for a in range(5):
            for b in range(5):
                j, k = a - 2, b - 2
                r = math.sqrt(float(j * j + k * k))
                t = (self.sigma + self.sigma) * self.sigma
                self.kernel[a][b] = math.exp(-(r * r) / t) / (math.pi * t)
                self.kernel_sum = self.kernel_sum + self.kernel[a][b]

    # ------------------------------------------------------------ draws

    def uniform_int(self, a, b):
        n = (b - a + 1) % 2**64
        if n == TWO32:
            return a + self.gen()
        m = self.gen() * n
        low = m & MASK32
        if low < n:
            t = (TWO32 - n) % n if n else 0
            while low < t:
                m = self.gen() * n
                low = m & MASK32
        return a + (m >> 32)

    def canonical(self):
        w1 = self.gen()
        w2 = self.gen()
        s = float(w1) + float(w2) * 4294967296.0
        q = s * 2.0**-64
        if q >= 1.0:
            q = 1.0 - 2.0**-53
        return q

    def uniform_real(self, a, b):
        q = self.canonical()
        return q * (b - a) + a

    # ------------------------------------------------------------ helpers

    def fail(self, message):
        self.log.append(message)
        raise ModelError(message)

    def inside(self, r, c):
        return 0 <= r <= self.size_y - 1 and 0 <= c <= self.size_x - 1

    def current_at(self, r, c):
        if self.currents_transposed:
            return self.v_field[c][r], self.u_field[c][r]
        return self.v_field[r][c], self.u_field[r][c]

    # ------------------------------------------------------------ reset

    def reset(self, _seed=-1, _source_points_pos=None, _v=None, _u=None, _wind_speed=None,
              _contamination_position=None):
        sources_in = _as_matrix(_source_points_pos, np.int32)
        v_in = _as_matrix(_v, np.float64)
        u_in = _as_matrix(_u, np.float64)
        wind_in = _as_vector(_wind_speed)
        particles_in = _as_matrix(_contamination_position, np.float64)
        try:
            self._reset(int(_seed), sources_in, v_in, u_in, wind_in, particles_in)
        except ModelError:
            self.initiated = False
            raise

    def _reset(self, seed, sources_in, v_in, u_in, wind_in, particles_in):
        # 1. seed
        if seed != -1:
            self.random_seed = seed
            self.gen.seed(seed % TWO32)
        # 2. flags
        self.initiated = True
        self.step_count = 0
        # 3. sources
        if sources_in.size:
            rows, cols = sources_in.shape
            if rows != 2 or cols != self.number_of_sources:
                self.fail("bad source points shape %dx%d when it should be %dx2"
                          % (cols, rows, self.number_of_sources))
            visitable = set(self.visitable)
            for k in range(cols):
                first, second = int(sources_in[0, k]), int(sources_in[1, k])
                if first > self.size_y - 1 or second > self.size_x - 1:
                    self.fail("bad source point position %d,%d is out of bounds" % (first, second))
                if (first, second) not in visitable:
                    self.fail("bad source point position %d,%d is not visitable" % (first, second))
            self.sources = [(int(sources_in[0, k]), int(sources_in[1, k])) for k in range(cols)]
        else:
            if self.number_of_sources > 0 and not self.visitable:
                self.fail("map has no visitable cells")
            drawn = list(self.sources)
            for k in range(self.number_of_sources):
                i = self.uniform_int(0, len(self.visitable) - 1)
                drawn[k] = self.visitable[i]
            self.sources = drawn
        # 4. wind
        if wind_in.size:
            if wind_in.size != 2:
                self.fail("bad wind speed shape %dx%d when it should be 2x1" % (1, wind_in.size))
            self.wind = [float(wind_in[0]), float(wind_in[1])]
        else:
            w0 = self.uniform_real(-1.0, 1.0)
            w1 = self.uniform_real(-1.0, 1.0)
            self.wind = [w0, w1]
        # 5. particles
        if particles_in.size:
            rows, cols = particles_in.shape
            if rows != 2:
                self.fail("bad contamination position shape %dx%d when it should be 2xN"
                          % (cols, rows))
            for k in range(cols):
                first, second = float(particles_in[0, k]), float(particles_in[1, k])
                if not self.inside(cell_of(first), cell_of(second)):
                    self.fail("bad contamination position %s,%s is out of bounds"
                              % (_printf_f(first), _printf_f(second)))
            self.positions = [[float(particles_in[0, k]), float(particles_in[1, k])]
                              for k in range(cols)]
        else:
            self.positions = [[float(r), float(c)] for r, c in self.sources]
        self.positions_set = True
        # 6. currents
        if u_in.size or v_in.size:
            want = (self.size_y, self.size_x)
            if u_in.shape != want or v_in.shape != want:
                self.fail("bad u or v shape %dx%d  %dx%d when it should be %dx%d"
                          % (u_in.shape[1], u_in.shape[0], v_in.shape[1], v_in.shape[0],
                             self.size_x, self.size_y))
            self.u_field = [[float(u_in[r, c]) for c in range(self.size_x)]
                            for r in range(self.size_y)]
            self.v_field = [[float(v_in[r, c]) for c in range(self.size_x)]
                            for r in range(self.size_y)]
            self.currents_transposed = False
        elif self.triangular:
            self.generate_triangular()
        else:
            self.generate_cellular()
        # 7. counts
        self.density_grid = [[0] * self.size_x for _ in range(self.size_y)]
        for first, second in self.positions:
            self.density_grid[cell_of(first)][cell_of(second)] += 1

    # ------------------------------------------------------------ currents

    def generate_triangular(self):
        sx, sy = self.size_x, self.size_y
        u = [[0.0] * sy for _ in range(sx)]
        v = [[0.0] * sy for _ in range(sx)]
        self.u_field, self.v_field, self.currents_transposed = u, v, True
        if self.number_of_sources == 0:
            return
        s0, s1 = float(self.sources[0][0]), float(self.sources[0][1])
        if sx <= 2 or sy <= 2:
            return
        A, P = self.triangular_amplitude, self.triangular_exponent
        for i in range(1, sx - 1):
            for j in range(1, sy - 1):
                di = float(i) - s1
                dj = float(j) - s0
                if di == 0.0 and dj == 0.0:
                    k1 = self.uniform_int(-1, 1)
                    u[i][j] = A * k1
                    k2 = self.uniform_int(-1, 1)
                    v[i][j] = A * k2
                elif abs(dj) <= abs(di):
                    u[i][j] = (A * di) / math.pow(abs(di), P)
                else:
                    v[i][j] = (A * dj) / math.pow(abs(dj), P)

    def generate_cellular(self):
        sx, sy = self.size_x, self.size_y
        c1 = self.uniform_int(0, sx - 1)
        c2 = self.uniform_int(0, sy - 1)
        d1 = [[float(self.x_grid[i][j] - c1) for j in range(sy)] for i in range(sx)]
        d2 = [[float(self.y_grid[i][j] - c2) for j in range(sy)] for i in range(sx)]
        length1 = self.uniform_real(3.0, 100.0)
        f1 = math.pi / length1
        length2 = self.uniform_real(3.0, 100.0)
        f2 = pi_over_long_double(length2)
        self.u_field = [[math.sin(f2 * d1[i][j]) * math.cos(f1 * d2[i][j]) for j in range(sy)]
                        for i in range(sx)]
        length3 = self.uniform_real(3.0, 100.0)
        g1 = math.pi / length3
        length4 = self.uniform_real(3.0, 100.0)
        g2 = pi_over_long_double(length4)
        self.v_field = [[-math.cos(g2 * d1[i][j]) * math.sin(g1 * d2[i][j]) for j in range(sy)]
                        for i in range(sx)]
        self.currents_transposed = True

    # ------------------------------------------------------------ search

    def closest(self, p):
        self.searches += 1
        limit = self.size_y // 3 + self.size_x // 3
        r = 1
        while r <= limit:
            candidates = []
            for a in range(-r, r + 1):
                for b in range(-r, r + 1):
                    if int(math.sqrt(float(a * a + b * b))) != r:
                        continue
                    q = [p[0] + a, p[1] + b]
                    qr, qc = cell_of(q[0]), cell_of(q[1])
                    if (self.inside(qr, qc) and self.cells[qr][qc] == 1
                            and self.density_grid[qr][qc] < self.max_contamination_value):
                        candidates.append(q)
            if candidates:
                k = self.uniform_int(0, len(candidates) - 1)
                return candidates[k]
            r += 1
        self.failed_searches += 1
        self.log.append("looked for too long")
        return p

    # ------------------------------------------------------------ step

    def jump(self):
        d0 = self.gamma * self.uniform_real(-2.0, 2.0)
        d1 = self.gamma * self.uniform_real(-2.0, 2.0)
        return d0, d1

    def step(self):
        if not self.initiated:
            raise ModelError("Environment not initiated!")
        density = self.density_grid
        positions = self.positions
        i = 0
        while i < len(positions):
            d0, d1 = self.jump()
            w0, w1 = self.kw * self.wind[0], self.kw * self.wind[1]
            p = positions[i]
            r0, c0 = cell_of(p[0]), cell_of(p[1])
            cv, cu = self.current_at(r0, c0)
            k0, k1 = self.kc * cv, self.kc * cu
            n = [((k0 + w0) * self.dt + d0) + p[0], ((k1 + w1) * self.dt + d1) + p[1]]
            r1, c1 = cell_of(n[0]), cell_of(n[1])
            if r1 > self.size_y - 1 or r1 < 0 or c1 < 0 or c1 > self.size_x - 1:
                density[r0][c0] -= 1
                if density[r0][c0] < 0:
                    self.log.append("something weird happened, erased particle where should be "
                                    "none, move out at %d%s" % (self.step_count, eigen_row(p)))
                    density[r0][c0] = 0
                del positions[i]
                continue
            if self.cells[r1][c1] == 1:
                density[r0][c0] -= 1
                if density[r0][c0] < 0:
                    self.log.append("something weird happened, erased particle where should be "
                                    "none, move in at %d  %s" % (self.step_count, eigen_row(p)))
                    density[r0][c0] = 0
                if density[r1][c1] >= self.max_contamination_value:
                    n = self.closest(n)
                positions[i] = n
                density[cell_of(n[0])][cell_of(n[1])] += 1
            i += 1

        j = 0
        while j < len(self.sources) and self.source_fuel > 0:
            sr, sc = self.sources[j]
            self.release_accumulator = f32(self.release_accumulator + self.flow)
            attempts = 0
            while (self.release_accumulator * self.dt > 1.0 and self.source_fuel > 0
                   and attempts < 2**24):
                attempts += 1
                d0, d1 = self.jump()
                p = [float(sr) + d0, float(sc) + d1]
                pr, pc = cell_of(p[0]), cell_of(p[1])
                if pr > self.size_y - 1 or pr < 0 or pc < 0 or pc > self.size_x - 1:
                    self.log.append("something really bad happened with simulator, particle "
                                    "spawned outside map")
                    before = self.release_accumulator
                    self.release_accumulator = f32(before - 1.0)
                    if self.release_accumulator == before:
                        break
                    continue
                if self.cells[pr][pc] == 0:
                    p = [float(sr), float(sc)]
                    pr, pc = sr, sc
                if density[pr][pc] >= self.max_contamination_value:
                    p = self.closest(p)
                positions.append(p)
                density[cell_of(p[0])][cell_of(p[1])] += 1
                self.source_fuel -= 1
                self.release_accumulator = f32(self.release_accumulator - 1.0)
            j += 1

        self.step_count += 1

    # ------------------------------------------------------------ density field

    def get_normalized_density(self, gaussian=True):
        if not self.initiated:
            raise ModelError("Environment not initiated!")
        sy, sx = self.size_y, self.size_x
        cap = float(self.max_contamination_value)
        result = [[0.0] * sx for _ in range(sy)]
        for r, c in self.visitable:
            if not gaussian:
                result[r][c] = ieee_div(float(self.density_grid[r][c]), cap)
                continue
            s = self.kernel_sum
            value = 0.0
            for a in range(-2, 3):
                for b in range(-2, 3):
                    w = self.kernel[a + 2][b + 2]
                    rr, cc = r + a, c + b
                    if 2 <= rr <= sy - 3 and 2 <= cc <= sx - 2 and self.cells[rr][cc] != 0:
                        value = ieee_div(float(self.density_grid[rr][cc]) * w, cap) + value
                    else:
                        s = s - w
            result[r][c] = ieee_div(value, s)
        return np.array(result, dtype=np.float64).reshape(sy, sx)

    # ------------------------------------------------------------ arrays

    @property
    def source_points(self):
        out = np.zeros((2, len(self.sources)), dtype=np.int32)
        for k, (r, c) in enumerate(self.sources):
            out[0, k], out[1, k] = r, c
        return out

    @property
    def contamination_position(self):
        if not self.positions_set:
            return np.zeros((0, 0))
        out = np.zeros((2, len(self.positions)))
        for k, (r, c) in enumerate(self.positions):
            out[0, k], out[1, k] = r, c
        return out

    @property
    def density(self):
        if self.density_grid is None:
            return np.zeros((0, 0), dtype=np.int32)
        return np.array(self.density_grid, dtype=np.int32).reshape(self.size_y, self.size_x)

    @property
    def x(self):
        return np.array(self.x_grid, dtype=np.int32).reshape(self.size_x, self.size_y)

    @property
    def y(self):
        return np.array(self.y_grid, dtype=np.int32).reshape(self.size_x, self.size_y)

    def _field(self, field):
        if field is None:
            return np.zeros((0, 0))
        if self.currents_transposed:
            return np.array(field, dtype=np.float64).reshape(self.size_x, self.size_y)
        return np.array(field, dtype=np.float64).reshape(self.size_y, self.size_x)

    @property
    def u(self):
        return self._field(self.u_field)

    @property
    def v(self):
        return self._field(self.v_field)

    @property
    def wind_speed(self):
        return np.array(self.wind if self.wind is not None else [], dtype=np.float64)


def _as_matrix(value, dtype):
    if value is None:
        return np.zeros((0, 0), dtype=dtype)
    array = np.asarray(value).astype(dtype, casting="unsafe")
    if array.ndim == 1:
        array = array.reshape(-1, 1)
    return array


def _as_vector(value):
    if value is None:
        return np.zeros(0)
    return np.asarray(value, dtype=np.float64).reshape(-1)


def _printf_f(value):
    """printf %f (glibc spelling of NaN and infinities)."""
    if value != value:
        return "-nan" if math.copysign(1.0, value) < 0 else "nan"
    if math.isinf(value):
        return "inf" if value > 0 else "-inf"
    return "%f" % value


# ---------------------------------------------------------------- comparison

STATE = ("source_points", "contamination_position", "density", "wind_speed", "u", "v", "x", "y")


def assert_same_state(sim, model, names=STATE):
    """The engine's exposed arrays equal the model's, bit for bit and in dtype."""
    for name in names:
        got, want = getattr(sim, name), getattr(model, name)
        assert got.dtype == want.dtype, name
        assert got.shape == want.shape, (name, got.shape, want.shape)
        np.testing.assert_array_equal(got, want, err_msg=name, strict=True)
        if got.dtype == np.float64:
            # equal values may still differ in the sign of a zero
            numbers = ~np.isnan(want)
            np.testing.assert_array_equal(np.signbit(got[numbers]), np.signbit(want[numbers]),
                                          err_msg=name + " (signs)")


def printed(model, since=0):
    """The model's console lines from index `since`, as the engine prints them."""
    return "".join(line + "\n" for line in model.log[since:])

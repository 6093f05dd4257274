"""optional module docstring"""

import collections.abc
import typing

import numpy
import numpy.typing

__version__: str

def advance_all(
    simulators: collections.abc.Sequence[brinelark],
    steps: typing.SupportsInt = 1,
    threads: typing.SupportsInt = 0,
    out: numpy.typing.NDArray[numpy.float64] | None = None,
    gaussian: bool = True,
) -> None: ...
def advance_and_observe(
    simulators: collections.abc.Sequence[brinelark],
    observation: numpy.typing.NDArray[numpy.float32],
    steps: typing.SupportsInt = 1,
    threads: typing.SupportsInt = 0,
    *,
    density: numpy.typing.NDArray[numpy.float64] | None = None,
    gaussian: bool = True,
    particles: numpy.typing.NDArray[numpy.int64] | None = None,
    fuel_left: numpy.typing.NDArray[numpy.int64] | None = None,
    drones: numpy.typing.NDArray[numpy.int64] | None = None,
    footprint: numpy.typing.NDArray[numpy.int64] | None = None,
    surveyed: numpy.typing.NDArray[numpy.bool_] | None = None,
    water: numpy.typing.NDArray[numpy.bool_] | None = None,
    new_cells: numpy.typing.NDArray[numpy.int64] | None = None,
    rewards: numpy.typing.NDArray[numpy.float64] | None = None,
) -> None: ...
def survey_footprints(
    drones: numpy.typing.NDArray[numpy.int64],
    footprint: numpy.typing.NDArray[numpy.int64],
    surveyed: numpy.typing.NDArray[numpy.bool_],
    water: numpy.typing.NDArray[numpy.bool_],
    new_cells: numpy.typing.NDArray[numpy.int64],
    *,
    fields: numpy.typing.NDArray[numpy.float64] | None = None,
    rewards: numpy.typing.NDArray[numpy.float64] | None = None,
) -> None: ...

class brinelark:
    @typing.overload
    def __init__(
        self,
        _filepath: str | bytes | bytearray,
        _dt: typing.SupportsFloat = 10.0,
        _kw: typing.SupportsFloat = 0.5,
        _kc: typing.SupportsFloat = 1.0,
        _gamma: typing.SupportsFloat = 1.0,
        _flow: typing.SupportsFloat = 50.0,
        _number_of_sources: typing.SupportsInt = 3,
        _max_contamination_value: typing.SupportsInt = 5,
        _source_fuel: typing.SupportsInt = 1000,
        _random_seed: typing.SupportsInt = -1,
        _triangular: bool = False,
    ) -> None: ...
    @typing.overload
    def __init__(
        self,
        base_matrix: numpy.typing.ArrayLike,
        _dt: typing.SupportsFloat = 10.0,
        _kw: typing.SupportsFloat = 0.5,
        _kc: typing.SupportsFloat = 1.0,
        _gamma: typing.SupportsFloat = 1.0,
        _flow: typing.SupportsFloat = 50.0,
        _number_of_sources: typing.SupportsInt = 3,
        _max_contamination_value: typing.SupportsInt = 5,
        _source_fuel: typing.SupportsInt = 1000,
        _random_seed: typing.SupportsInt = -1,
        _triangular: bool = False,
    ) -> None: ...
    def step(self) -> None: ...
    def reset(
        self,
        _seed: typing.SupportsInt = -1,
        _source_points_pos: numpy.typing.ArrayLike = ...,
        _v: numpy.typing.ArrayLike = ...,
        _u: numpy.typing.ArrayLike = ...,
        _wind_speed: numpy.typing.ArrayLike = ...,
        _contamination_position: numpy.typing.ArrayLike = ...,
    ) -> None: ...
    def get_normalized_density(
        self, gaussian: bool = True
    ) -> numpy.typing.NDArray[numpy.float64]: ...
    @property
    def source_points(self) -> numpy.typing.NDArray[numpy.int32]: ...
    @property
    def contamination_position(self) -> numpy.typing.NDArray[numpy.float64]: ...
    @property
    def density(self) -> numpy.typing.NDArray[numpy.int32]: ...
    @property
    def x(self) -> numpy.typing.NDArray[numpy.int32]: ...
    @property
    def y(self) -> numpy.typing.NDArray[numpy.int32]: ...
    @property
    def u(self) -> numpy.typing.NDArray[numpy.float64]: ...
    @property
    def v(self) -> numpy.typing.NDArray[numpy.float64]: ...
    @property
    def wind_speed(self) -> numpy.typing.NDArray[numpy.float64]: ...
    def advance(self, steps: typing.SupportsInt) -> None: ...
    def set_currents(self, u: numpy.typing.ArrayLike, v: numpy.typing.ArrayLike) -> None: ...
    def set_wind(self, wind: numpy.typing.ArrayLike) -> None: ...
    def set_current_records(
        self,
        first_u: numpy.typing.ArrayLike,
        first_v: numpy.typing.ArrayLike,
        second_u: numpy.typing.ArrayLike,
        second_v: numpy.typing.ArrayLike,
    ) -> None:
        """Holds two records of currents that the step blends.

        Each array is rows x cols, in cells per unit of dt, as `set_currents`
        takes ``u`` (column component) and ``v`` (row component). Until
        `set_current_blend` says otherwise a particle reads the first record,
        exactly as after ``set_currents(first_u, first_v)``. `set_currents`
        and `reset` let go of both records. Refused (RuntimeError) with the
        engine's "bad u or v ..." message as `set_currents` refuses a field,
        before either record is taken.
        """
    def push_current_record(self, u: numpy.typing.ArrayLike, v: numpy.typing.ArrayLike) -> None:
        """Makes the second record the first and holds ``(u, v)`` (rows x
        cols, cells per unit of dt) as the second; the weight goes back to 0.
        RuntimeError without records held."""
    def set_current_blend(self, weight: float, scale: float = 1.0) -> None:
        """The blend the next steps read at each particle's cell:
        ``((1 - weight) * first + weight * second) * scale``, computed in
        that order, so a step gives the same bits as one after
        `set_currents` with that field; ``weight == 0`` reads the first record
        alone (times ``scale``). ``weight`` in 0..1 and a finite ``scale``
        (ValueError otherwise); RuntimeError without records held."""
    @property
    def current_blend(self) -> tuple[bool, float, float]:
        """(records held, weight, scale) as `set_current_records` and
        `set_current_blend` last set them; (False, 0.0, 1.0) without records."""
    def currents(
        self,
    ) -> tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64]]: ...
    def track_arrival(self, on: bool = True) -> None: ...
    def state(self) -> dict[str, typing.Any]:
        """The whole state of the simulator as one value (format version 1).

        Returns
        -------
        dict
            Python numbers, bools and new numpy arrays (C order): the
            coefficients, ``map`` (int32, rows x cols, the map's cell
            values), ``random_stream`` (uint32, 624: the MT19937 words about
            to make the next generation, as numpy's ``MT19937`` state with
            ``pos`` 624), ``source_points`` (int32, 2 x sources),
            ``contamination_position`` (float64, 2 x particles, row then
            column), ``density`` (int32, rows x cols), ``u`` and ``v``
            (float64; cols x rows when ``currents_transposed``, else rows x
            cols), ``wind_speed`` (float64, 2), ``first_arrival`` (int32),
            ``step_count``, ``release_accumulator``, ``diagnostics`` and the
            rest; ``format`` is the layout's version. `from_state` makes a
            simulator of it that steps on exactly as this one would; pickling
            goes through it.
        """
    @staticmethod
    def from_state(state: dict[str, typing.Any]) -> brinelark:
        """A new simulator in ``state``, a value `state` returned.

        Parameters
        ----------
        state : dict
            As `state` returns it.

        Raises
        ------
        ValueError
            For a state of another format version, or one whose values do
            not fit together (a shape, a particle outside the map, a count
            that is not the particles', a value that is not finite), naming
            the key; nothing is made.
        """
    def get_normalized_density_into(
        self, out: numpy.typing.NDArray[numpy.float64], gaussian: bool = True
    ) -> None: ...
    @property
    def first_arrival(self) -> numpy.typing.NDArray[numpy.int32]: ...
    @property
    def step_count(self) -> int: ...
    @property
    def fuel_left(self) -> int: ...
    @property
    def initiated(self) -> bool: ...
    @property
    def dt(self) -> float: ...
    @property
    def kw(self) -> float: ...
    @property
    def kc(self) -> float: ...
    @property
    def gamma(self) -> float: ...
    @property
    def flow(self) -> float: ...
    @property
    def number_of_sources(self) -> int: ...
    @property
    def max_contamination_value(self) -> int: ...
    @property
    def random_seed(self) -> int: ...
    @property
    def triangular(self) -> bool: ...
    @property
    def console(self) -> bool: ...
    @console.setter
    def console(self, on: bool) -> None: ...
    @property
    def diagnostics(self) -> dict[str, int]: ...

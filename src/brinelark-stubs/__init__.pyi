"""Simulate floating particles (spilled oil) drifting over a grid of cells.

The class `brinelark` is one simulator of one study area: build it from a
map, set up a scenario with `brinelark.reset`, advance it with
`brinelark.step`, and read its state as numpy arrays. Distances and
positions are in cells, time is counted in steps; arrays are indexed ``[row,
column]``, row 0 being the first line of the map, unless a name says
otherwise. With a fixed seed every run is the same, bit for bit.
"""

import collections.abc
import typing

import numpy
import numpy.typing

__version__: str
"""The module's version (str)."""

def advance_all(
    simulators: collections.abc.Sequence[brinelark],
    steps: typing.SupportsInt = 1,
    threads: typing.SupportsInt = 0,
    out: numpy.typing.NDArray[numpy.float64] | None = None,
    gaussian: bool = True,
) -> None:
    """Advance many simulators on a pool of threads, with the interpreter lock
    released once.

    Each simulator runs on one thread from start to end, so its results are bit
    for bit those of ``sim.advance(steps)`` and
    ``sim.get_normalized_density_into(out[i], gaussian)``; only the console
    lines of different simulators may interleave (each line stays whole).

    Parameters
    ----------
    simulators : sequence of brinelark
        The simulators, each at most once.
    steps : int, default 1
        Steps each makes.
    threads : int, default 0
        Threads of the pool; 0: every hardware thread.
    out : ndarray of float64, shape (simulators, rows, columns), optional
        Receives each simulator's normalised density in ``out[i]``.
    gaussian : bool, default True
        Smooth the fields written into ``out``.

    Raises
    ------
    ValueError
        The same simulator twice, negative ``steps`` or ``threads``, or a wrong
        ``out``. An engine error of one simulator is raised once every thread
        has finished (the first by list order); the others have advanced.
    """

def advance_and_observe(
    simulators: collections.abc.Sequence[brinelark],
    observation: numpy.typing.NDArray[numpy.float32] | None,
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
    seen_at: numpy.typing.NDArray[numpy.int64] | None = None,
    remembered: numpy.typing.NDArray[numpy.float32] | None = None,
    memory: numpy.typing.NDArray[numpy.float32] | None = None,
    block_seen_at: numpy.typing.NDArray[numpy.int64] | None = None,
    age: numpy.typing.NDArray[numpy.float32] | None = None,
    now: numpy.typing.NDArray[numpy.int64] | None = None,
    sensor: numpy.typing.NDArray[numpy.float32] | None = None,
    drone_terms: numpy.typing.NDArray[numpy.float64] | None = None,
    never: typing.SupportsInt = 0,
    forget_after: typing.SupportsInt = 0,
) -> None:
    """Advance many simulators and observe each on a coarser grid, on the thread
    that advanced it.

    `advance_all` for simulators whose observation is block means of the
    normalised density: ``observation[i]`` gets the field averaged over equal
    blocks of cells, each block summed down its columns, those sums added from
    the first column to the last, divided by the block's cell count in float64
    and rounded once to float32 (bit for bit numpy's result for the same sums).
    With the survey arguments (``drones`` to ``new_cells``, as
    `survey_footprints` takes them) each simulator's drones also look at its new
    field on that thread, ``rewards[i]`` gets their reward, and with the team's
    memory (``seen_at`` to ``forget_after``) the look keeps what it saw.

    Parameters
    ----------
    simulators : sequence of brinelark
        The simulators, each at most once.
    observation : ndarray of float32, or None
        Writable, shape (simulators, block rows, block columns); its rows and
        columns divide the map's into equal blocks (the map's own shape: the
        field itself). None: no block means.
    steps : int, default 1
        Steps each makes.
    threads : int, default 0
        Threads of the pool; 0: every hardware thread.
    density : ndarray of float64, shape (simulators, rows, columns), optional
        Receives the field itself.
    gaussian : bool, default True
        Smooth the field.
    particles, fuel_left : ndarray of int64, shape (simulators,), optional
        Receive each simulator's particle count and fuel left once it has
        advanced.
    drones, footprint, surveyed, water, new_cells : ndarray, optional
        The survey's arrays, as `survey_footprints` takes them, given all
        together.
    rewards : ndarray of float64, shape (simulators,), optional
        Receives each survey's reward.
    seen_at, remembered, memory, block_seen_at, age, now : optional
        The team's memory, as `survey_footprints` takes it.
    sensor, drone_terms, never, forget_after : optional
        The rest of it, likewise.

    Raises
    ------
    ValueError, TypeError
        As `advance_all`; a wrong array names itself.
    """

def survey_footprints(
    drones: numpy.typing.NDArray[numpy.int64],
    footprint: numpy.typing.NDArray[numpy.int64],
    surveyed: numpy.typing.NDArray[numpy.bool_],
    water: numpy.typing.NDArray[numpy.bool_],
    new_cells: numpy.typing.NDArray[numpy.int64],
    *,
    fields: numpy.typing.NDArray[numpy.float64] | None = None,
    rewards: numpy.typing.NDArray[numpy.float64] | None = None,
    seen_at: numpy.typing.NDArray[numpy.int64] | None = None,
    remembered: numpy.typing.NDArray[numpy.float32] | None = None,
    memory: numpy.typing.NDArray[numpy.float32] | None = None,
    block_seen_at: numpy.typing.NDArray[numpy.int64] | None = None,
    age: numpy.typing.NDArray[numpy.float32] | None = None,
    now: numpy.typing.NDArray[numpy.int64] | None = None,
    sensor: numpy.typing.NDArray[numpy.float32] | None = None,
    drone_terms: numpy.typing.NDArray[numpy.float64] | None = None,
    never: typing.SupportsInt = 0,
    forget_after: typing.SupportsInt = 0,
) -> None:
    """What the survey's drones see: mark the cells seen and count the new ones.

    For survey ``i`` the cells seen are each drone's cell plus each
    ``footprint`` offset from it that lies on the map. Every seen cell is marked
    in ``surveyed[i]``; each seen water cell not marked before counts into
    ``new_cells[i]``. With ``fields`` and ``rewards``, ``rewards[i]`` is the sum
    of ``fields[i]`` over the seen cells, bit for bit numpy's sum of them in
    ascending order of ``row * columns + column``, each cell once.

    Parameters
    ----------
    drones : ndarray of int64, shape (surveys, drones, 2)
        Each drone's (row, column).
    footprint : ndarray of int64, shape (cells, 2)
        The (row, column) offsets a drone sees around its cell.
    surveyed : ndarray of bool, shape (surveys, rows, columns)
        Writable; the cells seen so far, marked in place.
    water : ndarray of bool, shape (rows, columns)
        True on the map's water cells.
    new_cells : ndarray of int64, shape (surveys,)
        Writable; the water cells seen for the first time are added in.
    fields : ndarray of float64, shape (surveys, rows, columns), optional
        The fields the drones look at.
    rewards : ndarray of float64, shape (surveys,), optional
        Receives each survey's sum of ``fields`` over its seen cells.
    seen_at : ndarray of int64, shape (surveys, rows, columns), optional
        Writable; the step each cell was last seen, -1 for never. With it come
        the rest of the team's memory, all together, and ``fields``: each seen
        cell shows its field's value held at 1, and gets ``now[i]`` here.
    remembered : ndarray of float32, shape (surveys, rows, columns)
        Writable; each seen cell's value held at 1.
    memory : ndarray of float32, shape (surveys, block rows, block columns)
        Writable; each block a cell of which was seen gets the mean of
        ``remembered`` over its cells (added row by row in float64, rounded
        once). Block b of n over a length L starts at b * L // n.
    block_seen_at : ndarray of int64, shape as memory
        Writable; the step any cell of the block was last seen, -1 for never.
    age : ndarray of float32, shape as memory
        Writable; every block's ``now[i] - block_seen_at``, at most ``never``,
        and ``never`` for a block never seen.
    now : ndarray of int64, shape (surveys,)
        The step of this look.
    sensor : ndarray of float32, shape (surveys, drones, side, side)
        Writable; each drone's footprint values on an odd square centred on its
        cell, 0 elsewhere.
    drone_terms : ndarray of float64, shape (surveys, drones, 3)
        Writable; per drone, in ascending order of cell, a cell seen by k drones
        adding a k-th of: its value (oil in view); its value where no drone had
        seen it in the ``forget_after`` steps before (newly detected); one where
        it is water not marked in ``surveyed`` before (coverage).
    never : int, default 0
        The age of a block never seen.
    forget_after : int, default 0
        Steps a sighting counts for newly detected.
    """

class brinelark:
    """One simulator: a map, its sources, wind, currents and particles.

    Parameters
    ----------
    _filepath : str, bytes or bytearray
        A map file: one map row per line, values separated by ``,``, ``;`` or a
        blank; 1 is water, any other value land. Or instead:
    base_matrix : array_like of int, shape (rows, columns)
        The map as a matrix (copied).
    _dt : float, default 10.0
        Time per step: the drift of a step is ``(kc * current + kw * wind) * dt``
        cells.
    _kw : float, default 0.5
        Wind coefficient.
    _kc : float, default 1.0
        Current coefficient.
    _gamma : float, default 1.0
        Random jump: each step adds ``gamma * U(-2, 2)`` cells to each
        coordinate (not scaled by ``dt``).
    _flow : float, default 50.0
        Release rate: about ``flow`` particles per source and step.
    _number_of_sources : int, default 3
        Number of sources; negative is refused.
    _max_contamination_value : int, default 5
        Particles one cell holds; also the divisor of the normalised density.
    _source_fuel : int, default 1000
        Particles all sources together may ever release, for the life of the
        object (`reset` does not restore it).
    _random_seed : int, default -1
        Seed of the random engine (MT19937); -1 takes one from the system.
    _triangular : bool, default False
        Generate the triangular current field instead of the cellular one.
    """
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
    def step(self) -> None:
        """Advance the scenario by one step.

        Moves every particle by ``(kc * current + kw * wind) * dt`` plus a random
        jump (a particle whose move ends off the map is removed, one that ends on
        land stays), then lets each source release particles from the fuel left.

        Raises
        ------
        RuntimeError
            "Environment not initiated!" before a successful `reset`.
        """
    def reset(
        self,
        _seed: typing.SupportsInt = -1,
        _source_points_pos: numpy.typing.ArrayLike = ...,
        _v: numpy.typing.ArrayLike = ...,
        _u: numpy.typing.ArrayLike = ...,
        _wind_speed: numpy.typing.ArrayLike = ...,
        _contamination_position: numpy.typing.ArrayLike = ...,
    ) -> None:
        """Set up a scenario; every argument left empty is generated.

        Parameters
        ----------
        _seed : int, default -1
            Re-seeds the engine; -1 goes on from where it is.
        _source_points_pos : array_like of int, shape (2, number_of_sources), optional
            Column k is (row, column) of source k, each a water cell. Empty: each
            drawn uniformly from the water cells.
        _v, _u : array_like of float64, shape (rows, columns), optional
            Both or neither: the row and the column component of the current at
            each cell (note: ``_v`` comes first). Empty: both generated, cellular
            or triangular, and stored transposed (see `u`).
        _wind_speed : array_like of float64, shape (2,), optional
            (row component, column component). Empty: each drawn from [-1, 1).
        _contamination_position : array_like of float64, shape (2, n), optional
            Column k is (row, column) of particle k, each inside the map. Empty:
            one particle on each source.

        Raises
        ------
        RuntimeError
            A shape or a position the engine refuses, with its message (printed on
            the console first); the simulator is then not initiated.
        """
    def get_normalized_density(self, gaussian: bool = True) -> numpy.typing.NDArray[numpy.float64]:
        """The particles per cell divided by the capacity, smoothed or not.

        Parameters
        ----------
        gaussian : bool, default True
            Average each water cell with a 5 x 5 Gaussian (sigma 1 cell) over its
            neighbours that are not land, away from the map's edges; False gives
            the plain counts per capacity.

        Returns
        -------
        ndarray of float64, shape (rows, columns)
            A new, writeable array; land cells read 0.

        Raises
        ------
        RuntimeError
            "Environment not initiated!" before a successful `reset`.
        """
    @property
    def source_points(self) -> numpy.typing.NDArray[numpy.int32]:
        """The sources: int32, shape (2, number_of_sources); column k is (row, column)
        of source k. A read-only view.
        """
    @property
    def contamination_position(self) -> numpy.typing.NDArray[numpy.float64]:
        """The particles: float64, shape (2, particles); column k is (row, column) of
        particle k, its cell each coordinate truncated toward zero. A read-only view
        that follows later steps.
        """
    @property
    def density(self) -> numpy.typing.NDArray[numpy.int32]:
        """Particles per cell: int32, shape (rows, columns), indexed ``[row, column]``.
        A read-only view that follows later steps.
        """
    @property
    def x(self) -> numpy.typing.NDArray[numpy.int32]:
        """The coordinate grid: int32, shape (columns, rows), transposed: ``x[i, j]``
        is j, the row (for extents of 3 or more). A read-only view.
        """
    @property
    def y(self) -> numpy.typing.NDArray[numpy.int32]:
        """The coordinate grid: int32, shape (columns, rows), transposed: ``y[i, j]``
        is i, the column (for extents of 3 or more). A read-only view.
        """
    @property
    def u(self) -> numpy.typing.NDArray[numpy.float64]:
        """The column component of the currents, float64, in cells per unit of `dt`:
        shape (rows, columns) as given to `reset`, (columns, rows) and transposed as
        generated by it. A read-only view; `currents` gives the map's orientation
        always.
        """
    @property
    def v(self) -> numpy.typing.NDArray[numpy.float64]:
        """The row component of the currents, float64, in cells per unit of `dt`: shape
        (rows, columns) as given to `reset`, (columns, rows) and transposed as
        generated by it. A read-only view; `currents` gives the map's orientation
        always.
        """
    @property
    def wind_speed(self) -> numpy.typing.NDArray[numpy.float64]:
        """The wind: float64, shape (2,), (row component, column component) in cells
        per unit of `dt`; shape (0,) before the first `reset`. A read-only view.
        """
    def advance(self, steps: typing.SupportsInt) -> None:
        """Make ``steps`` steps in one call, with the interpreter lock released once.

        The same positions, counts, console lines and random draws as ``steps``
        calls of `step`. Needs a successful `reset`, as `step` does.

        Parameters
        ----------
        steps : int
            Steps to make; 0 does nothing.

        Raises
        ------
        ValueError
            ``steps`` is negative.
        RuntimeError
            "Environment not initiated!" before a successful `reset`.
        """
    def set_currents(self, u: numpy.typing.ArrayLike, v: numpy.typing.ArrayLike) -> None:
        """Replace the currents of an initiated scenario.

        Particles, counts, fuel, the release accumulator, the random stream and
        `step_count` stay as they are. Checked as `reset` checks supplied fields,
        with the same messages, NaN and infinite values included.

        Parameters
        ----------
        u, v : array_like of float64, shape (rows, columns)
            The column and the row component of the current at each cell, in the
            map's orientation (``[row, column]``), in cells per unit of `dt`.
            Note the order: ``u`` first, unlike `reset`.
        """
    def set_wind(self, wind: numpy.typing.ArrayLike) -> None:
        """Replace the wind of an initiated scenario.

        Everything else stays as it is (see `set_currents`). A NaN or infinite value
        is refused with "bad wind speed value V".

        Parameters
        ----------
        wind : array_like of float64, shape (2,)
            (row component, column component), in cells per unit of `dt`.
        """
    def set_current_records(
        self,
        first_u: numpy.typing.ArrayLike,
        first_v: numpy.typing.ArrayLike,
        second_u: numpy.typing.ArrayLike,
        second_v: numpy.typing.ArrayLike,
    ) -> None:
        """Hold two records of currents that the step blends.

        Until `set_current_blend` says otherwise a particle reads the first record,
        exactly as after ``set_currents(first_u, first_v)``. `set_currents` and
        `reset` let go of both records; both are part of `state`.

        Parameters
        ----------
        first_u, first_v : array_like of float64, shape (rows, columns)
            The first record: the column and the row component in cells per unit
            of `dt`, as `set_currents` takes ``u`` and ``v``.
        second_u, second_v : array_like of float64, shape (rows, columns)
            The second record, likewise.

        Raises
        ------
        RuntimeError
            A shape or a value `set_currents` would refuse, with its message,
            before either record is taken; "Environment not initiated!" before a
            successful `reset`.
        """
    def push_current_record(self, u: numpy.typing.ArrayLike, v: numpy.typing.ArrayLike) -> None:
        """Make the second record of currents the first and hold a new second.

        The blend's weight goes back to 0, its scale stays.

        Parameters
        ----------
        u, v : array_like of float64, shape (rows, columns)
            The new second record: column and row component in cells per unit of
            `dt`.

        Raises
        ------
        RuntimeError
            No records held (`set_current_records` first), or a field
            `set_currents` would refuse.
        """
    def set_shared_records(self, records: CurrentRecord) -> None:
        """Hold a pair of records made already, as `set_current_records` holds two fields.

        The step reads the pair where it is: it is shared by every simulator given
        it, never copied, and it keeps the two fields of a cell side by side, so
        that blending them costs a step what reading one field does. Until
        `set_current_blend` or `set_current_times` says otherwise a particle reads
        the first record. `u`, `v` and `state` show the two records as
        `set_current_records` would.

        Parameters
        ----------
        records : CurrentRecord
            A pair (`CurrentRecord.pair`) of the map's (rows, columns).

        Raises
        ------
        ValueError
            A single record rather than a pair.
        RuntimeError
            A pair of another shape than the map's, or holding a value that is not
            finite (with the message and refusal `set_current_records` gives);
            "Environment not initiated!" before a successful `reset`.
        """
    def set_current_blend(self, weight: float, scale: float = 1.0) -> None:
        """Set the blend of the two records the next steps read.

        At each particle's cell the step reads ``((1 - weight) * first + weight *
        second) * scale``, computed in that order, so a step gives the same bits as
        one after `set_currents` with that field; ``weight`` 0 reads the first
        record alone (times ``scale``).

        Parameters
        ----------
        weight : float
            The second record's weight, in 0..1.
        scale : float, default 1.0
            A factor on the blend, finite.

        Raises
        ------
        ValueError
            A weight outside 0..1 or a scale that is not finite.
        RuntimeError
            No records held.
        """
    def set_current_times(
        self,
        first_time: float,
        second_time: float,
        seconds_per_step: float,
        scale: float = 1.0,
    ) -> None:
        """Let each step work out the blend's weight from its own time.

        A step at ``t = step_count * seconds_per_step`` reads the weight ``(t -
        first_time) / (second_time - first_time)`` (0 where the times are equal),
        the arithmetic the package does per step, so `advance` over many steps
        gives the bits of a weight set before each; a step whose time lies outside
        the two records is refused (RuntimeError) before it moves anything.
        `set_current_blend`, `push_current_record`, `set_current_records`,
        `set_currents` and `reset` end it.

        Parameters
        ----------
        first_time, second_time : float
            The records' times in seconds, in order.
        seconds_per_step : float
            The length of a step in seconds, positive.
        scale : float, default 1.0
            A factor on the blend, finite.

        Raises
        ------
        ValueError
            Times out of order or not finite, a step length that is not positive.
        RuntimeError
            No records held.
        """
    @property
    def current_blend(self) -> tuple[bool, float, float]:
        """What the step reads of records of currents: (held, weight, scale).

        ``(False, 0.0, 1.0)`` while no records are held (see
        `set_current_records`, `set_current_blend`).
        """
    def currents(
        self,
    ) -> tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.float64]]:
        """The currents as the step reads them, in the map's orientation.

        Returns
        -------
        u, v : ndarray of float64, shape (rows, columns)
            New arrays, indexed ``[row, column]`` whether the fields were supplied
            or generated (the `u` and `v` properties show generated fields
            transposed); they feed back into `reset` or `set_currents` as they are.
        """
    def scale_currents(self, factor: float) -> None:
        """Multiply the currents the step reads by `factor`.

        The same as ``set_currents(u * factor, v * factor)`` with ``u, v =
        currents()``, to the bit and with the same checks, without the fields
        leaving the engine: they are not copied out and back, and the call runs
        without the interpreter lock.

        Parameters
        ----------
        factor : float
            The factor on both components.
        """
    def reset_with_record(
        self,
        record: CurrentRecord,
        scale: typing.SupportsFloat = 1.0,
        _seed: typing.SupportsInt = -1,
        _source_points_pos: numpy.typing.ArrayLike | None = None,
        _wind_speed: numpy.typing.ArrayLike | None = None,
        _contamination_position: numpy.typing.ArrayLike | None = None,
    ) -> None:
        """Set up a scenario as `reset` does, with the currents of `record` times `scale`.

        The scenario, the draws and every later step are those of ``reset(_seed,
        _source_points_pos, _v=v * scale, _u=u * scale, _wind_speed,
        _contamination_position)`` with ``u, v`` the record's fields, to the bit,
        refusals and their messages included: the step forms each cell's product
        ``u * scale`` where `reset` would have stored it. The record is held as it
        is, without a copy, so simulators that share one (the members of an
        ensemble) hold one field between them; `u`, `v`, `currents` and `state`
        show the scaled fields, `set_currents`, `reset` and the records of currents
        let go of it. Runs without the interpreter lock.

        Parameters
        ----------
        record : CurrentRecord
            A single record (not a `CurrentRecord.pair`) of the map's rows and
            columns.
        scale : float, default 1.0
            The factor on both components; finite.
        _seed, _source_points_pos, _wind_speed, _contamination_position
            As `reset` takes them; None (the default) is empty.

        Raises
        ------
        ValueError
            For a pair of records or a scale that is not finite, before anything
            changes.
        RuntimeError
            What `reset` refuses, as it refuses it.
        """
    def refuel(self, fuel: int) -> None:
        """Give the sources `fuel` particles to release, and start their release afresh.

        `reset` keeps the fuel earlier runs used and the part of a particle the
        sources had yet to release (the budget of the object's life). After
        `refuel`, both are as a newly made simulator has them, so that a
        simulator reused for another run (`refuel`, then `reset` with the run's
        seed) gives the bits of a new one made for it. Draws nothing; the
        particles, the fields and the random stream stay as they are.

        Parameters
        ----------
        fuel : int
            Particles the sources may release from now on, all together, as the
            constructor's ``_source_fuel``.
        """
    def track_arrival(self, on: bool = True) -> None:
        """Keep, or stop keeping, each cell's first arrival in `first_arrival`.

        Switched on, the engine records per cell the `step_count` at which the cell
        first held a particle since the last `reset` (the cells occupied at that
        moment get the current `step_count`). Tracking adds about 5% to a step.

        Parameters
        ----------
        on : bool, default True
            False stops tracking and empties `first_arrival`.
        """
    def add_particles(
        self, positions: numpy.typing.ArrayLike, tags: numpy.typing.ArrayLike | None = None
    ) -> None:
        """Append particles at given positions to an initiated scenario.

        They are counted in `density` at once, in their order, without the capacity
        test and without drawing a random number: the random stream, `fuel_left`,
        the release accumulator and `step_count` stay as they are. The capacity
        applies from their first move. Cells they enter get the current
        `step_count` in `first_arrival` while it is tracked.

        Parameters
        ----------
        positions : array_like of float64, shape (2, n)
            Column k is (row, column) of new particle k, in cells (fractions kept).
            Every position must lie in a water cell of the map.
        tags : array_like of int, shape (n,), optional
            A label for each new particle, kept in `particle_tags`; 0 when left out.

        Raises
        ------
        RuntimeError
            "Environment not initiated!" before a successful `reset`; "bad added
            particle position R,C is out of bounds" or "... is not water" for a
            position off the map or off the water, "bad added particle shape ..."
            and "bad added particle tags, ..." for arrays that do not fit; nothing
            is added then.
        """
    @property
    def particle_tags(self) -> numpy.typing.NDArray[numpy.int32]:
        """The tag of every particle: int32, shape (particles,), in the order of
        `contamination_position`, as a new array. 0 for particles placed by `reset`
        or released by the sources, else the tag `add_particles` gave; the tags
        follow their particles as others leave the map, and `reset` sets them to 0.
        """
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
    ) -> None:
        """Write what ``get_normalized_density(gaussian)`` returns into ``out``.

        Parameters
        ----------
        out : ndarray of float64, shape (rows, columns)
            Writable, in any layout: C or Fortran order, a slice ``batch[i]`` of a
            3-D array, a strided view.
        gaussian : bool, default True
            Smooth the field (True) or give the plain counts per capacity.

        Raises
        ------
        TypeError
            ``out`` is not a float64 array.
        ValueError
            ``out`` has the wrong shape or is read-only.
        """
    def normalized_density_of(
        self,
        counts: numpy.typing.NDArray[numpy.int32],
        out: numpy.typing.NDArray[numpy.float64],
        gaussian: bool = True,
    ) -> None:
        """Write into ``out`` the field of ``get_normalized_density`` for counts ``counts``.

        The simulator's own particles and counts are not read, only what its
        construction made (the map, the kernel and the capacity), so the call runs
        beside a `step` or `advance` of the same simulator on another thread,
        without waiting for it and without the interpreter lock: the field of an
        output time is made from a copy of `density` while the next steps are.
        With ``counts`` a copy of `density`, the bits are those
        `get_normalized_density` gives.

        Parameters
        ----------
        counts : ndarray of int32, shape (rows, columns)
            Particles per cell, indexed ``[row, column]`` like `density`; any
            layout (Fortran order, as `density` is, is read without a copy).
        out : ndarray of float64, shape (rows, columns)
            Writable; any layout (Fortran order is written without a copy).
        gaussian : bool, default True
            Smooth the field (True) or give the plain counts per capacity.

        Raises
        ------
        TypeError
            ``counts`` is not an int32 array or ``out`` not a float64 one.
        ValueError
            An array has the wrong shape, ``out`` is read-only, or ``counts`` holds
            a negative count.
        """
    @property
    def first_arrival(self) -> numpy.typing.NDArray[numpy.int32]:
        """The step at which each cell first held a particle, -1 for never.

        int32, shape (rows, columns), indexed ``[row, column]`` like `density`; a
        read-only view. 0 for the cells occupied right after `reset`. An empty 0 x 0
        array while `track_arrival` is off (the default).
        """
    @property
    def step_count(self) -> int:
        """Steps made since the last successful `reset` (int)."""
    @property
    def fuel_left(self) -> int:
        """Particles the sources may still release, all together (int).

        The budget of the object's life: `reset` does not restore it.
        """
    @property
    def initiated(self) -> bool:
        """Whether a `reset` has succeeded, so that `step` may run (bool).

        A failed `reset` makes it False until one succeeds.
        """
    @property
    def dt(self) -> float:
        """The time per step given to the constructor (``_dt``, float)."""
    @property
    def kw(self) -> float:
        """The wind coefficient given to the constructor (``_kw``, float)."""
    @property
    def kc(self) -> float:
        """The current coefficient given to the constructor (``_kc``, float)."""
    @property
    def gamma(self) -> float:
        """The random jump given to the constructor (``_gamma``, float): each step adds
        ``gamma * U(-2, 2)`` cells to each coordinate.
        """
    @property
    def flow(self) -> float:
        """The release rate given to the constructor (``_flow``, float): about ``flow``
        particles per source and step.
        """
    @property
    def number_of_sources(self) -> int:
        """The number of sources given to the constructor (int)."""
    @property
    def max_contamination_value(self) -> int:
        """The particles one cell holds, given to the constructor (int); also the
        divisor of the normalised density.
        """
    @property
    def random_seed(self) -> int:
        """The seed last given to the constructor or to `reset` (int; -1: one drawn
        from the system).
        """
    @property
    def triangular(self) -> bool:
        """Whether `reset` generates the triangular current field instead of the
        cellular one (bool).
        """
    @property
    def console(self) -> bool:
        """Whether the simulator's console lines go to standard output (bool, default
        True).

        False counts them in `diagnostics` instead: the step's and the search's
        diagnostics, and the refusals of `reset`, `set_currents` and `set_wind`
        (which still raise). Lines printed while the object is built come before it
        can be set.
        """
    @console.setter
    def console(self, on: bool) -> None: ...
    @property
    def diagnostics(self) -> dict[str, int]:
        """The console lines counted while `console` was False (dict of str to int).

        A new dict from each line's fixed text (for a line with values in it, its
        format or the text before the values) to its count since construction.
        """

class StudyArea:
    """What simulators derive from a map, made once and shared by the simulators made on it.

    ``StudyArea(base_matrix)`` reads the map as the matrix constructor of
    `brinelark` does and derives from it what a simulator builds with its map
    and never changes afterwards: the coordinate grids `x` and `y`, the water
    mask and the plan the smoothed density follows (together ``nbytes``, about
    20 bytes a cell). The simulators made by `simulator` hold it as it is,
    instead of building a copy each: an ensemble's engines on a large map then
    share one, and a new one costs no pass over the map. It never changes
    once made, and is made without the interpreter lock.

    Parameters
    ----------
    base_matrix : array_like of int32, shape (rows, columns)
        The map's cell values, 1 for water, as the constructor takes them.
    """
    def __init__(self, base_matrix: numpy.typing.ArrayLike) -> None:
        """The area of the map ``base_matrix`` (see the class)."""
    @property
    def shape(self) -> tuple[int, int]:
        """The map's (rows, columns)."""
    @property
    def nbytes(self) -> int:
        """The bytes the area holds: the map, the grids, the mask and the plan."""
    @property
    def water(self) -> numpy.typing.NDArray[numpy.bool_]:
        """The water cells (map value 1), a read-only bool view of shape (rows, columns)."""
    def simulator(
        self,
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
    ) -> brinelark:
        """A new simulator of this map, sharing the area.

        The same as ``brinelark(base_matrix, _dt, ...)`` of the area's map, step for
        step and bit for bit, with the same defaults; it holds the area instead of
        building its own, so making it costs no pass over the map.

        Parameters
        ----------
        _dt, _kw, _kc, _gamma, _flow : float
            As the constructor takes them.
        _number_of_sources, _max_contamination_value, _source_fuel, _random_seed : int
            As the constructor takes them.
        _triangular : bool
            As the constructor takes it.

        Returns
        -------
        brinelark
            A simulator not yet initiated, as a new one is.
        """

class CurrentRecord:
    """One record of currents, made once and read by any number of simulators.

    ``CurrentRecord(u, v)`` takes the two components as `set_currents` takes
    them and keeps each cell's pair the way the step reads it, so that handing
    it to simulators (in a `pair`, `brinelark.set_shared_records`) copies
    nothing: the simulators of one
    process that blend one series of records, the members of an ensemble, hold
    the same records. It never changes once made. It is made without the
    interpreter lock, so another thread may step a simulator meanwhile.

    Parameters
    ----------
    u, v : array_like of float64, shape (rows, columns)
        The column and the row component in cells per unit of `dt`, in the
        map's orientation, in either memory order. Values that are not finite
        are kept, and refused by the simulator that is given the record.

    Raises
    ------
    ValueError
        ``u`` or ``v`` not two-dimensional, or of different shapes.
    """
    def __init__(self, u: numpy.typing.ArrayLike, v: numpy.typing.ArrayLike) -> None:
        """The record of the fields ``u`` and ``v`` (see the class)."""
    @staticmethod
    def from_velocities(
        east: numpy.typing.ArrayLike,
        north: numpy.typing.ArrayLike,
        water: numpy.typing.ArrayLike,
        row_scale: numpy.typing.ArrayLike,
        col_scale: numpy.typing.ArrayLike,
        east_factor: float = 1.0,
        north_factor: float = 1.0,
    ) -> CurrentRecord:
        """A record from eastward and northward velocities on the map's cells.

        On a water cell the record's ``u`` is ``col_scale[r] * (east * east_factor)``
        and its ``v`` is ``row_scale[r] * (north * north_factor)``, computed in that
        order; on land both are 0, whatever ``east`` and ``north`` hold there. So
        one pass turns a forcing file's field (in its units, on the map's grid)
        into what the step reads, with the signs that place east and north on the
        map's columns and rows in the scales.

        Parameters
        ----------
        east, north : array_like of float32 or float64, shape (rows, columns)
            The velocities, in either memory order; both of float32 are read as
            they are, each value widened to float64 exactly (the record of their
            float64 copies), others as float64.
        water : array_like of bool, shape (rows, columns)
            True on the map's water cells.
        row_scale, col_scale : array_like of float64, shape (rows,)
            Per row, cells per unit of `dt` along the rows and the columns per unit
            of the velocities, each with the sign of its axis.
        east_factor, north_factor : float, default 1.0
            The velocities' units in the units the scales take (a speed in m/s per
            unit of the file).

        Returns
        -------
        CurrentRecord
            The record; its `unreached` names the first water cell whose ``east``
            or ``north`` is not finite.

        Raises
        ------
        ValueError
            Arrays of the wrong dimensions or shapes.
        """
    @staticmethod
    def from_regridded(
        east: numpy.typing.ArrayLike,
        north: numpy.typing.ArrayLike,
        row_lower: numpy.typing.ArrayLike,
        row_weight: numpy.typing.ArrayLike,
        col_lower: numpy.typing.ArrayLike,
        col_weight: numpy.typing.ArrayLike,
        water: numpy.typing.ArrayLike,
        row_scale: numpy.typing.ArrayLike,
        col_scale: numpy.typing.ArrayLike,
        east_factor: float = 1.0,
        north_factor: float = 1.0,
    ) -> CurrentRecord:
        """A record of velocities on a grid of their own, regridded onto the map's cells.

        The record `from_velocities` makes of the two fields `regrid_bilinear`
        gives (``east`` and ``north`` regridded with the same axes), bit for bit,
        made in one pass over the map without those fields: on a water cell its
        ``u`` is ``col_scale[r] * (east * east_factor)`` and its ``v`` is
        ``row_scale[r] * (north * north_factor)`` of the regridded values; on land
        both are 0. The interpreter lock is released while it works.

        Parameters
        ----------
        east, north : array_like of float32 or float64, shape (in_rows, in_columns)
            The velocities on the forcing's own grid, in any memory order, NaN or an
            infinity where it has no value; both of float32 are widened to float64
            exactly as they are read, others are read as float64.
        row_lower, row_weight, col_lower, col_weight : array_like
            The regridding's axes, one entry per map row and per map column, as
            `regrid_bilinear` takes them.
        water : array_like of bool, shape (rows, columns)
            True on the map's water cells, in either memory order (the record's
            own, column by column, reads fastest).
        row_scale, col_scale : array_like of float64, shape (rows,)
            As `from_velocities` takes them.
        east_factor, north_factor : float, default 1.0
            As `from_velocities` takes them.

        Returns
        -------
        CurrentRecord
            The record; its `unreached` names the first water cell, row by row,
            none of whose four forcing points has a value.

        Raises
        ------
        ValueError
            Arrays of the wrong dimensions or lengths, or a lower point out of
            range.
        """
    @staticmethod
    def folded_pair(
        first_currents: CurrentRecord,
        first_wind: CurrentRecord,
        second_currents: CurrentRecord,
        second_wind: CurrentRecord,
        water: numpy.typing.ArrayLike,
        ratio: float,
        current_scale: float = 1.0,
        wind_scale: float = 1.0,
        turn: tuple[float, float] | None = None,
    ) -> CurrentRecord:
        """The pair of two records of currents, each with a wind of each cell in it.

        A wind that differs from cell to cell reaches the step inside the currents:
        each of the pair's two records is, on a water cell and for each component,
        ``current * current_scale + ratio * wind`` computed in that order, where
        ``wind`` is the wind record's component times ``wind_scale``, turned when
        ``turn`` is given; on land it is 0. The first record of the pair folds
        ``first_currents`` with ``first_wind``, the second ``second_currents`` with
        ``second_wind``. One pass makes the pair, without the interpreter lock.

        Parameters
        ----------
        first_currents, first_wind, second_currents, second_wind : CurrentRecord
            Single records of one shape: the currents and the wind (row and column
            components in cells per unit of `dt`) of the two times.
        water : array_like of bool, shape (rows, columns)
            True on the map's water cells, in either memory order (the record's
            own, column by column, reads fastest).
        ratio : float
            The engine's ``kw / kc``.
        current_scale, wind_scale : float, default 1.0
            Factors on the currents and on the wind.
        turn : (float, float), optional
            (cos, sin) of the angle the wind turns: the (row, col) wind becomes
            ``(row * cos - col * sin, col * cos + row * sin)``, after its scale.

        Returns
        -------
        CurrentRecord
            The pair (``fields`` 2), for `brinelark.set_shared_records`.

        Raises
        ------
        ValueError
            Records of different shapes, a pair among them, or a ``water`` of
            another shape.
        """
    @staticmethod
    def pair(first: CurrentRecord, second: CurrentRecord) -> CurrentRecord:
        """The two records ``first`` and ``second`` as one pair for `brinelark.set_shared_records`.

        Each cell keeps the first record's (v, u) and then the second's, so that
        the step blending them reads one cache line. Made without the interpreter
        lock.

        Parameters
        ----------
        first, second : CurrentRecord
            Single records of one shape.

        Returns
        -------
        CurrentRecord
            The pair (``fields`` 2); its `u` and `v` are the first record's.

        Raises
        ------
        ValueError
            Records of different shapes, or a pair among them.
        """
    @property
    def shape(self) -> tuple[int, int]:
        """The record's (rows, columns)."""
    @property
    def fields(self) -> int:
        """1 for a single record, 2 for a pair (`pair`)."""
    @property
    def u(self) -> numpy.typing.NDArray[numpy.float64]:
        """The column component (a pair's first), a new float64 array of shape (rows, columns)."""
    @property
    def v(self) -> numpy.typing.NDArray[numpy.float64]:
        """The row component (a pair's first), a new float64 array of shape (rows, columns)."""
    @property
    def unreached(self) -> tuple[int, int] | None:
        """For a record made by `from_velocities`: the first water cell (row,
        column), row by row, whose velocity was not finite, or None.
        """
    @property
    def nbytes(self) -> int:
        """The bytes the record holds: 16 per cell, 32 for a pair."""

def regrid_bilinear(
    values: numpy.typing.ArrayLike,
    row_lower: numpy.typing.ArrayLike,
    row_weight: numpy.typing.ArrayLike,
    col_lower: numpy.typing.ArrayLike,
    col_weight: numpy.typing.ArrayLike,
) -> numpy.typing.NDArray[numpy.float64]:
    """Interpolate a field bilinearly onto another grid, one axis at a time.

    Output cell (r, c) reads the input rows ``row_lower[r]`` and
    ``row_lower[r] + 1`` with weights ``1 - row_weight[r]`` and
    ``row_weight[r]``, and the columns ``col_lower[c]`` and ``col_lower[c] +
    1`` likewise, the column after the last being the first (a longitude that
    goes round the Earth). NaN or an infinity in ``values`` has no value: each
    output cell is the weighted sum of its valid points divided by the sum of
    their weights, NaN where none of its four is valid. The arithmetic is that
    of the same computation on whole numpy arrays, across the columns first,
    so the result is numpy's bit for bit. The interpreter lock is released
    while it works.

    Parameters
    ----------
    values : array_like of float64, shape (rows, columns)
        The field on its own grid, in any memory order.
    row_lower : array_like of int64, shape (out_rows,)
        Per output row, the input row below it, in 0 .. rows - 2.
    row_weight : array_like of float64, shape (out_rows,)
        The weight of the row after it.
    col_lower : array_like of int64, shape (out_columns,)
        Per output column, the input column before it, in 0 .. columns - 1.
    col_weight : array_like of float64, shape (out_columns,)
        The weight of the column after it.

    Returns
    -------
    ndarray of float64, shape (out_rows, out_columns)
        The interpolated field, C order.

    Raises
    ------
    ValueError
        Arrays of the wrong dimensions or lengths, or a lower point out of
        range.
    """

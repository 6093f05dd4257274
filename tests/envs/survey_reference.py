"""The reference survey: what the drones' look gives, worked out in numpy
and in plain Python, cell by cell, to check the compiled look against.

`reward` and `mark_seen` are the numpy arithmetic the compiled look was
written to repeat bit for bit; `remember` is the team's memory and the
drones' terms from their definitions, one cell at a time.
"""

import numpy as np


def reward(survey, density, cells, counted):
    """Per environment: the sum of `density` (batch, rows, cols) over the
    seen cells (`survey.seen`'s result), in ascending order of cell, as
    numpy sums a row."""
    by_columns = density.transpose(0, 2, 1)
    if by_columns.flags.c_contiguous and not density.flags.c_contiguous:
        rows, cols = survey.shape
        flat = by_columns.reshape(len(density), -1)
        row, col = np.divmod(cells, cols)
        cells = col * rows + row
    else:
        flat = density.reshape(len(density), -1)
    batch = np.arange(len(cells))[:, None]
    values = flat[batch, cells]
    return np.where(counted, values, 0.0).sum(axis=1)


def mark_seen(survey, surveyed, water, cells, counted):
    """Marks the seen cells in `surveyed` (batch, rows * cols) and returns,
    per environment, how many water cells (`water`, rows * cols) it had not
    seen before."""
    batch = np.arange(len(cells))[:, None]
    new = counted & water[cells]
    new &= ~surveyed[batch, cells]
    surveyed[np.broadcast_to(batch, cells.shape)[counted], cells[counted]] = True
    return new.sum(axis=1, dtype=np.int64)


class Memory:
    """One survey's memory, kept in Python lists and floats."""

    def __init__(self, survey, never):
        rows, cols = survey.shape
        self.survey = survey
        self.never = never
        self.seen_at = [[-1] * cols for _ in range(rows)]
        self.remembered = [[0.0] * cols for _ in range(rows)]
        down, across = survey.obs_shape
        self.memory = [[0.0] * across for _ in range(down)]
        self.block_seen_at = [[-1] * across for _ in range(down)]

    def blocks(self):
        """Each block's (first row, end row, first column, end column)."""
        (rows, cols), (down, across) = self.survey.shape, self.survey.obs_shape
        row_edges = [b * rows // down for b in range(down + 1)]
        col_edges = [b * cols // across for b in range(across + 1)]
        return [
            [
                (row_edges[a], row_edges[a + 1], col_edges[b], col_edges[b + 1])
                for b in range(across)
            ]
            for a in range(down)
        ]

    def look(self, field, drones, surveyed, water, now, forget_after):
        """The look of `drones` [(row, col), ...] at `field` (rows x cols
        floats) at step `now`, with `surveyed` the marks before it: each
        drone's terms [oil in view, newly detected, coverage], its sensor
        square, and the memory and ages afterwards."""
        survey = self.survey
        rows, cols = survey.shape
        side = survey.sensor_side
        reach = side // 2
        radius = survey.sensor_radius
        viewers = {}  # cell: the drones that see it
        for d, (dr, dc) in enumerate(drones):
            for r in range(rows):
                for c in range(cols):
                    if (r - dr) ** 2 + (c - dc) ** 2 <= radius * radius:
                        viewers.setdefault((r, c), []).append(d)
        terms = [[0.0, 0.0, 0.0] for _ in drones]
        sensor = np.zeros((len(drones), side, side), dtype=np.float32)
        touched = set()
        for r, c in sorted(viewers):
            shown = min(float(field[r][c]), 1.0)
            k = float(len(viewers[(r, c)]))
            last = self.seen_at[r][c]
            detected = last < 0 or now - last > forget_after
            fresh = bool(water[r][c]) and not surveyed[r][c]
            for d in viewers[(r, c)]:
                terms[d][0] += shown / k
                if detected:
                    terms[d][1] += shown / k
                if fresh:
                    terms[d][2] += 1.0 / k
                dr, dc = drones[d]
                sensor[d, r - dr + reach, c - dc + reach] = shown
            self.seen_at[r][c] = now
            self.remembered[r][c] = float(np.float32(shown))
            touched.add((r, c))
        blocks = self.blocks()
        for a, row in enumerate(blocks):
            for b, (r0, r1, c0, c1) in enumerate(row):
                if any(r0 <= r < r1 and c0 <= c < c1 for r, c in touched):
                    total = 0.0
                    for r in range(r0, r1):
                        for c in range(c0, c1):
                            total += self.remembered[r][c]
                    self.memory[a][b] = float(np.float32(total / ((r1 - r0) * (c1 - c0))))
                    self.block_seen_at[a][b] = now
        ages = [
            [self.never if s < 0 else min(now - s, self.never) for s in row]
            for row in self.block_seen_at
        ]
        return terms, sensor, np.array(self.memory, np.float32), np.array(ages, np.float32)

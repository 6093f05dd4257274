// The page of one brinelark run or ensemble: plain JavaScript on a canvas.
// Everything it draws comes from the server that served it (/api/...): the
// run's description, its land, one layer at one output time as a byte per
// cell (a colour index), the particles, and the value of the cell under the
// pointer, read from the file.
"use strict";

(() => {
  const LAND = [216, 207, 181];
  const WATER = [207, 227, 241];
  const PARTICLE = "#111111";
  const MARGIN = { left: 64, right: 30, top: 14, bottom: 34 };
  const CACHE = 64;

  const $ = (id) => document.getElementById(id);
  const canvas = $("map");
  const ctx = canvas.getContext("2d");
  const state = {
    info: null, layer: null, time: 0, playing: false, particles: true,
    frame: null, points: null, layout: null, shown: "", pointer: null,
  };
  const frames = new Map();
  const pointSets = new Map();
  let land = null;
  let image = null; // offscreen canvas, a pixel per cell, rows as stored
  let imageKey = "";
  let sequence = 0;

  function remember(cache, key, value) {
    cache.set(key, value);
    if (cache.size > CACHE) cache.delete(cache.keys().next().value);
  }

  async function fetchOk(url) {
    const response = await fetch(url);
    if (!response.ok) throw new Error(`${url}: ${response.status} ${await response.text()}`);
    return response;
  }

  function fail(error) {
    const box = $("message");
    box.textContent = String(error.message || error);
    box.hidden = false;
    console.error(error);
  }

  // --- geometry -------------------------------------------------------------

  function coordinates() { return state.info.coordinates && state.info.coordinates.x ? state.info.coordinates : null; }

  function flips() {
    const info = state.info;
    const geo = coordinates();
    let rows = info.north === "down";
    let cols = false;
    if (geo) {
      if (geo.y.length > 1) rows = geo.y[1] > geo.y[0];
      if (geo.x.length > 1) cols = geo.x[1] < geo.x[0];
    }
    return { rows, cols };
  }

  // The ground width of a cell over its height, so the map is drawn true to shape.
  function aspect() {
    const geo = coordinates();
    if (!geo || geo.x.length < 2 || geo.y.length < 2) return 1;
    const dx = Math.abs(geo.x[1] - geo.x[0]);
    const dy = Math.abs(geo.y[1] - geo.y[0]);
    if (!geo.geographic) return dx / dy;
    const lat = (geo.y[0] + geo.y[geo.y.length - 1]) / 2;
    return (dx * Math.cos((lat * Math.PI) / 180)) / dy;
  }

  function layout() {
    const info = state.info;
    const width = canvas.clientWidth;
    const height = canvas.clientHeight;
    const ratio = aspect();
    const room = { w: width - MARGIN.left - MARGIN.right, h: height - MARGIN.top - MARGIN.bottom };
    const s = Math.max(1e-6, Math.min(room.w / (info.cols * ratio), room.h / info.rows));
    const cellW = s * ratio;
    const cellH = s;
    const ox = MARGIN.left + (room.w - info.cols * cellW) / 2;
    const oy = MARGIN.top + (room.h - info.rows * cellH) / 2;
    return { width, height, cellW, cellH, ox, oy, flip: flips() };
  }

  // Screen position of an engine position (row, col): cell r spans [r, r + 1).
  function toScreen(row, col) {
    const { cellW, cellH, ox, oy, flip } = state.layout;
    const info = state.info;
    return {
      x: ox + (flip.cols ? info.cols - col : col) * cellW,
      y: oy + (flip.rows ? info.rows - row : row) * cellH,
    };
  }

  function screenOf(row, col) { return toScreen(row + 0.5, col + 0.5); }

  function cellAt(x, y) {
    const { cellW, cellH, ox, oy, flip } = state.layout;
    const info = state.info;
    let col = Math.floor((x - ox) / cellW);
    let row = Math.floor((y - oy) / cellH);
    if (col < 0 || row < 0 || col >= info.cols || row >= info.rows) return null;
    if (flip.cols) col = info.cols - 1 - col;
    if (flip.rows) row = info.rows - 1 - row;
    return { row, col };
  }

  // The coordinate at a fractional cell position, linear between cell centres.
  function along(centres, position) {
    const p = position - 0.5;
    const n = centres.length;
    if (n === 1) return centres[0];
    const k = Math.min(n - 2, Math.max(0, Math.floor(p)));
    return centres[k] + (centres[k + 1] - centres[k]) * (p - k);
  }

  function positionOf(centres, value) {
    const n = centres.length;
    const rising = centres[n - 1] > centres[0];
    let k = 0;
    while (k < n - 2 && (rising ? centres[k + 1] < value : centres[k + 1] > value)) k += 1;
    return k + (value - centres[k]) / (centres[k + 1] - centres[k]) + 0.5;
  }

  // --- numbers and times ----------------------------------------------------------

  function number(value) { return String(Number(value.toPrecision(6))); }

  function timeText(t) {
    const info = state.info;
    if (!info.steps.length) return "no output times";
    const step = `step ${info.steps[t]}`;
    const date = info.times.length ? `${info.times[t].replace("T", " ").replace("Z", "")} UTC · ` : "";
    return `${date}${step} (${t + 1} of ${info.steps.length})`;
  }

  function degrees(value, positive, negative, decimals = 4) {
    return `${Math.abs(value).toFixed(decimals)}°${value >= 0 ? positive : negative}`;
  }

  function niceStep(span, count) {
    const raw = span / count;
    const power = Math.pow(10, Math.floor(Math.log10(raw)));
    for (const m of [1, 2, 5, 10]) if (m * power >= raw) return m * power;
    return 10 * power;
  }

  // --- drawing --------------------------------------------------------------

  function paint() {
    const info = state.info;
    const layer = state.layer;
    const key = `${layer.key}@${state.frameTime}`;
    if (imageKey === key && image) return;
    if (!image) {
      image = document.createElement("canvas");
      image.width = info.cols;
      image.height = info.rows;
    }
    const context = image.getContext("2d");
    const pixels = context.createImageData(info.cols, info.rows);
    // A colour per code, as the bytes of one pixel read as an int (RGBA in
    // memory order, so this holds on little- and big-endian machines alike).
    const packed = (c) => new Uint32Array(new Uint8Array([c[0], c[1], c[2], 255]).buffer)[0];
    const table = new Uint32Array(256);
    table[0] = packed(WATER);
    info.palettes[layer.palette].forEach((c, k) => { table[k + 1] = packed(c); });
    const ground = packed(LAND);
    const out = new Uint32Array(pixels.data.buffer);
    const codes = state.frame;
    for (let i = 0; i < codes.length; i += 1) out[i] = land[i] ? ground : table[codes[i]];
    context.putImageData(pixels, 0, 0);
    imageKey = key;
  }

  function render() {
    if (!state.info || !state.frame) return;
    const ratio = window.devicePixelRatio || 1;
    const width = canvas.clientWidth;
    const height = canvas.clientHeight;
    if (canvas.width !== Math.round(width * ratio) || canvas.height !== Math.round(height * ratio)) {
      canvas.width = Math.round(width * ratio);
      canvas.height = Math.round(height * ratio);
    }
    state.layout = layout();
    const { cellW, cellH, ox, oy, flip } = state.layout;
    const info = state.info;
    paint();
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.fillStyle = "#f4f5f2";
    ctx.fillRect(0, 0, canvas.width, canvas.height);
    ctx.imageSmoothingEnabled = false;
    ctx.setTransform(
      ratio * (flip.cols ? -cellW : cellW), 0, 0, ratio * (flip.rows ? -cellH : cellH),
      ratio * (flip.cols ? ox + info.cols * cellW : ox), ratio * (flip.rows ? oy + info.rows * cellH : oy),
    );
    ctx.drawImage(image, 0, 0);
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.strokeStyle = "#5b6670";
    ctx.lineWidth = 1;
    ctx.strokeRect(ox - 0.5, oy - 0.5, info.cols * cellW + 1, info.rows * cellH + 1);
    if (state.particles && state.points) drawParticles();
    drawTicks();
    drawScaleBar();
    drawNorth();
    state.shown = `${state.layer.key}@${state.time}`;
    document.body.dataset.shown = state.shown;
  }

  function drawParticles() {
    const points = state.points;
    const size = Math.max(1.5, Math.min(4, state.layout.cellW / 3));
    const { ox, oy, cellW, cellH } = state.layout;
    ctx.save();
    ctx.beginPath();
    ctx.rect(ox, oy, state.info.cols * cellW, state.info.rows * cellH);
    ctx.clip();
    ctx.fillStyle = PARTICLE;
    for (let k = 0; k + 1 < points.length; k += 2) {
      const p = toScreen(points[k], points[k + 1]);
      ctx.fillRect(p.x - size / 2, p.y - size / 2, size, size);
    }
    ctx.restore();
  }

  function drawTicks() {
    const info = state.info;
    const geo = coordinates();
    const { ox, oy, cellW, cellH } = state.layout;
    const bottom = oy + info.rows * cellH;
    ctx.fillStyle = "#1d2630";
    ctx.strokeStyle = "#1d2630";
    ctx.font = "11px system-ui, sans-serif";
    const axis = (centres, size, place, label) => {
      const a = along(centres, 0);
      const b = along(centres, size);
      const low = Math.min(a, b);
      const high = Math.max(a, b);
      const step = niceStep(high - low, 4);
      const decimals = Math.max(0, -Math.floor(Math.log10(step) + 1e-9));
      for (let k = Math.ceil(low / step); k * step <= high + step * 1e-9; k += 1) {
        place(positionOf(centres, k * step), label(k * step, decimals));
      }
    };
    const indices = (n) => Array.from({ length: n }, (_, i) => i);
    const xs = geo ? geo.x : indices(info.cols);
    const ys = geo ? geo.y : indices(info.rows);
    const xLabel = !geo ? (v) => `col ${Math.round(v)}` : geo.geographic ? (v, d) => degrees(v, "E", "W", d) : (v) => `${number(v / 1000)} km`;
    const yLabel = !geo ? (v) => `row ${Math.round(v)}` : geo.geographic ? (v, d) => degrees(v, "N", "S", d) : (v) => `${number(v / 1000)} km`;
    ctx.textAlign = "center";
    ctx.textBaseline = "top";
    axis(xs, info.cols, (position, text) => {
      const x = toScreen(0, position).x;
      ctx.beginPath(); ctx.moveTo(x, bottom); ctx.lineTo(x, bottom + 5); ctx.stroke();
      ctx.fillText(text, x, bottom + 7);
    }, xLabel);
    ctx.textAlign = "right";
    ctx.textBaseline = "middle";
    axis(ys, info.rows, (position, text) => {
      const y = toScreen(position, 0).y;
      ctx.beginPath(); ctx.moveTo(ox, y); ctx.lineTo(ox - 5, y); ctx.stroke();
      ctx.fillText(text, ox - 7, y);
    }, yLabel);
  }

  // Metres across a cell, east to west, or null when the map has no size.
  function cellMetres() {
    const info = state.info;
    const geo = coordinates();
    if (geo && geo.x.length > 1) {
      const dx = Math.abs(geo.x[1] - geo.x[0]);
      if (!geo.geographic) return dx;
      const lat = (geo.y[0] + geo.y[geo.y.length - 1]) / 2;
      return dx * 111320 * Math.cos((lat * Math.PI) / 180);
    }
    return info.cell_size;
  }

  function drawScaleBar() {
    const { ox, oy, cellW, cellH } = state.layout;
    const info = state.info;
    const metres = cellMetres();
    const perPixel = metres ? metres / cellW : 1 / cellW;
    const length = niceStep(110 * perPixel, 1);
    const pixels = length / perPixel;
    const x = ox + 12;
    const y = oy + info.rows * cellH - 14;
    const text = !metres ? `${number(length)} cells` : length >= 1000 ? `${number(length / 1000)} km` : `${number(length)} m`;
    ctx.fillStyle = "rgba(255, 255, 255, 0.85)";
    ctx.fillRect(x - 6, y - 20, pixels + 12, 30);
    ctx.fillStyle = "#1d2630";
    ctx.fillRect(x, y, pixels, 4);
    ctx.fillRect(x, y - 4, 1.5, 8);
    ctx.fillRect(x + pixels - 1.5, y - 4, 1.5, 8);
    ctx.textAlign = "center";
    ctx.textBaseline = "bottom";
    ctx.fillText(text, x + pixels / 2, y - 3);
  }

  function drawNorth() {
    const info = state.info;
    const { ox, oy, cellW } = state.layout;
    const x = ox + info.cols * cellW - 24;
    const y = oy + 14;
    const known = coordinates() || info.north !== "unknown";
    ctx.fillStyle = "rgba(255, 255, 255, 0.85)";
    ctx.fillRect(x - 16, y - 6, 32, 48);
    ctx.fillStyle = "#1d2630";
    ctx.textAlign = "center";
    ctx.textBaseline = "top";
    if (!known) {
      ctx.fillText("N ?", x, y + 12);
      return;
    }
    ctx.beginPath();
    ctx.moveTo(x, y + 14); ctx.lineTo(x + 7, y + 36); ctx.lineTo(x, y + 30); ctx.lineTo(x - 7, y + 36);
    ctx.closePath();
    ctx.fill();
    ctx.fillText("N", x, y - 2);
  }

  function drawLegend() {
    const layer = state.layer;
    const colours = state.info.palettes[layer.palette];
    const bar = $("legend-bar");
    const context = bar.getContext("2d");
    for (let y = 0; y < bar.height; y += 1) {
      const c = colours[Math.round(((bar.height - 1 - y) / (bar.height - 1)) * (colours.length - 1))];
      context.fillStyle = `rgb(${c[0]}, ${c[1]}, ${c[2]})`;
      context.fillRect(0, y, bar.width, 1);
    }
    const top = layer.vmax;
    const fraction = layer.units === "fraction of members";
    const show = (v) => (fraction ? `${number(v * 100)} %` : number(v));
    const clipped = layer.palette === "oil" ? "≥ " : "";
    $("legend-title").textContent = layer.label;
    $("legend-units").textContent = fraction ? `of ${state.info.members} members` : layer.units;
    $("legend-top").textContent = top == null ? "" : `${clipped}${show(top)}`;
    $("legend-mid").textContent = top == null ? "" : show(top / 2);
    $("legend-bottom").textContent = show(0);
  }

  // --- data -----------------------------------------------------------------

  async function frameOf(layer, t) {
    const time = layer.timed ? t : 0;
    const key = `${layer.key}@${time}`;
    if (frames.has(key)) return { codes: frames.get(key), time };
    const response = await fetchOk(`/api/frame?layer=${encodeURIComponent(layer.key)}&time=${time}`);
    const vmax = response.headers.get("X-Vmax");
    if (vmax !== null && layer.vmax == null) { layer.vmax = Number(vmax); drawLegend(); }
    const codes = new Uint8Array(await response.arrayBuffer());
    remember(frames, key, codes);
    return { codes, time };
  }

  async function pointsOf(t) {
    if (!state.info.particles || !state.info.steps.length) return null;
    if (pointSets.has(t)) return pointSets.get(t);
    const response = await fetchOk(`/api/particles?time=${t}`);
    const points = new Float32Array(await response.arrayBuffer());
    remember(pointSets, t, points);
    return points;
  }

  async function show(t) {
    const mine = ++sequence;
    const layer = state.layer;
    const [frame, points] = await Promise.all([frameOf(layer, t), state.particles ? pointsOf(t) : null]);
    if (mine !== sequence) return;
    state.time = t;
    state.frame = frame.codes;
    state.frameTime = frame.time;
    state.points = points;
    $("slider").value = String(t);
    $("time-label").textContent = timeText(t);
    render();
    if (state.pointer) readout(state.pointer);
  }

  let asking = null;
  let pending = null;

  async function readout(cell) {
    const info = state.info;
    const geo = coordinates();
    if (!cell) {
      for (const id of ["where", "cell", "value", "when"]) $(id).textContent = "–";
      return;
    }
    if (geo) {
      const x = along(geo.x, cell.col + 0.5);
      const y = along(geo.y, cell.row + 0.5);
      $("where").textContent = geo.geographic ? `${degrees(y, "N", "S")} ${degrees(x, "E", "W")}` : `${number(x)}, ${number(y)} (${geo.crs})`;
    } else {
      $("where").textContent = "not georeferenced";
    }
    $("cell").textContent = `row ${cell.row}, col ${cell.col}`;
    $("when").textContent = state.layer.timed || info.steps.length ? timeText(state.time) : "–";
    const layer = state.layer;
    const url = `/api/value?layer=${encodeURIComponent(layer.key)}&time=${state.time}&row=${cell.row}&col=${cell.col}`;
    if (asking) { pending = url; return; }
    asking = url;
    try {
      const found = await (await fetchOk(url)).json();
      if (asking === url && state.pointer && state.pointer.row === cell.row && state.pointer.col === cell.col) {
        $("value").textContent = found.land ? "land" : found.value === null ? "none" : `${number(found.value)} ${found.units}`;
        if (found.lat !== undefined) {
          $("where").textContent = `${degrees(found.lat, "N", "S")} ${degrees(found.lon, "E", "W")}`;
        }
        document.body.dataset.readout = `${layer.key}@${state.time}:${cell.row},${cell.col}`;
      }
    } catch (error) {
      fail(error);
    } finally {
      asking = null;
      if (pending && pending !== url) { pending = null; readout(state.pointer); }
      pending = null;
    }
  }

  // --- controls -------------------------------------------------------------

  function sleep(ms) { return new Promise((resolve) => setTimeout(resolve, ms)); }

  async function play() {
    const count = state.info.steps.length;
    while (state.playing) {
      const next = (state.time + 1) % count;
      const started = performance.now();
      await show(next);
      for (let k = 1; k <= 2; k += 1) frameOf(state.layer, (next + k) % count).catch(() => {});
      await sleep(Math.max(0, 200 - (performance.now() - started)));
    }
  }

  function setPlaying(on) {
    state.playing = on && state.info.steps.length > 1;
    $("play").textContent = state.playing ? "❚❚" : "▶";
    $("play").setAttribute("aria-label", state.playing ? "pause" : "play");
    if (state.playing) play().catch(fail);
  }

  function controls() {
    const info = state.info;
    const slider = $("slider");
    slider.max = String(Math.max(0, info.steps.length - 1));
    slider.disabled = info.steps.length < 2;
    $("play").disabled = info.steps.length < 2;
    slider.addEventListener("input", () => { setPlaying(false); show(Number(slider.value)).catch(fail); });
    $("play").addEventListener("click", () => setPlaying(!state.playing));
    const select = $("layer");
    for (const layer of info.layers) {
      const option = document.createElement("option");
      option.value = layer.key;
      option.textContent = layer.label;
      select.appendChild(option);
    }
    select.addEventListener("change", () => {
      state.layer = info.layers.find((l) => l.key === select.value);
      drawLegend();
      show(state.time).catch(fail);
    });
    $("particles-box").hidden = !info.particles;
    $("particles").addEventListener("change", (event) => {
      state.particles = event.target.checked;
      show(state.time).catch(fail);
    });
    canvas.addEventListener("mousemove", (event) => {
      const box = canvas.getBoundingClientRect();
      const cell = cellAt(event.clientX - box.left, event.clientY - box.top);
      const same = cell && state.pointer && cell.row === state.pointer.row && cell.col === state.pointer.col;
      state.pointer = cell;
      if (!same) readout(cell);
    });
    canvas.addEventListener("mouseleave", () => { state.pointer = null; readout(null); });
    window.addEventListener("resize", render);
    document.addEventListener("keydown", (event) => {
      if (event.target.tagName === "SELECT") return;
      if (event.key === " ") { event.preventDefault(); setPlaying(!state.playing); }
    });
  }

  async function start() {
    const info = await (await fetchOk("/api/info")).json();
    state.info = info;
    document.title = `${info.title} · brinelark`;
    $("title").textContent = info.title;
    $("file").textContent = info.kind === "ensemble" ? `${info.file}, ${info.members} members` : info.file;
    land = new Uint8Array(await (await fetchOk("/api/land")).arrayBuffer());
    state.layer = info.layers[0];
    controls();
    drawLegend();
    await show(info.steps.length ? info.steps.length - 1 : 0);
  }

  window.viewer = { state, screenOf, toScreen, cellAt, ready: start().catch(fail) };
})();

// The lanes: one per thread, drawn on one canvas as in timeline's SVG (same colours, bands, labels
// on the bars and arrows), with the time axis kept at the top while the lanes scroll, and the
// cursor.
// Also what lies under the mouse, for the details. The view is the time range [from, to].
"use strict";

const AXIS_HEIGHT = 34, LANE_HEIGHT = 28, FOLDED_HEIGHT = 10, NAME_WIDTH = 150, RIGHT_MARGIN = 14;
const WAKE_COLOUR = model.drawn.wake_colour, LOST_COLOUR = model.drawn.lost_colour;
const COLOURS = model.drawn.colours;
const WARNING_COLOUR = COLOURS.warning, STRIPE_COLOUR = COLOURS.stripe, GRID_COLOUR = COLOURS.grid,
  QUIET_COLOUR = COLOURS.quiet;

const scroller = document.getElementById("scroller");
const canvas = document.getElementById("lanes");
const spacer = document.getElementById("spacer");
const context = canvas.getContext("2d");

const view = { from: 0, to: model.end, cursor: 0, lane: -1, selected: null, hovered: null };
const folded = model.lanes.map(() => false);
// What the last frame drew, for anyone who asks what is on the screen (the browser test does).
const drawn = { names: [], ticks: [], unit: "", from: 0, to: 0, milliseconds: 0, arrows: 0, hiddenArrows: 0, labels: 0 };

function laneHeight(l) { return folded[l] ? FOLDED_HEIGHT : LANE_HEIGHT; }
let laneTops = []; // each lane's top from the top of the first lane, unscrolled, and the end
function placeLanes() {
  laneTops = [0];
  for (let l = 0; l < model.lanes.length; ++l) laneTops.push(laneTops[l] + laneHeight(l));
}
function laneTop(l) { return laneTops[l]; }
function lanesHeight() { return laneTop(model.lanes.length); }
function plotLeft() { return NAME_WIDTH; }
// The canvas's size and the lanes' scroll, read from the page once a frame: reading them is slow.
const screen = { width: 0, height: 0, scrollTop: 0 };
function measure() {
  screen.width = scroller.clientWidth;
  screen.height = scroller.clientHeight;
  screen.scrollTop = scroller.scrollTop;
}
function plotRight() { return screen.width - RIGHT_MARGIN; }
function x(time) { return plotLeft() + (time - view.from) / (view.to - view.from) * (plotRight() - plotLeft()); }
function timeAt(px) { return view.from + (px - plotLeft()) / (plotRight() - plotLeft()) * (view.to - view.from); }
// The lane under a y on the canvas, and its middle; -1 above or below the lanes.
function laneAt(y) {
  const l = firstAfter(laneTops, y - AXIS_HEIGHT + screen.scrollTop, top => top) - 1;
  return l >= 0 && l < model.lanes.length ? l : -1;
}
function laneMiddle(l) { return AXIS_HEIGHT - screen.scrollTop + laneTop(l) + laneHeight(l) / 2; }

// Where a kind sits in its lane, as in the SVG: the thread's life a bar, waits over it a little
// taller, a held lock a band along the bottom.
function band(kind, l) {
  const scale = laneHeight(l) / LANE_HEIGHT;
  if (kind.thread || kind.sampled) return [-6 * scale, 12 * scale];
  return kind.held ? [5 * scale, 5 * scale] : [-8 * scale, 16 * scale];
}

const hatch = (() => {
  const tile = document.createElement("canvas");
  tile.width = tile.height = 6;
  const c = tile.getContext("2d");
  c.strokeStyle = "rgba(255,255,255,0.6)";
  c.lineWidth = 2;
  c.beginPath(); c.moveTo(0, 6); c.lineTo(6, 0); c.stroke();
  return context.createPattern(tile, "repeat");
})();

// A tick step of 1, 2 or 5 times a power of ten, giving about `count` ticks over `length`.
function tickStep(length, count) {
  const raw = length / Math.max(1, count);
  const magnitude = Math.pow(10, Math.floor(Math.log10(raw)));
  for (const multiple of [1, 2, 5]) if (multiple * magnitude >= raw * (1 - 1e-9)) return multiple * magnitude;
  return 10 * magnitude;
}
// The unit the axis counts in at this step: s, ms, us or ns, so that labels stay short.
function axisUnit(step) {
  if (step >= 1e5) return [1e6, "s"];
  if (step >= 100) return [1e3, "ms"];
  if (step >= 0.1) return [1, "\u00b5s"];
  return [1e-3, "ns"];
}

function resize() {
  placeLanes();
  measure();
  const ratio = window.devicePixelRatio || 1;
  const width = screen.width, height = screen.height;
  canvas.style.width = width + "px";
  canvas.style.height = height + "px";
  canvas.width = Math.round(width * ratio);
  canvas.height = Math.round(height * ratio);
  context.setTransform(ratio, 0, 0, ratio, 0, 0);
  spacer.style.height = Math.max(0, AXIS_HEIGHT + lanesHeight() + 8 - height) + "px";
  draw();
}

let framePending = false;
function redraw() {
  if (framePending) return;
  framePending = true;
  requestAnimationFrame(() => { framePending = false; draw(); });
}

function drawLane(l, middle) {
  const lane = model.lanes[l];
  const left = plotLeft(), right = plotRight();
  lane.byKind.forEach((indices, k) => {
    const kind = model.kinds[k];
    const [top, height] = band(kind, l);
    context.fillStyle = kind.colour;
    // Spans closer than a pixel are drawn as one rectangle, so that a lane of many short
    // waits draws as fast as one of few.
    let runFrom = null, runTo = null;
    const flush = () => { if (runFrom !== null) context.fillRect(runFrom, middle + top, runTo - runFrom, height); };
    const ends = lane.latestEnd[k];
    for (let n = firstAfter(ends, view.from - 1e-9, e => e); n < indices.length; ++n) {
      const span = lane.spans[indices[n]];
      if (span[S_START] > view.to) break;
      if (spanEnd(span) < view.from) continue;
      const x0 = Math.max(left, x(span[S_START])), x1 = Math.min(right, Math.max(x(spanEnd(span)), x0 + 2));
      if (runFrom !== null && x0 <= runTo + 1) { runTo = Math.max(runTo, x1); continue; }
      flush();
      runFrom = x0; runTo = x1;
    }
    flush();
    for (const i of indices) { // still in this state when the process ended: hatched
      const span = lane.spans[i];
      if (!span[S_UNFINISHED] || spanEnd(span) < view.from || span[S_START] > view.to) continue;
      const x0 = Math.max(left, x(span[S_START])), x1 = Math.min(right, x(spanEnd(span)));
      context.fillStyle = hatch;
      context.fillRect(x0, middle + top, x1 - x0, height);
      context.fillStyle = kind.colour;
    }
  });
  if (!lane.ran) drawNeverRan(l, middle);
  if (folded[l]) return;
  drawLabels(l, middle);
  // A line written: a tick above the bar; a wake-up: a small triangle under it, a lost one larger
  // and in its own colour, drawn last so that none hides it.
  context.fillStyle = model.marks[0].colour;
  let lastX = -10;
  for (const mark of lane.outputs) {
    if (mark[0] < view.from || mark[0] > view.to) continue;
    const px = x(mark[0]);
    if (px - lastX < 1) continue;
    context.fillRect(px - 0.75, middle - 12, 1.5, 24);
    lastX = px;
  }
  for (const lost of [0, 1]) {
    lastX = -10;
    for (const mark of lane.wakes) {
      if (mark[W_LOST] !== lost || mark[W_TIME] < view.from || mark[W_TIME] > view.to) continue;
      const px = x(mark[W_TIME]);
      if (px - lastX < 1) continue;
      context.fillStyle = lost ? LOST_COLOUR : model.marks[mark[W_KIND]].colour;
      wakeTriangle(px, middle, lost);
      lastX = px;
    }
  }
  for (const mark of lane.others) {
    if (mark[O_TIME] < view.from || mark[O_TIME] > view.to) continue;
    otherMark(context, model.marks[mark[O_KIND]], x(mark[O_TIME]), middle);
  }
}

// An exec as a dashed line across the lane, a crash as a cross, a fork as a small diamond.
function otherMark(c, style, px, middle) {
  c.strokeStyle = c.fillStyle = style.colour;
  c.beginPath();
  if (style.shape === "line") {
    c.lineWidth = 1.5; c.setLineDash([3, 2]);
    c.moveTo(px, middle - 12); c.lineTo(px, middle + 12); c.stroke();
    c.setLineDash([]);
  } else if (style.shape === "cross") {
    c.lineWidth = 2.5;
    c.moveTo(px - 5, middle - 5); c.lineTo(px + 5, middle + 5);
    c.moveTo(px + 5, middle - 5); c.lineTo(px - 5, middle + 5);
    c.stroke();
  } else {
    c.moveTo(px, middle - 12); c.lineTo(px + 3, middle - 9); c.lineTo(px, middle - 6); c.lineTo(px - 3, middle - 9);
    c.fill();
  }
  c.lineWidth = 1;
}

// As the SVG draws it: a triangle under the bar, larger for a lost wake-up (one that found nobody
// waiting and left nothing behind).
function wakeTriangle(px, middle, lost) {
  const half = lost ? 4.5 : 3;
  context.beginPath();
  context.moveTo(px, middle + 8); context.lineTo(px - half, middle + 8 + 1.6 * half); context.lineTo(px + half, middle + 8 + 1.6 * half);
  context.fill();
}

// A thread created that never ran: a dotted line from its creation to the end.
function drawNeverRan(l, middle) {
  const lane = model.lanes[l];
  const from = Math.max(plotLeft(), x(lane.created === null ? 0 : lane.created));
  context.strokeStyle = QUIET_COLOUR;
  context.lineWidth = 1.5;
  context.setLineDash([1.5, 3]);
  context.beginPath(); context.moveTo(from, middle); context.lineTo(plotRight(), middle); context.stroke();
  context.setLineDash([]);
  context.lineWidth = 1;
}

// What each wait was for, on its bar where the words fit, as in the SVG: a span in sight and wide
// enough for its label, with a light outline that keeps it readable on any colour.
const LABEL_FONT = "10px DejaVu Sans, Verdana, Arial, sans-serif";
function drawLabels(l, middle) {
  const lane = model.lanes[l];
  context.font = LABEL_FONT;
  context.lineWidth = 2.5;
  context.strokeStyle = "rgba(255,255,255,0.7)";
  context.fillStyle = "#111";
  lane.byKind.forEach((indices, k) => {
    const kind = model.kinds[k];
    if (kind.held || kind.sampled || kind.thread) return;
    const ends = lane.latestEnd[k];
    for (let n = firstAfter(ends, view.from - 1e-9, e => e); n < indices.length; ++n) {
      const span = lane.spans[indices[n]];
      if (span[S_START] > view.to) break;
      // Most spans of a busy lane are a few pixels wide: they are passed over before any text.
      const x0 = Math.max(plotLeft(), x(span[S_START])), x1 = Math.min(plotRight(), x(spanEnd(span)));
      const room = x1 - x0 - 8;
      if (room < 20 || span[S_LABEL] < 0) continue;
      const label = text(span[S_LABEL]);
      if (context.measureText(label).width > room) continue;
      context.strokeText(label, x0 + 5, middle + 3.5);
      context.fillText(label, x0 + 5, middle + 3.5);
      ++drawn.labels;
    }
  });
  context.lineWidth = 1;
}

// An arrow's path, as the SVG's: from the lane's edge nearest the other end to the wait's bar,
// bowed to the left, the more the farther apart its lanes, so that arrows that fall at one time
// (threads that end together) show as nested arcs rather than one line.
function arrowPath(link) {
  const x0 = x(link[L_FROM]), x1 = x(link[L_TO]);
  const down = link[L_TO_LANE] >= link[L_FROM_LANE] ? 1 : -1;
  const scale0 = laneHeight(link[L_FROM_LANE]) / LANE_HEIGHT, scale1 = laneHeight(link[L_TO_LANE]) / LANE_HEIGHT;
  const y0 = laneMiddle(link[L_FROM_LANE]) + down * 6 * scale0, y1 = laneMiddle(link[L_TO_LANE]) - down * 8 * scale1;
  const bow = Math.min(8 + 5 * Math.abs(link[L_TO_LANE] - link[L_FROM_LANE]), 70);
  return { x0, y0, cx: Math.min(x0, x1) - bow, cy: (y0 + y1) / 2, x1, y1 };
}
function pointOn(p, t) {
  const u = 1 - t;
  return [u * u * p.x0 + 2 * u * t * p.cx + t * t * p.x1, u * u * p.y0 + 2 * u * t * p.cy + t * t * p.y1];
}

// The arrows, as two paths (sure and unsure) and their heads as one; an arrow that would be drawn
// where another of the same lanes was, to the pixel, is drawn once. Past MOST_ARROWS in sight,
// none is drawn (they would hide the lanes, and take long to draw): the axis says to zoom in.
const MOST_ARROWS = 2000;
function drawLinks() {
  const shown = [], seen = new Set();
  const chosen = view.selected && view.selected.type === "link" ? view.selected.index : -1;
  for (let i = firstAfter(model.links, view.from - 1e-9, link => link[L_TO]); i < model.links.length; ++i) {
    const link = model.links[i];
    if (Math.min(link[L_FROM], link[L_TO]) > view.to) continue;
    const key = link[L_FROM_LANE] + " " + link[L_TO_LANE] + " " + Math.round(x(link[L_FROM])) + " " +
      Math.round(x(link[L_TO])) + " " + link[L_CERTAIN];
    if (i !== chosen && seen.has(key)) continue;
    seen.add(key);
    shown.push(i);
  }
  drawn.arrows = shown.length <= MOST_ARROWS ? shown.length : 0;
  const lines = [new Path2D(), new Path2D(), new Path2D()], heads = [new Path2D(), new Path2D()];
  for (const i of shown.length <= MOST_ARROWS ? shown : shown.filter(i => i === chosen)) {
    const link = model.links[i];
    const p = arrowPath(link);
    const line = lines[i === chosen ? 2 : link[L_CERTAIN] ? 0 : 1], head = heads[i === chosen ? 1 : 0];
    line.moveTo(p.x0, p.y0); line.quadraticCurveTo(p.cx, p.cy, p.x1, p.y1);
    const angle = Math.atan2(p.y1 - p.cy, p.x1 - p.cx);
    head.moveTo(p.x1, p.y1);
    head.lineTo(p.x1 - 6 * Math.cos(angle - 0.45), p.y1 - 6 * Math.sin(angle - 0.45));
    head.lineTo(p.x1 - 6 * Math.cos(angle + 0.45), p.y1 - 6 * Math.sin(angle + 0.45));
    head.closePath();
  }
  context.strokeStyle = context.fillStyle = WAKE_COLOUR;
  context.lineWidth = 1.1;
  context.stroke(lines[0]);
  context.setLineDash([3, 2]);
  context.stroke(lines[1]);
  context.setLineDash([]);
  context.fill(heads[0]);
  context.strokeStyle = context.fillStyle = WARNING_COLOUR;
  context.lineWidth = 2.5;
  context.stroke(lines[2]);
  context.fill(heads[1]);
  context.lineWidth = 1;
  drawn.hiddenArrows = shown.length > MOST_ARROWS ? shown.length : 0;
}

function drawAxis(width) {
  context.fillStyle = "#fff";
  context.fillRect(0, 0, width, AXIS_HEIGHT);
  const step = tickStep(view.to - view.from, (plotRight() - plotLeft()) / 90);
  const [unit, name] = axisUnit(step);
  const decimals = Math.max(0, -Math.floor(Math.log10(step / unit) + 1e-9));
  drawn.ticks = [];
  drawn.unit = name;
  context.strokeStyle = "#888";
  context.fillStyle = "#222";
  context.font = "12px DejaVu Sans, Verdana, Arial, sans-serif";
  context.textAlign = "center";
  context.beginPath(); context.moveTo(plotLeft(), AXIS_HEIGHT - 0.5); context.lineTo(plotRight(), AXIS_HEIGHT - 0.5); context.stroke();
  for (let t = Math.ceil(view.from / step) * step; t <= view.to + step * 1e-9; t += step) {
    const px = Math.round(x(t)) + 0.5;
    const label = (t / unit).toFixed(decimals);
    drawn.ticks.push(label);
    context.beginPath(); context.moveTo(px, AXIS_HEIGHT - 8); context.lineTo(px, AXIS_HEIGHT); context.stroke();
    context.fillText(label, px, AXIS_HEIGHT - 13);
  }
  context.textAlign = "left";
  context.fillText("time (" + name + ")", 8, AXIS_HEIGHT - 13);
  if (drawn.hiddenArrows) {
    context.fillStyle = WAKE_COLOUR;
    context.textAlign = "right";
    context.fillText(drawn.hiddenArrows + " arrows of who woke whom: zoom in to see them", plotRight(), 11);
    context.textAlign = "left";
  }
}

function draw() {
  const began = performance.now();
  measure();
  const width = screen.width, height = screen.height;
  context.clearRect(0, 0, width, height);
  drawn.names = [];
  drawn.labels = 0;
  drawn.from = view.from;
  drawn.to = view.to;
  // Grid lines first, under the lanes.
  const step = tickStep(view.to - view.from, (plotRight() - plotLeft()) / 90);
  context.strokeStyle = GRID_COLOUR;
  for (let t = Math.ceil(view.from / step) * step; t <= view.to; t += step) {
    const px = Math.round(x(t)) + 0.5;
    context.beginPath(); context.moveTo(px, AXIS_HEIGHT); context.lineTo(px, height); context.stroke();
  }
  let top = AXIS_HEIGHT - screen.scrollTop;
  context.font = "13px DejaVu Sans, Verdana, Arial, sans-serif";
  for (let l = 0; l < model.lanes.length; ++l) {
    const h = laneHeight(l);
    if (top + h >= AXIS_HEIGHT && top < height) {
      const striped = model.lanes[l].stripe === undefined ? l % 2 === 0 : model.lanes[l].stripe;
      if (striped) { context.fillStyle = STRIPE_COLOUR; context.fillRect(0, top, width, h); }
      if (l === view.lane) { context.fillStyle = "rgba(255, 220, 80, 0.25)"; context.fillRect(0, top, width, h); }
      context.save();
      context.beginPath(); context.rect(plotLeft(), top, plotRight() - plotLeft(), h); context.clip();
      drawLane(l, top + h / 2);
      context.restore();
      const name = model.lanes[l].name;
      drawn.names.push(name);
      // At the end, the threads of a deadlock's cycle are named in red.
      const deadlocked = inCycle.has(l) && atEnd(view.cursor);
      context.fillStyle = deadlocked ? WARNING_COLOUR : "#222";
      context.font = (deadlocked ? "bold " : "") + (folded[l] ? "10px" : "13px") + " DejaVu Sans, Verdana, Arial, sans-serif";
      context.fillText((folded[l] ? "\u25b8 " : "\u25be ") + name, 6, top + h / 2 + (folded[l] ? 3.5 : 4.5), NAME_WIDTH - 12);
    }
    top += h;
  }
  context.save();
  context.beginPath(); context.rect(plotLeft() - 8, AXIS_HEIGHT, plotRight() - plotLeft() + 16, height); context.clip();
  drawLinks();
  const veil = (stopped, top, h) => { // nothing after it is known
    const px = Math.max(plotLeft(), x(stopped));
    context.fillStyle = "rgba(255,255,255,0.75)";
    context.fillRect(px, top, plotRight() - px, h);
    context.fillStyle = WARNING_COLOUR;
    context.fillRect(px - 0.75, top, 1.5, h);
    context.fillText("recording stopped", px + 4, top + 14);
  };
  if (model.stopped !== null && model.stopped < view.to) veil(model.stopped, AXIS_HEIGHT, height);
  // Two runs on one page: each run's lanes from where its own recording stopped.
  model.lanes.forEach((lane, l) => {
    if (typeof lane.stopped === "number" && lane.stopped < view.to) veil(lane.stopped, laneMiddle(l) - laneHeight(l) / 2, laneHeight(l));
  });
  if (view.cursor >= view.from && view.cursor <= view.to) {
    context.fillStyle = WARNING_COLOUR;
    context.fillRect(Math.round(x(view.cursor)) - 0.5, AXIS_HEIGHT, 1.5, height);
  }
  context.restore();
  drawAxis(width);
  canvas.dataset.from = view.from;
  canvas.dataset.to = view.to;
  canvas.dataset.ticks = drawn.ticks.join(" ");
  drawn.milliseconds = performance.now() - began;
}

// What lies at a point of the canvas: an arrow, a mark or a span (the one drawn on top), or a
// thread's name; null for nothing.
function hit(px, py) {
  measure();
  if (py < AXIS_HEIGHT) return null;
  const l = laneAt(py);
  if (l >= 0 && px < plotLeft()) return { type: "name", lane: l };
  if (px < plotLeft() || px > plotRight()) return null;
  const slack = 3 * (view.to - view.from) / (plotRight() - plotLeft()); // three pixels of time
  const t = timeAt(px);
  let best = null, bestDistance = 4;
  // An arrow's curve, as 16 straight pieces, near enough to it for a pointer.
  model.links.forEach((link, i) => {
    const p = arrowPath(link);
    if (px < Math.min(p.cx, p.x1) - 4 || px > Math.max(p.x0, p.x1) + 4) return;
    if (py < Math.min(p.y0, p.y1) - 4 || py > Math.max(p.y0, p.y1) + 4 || Math.abs(p.y1 - p.y0) <= 4) return;
    let [ax, ay] = pointOn(p, 0);
    for (let n = 1; n <= 16; ++n) {
      const [bx, by] = pointOn(p, n / 16);
      const length2 = (bx - ax) ** 2 + (by - ay) ** 2;
      const along = length2 === 0 ? 0 : Math.max(0, Math.min(1, ((px - ax) * (bx - ax) + (py - ay) * (by - ay)) / length2));
      const distance = Math.hypot(px - (ax + along * (bx - ax)), py - (ay + along * (by - ay)));
      if (distance < bestDistance) { best = { type: "link", index: i }; bestDistance = distance; }
      ax = bx; ay = by;
    }
  });
  if (best) return best;
  if (l < 0) return null;
  const lane = model.lanes[l];
  const dy = py - laneMiddle(l);
  const near = list => {
    let found = -1, gap = slack;
    list.forEach((mark, i) => { if (Math.abs(mark[0] - t) <= gap) { found = i; gap = Math.abs(mark[0] - t); } });
    return found;
  };
  if (!folded[l] && dy >= 7) {
    const wake = near(lane.wakes);
    if (wake >= 0) return { type: "wake", lane: l, index: wake };
  }
  if (!folded[l]) {
    const other = near(lane.others);
    if (other >= 0 && Math.abs(dy) <= 7) return { type: "mark", lane: l, index: other };
  }
  if (!folded[l]) {
    const output = near(lane.outputs);
    if (output >= 0 && (dy < -7 || lane.spans.every(s => !(s[S_START] <= t && t <= spanEnd(s)) || kindOf(s).thread))) {
      return { type: "line", lane: l, index: output };
    }
  }
  // The span drawn on top: kinds later in the drawing order win, held locks at the lane's bottom.
  for (let k = model.kinds.length - 1; k >= 0; --k) {
    const kind = model.kinds[k];
    const [top, height] = band(kind, l);
    if (dy < top - 1 || dy > top + height + 1) continue;
    const indices = lane.byKind[k];
    for (let n = firstAfter(lane.latestEnd[k], t - slack - 1e-9, e => e); n < indices.length; ++n) {
      const span = lane.spans[indices[n]];
      if (span[S_START] - slack > t) break;
      if (t <= spanEnd(span) + slack) return { type: "span", lane: l, index: indices[n] };
    }
  }
  if (!lane.ran && t >= (lane.created === null ? 0 : lane.created) && Math.abs(dy) <= 5) return { type: "never", lane: l };
  return null;
}

// Zooming keeps the time under `px` where it is; the view stays within the run.
function zoom(factor, px) {
  const anchor = timeAt(px);
  const length = Math.min(model.end, Math.max(1e-3, (view.to - view.from) * factor));
  const share = (anchor - view.from) / (view.to - view.from);
  setView(anchor - share * length, anchor - share * length + length);
}
function pan(time) { setView(view.from + time, view.to + time); }
function setView(from, to) {
  const length = to - from;
  from = Math.max(0, Math.min(from, model.end - length));
  view.from = from;
  view.to = from + length;
  redraw();
}
function fit() { setView(0, model.end); }
// Brings `time` into the view, keeping its length, if it is outside it.
function reveal(time) {
  const length = view.to - view.from;
  if (time < view.from || time > view.to) setView(time - length / 2, time + length / 2);
}
function revealLane(l) {
  const top = laneTop(l), visible = scroller.clientHeight - AXIS_HEIGHT;
  if (top < scroller.scrollTop || top + laneHeight(l) > scroller.scrollTop + visible) {
    scroller.scrollTop = Math.max(0, top - visible / 2);
  }
}
function toggleFold(l) {
  folded[l] = !folded[l];
  resize();
}

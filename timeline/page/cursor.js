// The cursor: a moment of the run that the arrow keys move from one recorded event to the next
// (of the selected thread, when one is), and beside the lanes the state of every object at the
// instant after it, counted from the spans and wake-ups up to it: each mutex's holder and waiters in
// the order they began to wait, each semaphore's posts and takes and waiters, each condition
// variable's, barrier's and futex's waiters and whether its latest wake-up found nobody waiting,
// who waits to join whom, and the output printed so far.
// At the run's end, the deadlock that timeline found, as its cycle.
"use strict";

const objectsBox = document.getElementById("objects");
const outputBox = document.getElementById("output");
const cursorHeading = document.getElementById("cursor-time");
const MOST_LINES = 200; // output lines listed up to the cursor

// Every object that a span or a wake-up is about, in the order it first appears.
const objects = (() => {
  const firstUse = new Map();
  const use = (time, object) => {
    if (object >= 0 && !(firstUse.get(object) <= time)) firstUse.set(object, time);
  };
  model.lanes.forEach(lane => {
    lane.spans.forEach(span => { if (!kindOf(span).join && !kindOf(span).child) use(span[S_START], span[S_OBJECT]); });
    lane.wakes.forEach(mark => use(mark[W_TIME], mark[W_OBJECT]));
  });
  return [...firstUse.entries()].sort((a, b) => a[1] - b[1]).map(([object]) => ({ ...model.objects[object], index: object }));
})();

// The state of everything just after `time`: a span is under way when it began by then and had
// not ended (a span still open at the process's end never ends); each object's latest wake-up.
function stateAt(time) {
  const state = new Map(objects.map(o => [o.index, { object: o, holders: [], waiters: [], posts: 0, takes: 0, lastWake: null }]));
  const joins = [], children = [];
  model.lanes.forEach((lane, l) => {
    for (const span of lane.spans) {
      if (span[S_START] > time) continue;
      const kind = kindOf(span);
      const open = span[S_UNFINISHED] || spanEnd(span) > time;
      const entry = state.get(span[S_OBJECT]);
      if (entry && entry.object.counted && kind.wait && !open && !timedOut(span)) entry.takes++;
      if (!open) continue;
      if (kind.join) joins.push([span[S_START], lane.name, text(span[S_ABOUT])]);
      else if (kind.child) children.push([span[S_START], lane.name, text(span[S_ABOUT])]);
      else if (entry && kind.held) entry.holders.push([span[S_START], lane.name + (kind.mode ? " (" + kind.mode + ")" : "")]);
      else if (entry && kind.wait) entry.waiters.push([span[S_START], lane.name]);
    }
    for (const mark of lane.wakes) {
      const entry = state.get(mark[W_OBJECT]);
      if (!entry || mark[W_TIME] > time) continue;
      if (model.marks[mark[W_KIND]].counts) entry.posts++;
      if (!entry.lastWake || entry.lastWake[0] <= mark[W_TIME]) entry.lastWake = [mark[W_TIME], lane.name, mark];
    }
  });
  const byStart = (a, b) => a[0] - b[0];
  for (const entry of state.values()) { entry.holders.sort(byStart); entry.waiters.sort(byStart); }
  joins.sort(byStart);
  children.sort(byStart);
  return { objects: [...state.values()], joins, children };
}

function names(list) { return list.map(item => item[1]).join(", "); }

function objectLine(entry) {
  const o = entry.object;
  const row = element("div", "object");
  row.appendChild(element("span", "name", o.name));
  row.appendChild(element("span", "what", " " + o.what + ": "));
  const parts = [];
  if (o.counted) {
    // A take that did not have to wait is not recorded: the value is known only as a bound.
    parts.push(entry.posts + " posts, " + entry.takes + " takes that waited: value at most " +
      (entry.posts - entry.takes >= 0 ? "+" : "") + (entry.posts - entry.takes) + " from the start");
  } else if (o.lock) {
    parts.push(entry.holders.length ? "held by " + names(entry.holders) : "free");
  }
  if (entry.waiters.length) parts.push("waiting: " + names(entry.waiters));
  else if (!o.lock) parts.push("nobody waits");
  row.appendChild(document.createTextNode(parts.join("; ")));
  // A wake-up that found nobody waiting, the latest up to the cursor: the lost wake-up to see.
  if (entry.lastWake && entry.lastWake[2][W_LOST]) {
    const lost = element("div", "lost", entry.lastWake[1] + " " + entry.lastWake[2][W_TITLE] + " (at " + timeText(entry.lastWake[0]) + ")");
    lost.style.color = model.drawn.lost_colour;
    row.appendChild(lost);
  }
  return row;
}

// The deadlocks that timeline found: each sentence, and each cycle step by step, back to where it
// began.
function deadlocks() {
  const boxes = model.deadlocks.map(sentence => {
    const box = element("div", "deadlock-cycle");
    box.appendChild(element("p", "sentence", sentence));
    return box;
  });
  model.cycles.forEach((cycle, i) => {
    const steps = element("ol", "steps");
    for (const [lane, waits, on] of cycle) {
      steps.appendChild(element("li", "", model.lanes[lane].name + " " + waits + " \u2192 " + model.lanes[on].name));
    }
    steps.appendChild(element("li", "back", "\u21ba back to " + model.lanes[cycle[0][0]].name));
    (boxes[i] || boxes[boxes.length - 1] || objectsBox).appendChild(steps);
  });
  return boxes;
}

// The lanes of the threads in a deadlock's cycle.
const inCycle = new Set(model.cycles.flatMap(cycle => cycle.map(step => step[0])));

// The cursor's moment is past the last event: the run has ended.
function atEnd(time) { return events.length === 0 || time >= events[events.length - 1][0]; }

function showCursor() {
  const time = view.cursor;
  cursorHeading.textContent = "At " + timeText(time) + (view.lane >= 0 ? " (" + model.lanes[view.lane].name + " selected)" : "");
  canvasData();
  const state = stateAt(time);
  objectsBox.replaceChildren();
  for (const entry of state.objects) objectsBox.appendChild(objectLine(entry));
  for (const [, who, whom] of state.joins) objectsBox.appendChild(element("div", "object join", who + " waits to join " + whom));
  for (const [, who, child] of state.children) objectsBox.appendChild(element("div", "object", who + " waits for child " + child));
  if (!objectsBox.firstChild) objectsBox.appendChild(element("p", "quiet", "No object used yet."));
  if (atEnd(time)) objectsBox.append(...deadlocks());
  const shown = firstAfter(outputs, time, o => o[0]);
  outputBox.replaceChildren();
  const from = Math.max(0, shown - MOST_LINES);
  if (from > 0) outputBox.appendChild(element("li", "quiet", from + " earlier lines"));
  for (let i = from; i < shown; ++i) {
    const item = element("li", i === shown - 1 ? "latest" : "");
    item.appendChild(element("span", "who", model.lanes[outputs[i][1]].name + ": "));
    item.appendChild(document.createTextNode(outputs[i][2]));
    outputBox.appendChild(item);
  }
  outputBox.scrollTop = outputBox.scrollHeight; // the latest line in sight
}

function canvasData() { canvas.dataset.cursor = view.cursor; }

// Moves the cursor to the next (direction 1) or previous (-1) event, of the selected thread if
// one is.
function step(direction) {
  const mine = e => view.lane < 0 || e[1] === view.lane;
  let i = direction > 0 ? firstAfter(events, view.cursor, e => e[0]) : firstAfter(events, view.cursor - 1e-9, e => e[0]) - 1;
  if (direction > 0) {
    while (i < events.length && !(mine(events[i]) && events[i][0] > view.cursor)) ++i;
    if (i >= events.length) return;
  } else {
    while (i >= 0 && !(mine(events[i]) && events[i][0] < view.cursor)) --i;
    if (i < 0) return;
  }
  view.cursor = events[i][0];
  reveal(view.cursor);
  showCursor();
  redraw();
}

// The run's model, as timeline wrote it into the page (page.cpp), and the few indexes the other
// scripts read it by. Times are microseconds from the run's start. A span is
// [kind, start, length, about, holder, label, unfinished, woken by, outcome, object, had ended],
// its texts indices into model.strings (-1 for none), "woken by" an index into model.links, the
// outcome into model.outcomes and the object into model.objects. A wake is [time, mark kind,
// object, lost (it found nobody waiting and left nothing behind), title]; an exec, fork or crash
// [time, mark kind, text]. Every kind's and mark's name, colour and legend comes from the model's
// tables (model.kinds, model.marks).
"use strict";

const S_KIND = 0, S_START = 1, S_LENGTH = 2, S_ABOUT = 3, S_HOLDER = 4, S_LABEL = 5, S_UNFINISHED = 6,
  S_WOKEN_BY = 7, S_OUTCOME = 8, S_OBJECT = 9, S_HAD_ENDED = 10;
const W_TIME = 0, W_KIND = 1, W_OBJECT = 2, W_LOST = 3, W_TITLE = 4;
const O_TIME = 0, O_KIND = 1, O_TEXT = 2;
const L_FROM_LANE = 0, L_FROM = 1, L_TO_LANE = 2, L_TO = 3, L_TITLE = 4, L_CERTAIN = 5;

// The page of two runs holds both runs' models, made into one here (compare.js).
const model = (page => page.runs ? comparedModel(page) : page)(JSON.parse(document.getElementById("model").textContent));

function text(index) { return index >= 0 ? model.strings[index] : ""; }
function kindOf(span) { return model.kinds[span[S_KIND]]; }
function spanEnd(span) { return span[S_START] + span[S_LENGTH]; }
function timedOut(span) { return span[S_OUTCOME] === model.timed_out; }
function outcomeText(span) { return model.outcomes[span[S_OUTCOME]] || ""; }

// Each lane's spans grouped by kind, in the kinds' drawing order, each group by start, with the
// latest end up to each span, so that a view finds its first span by binary search.
for (const lane of model.lanes) {
  lane.byKind = model.kinds.map(() => []);
  lane.spans.forEach((span, i) => lane.byKind[span[S_KIND]].push(i));
  lane.latestEnd = lane.byKind.map(indices => {
    const ends = new Float64Array(indices.length);
    let latest = -Infinity;
    indices.forEach((i, n) => { latest = Math.max(latest, spanEnd(lane.spans[i])); ends[n] = latest; });
    return ends;
  });
}

// Every recorded event (a span's start or end, a line written, a wake-up, an exec, a fork, a
// crash) in time order, with its thread, for the cursor to step through.
const events = (() => {
  const list = [];
  model.lanes.forEach((lane, l) => {
    for (const span of lane.spans) {
      if (model.kinds[span[S_KIND]].sampled) continue; // sampled, not recorded
      list.push([span[S_START], l]);
      if (!span[S_UNFINISHED]) list.push([spanEnd(span), l]);
    }
    for (const mark of lane.outputs) list.push([mark[0], l]);
    for (const mark of lane.wakes) list.push([mark[W_TIME], l]);
    for (const mark of lane.others) list.push([mark[O_TIME], l]);
  });
  list.sort((a, b) => a[0] - b[0]);
  return list;
})();

// Every line written, in time order: [time, lane, text].
const outputs = (() => {
  const list = [];
  model.lanes.forEach((lane, l) => lane.outputs.forEach(m => list.push([m[0], l, m[1]])));
  list.sort((a, b) => a[0] - b[0]);
  return list;
})();

// The index of the first item of a list sorted by time whose time is past `time`.
function firstAfter(list, time, timeOf) {
  let low = 0, high = list.length;
  while (low < high) {
    const middle = (low + high) >> 1;
    if (timeOf(list[middle]) <= time) low = middle + 1; else high = middle;
  }
  return low;
}

// Times as the axis and the details write them.
function durationText(us) {
  if (us < 1) return (us * 1000).toFixed(0) + " ns";
  if (us < 1000) return us.toFixed(us < 10 ? 2 : 1) + " \u00b5s";
  if (us < 1e6) return (us / 1e3).toFixed(3) + " ms";
  return (us / 1e6).toFixed(6) + " s";
}
// A moment, in the unit that suits the run's length: to the microsecond, or the nanosecond in a
// run shorter than a millisecond.
function timeText(us) {
  if (model.end >= 1e6) return (us / 1e6).toFixed(6) + " s";
  if (model.end >= 1e3) return (us / 1e3).toFixed(3) + " ms";
  return us.toFixed(3) + " \u00b5s";
}

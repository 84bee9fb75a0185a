// The page of two runs (timeline compare): the two runs' models, each as the page of one run has
// it, made into one model of that same shape, which the other scripts draw as they draw one run.
// Each run keeps its own times, so both begin at 0 on the one axis. The lanes come in the rows
// that timeline matched by name (A's lane above B's of the same name), each named with its run's
// letter, and a lane that only one run has marked so. Every index into a run's strings, objects,
// lanes and links is moved to where that run's items stand in the one model, and the links are
// kept in the order of the ends they point to, as the lanes' script finds them by.
// Only functions here: the page of one run never calls them.
"use strict";

function comparedModel(page) {
  const runs = page.runs.map(r => r.model);
  const letters = ["A", "B"];
  const stringsAt = [0, runs[0].strings.length], objectsAt = [0, runs[0].objects.length];

  // Where each run's lanes go: row by row, A's before B's.
  const laneOf = runs.map(m => m.lanes.map(() => -1));
  const placed = [];
  page.rows.forEach((row, r) => row.forEach((old, run) => {
    if (old < 0) return;
    laneOf[run][old] = placed.length;
    placed.push({ lane: runs[run].lanes[old], run, alone: row[1 - run] < 0, row: r });
  }));

  const links = [];
  runs.forEach((m, run) => m.links.forEach((link, i) => {
    const moved = link.slice();
    moved[L_FROM_LANE] = laneOf[run][link[L_FROM_LANE]];
    moved[L_TO_LANE] = laneOf[run][link[L_TO_LANE]];
    links.push({ link: moved, run, i });
  }));
  links.sort((p, q) => p.link[L_TO] - q.link[L_TO]);
  const linkAt = runs.map(m => new Array(m.links.length));
  links.forEach((entry, n) => { linkAt[entry.run][entry.i] = n; });

  const by = (index, offset) => index >= 0 ? index + offset : index;
  const lanes = placed.map(({ lane, run, alone, row }) => ({
    ...lane,
    name: lane.name + " (" + letters[run] + (alone ? " only)" : ")"),
    run,
    stripe: row % 2 === 0, // a row's two lanes striped alike
    stopped: runs[run].stopped,
    spans: lane.spans.map(span => {
      const s = span.slice();
      for (const field of [S_ABOUT, S_HOLDER, S_LABEL]) s[field] = by(s[field], stringsAt[run]);
      s[S_OBJECT] = by(s[S_OBJECT], objectsAt[run]);
      s[S_WOKEN_BY] = s[S_WOKEN_BY] >= 0 ? linkAt[run][s[S_WOKEN_BY]] : -1;
      return s;
    }),
    wakes: lane.wakes.map(mark => {
      const w = mark.slice();
      w[W_OBJECT] = by(w[W_OBJECT], objectsAt[run]);
      return w;
    }),
  }));

  const said = (list, run) => list.map(sentence => letters[run] + ": " + sentence);
  const each = pick => runs.flatMap((m, run) => pick(m, run));
  return {
    ...runs[0],
    program: page.runs.map(r => r.name).join(" against "),
    exit: "",
    heading: runs.map((m, run) => letters[run] + ": " + page.runs[run].name + " \u2014 " + m.program +
      (m.exit ? ", exit " + m.exit : "") + ", " + m.lanes.length + (m.lanes.length === 1 ? " thread" : " threads") +
      ", " + durationText(m.end)),
    end: Math.max(...runs.map(m => m.end)),
    stopped: null, // each run's own, on its lanes
    notices: each((m, run) => said(m.notices, run)),
    deadlocks: each((m, run) => said(m.deadlocks, run)),
    cycles: each((m, run) => m.cycles.map(cycle => cycle.map(([lane, waits, on]) => [laneOf[run][lane], waits, laneOf[run][on]]))),
    blocked: each((m, run) => said(m.blocked, run)),
    ending: each((m, run) => said(m.ending, run)),
    kinds: runs[0].kinds.map((kind, k) => ({ ...kind, present: runs.some(m => m.kinds[k].present) })),
    objects: each((m, run) => m.objects.map(o => ({ ...o, name: o.name + " (" + letters[run] + ")" }))),
    strings: each(m => m.strings),
    lanes,
    links: links.map(entry => entry.link),
  };
}

// The page of two runs (timeline compare), checked against the two traces it was drawn from: the
// lanes matched by name, A's lane above B's of the same name, a lane only one run has marked so;
// both runs on one time axis, each from its own start; the cursor's state of both at one moment.
// The checks of a one-run page (page_checks.mjs) run on the two traces made into one, each lane,
// mutex and sentence named as the page of two runs names it.
import assert from "node:assert/strict";
import { DEADLINE, clickSpan } from "./page_checks.mjs";

const LETTERS = ["A", "B"];

// "main (A)", "worker 0 (A only)": which run a lane is, and whether the other run has one so named.
function untagged(name) {
  const found = /^(.*) \((A|B)( only)?\)$/.exec(name);
  return found ? { name: found[1], run: LETTERS.indexOf(found[2]), alone: Boolean(found[3]) } : null;
}

export async function checkMatchedLanes(page, traces) {
  const drawn = await page.evaluate(() => window.timelinePage.drawn.names);
  assert.equal(drawn.length, traces[0].names.length + traces[1].names.length, `a lane per thread of each run: ${drawn}`);
  const lanes = drawn.map(untagged);
  assert.ok(lanes.every(Boolean), `every lane says its run: ${drawn}`);
  for (const [r, trace] of traces.entries()) {
    const other = traces[1 - r];
    const mine = lanes.filter(l => l.run === r);
    assert.deepEqual(mine.map(l => l.name), trace.names, `${LETTERS[r]}'s lanes, in its order`);
    for (const lane of mine) {
      assert.equal(lane.alone, !other.names.includes(lane.name), `${lane.name} (${LETTERS[r]}): marked alone only when it is`);
    }
  }
  // The two lanes of a name, one above the other, A's first.
  lanes.forEach((lane, l) => {
    if (lane.alone) return;
    const partner = lane.run === 0 ? lanes[l + 1] : lanes[l - 1];
    assert.ok(partner && partner.name === lane.name && partner.run === 1 - lane.run && !partner.alone,
      `${drawn[l]} beside its partner: ${drawn}`);
  });
}

// The two traces as one, in the page's lanes: each lane by the name the page draws for it.
export function combined(traces, names) {
  const laneOf = traces.map((t, r) =>
    t.names.map(n => names.findIndex(d => d === `${n} (${LETTERS[r]})` || d === `${n} (${LETTERS[r]} only)`)));
  const tagged = (r, name) => names[laneOf[r][traces[r].names.indexOf(name)]];
  const said = key => traces.flatMap((t, r) => (t.other[key] || []).map(sentence => `${LETTERS[r]}: ${sentence}`));
  return {
    names,
    spans: traces.flatMap((t, r) => t.spans.map(s => ({ ...s, lane: laneOf[r][s.lane], run: r }))),
    flows: traces.flatMap((t, r) => t.flows.map(f => ({ ...f, fromLane: laneOf[r][f.fromLane], toLane: laneOf[r][f.toLane] }))),
    other: {
      notices: said("notices"),
      deadlock: said("deadlock"),
      deadlock_cycles: traces.flatMap((t, r) => (t.other.deadlock_cycles || []).map(cycle =>
        cycle.map(step => ({ ...step, thread: tagged(r, step.thread), on: tagged(r, step.on) })))),
    },
  };
}

// As the page's list of objects names them: each run's mutex with its run's letter.
export function withRunsMutexes(trace) {
  return { ...trace, spans: trace.spans.map(s => s.args.mutex ? { ...s, args: { ...s.args, mutex: `${s.args.mutex} (${LETTERS[s.run]})` } } : s) };
}

// Both runs start at 0, on one axis as long as the longer run.
export async function checkOneAxis(page, trace) {
  await page.keyboard.press("0");
  await page.waitForFunction(() => window.timelinePage.drawn.from === 0 && window.timelinePage.drawn.to === window.timelinePage.model.end,
    { timeout: DEADLINE });
  const end = await page.evaluate(() => window.timelinePage.model.end);
  const last = trace.spans.reduce((latest, s) => Math.max(latest, s.end), 0);
  assert.ok(end >= last - 1e-3 && end - last < 0.05 * last, `the axis ends at ${end} µs, the last span at ${last}`);
}

// Each run's longest wait, clicked where the page draws it by the trace's own times: its details
// name its run's thread and give the start the trace gives.
export async function checkEachRunsTimes(page, trace) {
  for (const r of [0, 1]) {
    const waits = trace.spans.filter(s => s.run === r && s.end > s.start && !["thread", "lock held", "off CPU, not recorded"].includes(s.name));
    if (!waits.length) continue;
    const wait = waits.reduce((longest, s) => (s.end - s.start > longest.end - longest.start ? s : longest));
    await clickSpan(page, wait);
    const details = await page.$eval("#details", e => e.textContent);
    const start = await page.evaluate(t => timeText(t), wait.start);
    assert.ok(details.includes("thread" + trace.names[wait.lane]), `the details name ${trace.names[wait.lane]}: ${details}`);
    assert.ok(details.includes("start" + start), `the details start at ${start}: ${details}`);
    await page.keyboard.press("Escape");
    await page.keyboard.press("0");
  }
}

// At one moment, the joins of both runs under way then, each with its run's thread: the middle of
// the time that each run's longest join spans, clicked on the lanes.
export async function checkJoinsAtCursor(page, trace) {
  const joins = trace.spans.filter(s => s.name === "join wait" && s.end > s.start);
  const longest = [0, 1].map(r => joins.filter(s => s.run === r).reduce((l, s) => (!l || s.end - s.start > l.end - l.start ? s : l), null));
  assert.ok(longest.every(Boolean), "both runs join a thread");
  const from = Math.max(...longest.map(s => s.start)), to = Math.min(...longest.map(s => s.end));
  assert.ok(from < to, "the runs' longest joins overlap");
  const point = await page.evaluate((lane, t) => window.timelinePage.at(lane, t), longest[0].lane, (from + to) / 2);
  await page.mouse.click(point.x, point.y);
  const cursor = Number(await page.$eval("#lanes", e => e.dataset.cursor));
  assert.ok(from <= cursor && cursor <= to, `the cursor at ${cursor} µs, within ${from} to ${to}`);
  const expected = joins.filter(s => s.start <= cursor && (s.end > cursor || s.args.unfinished))
    .map(s => `${trace.names[s.lane]} waits to join ${s.args.thread}`).sort();
  const shown = (await page.$$eval("#objects .object.join", rows => rows.map(r => r.textContent))).sort();
  assert.deepEqual(shown, expected, `the joins at ${cursor} µs`);
  await page.keyboard.press("Escape");
}

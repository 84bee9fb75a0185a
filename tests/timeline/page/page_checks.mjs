// What a reader of timeline's page sees, checked against the trace (PREFIX.json) that the run
// wrote: one lane per thread with its name, a zoom that changes the time range and the axis, the
// details of a lock wait (its mutex and holder), a wake-up followed to its waker, the holder and
// waiters of a mutex just after a recorded event, a deadlock's cycle at the end, and the labels on
// the bars and the arrows of who woke whom, as the SVG draws them. Each check takes the page and
// the trace; the page of two runs is checked with both traces made into one (compare_checks.mjs).
import { readFileSync } from "node:fs";
import assert from "node:assert/strict";

export const DEADLINE = 60000; // ms, for anything the page should do at once

// ---- What the trace says

export function readTrace(prefix) {
  const trace = JSON.parse(readFileSync(prefix + ".json", "utf8"));
  const names = new Map(), order = new Map(), spans = [], begun = new Map(), ends = new Map();
  for (const e of trace.traceEvents) {
    if (e.ph === "M" && e.name === "thread_name") names.set(e.tid, e.args.name);
    else if (e.ph === "M" && e.name === "thread_sort_index") order.set(e.tid, e.args.sort_index);
    else if (e.ph === "X") spans.push({ tid: e.tid, name: e.name, start: e.ts, end: e.ts + e.dur, args: e.args || {} });
    else if (e.ph === "b") begun.set(e.cat + " " + e.id, e);
    else if (e.ph === "s" || e.ph === "f") ends.set(e.id + e.ph, e);
    else if (e.ph === "e") {
      const b = begun.get(e.cat + " " + e.id);
      spans.push({ tid: b.tid, name: b.name, start: b.ts, end: e.ts, args: b.args || {} });
    }
  }
  const tids = [...names.keys()].sort((a, b) => order.get(a) - order.get(b));
  for (const s of spans) s.lane = tids.indexOf(s.tid);
  const flows = [];
  for (const [key, start] of ends) {
    const end = key.endsWith("s") ? ends.get(start.id + "f") : null;
    if (end) flows.push({ fromLane: tids.indexOf(start.tid), from: start.ts, toLane: tids.indexOf(end.tid), to: end.ts });
  }
  return { names: tids.map(t => names.get(t)), spans, flows, other: trace.otherData };
}

// The mutex's holder and waiters, in the order they began to wait, just after `time`.
export function mutexAt(trace, mutex, time) {
  const open = s => s.args.mutex === mutex && s.start <= time && (s.end > time || s.args.unfinished);
  const holders = trace.spans.filter(s => s.name === "lock held" && open(s)).map(s => trace.names[s.lane]);
  const waiters = trace.spans.filter(s => s.name === "lock wait" && open(s)).sort((a, b) => a.start - b.start).map(s => trace.names[s.lane]);
  return { holders, waiters };
}

// ---- The checks, each on every page

export async function checkHeading(page, trace) {
  const notes = await page.$eval("#notes", e => e.textContent);
  for (const sentence of [...(trace.other.notices || []), ...(trace.other.deadlock || [])]) {
    assert.ok(notes.includes(sentence), `the heading says: ${sentence}`);
  }
}

export async function checkLanes(page, trace) {
  const drawn = await page.evaluate(() => window.timelinePage.drawn.names);
  assert.deepEqual(drawn, trace.names, "one lane per thread, named as in the trace");
  // A click on the first thread's name folds its lane, and the lanes under it move up; a second
  // click unfolds it.
  const before = await page.evaluate(n => window.timelinePage.at(n - 1, 0).y, trace.names.length);
  for (const [click, moved] of [["fold", true], ["unfold", false]]) {
    const name = await page.evaluate(() => window.timelinePage.at(0, 0));
    await page.mouse.click(name.x - 100, name.y);
    const after = await page.evaluate(n => window.timelinePage.at(n - 1, 0).y, trace.names.length);
    if (trace.names.length > 1) assert.equal(after < before, moved, `${click}: the last lane at ${after}, was at ${before}`);
  }
  await page.keyboard.press("Escape");
}

export async function checkZoom(page) {
  const before = await page.evaluate(() => ({ ...document.getElementById("lanes").dataset }));
  const box = await (await page.$("#lanes")).boundingBox();
  await page.mouse.move(box.x + box.width * 0.6, box.y + box.height / 2);
  for (let i = 0; i < 5; ++i) await page.mouse.wheel({ deltaY: -300 });
  await page.waitForFunction(length => {
    const d = document.getElementById("lanes").dataset;
    return d.to - d.from < length / 4;
  }, { timeout: DEADLINE }, before.to - before.from);
  const after = await page.evaluate(() => ({ ...document.getElementById("lanes").dataset }));
  assert.ok(Number(after.from) >= Number(before.from) && Number(after.to) <= Number(before.to), "zoomed inside the run");
  assert.notEqual(after.ticks, before.ticks, "the axis labels follow the zoom");
  await page.keyboard.press("0");
  await page.waitForFunction(d => document.getElementById("lanes").dataset.ticks === d, { timeout: DEADLINE }, before.ticks);
}

// Clicks a span, zoomed in on it with the wheel first, on its lane's middle: clear of the held locks
// along the lane's bottom, and as far as can be from where arrows of who woke whom end (8 px above
// or below) and begin (6 px). An arrow that crosses the lane may still pass there: then the click
// selects the arrow, and the span is clicked again further along, until one selects a span of its
// lane.
export async function clickSpan(page, span) {
  const middle = (span.start + span.end) / 2;
  const at = (time = middle) => page.evaluate((lane, t) => window.timelinePage.at(lane, t), span.lane, time);
  for (let turns = 0; ; ++turns) {
    // The view as it is now (the frame that draws it may be still to come).
    const { from, to } = await page.evaluate(() => ({ ...window.timelinePage.view }));
    if (to - from < 2 * (span.end - span.start) || turns === 60) break;
    const point = await at();
    await page.mouse.move(point.x, point.y);
    await page.mouse.wheel({ deltaY: -300 });
    await page.waitForFunction(length => window.timelinePage.view.to - window.timelinePage.view.from < length,
      { timeout: DEADLINE }, to - from);
  }
  for (const along of [0.5, 0.3, 0.7, 0.15, 0.85]) {
    const point = await at(span.start + along * (span.end - span.start));
    await page.mouse.click(point.x, point.y);
    const selected = await page.evaluate(() => window.timelinePage.view.selected);
    if (selected && selected.type === "span" && selected.lane === span.lane) return;
    await page.keyboard.press("Escape");
  }
  const point = await at(); // the checks that follow say what was selected instead
  await page.mouse.click(point.x, point.y);
}

// A lock wait that the trace knows the holder of, which the page can show and click.
export const heldLockWait = s => s.name === "lock wait" && s.args.holder && s.end - s.start > 0;

export async function checkLockWaitDetails(page, trace) {
  const wait = trace.spans.find(heldLockWait);
  assert.ok(wait, "the run has a lock wait with a holder");
  await clickSpan(page, wait);
  const details = await page.$eval("#details", e => e.textContent);
  assert.match(details, /lock wait/);
  assert.ok(details.includes(trace.names[wait.lane]), `the details name the thread: ${details}`);
  assert.ok(details.includes("object" + wait.args.mutex), `the details name the mutex: ${details}`);
  assert.ok(details.includes("holder" + wait.args.holder), `the details name the holder: ${details}`);
  await page.keyboard.press("Escape");
  await page.keyboard.press("0");
}

// A wait that a wake-up ended: its details say so, and one click goes to the waker.
export async function checkFollowWakeUp(page, trace) {
  if (trace.flows.length === 0) return; // nothing woke anyone in this run
  const flow = trace.flows[Math.floor(trace.flows.length / 2)];
  const wait = trace.spans.find(s => s.lane === flow.toLane && Math.abs(s.end - flow.to) < 1e-3 && s.end > s.start &&
    !["thread", "lock held", "off CPU, not recorded"].includes(s.name));
  assert.ok(wait, "the wake-up ends a wait");
  await clickSpan(page, wait);
  const button = await page.waitForSelector("#details button.follow", { timeout: DEADLINE });
  assert.match(await page.$eval("#details", e => e.textContent), /ended by/);
  await button.click();
  const cursor = Number(await page.$eval("#lanes", e => e.dataset.cursor));
  assert.ok(Math.abs(cursor - flow.from) < 1e-3, `the cursor is at the waker's event, ${flow.from} µs, not ${cursor}`);
  const heading = await page.$eval("#cursor-time", e => e.textContent);
  assert.ok(heading.includes(`(${trace.names[flow.fromLane]} selected)`), `the waker is selected: ${heading}`);
  const { from, to } = await page.evaluate(() => ({ ...window.timelinePage.view }));
  assert.ok(from <= flow.from && flow.from <= to, "the waker's event is in sight");
  await page.keyboard.press("Escape");
  await page.keyboard.press("0");
}

export async function checkStateAfterEvent(page, trace) {
  // Of the first moments a mutex was taken or waited for, the one after which most threads wait.
  const events = trace.spans.filter(s => s.name === "lock held" || s.name === "lock wait").map(s => ({ mutex: s.args.mutex, start: s.start }))
    .sort((a, b) => a.start - b.start).slice(0, 60);
  assert.ok(events.length > 0, "the run takes a mutex");
  let hold = null, expected = null;
  for (const e of events.sort((a, b) => a.start - b.start)) {
    const state = mutexAt(trace, e.mutex, e.start);
    if (!expected || state.waiters.length >= expected.waiters.length) { hold = e; expected = state; }
  }
  await page.keyboard.press("Home");
  let cursor = 0;
  for (let steps = 0; cursor < hold.start - 1e-3; ++steps) {
    assert.ok(steps < 100000, "the cursor reaches the event");
    await page.keyboard.press("ArrowRight");
    const next = Number(await page.$eval("#lanes", e => e.dataset.cursor));
    assert.ok(next > cursor, "each step moves the cursor on");
    cursor = next;
  }
  assert.ok(Math.abs(cursor - hold.start) < 1e-3, `the cursor stops on the event at ${hold.start} µs, not ${cursor}`);
  const line = await page.$$eval("#objects .object", (rows, m) => rows.map(r => r.textContent).find(t => t.startsWith(m + " mutex")), hold.mutex);
  assert.ok(line, "the mutex is listed");
  // A thread may start to wait just after an unlock, before the woken waiter has the mutex: free.
  if (expected.holders.length) assert.ok(line.includes("held by " + expected.holders.join(", ")), `holder ${expected.holders}: ${line}`);
  else assert.ok(line.includes("mutex: free"), `free: ${line}`);
  if (expected.waiters.length) assert.ok(line.includes("waiting: " + expected.waiters.join(", ")), `waiters ${expected.waiters}: ${line}`);
  else assert.ok(!line.includes("waiting"), `nobody waits: ${line}`);
}

export async function checkDeadlock(page, trace) {
  const cycles = trace.other.deadlock || [];
  await page.keyboard.press("Home");
  assert.equal((await page.$$(".deadlock-cycle")).length, 0, "no cycle at the start");
  await page.keyboard.press("End");
  const shown = await page.$$eval(".deadlock-cycle .sentence", rows => rows.map(r => r.textContent));
  assert.deepEqual(shown, cycles, "the deadlock is stated at the end");
  // And its cycle step by step: each thread, what it waits for and on whom, back to the first.
  const steps = await page.$$eval(".deadlock-cycle .steps", lists => lists.map(l => [...l.children].map(i => i.textContent)));
  const expected = (trace.other.deadlock_cycles || []).map(cycle =>
    [...cycle.map(step => `${step.thread} ${step.waits} \u2192 ${step.on}`), `\u21ba back to ${cycle[0].thread}`]);
  assert.deepEqual(steps, expected, "the cycle, step by step");
}

// The page draws what the SVG draws: over the whole run, a label on a wait's bar that is wide
// enough for it (a lock wait for a quarter of the run is), and an arrow for the trace's links.
export async function checkLabelsAndArrows(page, trace) {
  await page.keyboard.press("0");
  await page.waitForFunction(() => window.timelinePage.drawn.from === 0 && window.timelinePage.drawn.to === window.timelinePage.model.end,
    { timeout: DEADLINE });
  const { labels, arrows, hidden } = await page.evaluate(() => ({
    labels: window.timelinePage.drawn.labels, arrows: window.timelinePage.drawn.arrows, hidden: window.timelinePage.drawn.hiddenArrows }));
  // A trace at the event cap holds more spans than a call can take as arguments: no spread here.
  const length = trace.spans.reduce((latest, s) => Math.max(latest, s.end), 0);
  const wide = trace.spans.filter(s => s.name === "lock wait" && s.args.mutex && s.end - s.start > length / 4);
  if (wide.length) assert.ok(labels > 0, `${wide.length} long lock waits, and no label on any bar`);
  if (trace.flows.length && !hidden) {
    assert.ok(arrows > 0 && arrows <= trace.flows.length, `${arrows} arrows drawn for ${trace.flows.length} links`);
  }
}

// Opens a page in a new tab, with the network off, and waits until it is drawn; `problems` then
// lists what went wrong that no check asks about: script errors, requests outside the file.
export async function openPage(browser, path) {
  const page = await browser.newPage();
  const errors = [], outside = [];
  page.on("console", m => { if (m.type() === "error") errors.push(m.text()); });
  page.on("pageerror", e => errors.push(String(e)));
  await page.setRequestInterception(true);
  page.on("request", r => {
    if (r.url().startsWith("file:")) r.continue();
    else { outside.push(r.url()); r.abort(); }
  });
  await page.setOfflineMode(true);
  const started = Date.now();
  await page.goto(`file://${path}`, { timeout: DEADLINE });
  // Ready, or failed at once: a script error need not wait for the deadline.
  await Promise.race([page.waitForFunction(() => document.body.dataset.ready === "1", { timeout: DEADLINE }),
    new Promise((_, reject) => page.once("pageerror", error => reject(error)))]);
  const opened = Date.now() - started;
  const problems = () => [...(errors.length ? [`console errors:\n${errors.join("\n")}`] : []),
    ...(outside.length ? [`requests outside the file:\n${outside.join("\n")}`] : [])];
  return { page, opened, problems };
}

// Runs each [what, check] on the page, says how each went, and returns whether all passed.
export async function runChecks(name, page, trace, checks) {
  let passed = true;
  for (const [what, check] of checks) {
    try {
      await check(page, trace);
      console.log(`${name}: ${what}: ok`);
    } catch (error) {
      passed = false;
      console.log(`${name}: ${what}: FAILED\n${error.stack}`);
    }
  }
  return passed;
}

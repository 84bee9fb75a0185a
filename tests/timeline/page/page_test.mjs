// Opens timeline's pages of real runs in the system's Chromium, headless, through puppeteer-core,
// with the network off, and checks what a reader sees (page_checks.mjs), against the trace
// (PREFIX.json) that the same run wrote; then the pages of two runs that `timeline compare` draws
// (compare_checks.mjs), against both traces. Saves a screenshot of each page beside the pages.
//
// Usage: node page_test.mjs --chromium PATH --bin DIR --out DIR
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, rmSync, statSync } from "node:fs";
import { parseArgs } from "node:util";
import assert from "node:assert/strict";
import puppeteer from "puppeteer-core";
import { DEADLINE, readTrace, heldLockWait, openPage, runChecks, checkHeading, checkLanes, checkZoom, checkLockWaitDetails,
  checkFollowWakeUp, checkStateAfterEvent, checkDeadlock, checkLabelsAndArrows } from "./page_checks.mjs";
import { checkMatchedLanes, combined, withRunsMutexes, checkOneAxis, checkEachRunsTimes, checkJoinsAtCursor } from "./compare_checks.mjs";

const { values: options } = parseArgs({ options: { chromium: { type: "string" }, bin: { type: "string" }, out: { type: "string" } } });
mkdirSync(options.out, { recursive: true });

// The runs whose pages are checked: a program of the suite, the tests' deadlock, and a crowd
// of threads that records more events than a trace keeps.
const cases = [
  { name: "glob_locked", args: [`${options.bin}/glob_locked`] },
  { name: "deadlock", args: ["--timeout", "1", `${options.bin}/timeline_fixture`, "deadlock"] },
  { name: "crowd", args: [`${options.bin}/timeline_fixture`, "crowd", "20000"] },
];

// The pages of two runs: the deadlock against glob_join_last (threads only one run has, a lock
// wait and a deadlock in A, joins in both), and the README's glob_join_all against glob_join_last
// (the same threads). The first is written where compare writes by default, beside A.
const runs = [
  { name: "glob_join_all", args: [`${options.bin}/glob_join_all`] },
  { name: "glob_join_last", args: [`${options.bin}/glob_join_last`] },
];
const compares = [
  { a: "deadlock", b: "glob_join_last", output: [],
    checks: [["matched lanes", checkMatchedLanes], ["heading", checkHeading], ["lanes", checkLanes], ["zoom", checkZoom],
      ["one axis", checkOneAxis], ["each run's times", checkEachRunsTimes], ["joins of both at the cursor", checkJoinsAtCursor],
      ["lock wait details", checkLockWaitDetails], ["follow a wake-up", checkFollowWakeUp],
      ["state after an event", (page, trace) => checkStateAfterEvent(page, withRunsMutexes(trace))], ["deadlock", checkDeadlock],
      ["labels and arrows", checkLabelsAndArrows]] },
  { a: "glob_join_all", b: "glob_join_last", output: ["-o", `${options.out}/joins`],
    checks: [["matched lanes", checkMatchedLanes], ["heading", checkHeading], ["lanes", checkLanes], ["zoom", checkZoom],
      ["one axis", checkOneAxis], ["each run's times", checkEachRunsTimes], ["joins of both at the cursor", checkJoinsAtCursor],
      ["follow a wake-up", checkFollowWakeUp], ["labels and arrows", checkLabelsAndArrows]] },
];

// ---- The runs

const browser = await puppeteer.launch({
  executablePath: options.chromium,
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--window-size=1400,900"],
  defaultViewport: { width: 1400, height: 900 },
});
let failed = false;
try {
  for (const c of cases) {
    const prefix = `${options.out}/${c.name}`;
    // A run in which no child waited for the mutex while another held it (main ended the process
    // first, or a wait began just as the holder let go) is run again. On a busy machine with few
    // CPUs, several runs in a row can be without one.
    let trace;
    for (let attempt = 1; ; ++attempt) {
      const run = spawnSync(`${options.bin}/timeline`, ["--quiet", "-o", prefix, ...c.args], { stdio: ["ignore", "ignore", "inherit"], timeout: DEADLINE });
      assert.ok(run.status !== null, `timeline ran ${c.name}`);
      trace = readTrace(prefix);
      if (trace.spans.some(heldLockWait) || attempt === 20) break;
      console.log(`${c.name}: no thread waited for a mutex in run ${attempt}; again`);
    }
    const { page, opened, problems } = await openPage(browser, `${prefix}.html`);
    console.log(`${c.name}: ${statSync(prefix + ".html").size} bytes, opened in ${opened} ms, drawn in ` +
      `${(await page.evaluate(() => window.timelinePage.drawn.milliseconds)).toFixed(1)} ms`);
    if (!await runChecks(c.name, page, trace, [["heading", checkHeading], ["lanes", checkLanes], ["zoom", checkZoom],
      ["lock wait details", checkLockWaitDetails], ["follow a wake-up", checkFollowWakeUp], ["state after an event", checkStateAfterEvent],
      ["deadlock", checkDeadlock], ["labels and arrows", checkLabelsAndArrows]])) failed = true;
    await page.screenshot({ path: `${prefix}.png` });
    for (const problem of problems()) { failed = true; console.log(`${c.name}: ${problem}`); }
    await page.close();
  }
  for (const c of runs) {
    const run = spawnSync(`${options.bin}/timeline`, ["--quiet", "-o", `${options.out}/${c.name}`, ...c.args],
      { stdio: ["ignore", "ignore", "inherit"], timeout: DEADLINE });
    assert.ok(run.status !== null, `timeline ran ${c.name}`);
  }
  for (const c of compares) {
    const traces = [c.a, c.b].map(name => readTrace(`${options.out}/${name}`));
    const prefix = c.output.length ? c.output[1] : `${options.out}/${c.a}-vs-${c.b}`;
    const name = `${c.a} against ${c.b}`;
    const run = spawnSync(`${options.bin}/timeline`, ["compare", ...c.output, `${options.out}/${c.a}.json`, `${options.out}/${c.b}.json`],
      { encoding: "utf8", stdio: ["ignore", "ignore", "pipe"], timeout: DEADLINE });
    assert.equal(run.status, 0, `timeline compare ${name}: ${run.stderr}`);
    assert.equal(run.stderr, `timeline: wrote ${prefix}.html\n`, "compare says what it wrote");
    assert.ok(existsSync(`${prefix}.html`), `${prefix}.html is written`);
    const { page, opened, problems } = await openPage(browser, `${prefix}.html`);
    console.log(`${name}: ${statSync(prefix + ".html").size} bytes, opened in ${opened} ms`);
    const names = await page.evaluate(() => window.timelinePage.drawn.names);
    const checks = c.checks.map(([what, check]) => [what, what === "matched lanes" ? p => check(p, traces) : check]);
    if (!await runChecks(name, page, combined(traces, names), checks)) failed = true;
    await page.screenshot({ path: `${prefix}.png` });
    for (const problem of problems()) { failed = true; console.log(`${name}: ${problem}`); }
    await page.close();
  }
  // What compare refuses: it says why, exits as render does, and writes no page.
  const refused = [
    { what: "one trace", args: [`${options.out}/deadlock.json`], status: 2, says: "compare reads two traces" },
    { what: "a trace that is not there", args: [`${options.out}/deadlock.json`, `${options.out}/nothing.json`], status: 125,
      says: `cannot read ${options.out}/nothing.json` },
    { what: "--text", args: ["--text", `${options.out}/deadlock.json`, `${options.out}/glob_join_last.json`], status: 2,
      says: "unknown option of compare: --text" },
  ];
  for (const r of refused) {
    const prefix = `${options.out}/refused`;
    rmSync(`${prefix}.html`, { force: true }); // a page left by an earlier run of the test
    const run = spawnSync(`${options.bin}/timeline`, ["compare", "-o", prefix, ...r.args], { encoding: "utf8", timeout: DEADLINE });
    try {
      assert.equal(run.status, r.status, `compare of ${r.what} ends with ${r.status}: ${run.stderr}`);
      assert.ok(run.stderr.startsWith(`timeline: ${r.says}`), `compare of ${r.what} says why: ${run.stderr}`);
      assert.ok(!existsSync(`${prefix}.html`), `compare of ${r.what} writes no page`);
      console.log(`compare of ${r.what}: refused: ok`);
    } catch (error) {
      failed = true;
      console.log(`compare of ${r.what}: refused: FAILED\n${error.stack}`);
    }
  }
} finally {
  await browser.close();
}
process.exit(failed ? 1 : 0);

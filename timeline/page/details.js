// The details of what the mouse is over, or of what was clicked: a span (its thread, kind, object,
// start, length, holder, how it ended and what ended it, with a button that follows the link to
// its other end), a line written, a post, or an arrow (both its ends).
"use strict";

const detailsBox = document.getElementById("details");

function element(tag, className, content) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (content !== undefined) e.textContent = content;
  return e;
}

// A button that moves the view, the cursor and the selection to `time` in lane `l`.
function followButton(label, l, time, select) {
  const b = element("button", "follow", label);
  b.addEventListener("click", () => {
    view.selected = select;
    view.lane = l;
    view.cursor = time;
    reveal(time);
    revealLane(l);
    showDetails(select);
    showCursor();
    redraw();
  });
  return b;
}

function detailRows(rows) {
  const list = element("dl");
  for (const [term, value] of rows) {
    if (value === "" || value === null || value === undefined) continue;
    list.appendChild(element("dt", "", term));
    const d = element("dd");
    if (value instanceof Node) d.appendChild(value); else d.textContent = value;
    list.appendChild(d);
  }
  return list;
}

function linkEnds(i) {
  const link = model.links[i];
  const ends = element("span");
  ends.appendChild(document.createTextNode(link[L_TITLE]));
  ends.appendChild(followButton("go to the waker", link[L_FROM_LANE], link[L_FROM], { type: "link", index: i }));
  ends.appendChild(followButton("go to the wait", link[L_TO_LANE], link[L_TO], { type: "link", index: i }));
  return ends;
}

// The links that leave a lane at a time: what a post, an unlock or a thread's end woke.
function linksFrom(l, time) {
  const found = [];
  model.links.forEach((link, i) => { if (link[L_FROM_LANE] === l && Math.abs(link[L_FROM] - time) < 1e-3) found.push(i); });
  return found;
}

function spanRows(l, span) {
  const lane = model.lanes[l];
  const kind = kindOf(span);
  const rows = [["thread", lane.name], ["kind", kind.legend]];
  if (kind.thread) rows.push(["", lane.origin]);
  rows.push(["object", text(span[S_ABOUT])], ["holder", text(span[S_HOLDER])],
    ["start", timeText(span[S_START])], ["length", durationText(span[S_LENGTH])]);
  if (span[S_UNFINISHED]) rows.push(["ended", "still going when the process ended"]);
  else if (text(span[S_OUTCOME])) rows.push(["ended", text(span[S_OUTCOME])]);
  if (span[S_WOKEN_BY] >= 0) rows.push(["ended by", linkEnds(span[S_WOKEN_BY])]);
  else if (!kind.thread && !kind.held && kind.name !== "sleep" && kind.name !== "off CPU, not recorded" && !span[S_UNFINISHED]) {
    rows.push(["ended by", "no recorded event"]);
  }
  const woke = linksFrom(l, spanEnd(span));
  if (kind.thread || kind.held) woke.forEach(i => rows.push(["woke", linkEnds(i)]));
  return rows;
}

function showDetails(thing) {
  detailsBox.replaceChildren();
  if (!thing || thing.type === "name") {
    detailsBox.appendChild(element("p", "quiet", "Hover over or click a span, a mark or an arrow."));
    return;
  }
  let rows;
  if (thing.type === "span") {
    rows = spanRows(thing.lane, model.lanes[thing.lane].spans[thing.index]);
  } else if (thing.type === "output") {
    const mark = model.lanes[thing.lane].outputs[thing.index];
    rows = [["thread", model.lanes[thing.lane].name], ["kind", "line written"], ["at", timeText(mark[0])], ["line", mark[1]]];
  } else if (thing.type === "post") {
    const mark = model.lanes[thing.lane].posts[thing.index];
    rows = [["thread", model.lanes[thing.lane].name], ["kind", "semaphore post"], ["object", text(mark[1])], ["at", timeText(mark[0])]];
    linksFrom(thing.lane, mark[0]).forEach(i => rows.push(["woke", linkEnds(i)]));
  } else {
    const link = model.links[thing.index];
    rows = [["kind", link[L_CERTAIN] ? "wake-up" : "wake-up (which waiter is not known)"], ["what", link[L_TITLE]],
      ["from", model.lanes[link[L_FROM_LANE]].name + " at " + timeText(link[L_FROM])],
      ["to", model.lanes[link[L_TO_LANE]].name + " at " + timeText(link[L_TO])]];
    const ends = element("span");
    ends.appendChild(followButton("go to the waker", link[L_FROM_LANE], link[L_FROM], thing));
    ends.appendChild(followButton("go to the wait", link[L_TO_LANE], link[L_TO], thing));
    rows.push(["follow", ends]);
  }
  detailsBox.appendChild(detailRows(rows));
}

// The details of what the mouse is over, or of what was clicked: a span (its thread, kind, object,
// start, length, holder, how it ended and what ended it, with a button that follows the link to
// its other end), a line written, a wake-up (what it woke, or that nobody was waiting), an exec, a
// fork or a crash, a thread that never ran, or an arrow (both its ends).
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

// The links that leave a lane at a time: what a wake-up, an unlock or a thread's end woke.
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
  rows.push(["object", text(span[S_ABOUT])], ["holder", text(span[S_HOLDER])]);
  if (span[S_HAD_ENDED]) rows.push(["", text(span[S_LABEL])]);
  if (kind.sampled) rows.push(["", text(span[S_LABEL])]);
  rows.push(["start", timeText(span[S_START])], ["length", durationText(span[S_LENGTH])]);
  if (span[S_UNFINISHED]) rows.push(["ended", "still going when the process ended"]);
  else if (outcomeText(span)) rows.push(["ended", outcomeText(span)]);
  if (span[S_WOKEN_BY] >= 0) rows.push(["ended by", linkEnds(span[S_WOKEN_BY])]);
  else if (kind.wait && !span[S_UNFINISHED] && !span[S_HAD_ENDED] && !timedOut(span)) {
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
  } else if (thing.type === "line") {
    const mark = model.lanes[thing.lane].outputs[thing.index];
    rows = [["thread", model.lanes[thing.lane].name], ["kind", "line written"], ["at", timeText(mark[0])], ["line", mark[1]]];
  } else if (thing.type === "wake") {
    const mark = model.lanes[thing.lane].wakes[thing.index];
    const what = element("span", mark[W_LOST] ? "lost" : "", mark[W_TITLE]);
    if (mark[W_LOST]) what.style.color = model.drawn.lost_colour;
    rows = [["thread", model.lanes[thing.lane].name], ["kind", model.marks[mark[W_KIND]].name],
      ["object", mark[W_OBJECT] >= 0 ? model.objects[mark[W_OBJECT]].name : ""], ["at", timeText(mark[W_TIME])], ["what", what]];
    linksFrom(thing.lane, mark[W_TIME]).forEach(i => rows.push(["woke", linkEnds(i)]));
  } else if (thing.type === "mark") {
    const mark = model.lanes[thing.lane].others[thing.index];
    rows = [["thread", model.lanes[thing.lane].name], ["kind", model.marks[mark[O_KIND]].legend], ["at", timeText(mark[O_TIME])],
      ["", mark[O_TEXT]]];
  } else if (thing.type === "never") {
    const lane = model.lanes[thing.lane];
    rows = [["thread", lane.name], ["kind", model.drawn.never_ran], ["", lane.origin]];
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

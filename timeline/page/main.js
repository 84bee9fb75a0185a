// Puts the page together: its colours, the heading and legend from the model, then the mouse and
// the keys.
"use strict";

(() => {
  for (const [name, value] of Object.entries(model.drawn.colours)) {
    document.documentElement.style.setProperty("--" + name + "-colour", value);
  }
  document.getElementById("program").textContent = model.heading ? model.heading.join("\n") :
    model.program + (model.exit ? " \u2014 exit " + model.exit : "") +
    ", " + model.lanes.length + (model.lanes.length === 1 ? " thread" : " threads") + ", " + durationText(model.end);
  const notes = document.getElementById("notes");
  for (const sentence of model.notices) notes.appendChild(element("p", "notice", sentence));
  for (const sentence of model.deadlocks) notes.appendChild(element("p", "deadlock", sentence));
  if (model.blocked.length) notes.appendChild(element("p", "", "Still waiting at the end: " + model.blocked.join("; ") + "."));
  if (model.ending.length) notes.appendChild(element("p", "ending", model.ending.join("; ") + "."));

  const legend = document.getElementById("legend");
  const item = (swatch, words) => {
    const entry = element("li");
    entry.append(swatch, words);
    legend.appendChild(entry);
  };
  const box = (colour, className) => {
    const b = element("span", className || "swatch");
    if (colour) b.style.background = colour;
    return b;
  };
  // Drawn as the lanes draw it, on a canvas of the swatch's size.
  const drawnSwatch = paint => {
    const c = element("canvas", "swatch-canvas");
    c.width = 20; c.height = 14;
    paint(c.getContext("2d"));
    return c;
  };
  // Every kind, in the same order in every page, as in the SVG; "other" only where it occurs.
  for (const kind of model.kinds) if (!kind.other || kind.present) item(box(kind.colour), kind.legend);
  item(drawnSwatch(c => {
    c.fillStyle = model.kinds[0].colour; c.fillRect(0, 2, 18, 10);
    c.fillStyle = hatch; c.fillRect(0, 2, 18, 10);
  }), model.drawn.unfinished);
  item(drawnSwatch(c => { c.fillStyle = model.marks[0].colour; c.fillRect(9, 1, 1.5, 12); }), model.marks[0].legend);
  const wakeMark = (c, colour, half) => {
    c.fillStyle = colour;
    c.beginPath(); c.moveTo(9, 2); c.lineTo(9 - half, 2 + 1.6 * half); c.lineTo(9 + half, 2 + 1.6 * half); c.fill();
  };
  const firstWake = model.marks.find(m => m.wake);
  item(drawnSwatch(c => wakeMark(c, firstWake.colour, 3)), firstWake.legend);
  if (model.lanes.some(lane => lane.wakes.some(w => w[W_LOST]))) {
    item(drawnSwatch(c => wakeMark(c, model.drawn.lost_colour, 4.5)), model.drawn.lost_wake);
  }
  if (model.lanes.some(lane => !lane.ran)) {
    item(drawnSwatch(c => {
      c.strokeStyle = QUIET_COLOUR; c.lineWidth = 1.5; c.setLineDash([1.5, 3]);
      c.beginPath(); c.moveTo(0, 7); c.lineTo(18, 7); c.stroke();
    }), model.drawn.never_ran);
  }
  for (const [k, mark] of model.marks.entries()) {
    if (mark.wake || k === 0 || !model.lanes.some(lane => lane.others.some(o => o[O_KIND] === k))) continue;
    item(drawnSwatch(c => otherMark(c, mark, 9, mark.shape === "diamond" ? 16 : 7)), mark.legend);
  }
  if (model.links.length) item(drawnSwatch(c => {
    c.strokeStyle = c.fillStyle = WAKE_COLOUR; c.lineWidth = 1.1;
    c.beginPath(); c.moveTo(0, 7); c.lineTo(14, 7); c.stroke();
    c.beginPath(); c.moveTo(18, 7); c.lineTo(12, 4); c.lineTo(12, 10); c.fill();
  }), model.drawn.woke);

  let dragging = null;
  canvas.addEventListener("wheel", event => {
    event.preventDefault();
    const rect = canvas.getBoundingClientRect();
    if (event.shiftKey || Math.abs(event.deltaX) > Math.abs(event.deltaY)) {
      pan((event.deltaX || event.deltaY) / (plotRight() - plotLeft()) * (view.to - view.from));
    } else {
      zoom(Math.exp(event.deltaY * 0.002), event.clientX - rect.left);
    }
  }, { passive: false });
  canvas.addEventListener("mousedown", event => {
    dragging = { x: event.clientX, y: event.clientY, from: view.from, to: view.to, top: scroller.scrollTop, moved: false };
  });
  window.addEventListener("mousemove", event => {
    const rect = canvas.getBoundingClientRect();
    if (dragging) {
      const dx = event.clientX - dragging.x, dy = event.clientY - dragging.y;
      if (Math.abs(dx) + Math.abs(dy) > 3) dragging.moved = true;
      if (dragging.moved) {
        const shift = -dx / (plotRight() - plotLeft()) * (dragging.to - dragging.from);
        setView(dragging.from + shift, dragging.to + shift);
        scroller.scrollTop = dragging.top - dy;
      }
      return;
    }
    if (event.target !== canvas) return;
    const thing = hit(event.clientX - rect.left, event.clientY - rect.top);
    canvas.style.cursor = thing ? "pointer" : "crosshair";
    if (!view.selected) showDetails(thing);
  });
  window.addEventListener("mouseup", event => {
    if (!dragging) return;
    const moved = dragging.moved;
    dragging = null;
    if (moved || event.target !== canvas) return;
    const rect = canvas.getBoundingClientRect();
    const px = event.clientX - rect.left, py = event.clientY - rect.top;
    const thing = hit(px, py);
    if (thing && thing.type === "name") {
      toggleFold(thing.lane);
      view.lane = thing.lane;
    } else {
      view.selected = thing;
      if (thing && thing.lane !== undefined) view.lane = thing.lane;
      if (!thing) view.lane = -1;
      if (px >= plotLeft() && py >= AXIS_HEIGHT) view.cursor = Math.max(0, Math.min(model.end, timeAt(px)));
    }
    showDetails(view.selected);
    showCursor();
    scroller.focus();
    redraw();
  });
  window.addEventListener("keydown", event => {
    const length = view.to - view.from;
    const anchor = view.cursor >= view.from && view.cursor <= view.to ? x(view.cursor) : (plotLeft() + plotRight()) / 2;
    if (event.key === "+" || event.key === "=") zoom(1 / 1.5, anchor);
    else if (event.key === "-" || event.key === "_") zoom(1.5, anchor);
    else if (event.key === "0") fit();
    else if (event.key === "ArrowLeft" && event.shiftKey) pan(-length / 5);
    else if (event.key === "ArrowRight" && event.shiftKey) pan(length / 5);
    else if (event.key === "ArrowLeft") step(-1);
    else if (event.key === "ArrowRight") step(1);
    else if (event.key === "Home") { view.cursor = 0; reveal(0); showCursor(); redraw(); }
    else if (event.key === "End") { view.cursor = events.length ? events[events.length - 1][0] : 0; reveal(view.cursor); showCursor(); redraw(); }
    else if (event.key === "ArrowUp") scroller.scrollTop -= LANE_HEIGHT;
    else if (event.key === "ArrowDown") scroller.scrollTop += LANE_HEIGHT;
    else if (event.key === "Escape") { view.selected = null; view.lane = -1; showDetails(null); showCursor(); redraw(); }
    else return;
    event.preventDefault();
  });
  scroller.addEventListener("scroll", redraw);
  window.addEventListener("resize", resize);

  // "#at=2.5": the cursor starts 2.5 s into the run (a link to a moment of the run).
  const start = /^#at=([0-9.]+)$/.exec(location.hash);
  if (start) view.cursor = Math.min(model.end, Number(start[1]) * 1e6);
  resize();
  showCursor();
  scroller.focus();
  document.body.dataset.ready = "1";
})();

// What the page shows, for anyone who asks (the browser test does): the names and axis labels
// of the last frame drawn, the view and the cursor, and where in the window a lane's moment is
// drawn.
window.timelinePage = {
  drawn, view, model,
  at(lane, time) {
    const rect = canvas.getBoundingClientRect();
    return { x: rect.left + x(time), y: rect.top + laneMiddle(lane) };
  },
};

// Puts the page together: the heading and legend from the model, then the mouse and the keys.
"use strict";

(() => {
  document.getElementById("program").textContent = model.program + (model.exit ? " \u2014 exit " + model.exit : "") +
    ", " + model.lanes.length + (model.lanes.length === 1 ? " thread" : " threads") + ", " + durationText(model.end);
  const notes = document.getElementById("notes");
  for (const sentence of model.notices) notes.appendChild(element("p", "notice", sentence));
  for (const sentence of model.deadlocks) notes.appendChild(element("p", "deadlock", sentence));
  if (model.blocked.length) notes.appendChild(element("p", "", "Still waiting at the end: " + model.blocked.join("; ") + "."));

  const legend = document.getElementById("legend");
  const swatch = (colour, words) => {
    const item = element("li");
    const box = element("span", "swatch");
    box.style.background = colour;
    item.append(box, words);
    legend.appendChild(item);
  };
  // Every kind, in the same order in every page, as in the SVG; "other" only where it occurs.
  for (const kind of model.kinds) if (kind.name !== "other" || kind.present) swatch(kind.colour, kind.legend);
  swatch("#111", "line written (tick)");
  swatch("#666", "semaphore post (triangle)");
  swatch(WAKE_COLOUR, "woke (arrow; dashed: one of several waiters)");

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

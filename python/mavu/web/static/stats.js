// mavu trace viewer: the per-function table and the merged flame graph.
// Recorded names and values reach the page through textContent only.
"use strict";

(function () {
  var m = window.mavu;
  var el = m.el;

  // ------------------------------------------------------------ functions

  var COLUMNS = [
    ["function", "Function", false], ["calls", "Calls", true], ["total", "Total", true], ["self", "Self", true],
    ["share", "Self %", true], ["mean", "Mean", true], ["max", "Max", true], ["file", "File", false]
  ];

  function threadPicker(head, onChange) {
    var select = el("select", { className: "thread-pick", "aria-label": "Thread" },
      el("option", { value: "", text: "All threads" }),
      head.threads.map(function (t) { return el("option", { value: t.key, text: t.name }); }));
    select.addEventListener("change", function () { onChange(select.value); });
    return head.threads.length > 1 ? select : null;
  }

  // A call as one clickable line: opens it in the call tree.
  function callLine(call) {
    return el("button", { className: "call-line", dataset: { call: call.id }, onclick: function () { m.reveal(call.id); } },
      el("span", { className: "fn", text: call.name }),
      call.module ? null : el("span", { className: "args", text: "(" + (call.args !== undefined ? call.args : "") + ")" }),
      call.status === "raised" ? el("span", { className: "badge raised", text: "raised" })
        : call.ret !== undefined ? el("span", { className: "ret", text: "→ " + call.ret }) : null,
      el("span", { className: "dur", text: m.fmtDur(call.total) }),
      el("span", { className: "loc", title: call.location, text: call.location }));
  }

  function edgeList(title, edges, none) {
    var box = el("div", { className: "edges" }, el("h4", { text: title }));
    if (!edges.length) box.appendChild(el("div", { className: "v-dim", text: none }));
    edges.forEach(function (e) {
      box.appendChild(el("div", { className: "edge" },
        el("span", { className: "fn", text: e.function === null ? "(top of the thread)" : e.function }),
        el("span", { className: "num", text: m.plural(e.calls, "call") }),
        el("span", { className: "num", text: m.fmtDur(e.total) })));
    });
    return box;
  }

  function showFunctions(view, head) {
    if (view.dataset.done) return;
    view.dataset.done = "1";
    var state = { thread: "", sort: "self", down: true, rows: [], open: null };
    var body = el("div", { className: "fn-body" }, el("p", { className: "loading", text: "Counting…" }));
    var summary = el("span", { className: "hint" });
    view.appendChild(el("section", { className: "card" },
      el("div", { className: "card-head" }, el("h2", { text: "Functions" }), summary, el("span", { className: "grow" }),
        threadPicker(head, function (key) { state.thread = key; load(); })),
      body));

    function load() {
      var query = state.thread ? "?thread=" + m.enc(state.thread) : "";
      m.api(m.base() + "/stats" + query).then(function (data) {
        state.rows = data.functions;
        state.total = data.total;
        summary.textContent = m.plural(data.calls, "call") + " in " + m.plural(data.functions.length, "function") +
          ", " + m.fmtDur(data.total) + " · click a column to sort, a row for its calls";
        render();
      }).catch(function (error) { m.clear(body); body.appendChild(el("div", { className: "error-box", text: error.message })); });
    }

    function value(row, key) { return key === "share" ? row.self : row[key]; }

    function render() {
      m.clear(body);
      var rows = state.rows.slice();
      var key = state.sort;
      rows.sort(function (a, b) {
        var x = value(a, key), y = value(b, key);
        var order = typeof x === "string" ? (x < y ? -1 : x > y ? 1 : 0) : x - y;
        return state.down ? -order : order;
      });
      var head = el("tr", null, COLUMNS.map(function (c) {
        var mark = c[0] === key ? (state.down ? " ▼" : " ▲") : "";
        return el("th", { className: (c[2] ? "num" : "") + (c[0] === key ? " sorted" : ""), dataset: { sort: c[0] }, text: c[1] + mark,
          onclick: function () {
            if (state.sort === c[0]) state.down = !state.down;
            else { state.sort = c[0]; state.down = c[2]; }
            render();
          } });
      }));
      var tbody = el("tbody");
      rows.slice(0, 1000).forEach(function (row) {
        var share = state.total > 0 ? row.self / state.total : 0;
        var tr = el("tr", { className: "fn-row" + (state.open === row.key ? " open" : ""), dataset: { key: row.key, function: row.function } },
          el("td", { className: "fn mono", title: row.function, text: row.function }),
          el("td", { className: "num", text: row.calls }),
          el("td", { className: "num", text: m.fmtDur(row.total) }),
          el("td", { className: "num", text: m.fmtDur(row.self) }),
          el("td", { className: "num share" }, el("span", { className: "bar", style: "width:" + Math.round(share * 100) + "%" }),
            el("span", { text: (share * 100).toFixed(1) + "%" })),
          el("td", { className: "num", text: m.fmtDur(row.mean) }),
          el("td", { className: "num", text: m.fmtDur(row.max) }),
          el("td", { className: "file", title: row.file, text: row.file }));
        tbody.appendChild(tr);
        if (state.open === row.key) tbody.appendChild(detailRow(row));
        tr.addEventListener("click", function () { state.open = state.open === row.key ? null : row.key; render(); });
      });
      var table = el("table", { className: "functions" }, el("thead", null, head), tbody);
      body.appendChild(table);
      if (rows.length > 1000) body.appendChild(el("p", { className: "v-dim", text: "The first 1000 of " + rows.length + " functions." }));
    }

    function detailRow(row) {
      var cell = el("td", { colSpan: COLUMNS.length }, el("p", { className: "loading", text: "Loading calls…" }));
      var query = "?function=" + m.enc(row.function) + "&file=" + m.enc(row.file) + (state.thread ? "&thread=" + m.enc(state.thread) : "");
      m.api(m.base() + "/stats/calls" + query).then(function (data) {
        m.clear(cell);
        var list = el("div", { className: "calls" }, el("h4", { text: "Longest calls" }), data.calls.map(callLine),
          data.more ? el("div", { className: "v-dim", text: "… and " + m.plural(data.more, "shorter call") }) : null);
        cell.appendChild(el("div", { className: "fn-detail" }, list,
          el("div", { className: "fn-edges" }, edgeList("Called by", data.callers, "(nothing recorded)"),
            edgeList("Calls", data.callees, "(no recorded calls)"))));
      }).catch(function (error) { m.clear(cell); cell.appendChild(el("div", { className: "error-box", text: error.message })); });
      return el("tr", { className: "fn-detail-row" }, cell);
    }

    load();
  }

  // ----------------------------------------------------------- flame graph

  var ROW = 18;

  function showFlame(view, head) {
    if (view.dataset.done) { if (view.redraw) view.redraw(); return; }
    view.dataset.done = "1";
    var state = { order: "heavy", blocks: null, byId: {}, boxes: [], selected: null, zoom: null };
    var canvas = el("canvas", { className: "flame", "aria-label": "flame graph" });
    var heavy = el("button", { className: "on", text: "Left heavy", dataset: { order: "heavy" } });
    var timed = el("button", { text: "Time order", dataset: { order: "time" } });
    var reset = el("button", { className: "ghost", text: "Whole trace", hidden: true });
    var calls = el("div", { className: "flame-calls" },
      el("p", { className: "empty", text: "Click a block to list the calls behind it; click a call to open it in the call tree." }));
    view.appendChild(el("section", { className: "card" },
      el("div", { className: "card-head" }, el("h2", { text: "Flame graph" }),
        el("span", { className: "hint", text: "every call path merged: width is time · hover for figures" }),
        el("span", { className: "grow" }), reset, el("div", { className: "tabs small" }, heavy, timed)),
      el("div", { className: "flame-box" }, canvas), calls));

    function setOrder(order) {
      state.order = order;
      heavy.className = order === "heavy" ? "on" : "";
      timed.className = order === "time" ? "on" : "";
      draw();
    }
    heavy.addEventListener("click", function () { setOrder("heavy"); });
    timed.addEventListener("click", function () { setOrder("time"); });
    reset.addEventListener("click", function () { state.zoom = null; reset.hidden = true; draw(); });

    m.api(m.base() + "/flame?width=" + Math.max(800, canvas.clientWidth || 1200)).then(function (data) {
      state.blocks = data.blocks;
      data.blocks.forEach(function (b) { b.kids = []; state.byId[b.id] = b; });
      data.blocks.forEach(function (b) { if (b.parent !== null && state.byId[b.parent]) state.byId[b.parent].kids.push(b); });
      draw();
    }).catch(function (error) { calls.textContent = error.message; });

    function roots() { return state.blocks.filter(function (b) { return b.parent === null; }); }

    function ordered(kids) {
      var copy = kids.slice();
      if (state.order === "heavy") copy.sort(function (a, b) { return b.total - a.total; });
      else copy.sort(function (a, b) { return a.first_start - b.first_start; });
      return copy;
    }

    // Lay blocks out: x and width in pixels, row by depth.
    function layout(width) {
      var boxes = [];
      var top = state.zoom ? [state.zoom] : roots();
      var whole = top.reduce(function (n, b) { return n + b.total; }, 0) || 1e-9;
      var scale = width / whole;
      var x = 0;
      var stack = [];
      top.forEach(function (b) { stack.push([b, x, 0]); x += b.total * scale; });
      while (stack.length) {
        var item = stack.pop();
        var b = item[0], left = item[1], row = item[2];
        var w = b.total * scale;
        if (w < 0.5) continue;
        boxes.push({ block: b, x: left, w: w, row: row });
        var at = left;
        ordered(b.kids).forEach(function (kid) { stack.push([kid, at, row + 1]); at += kid.total * scale; });
      }
      return boxes;
    }

    function draw() {
      if (!state.blocks || view.hidden) return;
      var width = canvas.clientWidth || 1200;
      state.boxes = layout(width);
      var rows = state.boxes.reduce(function (n, b) { return Math.max(n, b.row + 1); }, 1);
      canvas.style.height = (rows * ROW + 2) + "px";
      var ctx = m.fit(canvas);
      ctx.font = "11px " + getComputedStyle(document.body).getPropertyValue("--mono");
      ctx.textBaseline = "middle";
      state.boxes.forEach(function (box) {
        var b = box.block;
        var y = box.row * ROW;
        var thread = b.parent === null;
        ctx.fillStyle = thread ? "#e5e7eb" : "hsl(" + m.hue(b.function) + ", 62%, " + (state.selected === b.id ? "62%" : "80%") + ")";
        ctx.fillRect(box.x, y, Math.max(box.w - 0.5, 0.5), ROW - 1);
        if (state.selected === b.id) {
          ctx.strokeStyle = "#1d4ed8";
          ctx.lineWidth = 2;
          ctx.strokeRect(box.x + 1, y + 1, Math.max(box.w - 2.5, 1), ROW - 3);
        }
        if (box.w > 30) {
          var label = b.function;
          var room = Math.floor((box.w - 8) / 6.6);
          if (label.length > room) label = room > 2 ? label.slice(0, room - 1) + "…" : "";
          ctx.fillStyle = "#1f2937";
          if (label) ctx.fillText(label, box.x + 4, y + ROW / 2);
        }
      });
    }
    view.redraw = draw;
    window.addEventListener("resize", draw);

    function hit(event) {
      var rect = canvas.getBoundingClientRect();
      var x = event.clientX - rect.left, y = event.clientY - rect.top;
      var row = Math.floor(y / ROW);
      for (var i = 0; i < state.boxes.length; i++) {
        var box = state.boxes[i];
        if (box.row === row && box.x <= x && x <= box.x + box.w) return box.block;
      }
      return null;
    }

    canvas.addEventListener("mousemove", function (event) {
      var b = hit(event);
      canvas.style.cursor = b ? "pointer" : "default";
      if (!b) { m.hideTip(); return; }
      var whole = roots().reduce(function (n, r) { return n + r.total; }, 0) || 1e-9;
      m.showTip(event, [el("div", { className: "mono", text: b.function }),
        el("div", { className: "t-dim", text: m.plural(b.calls, "call") + " · total " + m.fmtDur(b.total) + " (" + (b.total / whole * 100).toFixed(1) + "%) · self " + m.fmtDur(b.self) }),
        b.file ? el("div", { className: "t-dim", text: b.file }) : null]);
    });
    canvas.addEventListener("mouseleave", m.hideTip);
    canvas.addEventListener("click", function (event) {
      var b = hit(event);
      if (!b) return;
      state.selected = b.id;
      if (b.kids.length && event.detail === 2) { state.zoom = b; reset.hidden = false; }
      draw();
      if (b.parent === null) { m.clear(calls); calls.appendChild(el("p", { className: "empty", text: "Thread " + b.function + ": " + m.plural(b.calls, "call") + " at its top level." })); return; }
      m.api(m.base() + "/flame/" + b.id).then(function (data) {
        m.clear(calls);
        calls.appendChild(el("h4", null, data.function + " · " + m.plural(data.calls, "call") + " on this path · " + m.fmtDur(data.total),
          el("span", { className: "hint", text: b.kids.length ? "  (double-click the block to zoom into it)" : "" })));
        data.listed.forEach(function (call) { calls.appendChild(callLine(call)); });
        if (data.more) calls.appendChild(el("div", { className: "v-dim", text: "… and " + m.plural(data.more, "more call") }));
      });
    });
  }

  m.panels.push({ id: "functions", title: "Functions", show: showFunctions });
  m.panels.push({ id: "flame", title: "Flame graph", show: showFlame });
  m.callLine = callLine;
})();

// mavu trace viewer. Recorded values are untrusted: every piece of data
// reaches the page through textContent (el() below); innerHTML is never
// used.
"use strict";

(function () {
  var PAGE = 200;
  var POLL_MS = 2000;
  var app = document.getElementById("app");
  var crumbs = document.getElementById("crumbs");
  var dbPath = document.getElementById("db-path");
  var live = document.getElementById("live");
  var tooltip = document.getElementById("tooltip");

  // ---------------------------------------------------------------- helpers

  function el(tag, props) {
    var node = document.createElement(tag);
    if (props) {
      Object.keys(props).forEach(function (key) {
        var value = props[key];
        if (value === undefined || value === null || value === false) return;
        if (key === "className") node.className = value;
        else if (key === "text") node.textContent = String(value);
        else if (key === "title") node.title = String(value);
        else if (key === "href") node.setAttribute("href", value);
        else if (key === "style") node.style.cssText = value; // CSSOM: allowed by the CSP, unlike style attributes
        else if (key.slice(0, 2) === "on") node.addEventListener(key.slice(2), value);
        else if (key === "dataset") Object.keys(value).forEach(function (k) { node.dataset[k] = String(value[k]); });
        else node.setAttribute(key, String(value));
      });
    }
    for (var i = 2; i < arguments.length; i++) append(node, arguments[i]);
    return node;
  }

  function append(parent, child) {
    if (child === undefined || child === null || child === false) return;
    if (Array.isArray(child)) { child.forEach(function (c) { append(parent, c); }); return; }
    parent.appendChild(typeof child === "object" ? child : document.createTextNode(String(child)));
  }

  function clear(node) { while (node.firstChild) node.removeChild(node.firstChild); }

  function api(path) {
    return fetch(path, { headers: { Accept: "application/json" }, credentials: "same-origin" }).then(function (response) {
      return response.json().then(function (body) {
        if (!response.ok) throw new Error(body && body.error ? body.error : "HTTP " + response.status);
        return body;
      });
    });
  }

  function enc(text) { return encodeURIComponent(text); }

  function fmtDur(seconds) {
    if (seconds === null || seconds === undefined) return "–";
    if (seconds < 1e-3) return (seconds * 1e6).toFixed(1) + " µs";
    if (seconds < 1) return (seconds * 1e3).toFixed(2) + " ms";
    if (seconds < 120) return seconds.toFixed(2) + " s";
    return (seconds / 60).toFixed(1) + " min";
  }

  function fmtTime(epoch) {
    if (!epoch) return "–";
    var d = new Date(epoch * 1000);
    function two(n) { return (n < 10 ? "0" : "") + n; }
    return d.getFullYear() + "-" + two(d.getMonth() + 1) + "-" + two(d.getDate()) + " " +
      two(d.getHours()) + ":" + two(d.getMinutes()) + ":" + two(d.getSeconds());
  }

  function fmtAgo(epoch) {
    var s = Math.max(0, Date.now() / 1000 - epoch);
    if (s < 60) return Math.round(s) + " s ago";
    if (s < 3600) return Math.round(s / 60) + " min ago";
    if (s < 86400) return Math.round(s / 3600) + " h ago";
    return Math.round(s / 86400) + " d ago";
  }

  function fmtSize(n) {
    if (n < 1024) return n + " B";
    if (n < 1048576) return (n / 1024).toFixed(1) + " KiB";
    return (n / 1048576).toFixed(1) + " MiB";
  }

  function plural(n, word) { return n + " " + word + (n === 1 ? "" : "s"); }

  function statusLabel(status) {
    return { returned: "returned", raised: "raised", unfinished: "did not return", "entered-before": "called before recording" }[status] || status;
  }

  function showTip(event, parts) {
    clear(tooltip);
    append(tooltip, parts);
    tooltip.hidden = false;
    var x = Math.min(event.clientX + 14, window.innerWidth - tooltip.offsetWidth - 8);
    var y = event.clientY + 16;
    if (y + tooltip.offsetHeight > window.innerHeight - 8) y = event.clientY - tooltip.offsetHeight - 10;
    tooltip.style.left = x + "px";
    tooltip.style.top = y + "px";
  }
  function hideTip() { tooltip.hidden = true; }

  // ------------------------------------------------------------ value trees

  function short(type) {
    if (typeof type !== "string") return "?";
    return /\>$/.test(type) ? type : type.split(".").pop();
  }

  function scalar(value) {
    if (value === null) return el("span", { className: "v-kw", text: "None" });
    if (value === true) return el("span", { className: "v-kw", text: "True" });
    if (value === false) return el("span", { className: "v-kw", text: "False" });
    if (typeof value === "number") return el("span", { className: "v-num", text: String(value) });
    if (typeof value === "string") return el("span", { className: "v-str", text: JSON.stringify(value).replace(/^"|"$/g, "'") });
    return null;
  }

  function countOf(value) {
    if (Array.isArray(value)) return value.length;
    if (value && typeof value === "object") return Object.keys(value).length;
    return 0;
  }

  // A collapsible container: summary text, then one row per entry.
  function container(summary, entries, depth) {
    var box = el("details", { className: "v" });
    if (depth < 1 && entries.length <= 40) box.open = true;
    box.appendChild(el("summary", null, summary));
    var filled = false;
    function fill() {
      if (filled) return;
      filled = true;
      var kv = el("div", { className: "kv" });
      entries.forEach(function (entry) {
        kv.appendChild(el("div", { className: "kv-row" },
          entry[0] === null ? null : el("span", { className: "key", text: entry[0] + ": " }),
          valueView(entry[1], depth + 1)));
      });
      box.appendChild(kv);
    }
    if (box.open) fill();
    box.addEventListener("toggle", fill);
    return box;
  }

  function valueView(value, depth) {
    depth = depth || 0;
    var plain = scalar(value);
    if (plain) return plain;
    if (Array.isArray(value)) {
      if (!value.length) return el("span", { className: "v-dim", text: "[]" });
      return container(["list ", el("span", { className: "v-dim", text: "[" + value.length + "]" })],
        value.map(function (item, i) { return [String(i), item]; }), depth);
    }
    if (typeof value !== "object") return el("span", { text: String(value) });
    var kind = value["$mavu"];
    if (typeof kind !== "string") {
      var keys = Object.keys(value);
      if (!keys.length) return el("span", { className: "v-dim", text: "{}" });
      return container(["dict ", el("span", { className: "v-dim", text: "{" + keys.length + "}" })],
        keys.map(function (k) { return [JSON.stringify(k).replace(/^"|"$/g, "'"), value[k]]; }), depth);
    }
    var type = short(value.type);
    switch (kind) {
      case "object": {
        var attrs = value.attributes;
        if (attrs && typeof attrs === "object" && !Array.isArray(attrs) && typeof attrs["$mavu"] !== "string") {
          var names = Object.keys(attrs);
          return container([el("span", { className: "v-type", text: type }), el("span", { className: "v-dim", text: names.length ? " (" + names.length + " attributes)" : " ()" })],
            names.map(function (k) { return [k, attrs[k]]; }), depth);
        }
        return el("span", null, el("span", { className: "v-type", text: type }), " ", valueView(attrs, depth + 1));
      }
      case "truncated":
        return el("span", null, valueView(value.value, depth), el("span", { className: "v-mark", text: " … " + value.more + " more (" + value.reason + ")" }));
      case "redacted":
        return el("span", { className: "badge muted", text: "redacted" });
      case "cycle":
        return el("span", { className: "v-mark", text: "<cycle: " + type + " " + value.path + ">" });
      case "max_depth":
        return el("span", { className: "v-mark", text: "<" + type + (value.length !== null && value.length !== undefined ? " of " + value.length : "") + ", too deep>" });
      case "error":
        return el("span", { className: "v-mark", text: "<" + type + " could not be read: " + value.error + ": " + value.message + ">" });
      case "repr":
        return typeof value.repr === "string" ? el("span", { text: value.repr }) : valueView(value.repr, depth);
      case "exception":
        return el("span", { className: "v-mark" }, el("span", { className: "v-type", text: type }), "(", valueView(value.message, depth + 1), ")");
      case "enum":
        return el("span", null, el("span", { className: "v-type", text: type }), "." + value.name);
      case "text":
        return el("span", null, el("span", { className: "v-type", text: type }), " ", typeof value.text === "string" ? el("span", { className: "v-str", text: value.text }) : valueView(value.text, depth + 1));
      case "ref":
        return el("span", { className: "v-kw", text: "<" + String(value.kind).replace("_", " ") + " " + value.name + ">" });
      case "typed":
        return el("span", null, el("span", { className: "v-type", text: type + " " }), valueView(value.value, depth));
      case "set": {
        var items = Array.isArray(value.items) ? value.items : [];
        if (!items.length) return el("span", { className: "v-dim", text: type + "()" });
        return container([el("span", { className: "v-type", text: type }), el("span", { className: "v-dim", text: " {" + items.length + "}" })],
          items.map(function (item) { return [null, item]; }), depth);
      }
      case "map": {
        var pairs = Array.isArray(value.items) ? value.items : [];
        return container([el("span", { className: "v-type", text: type }), el("span", { className: "v-dim", text: " {" + pairs.length + "}" })],
          pairs.map(function (pair) { return [Array.isArray(pair) ? keyText(pair[0]) : "?", Array.isArray(pair) ? pair[1] : pair]; }), depth);
      }
      case "bigint":
        return el("span", { className: "v-num", text: typeof value.text === "string" ? value.text : JSON.stringify(value.text) });
      case "bytes":
        return el("span", null, el("span", { className: "v-type", text: type + " " }), valueView(value.data, depth));
      case "bin":
        return el("span", { className: "v-str", text: value.repr || "<bytes>" });
      case "float":
        return el("span", { className: "v-num", text: value.repr });
      case "objref":
        return el("span", { className: "v-kw", text: "<" + type + " at 0x" + Number(value.id).toString(16) + ">" });
      default:
        return el("span", { className: "v-mark", text: "<" + kind + ">" });
    }
  }

  function keyText(key) {
    if (typeof key === "string") return JSON.stringify(key).replace(/^"|"$/g, "'");
    if (key === null || typeof key !== "object") return String(key);
    return "(" + (key["$mavu"] || "key") + ")";
  }

  function varsTable(values) {
    if (values && typeof values === "object" && !Array.isArray(values) && typeof values["$mavu"] !== "string") {
      var names = Object.keys(values);
      if (!names.length) return el("div", { className: "v-dim mono", text: "(none)" });
      var table = el("table", { className: "vars" });
      names.forEach(function (name) {
        table.appendChild(el("tr", { dataset: { name: name } },
          el("td", { className: "name", text: name }),
          el("td", { className: "value" }, valueView(values[name], 0))));
      });
      return table;
    }
    return el("div", { className: "value" }, valueView(values, 0));
  }

  // ------------------------------------------------------------------ list

  var listTimer = null;
  var listVersion = null;
  var listFilter = "";
  var knownTraces = {};

  function stopPolling() {
    if (listTimer) { clearTimeout(listTimer); listTimer = null; }
    live.hidden = true;
  }

  function showList() {
    stopPolling();
    listVersion = null;
    clear(crumbs);
    crumbs.appendChild(el("span", { className: "here", text: "Traces" }));
    clear(app);
    var title = el("div", { className: "page-title" },
      el("h1", { text: "Traces" }),
      el("span", { className: "count", id: "trace-count" }),
      el("span", { className: "grow", style: "flex:1" }),
      el("input", { className: "filter", id: "filter", type: "search", placeholder: "Filter by id, command or test…", value: listFilter,
        oninput: function (e) { listFilter = e.target.value; applyFilter(); } }));
    var card = el("div", { className: "card" }, el("div", { id: "list-body" }, el("p", { className: "loading", text: "Loading traces…" })));
    app.appendChild(title);
    app.appendChild(card);
    live.hidden = false;
    pollList();
  }

  function pollList() {
    api("/api/traces").then(function (data) {
      live.classList.remove("off");
      dbPath.textContent = data.db;
      dbPath.title = data.db;
      if (data.version !== listVersion) {
        listVersion = data.version;
        renderList(data);
      }
    }).catch(function () {
      live.classList.add("off");
    }).then(function () {
      if (document.getElementById("list-body")) listTimer = setTimeout(pollList, POLL_MS);
    });
  }

  function renderList(data) {
    var body = document.getElementById("list-body");
    if (!body) return;
    clear(body);
    var count = document.getElementById("trace-count");
    if (count) count.textContent = plural(data.traces.length, "trace");
    if (data.missing) {
      body.appendChild(el("p", { className: "empty" }, "No trace database yet at ", el("code", { text: data.db }),
        ". Record a program with ", el("code", { text: "mavu run script.py" }), " and it appears here."));
      return;
    }
    if (!data.traces.length) {
      body.appendChild(el("p", { className: "empty" }, "No traces yet. Record one with ", el("code", { text: "mavu run script.py" }), "."));
      return;
    }
    var firstLoad = Object.keys(knownTraces).length === 0;
    var tbody = el("tbody");
    data.traces.forEach(function (t) {
      var what = t.test_id || (t.command_line_args || []).join(" ");
      var outcome = t.outcome ? el("span", { className: "badge " + t.outcome, text: t.outcome }) : el("span", { className: "v-dim", text: "–" });
      var row = el("tr", {
        className: !firstLoad && !knownTraces[t.trace_id] ? "fresh" : null,
        dataset: { trace: t.trace_id, search: (t.trace_id + " " + what + " " + (t.source || "")).toLowerCase() },
        onclick: function () { location.hash = "#/trace/" + enc(t.trace_id); }
      },
        el("td", { className: "id" }, el("a", { href: "#/trace/" + enc(t.trace_id), text: t.trace_id })),
        el("td", { className: "when", title: t.saved_at_iso }, fmtAgo(t.saved_at), el("small", { text: fmtTime(t.saved_at) })),
        el("td", { className: "what", title: what }, el("span", { className: "source-tag", text: t.source || "?" }), what),
        el("td", null, outcome),
        el("td", { className: "num", text: t.calls }),
        el("td", { className: "num", text: t.plugin_records }),
        el("td", { className: "num", text: t.threads }),
        el("td", { className: "num", text: fmtDur(t.duration) }),
        el("td", { className: "num", text: fmtSize(t.byte_size) }));
      knownTraces[t.trace_id] = true;
      tbody.appendChild(row);
    });
    var table = el("table", { className: "traces" },
      el("thead", null, el("tr", null,
        ["Trace", "Saved", "Source / test", "Outcome", "Calls", "Plugin", "Threads", "Duration", "Size"].map(function (h, i) {
          return el("th", { className: i >= 4 ? "num" : null, text: h });
        }))),
      tbody);
    body.appendChild(table);
    applyFilter();
  }

  function applyFilter() {
    var needle = listFilter.trim().toLowerCase();
    document.querySelectorAll("table.traces tbody tr").forEach(function (row) {
      row.hidden = needle && row.dataset.search.indexOf(needle) < 0;
    });
  }

  // ----------------------------------------------------------------- trace

  var trace = null; // the trace page's state

  function showTrace(id, focus) {
    stopPolling();
    if (trace && trace.id === id) {
      if (focus !== null) reveal(focus);
      return;
    }
    clear(crumbs);
    crumbs.appendChild(el("a", { href: "#/", text: "Traces" }));
    crumbs.appendChild(el("span", { className: "sep", text: "/" }));
    crumbs.appendChild(el("span", { className: "here", text: id }));
    clear(app);
    app.appendChild(el("p", { className: "loading", text: "Loading trace…" }));
    api("/api/trace/" + enc(id)).then(function (head) {
      trace = { id: head.trace_id, head: head, rows: {}, selected: null, view: [0, head.duration || 1e-6], lanes: [] };
      renderTrace(head);
      if (focus !== null) reveal(focus);
    }).catch(function (error) {
      clear(app);
      app.appendChild(el("div", { className: "error-box", text: error.message }));
    });
  }

  function base() { return "/api/trace/" + enc(trace.id); }

  function renderTrace(head) {
    clear(app);
    var stats = [
      ["Calls", head.calls], ["Plugin records", head.plugin_records], ["Threads", head.threads.length],
      ["Duration", fmtDur(head.duration)], ["Started", fmtTime(head.start_epoch)], ["Source", head.source || "–"]
    ];
    if (head.commit_sha) stats.push(["Commit", head.commit_sha.slice(0, 10)]);
    if (head.saves > 1) stats.push(["Saves", head.saves]);
    app.appendChild(el("section", { className: "card trace-head" },
      el("h1", null, el("span", { className: "mono", text: head.trace_id })),
      el("div", { className: "command", text: "$ " + (head.command_line_args || []).join(" ") }),
      el("div", { className: "stats" }, stats.map(function (s) {
        return el("div", { className: "stat" }, el("span", { className: "k", text: s[0] }), el("span", { className: "v", text: s[1] }));
      }))));

    var results = el("div", { className: "results", hidden: true });
    var searchInput = el("input", { type: "search", placeholder: "Search calls by name or value…", "aria-label": "Search calls" });
    var timer = null;
    searchInput.addEventListener("input", function () {
      clearTimeout(timer);
      timer = setTimeout(function () { runSearch(searchInput.value, results, 0, true); }, 250);
    });
    searchInput.addEventListener("keydown", function (e) { if (e.key === "Escape") { results.hidden = true; searchInput.blur(); } });
    document.addEventListener("click", function (e) { if (!results.contains(e.target) && e.target !== searchInput) results.hidden = true; });

    var callsTab = el("button", { className: "on", text: "Calls" });
    var pluginTab = el("button", { text: "Plugin records (" + head.plugin_records + ")" });
    var callsView = el("div", { id: "calls-view" });
    var pluginView = el("div", { id: "plugin-view", hidden: true });
    // [tab, view, what to do when shown]: the two built in, then the panels
    // that other scripts register (mavu.panels).
    var tabs = [[callsTab, callsView, drawLanes], [pluginTab, pluginView, function () { renderPlugins(pluginView); }]];
    mavu.panels.forEach(function (panel) {
      var view = el("div", { id: panel.id + "-view", hidden: true });
      tabs.push([el("button", { text: panel.title, dataset: { panel: panel.id } }), view, function () { panel.show(view, head); }]);
    });
    app.appendChild(el("div", { className: "toolbar" }, el("div", { className: "tabs" }, tabs.map(function (t) { return t[0]; })),
      el("div", { className: "search" }, searchInput, results)));
    tabs.forEach(function (tab) {
      app.appendChild(tab[1]);
      tab[0].addEventListener("click", function () {
        tabs.forEach(function (other) { other[0].className = other === tab ? "on" : ""; other[1].hidden = other !== tab; });
        tab[2]();
      });
    });
    trace.showCalls = function () { callsTab.click(); };

    callsView.appendChild(renderTimeline(head));
    var tree = el("div", { className: "tree", id: "tree" });
    var details = el("aside", { className: "card details", id: "details" },
      el("p", { className: "empty", text: "Select a call to see its arguments, locals, return value and source." }));
    callsView.appendChild(el("div", { className: "split" },
      el("section", { className: "card tree-card" },
        el("div", { className: "card-head" }, el("h2", { text: "Call tree" }), el("span", { className: "hint", text: "click a row to expand it and see its values" })),
        tree),
      details));
    head.threads.forEach(function (thread) {
      var box = el("div", { className: "thread", dataset: { thread: thread.key } });
      box.appendChild(el("div", { className: "thread-title" }, "Thread " + thread.name,
        el("small", { text: (thread.main ? "main · " : "") + (thread.native_id !== null ? "id " + thread.native_id + " · " : "") + plural(thread.calls, "call") })));
      var kids = el("div", { className: "children" });
      box.appendChild(kids);
      tree.appendChild(box);
      var holder = { kids: kids, loaded: 0, total: thread.items, query: "thread=" + enc(thread.key), depth: 0, span: thread.end - thread.start };
      trace.rows["thread:" + thread.key] = holder;
      loadItems(holder, PAGE);
    });
    if (!head.threads.length) tree.appendChild(el("p", { className: "empty", text: "This trace holds no calls." }));
  }

  // Children of a call (or a thread), a page at a time.
  function loadItems(holder, count) {
    if (holder.loading) return holder.loading;
    var offset = holder.loaded;
    holder.loading = api(base() + "/items?" + holder.query + "&offset=" + offset + "&limit=" + count).then(function (page) {
      holder.loading = null;
      holder.total = page.total;
      if (holder.moreRow) { holder.moreRow.remove(); holder.moreRow = null; }
      page.items.forEach(function (item) { holder.kids.appendChild(itemRow(item, holder)); });
      holder.loaded = offset + page.items.length;
      if (holder.loaded < holder.total) {
        var left = holder.total - holder.loaded;
        holder.moreRow = el("div", { className: "more-row", style: "padding-left:" + (holder.depth * 18 + 22) + "px" },
          el("button", { text: "Show " + Math.min(left, PAGE) + " more of " + left, onclick: function () { loadItems(holder, PAGE); } }));
        holder.kids.appendChild(holder.moreRow);
      }
    }).catch(function (error) {
      holder.loading = null;
      holder.kids.appendChild(el("div", { className: "error-box", text: error.message }));
    });
    return holder.loading;
  }

  function itemRow(item, parent) {
    var depth = parent.depth;
    var indent = depth * 18;
    if (item.kind === "plugin") {
      var prow = el("div", { className: "row plugin", style: "padding-left:" + indent + "px", dataset: { plugin: item.id } },
        el("span", { className: "toggle", text: "◆" }),
        el("span", { className: "fn", text: item.label }),
        item.repeats > 1 && item.type !== "log" ? el("span", { className: "badge repeat", text: "×" + item.repeats }) : null,
        el("span", { className: "right" }, el("span", { className: "dur", text: item.duration !== null ? fmtDur(item.duration) : "" }),
          el("span", { className: "loc", text: item.call_site || "" })));
      prow.addEventListener("click", function () { showPluginDetails(item); });
      return prow;
    }
    var wrap = el("div", { className: "node", dataset: { id: item.id } });
    var hasKids = item.items > 0;
    var toggle = el("span", { className: "toggle", text: hasKids ? "▶" : "" });
    var span = parent.span || (trace.head.duration || 1);
    var share = item.duration && span > 0 ? Math.max(0.02, Math.min(1, item.duration / span)) : 0;
    var right = el("span", { className: "right" },
      hasKids ? el("span", { className: "kids", text: plural(item.descendants, "call") }) : null,
      el("span", { className: "meter", title: share ? Math.round(share * 100) + "% of the enclosing call" : null },
        share ? el("span", { style: "width:" + (share * 100).toFixed(1) + "%" }) : null),
      el("span", { className: "dur", text: item.status === "unfinished" ? "running" : fmtDur(item.duration) }),
      el("span", { className: "loc", text: item.location }));
    var parts = [toggle, el("span", { className: "fn", text: item.name })];
    if (!item.module) parts.push(el("span", { className: "args", text: "(" + (item.args !== undefined ? item.args : "?") + ")" }));
    if (item.resumed) parts.push(el("span", { className: "badge muted", text: "resumed" }));
    if (item.status === "raised") parts.push(el("span", { className: "badge raised", text: "raised" }));
    else if (item.status === "unfinished") parts.push(el("span", { className: "badge unfinished", text: "did not return" }));
    else if (item.ret !== undefined) parts.push(el("span", { className: "ret", text: "→ " + item.ret }));
    if (item.status === "entered-before") parts.push(el("span", { className: "badge entered-before", text: "called before recording" }));
    parts.push(right);
    var row = el("div", { className: "row", style: "padding-left:" + indent + "px", dataset: { node: item.id } }, parts);
    var kids = el("div", { className: "children", hidden: true });
    wrap.appendChild(row);
    wrap.appendChild(kids);
    var holder = { kids: kids, loaded: 0, total: item.items, query: "node=" + item.id, depth: depth + 1, span: item.duration || span, toggle: toggle, row: row, open: false };
    trace.rows[item.id] = holder;
    row.addEventListener("click", function () {
      select(item.id);
      if (hasKids) setOpen(holder, !holder.open);
    });
    return wrap;
  }

  function setOpen(holder, open) {
    holder.open = open;
    holder.kids.hidden = !open;
    if (holder.toggle) holder.toggle.classList.toggle("open", open);
    if (open && holder.loaded === 0) return loadItems(holder, PAGE);
    return Promise.resolve();
  }

  function select(id) {
    if (trace.selected !== null && trace.rows[trace.selected]) trace.rows[trace.selected].row.classList.remove("selected");
    trace.selected = id;
    var holder = trace.rows[id];
    if (holder && holder.row) holder.row.classList.add("selected");
    drawLanes();
    var details = document.getElementById("details");
    api(base() + "/node/" + id).then(function (node) { if (trace.selected === id) renderDetails(details, node); })
      .catch(function (error) { clear(details); details.appendChild(el("div", { className: "error-box", text: error.message })); });
  }

  // Open every ancestor of a call (loading pages as needed), then select it.
  function reveal(id) {
    if (trace.showCalls) trace.showCalls();
    return api(base() + "/node/" + id).then(function (node) {
      var holder = trace.rows["thread:" + node.thread];
      var chain = node.ancestors;
      var step = function (i) {
        if (!holder) return Promise.resolve();
        var need = chain[i].position + 1;
        var ready = holder.loaded >= need ? Promise.resolve() : loadItems(holder, need - holder.loaded + PAGE);
        return ready.then(function () {
          if (i === chain.length - 1) return;
          holder = trace.rows[chain[i].id];
          if (!holder) return;
          return setOpen(holder, true).then(function () { return step(i + 1); });
        });
      };
      return step(0).then(function () {
        select(id);
        var target = trace.rows[id];
        if (target && target.row) target.row.scrollIntoView({ block: "center" });
      });
    });
  }

  function fact(key, value) {
    return [el("div", { className: "k", text: key }), el("div", { className: "v" }, value)];
  }

  function renderDetails(box, node) {
    clear(box);
    var badges = [el("span", { className: "badge " + node.status, text: statusLabel(node.status) })];
    if (node.resumed) badges.push(el("span", { className: "badge muted", text: "resumed generator" }));
    badges.push(el("span", { className: "badge muted", text: fmtDur(node.duration) }));
    box.appendChild(el("div", { className: "d-head" }, el("h2", { text: node.name }), el("div", { className: "badges" }, badges)));

    var facts = el("div", { className: "facts" });
    append(facts, fact("Location", node.location));
    if (node.return_line !== null && node.has_return) append(facts, fact(node.status === "raised" ? "Raised at" : "Returned at", node.file + ":" + node.return_line));
    if (node.call_site) {
      var site = node.call_site;
      var where = (site.file || "?") + ":" + site.line;
      var link = site.node !== null
        ? el("a", { href: "#/trace/" + enc(trace.id) + "/call/" + site.node, text: (site.name || "caller") + " at " + where })
        : el("span", { text: where });
      append(facts, fact("Called from", link));
    } else {
      append(facts, fact("Called from", el("span", { className: "v-dim", text: "outside the recording" })));
    }
    append(facts, fact("Started", node.start !== null ? "+" + fmtDur(node.start) : "–"));
    append(facts, fact("Thread", node.thread_name));
    if (node.qualname) append(facts, fact("Qualified name", node.qualname));
    if (node.frame_id) append(facts, fact("Frame id", node.frame_id));
    box.appendChild(facts);

    if (node.source && node.source.lines.length) {
      var pre = el("pre", { className: "source" });
      node.source.lines.forEach(function (line) {
        pre.appendChild(el("span", { className: "ln" + (line.line === node.source.highlight ? " hl" : "") },
          el("span", { className: "no", text: line.line }), line.text));
      });
      box.appendChild(el("div", { className: "section" }, el("h3", { text: "Source" }), pre));
    }

    if (node.has_call && !node.module) box.appendChild(el("div", { className: "section", id: "d-args" }, el("h3", { text: "Arguments" }), varsTable(node.arguments)));
    var retSection = el("div", { className: "section", id: "d-return" }, el("h3", { text: "Return value" }));
    if (node.status === "raised") {
      retSection.appendChild(el("div", { className: "raise-note", text: node.raise_line ? "Raised: " + node.raise_line : "An exception propagated out of this call." }));
    } else if (node.status === "unfinished") {
      retSection.appendChild(el("div", { className: "v-dim", text: "The call had not returned when the trace was saved." }));
    } else if (!node.module) {
      retSection.appendChild(el("div", { className: "value" }, valueView(node.return_value, 0)));
    }
    if (!node.module || node.status !== "returned") box.appendChild(retSection);
    if (node.has_return) box.appendChild(el("div", { className: "section", id: "d-locals" }, el("h3", { text: "Locals at return" }), varsTable(node.locals)));
    if (node.plugins && node.plugins.length) {
      var list = el("div");
      node.plugins.forEach(function (p) {
        list.appendChild(el("div", { className: "prow", onclick: function () { showPluginDetails(p); } },
          el("span", { className: "badge plugin", text: p.type }), el("span", { className: "text", text: p.label }),
          el("span", { className: "meta", text: p.duration !== null ? fmtDur(p.duration) : "" })));
      });
      box.appendChild(el("div", { className: "section" }, el("h3", { text: "Plugin records in this call" }), list));
    }
  }

  function showPluginDetails(p) {
    var box = document.getElementById("details");
    if (!box) return;
    clear(box);
    box.appendChild(el("div", { className: "d-head" }, el("h2", { text: p.label }),
      el("div", { className: "badges" }, el("span", { className: "badge plugin", text: p.type + (p.subtype ? " / " + p.subtype : "") }),
        p.duration !== null ? el("span", { className: "badge muted", text: fmtDur(p.duration) }) : null,
        p.repeats > 1 ? el("span", { className: "badge repeat", text: "seen " + p.repeats + " times" }) : null)));
    var facts = el("div", { className: "facts" });
    if (p.node !== null) append(facts, fact("Inside", el("a", { href: "#/trace/" + enc(trace.id) + "/call/" + p.node, text: p.node_name })));
    if (p.call_site) append(facts, fact("Call site", p.call_site));
    append(facts, fact("At", p.start !== null ? "+" + fmtDur(p.start) : "–"));
    box.appendChild(facts);
    box.appendChild(el("div", { className: "section" }, el("h3", { text: "Fields" }), varsTable(p.fields)));
  }

  // -------------------------------------------------------------- timeline

  var ROW = 18;
  var LANE_ROWS = 10;

  function renderTimeline(head) {
    var lanes = el("div", { className: "lanes" });
    var reset = el("button", { className: "ghost", text: "Reset zoom" });
    var card = el("section", { className: "card timeline" },
      el("div", { className: "card-head" }, el("h2", { text: "Timeline" }),
        el("span", { className: "zoom-hint", text: "scroll to zoom · drag to pan · click a call to open it" }),
        el("span", { className: "grow" }), reset),
      lanes);
    var axis = el("canvas");
    lanes.appendChild(el("div", { className: "axis" }, el("div"), axis));
    trace.axis = axis;
    head.threads.forEach(function (thread) {
      var canvas = el("canvas", { "aria-label": "timeline of thread " + thread.name });
      var rows = Math.min(Math.max(thread.depth, 1), LANE_ROWS);
      canvas.style.height = (rows * ROW + 4) + "px";
      lanes.appendChild(el("div", { className: "lane" },
        el("div", { className: "lane-label", title: thread.label }, thread.name, el("small", { text: plural(thread.calls, "call") })),
        canvas));
      var lane = { thread: thread, canvas: canvas, spans: [], plugins: [], rows: rows };
      trace.lanes.push(lane);
      attachLaneEvents(lane);
    });
    reset.addEventListener("click", function () { trace.view = [0, trace.head.duration || 1e-6]; refreshLanes(); });
    setTimeout(refreshLanes, 0);
    window.addEventListener("resize", function () { if (trace) refreshLanes(); });
    return card;
  }

  var refreshTimer = null;
  function refreshLanes() {
    clearTimeout(refreshTimer);
    drawLanes();
    refreshTimer = setTimeout(function () {
      if (!trace) return;
      var view = trace.view.slice();
      trace.lanes.forEach(function (lane) {
        var width = lane.canvas.clientWidth || 800;
        api(base() + "/timeline?thread=" + enc(lane.thread.key) + "&start=" + view[0] + "&end=" + view[1] + "&width=" + width).then(function (data) {
          lane.spans = data.spans;
          lane.plugins = data.plugins;
          drawLanes();
        });
      });
    }, 120);
  }

  function hue(text) {
    var h = 0;
    for (var i = 0; i < text.length; i++) h = (h * 31 + text.charCodeAt(i)) >>> 0;
    return h % 360;
  }

  function fit(canvas) {
    var ratio = window.devicePixelRatio || 1;
    var w = canvas.clientWidth, h = canvas.clientHeight;
    if (canvas.width !== Math.round(w * ratio) || canvas.height !== Math.round(h * ratio)) {
      canvas.width = Math.round(w * ratio);
      canvas.height = Math.round(h * ratio);
    }
    var ctx = canvas.getContext("2d");
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.clearRect(0, 0, w, h);
    return ctx;
  }

  function drawLanes() {
    if (!trace || !trace.lanes.length) return;
    var view = trace.view;
    var scale = function (w) { return w / Math.max(view[1] - view[0], 1e-12); };
    drawAxis(view);
    trace.lanes.forEach(function (lane) {
      var canvas = lane.canvas;
      var ctx = fit(canvas);
      var w = canvas.clientWidth;
      var k = scale(w);
      ctx.font = "11px " + getComputedStyle(document.body).getPropertyValue("--mono");
      ctx.textBaseline = "middle";
      lane.spans.forEach(function (s) {
        if (s.depth >= lane.rows) return;
        var x = (s.start - view[0]) * k;
        var x2 = (s.end - view[0]) * k;
        if (x2 < 0 || x > w) return;
        x = Math.max(x, 0);
        x2 = Math.min(x2, w);
        var bw = Math.max(x2 - x, 1);
        var y = s.depth * ROW + 2;
        var h = hue(s.name);
        var raised = s.status === "raised";
        ctx.fillStyle = raised ? "hsl(0, 75%, 78%)" : "hsl(" + h + ", 62%, " + (trace.selected === s.id ? "62%" : "80%") + ")";
        ctx.fillRect(x, y, bw, ROW - 2);
        ctx.fillStyle = raised ? "hsl(0, 70%, 45%)" : "hsl(" + h + ", 45%, 45%)";
        ctx.fillRect(x, y, bw, 1);
        if (trace.selected === s.id) {
          ctx.strokeStyle = "#1d4ed8";
          ctx.lineWidth = 2;
          ctx.strokeRect(x + 1, y + 1, Math.max(bw - 2, 1), ROW - 4);
        }
        if (bw > 28) {
          ctx.fillStyle = "#1f2937";
          var label = s.name;
          var room = Math.floor((bw - 8) / 6.6);
          if (label.length > room) label = room > 2 ? label.slice(0, room - 1) + "…" : "";
          if (label) ctx.fillText(label, x + 4, y + (ROW - 2) / 2 + 1);
        }
      });
      lane.plugins.forEach(function (p) {
        var x = (p.start - view[0]) * k;
        if (x < 0 || x > w) return;
        ctx.fillStyle = "#7c3aed";
        ctx.beginPath();
        ctx.moveTo(x, canvas.clientHeight - 1);
        ctx.lineTo(x - 4, canvas.clientHeight - 7);
        ctx.lineTo(x + 4, canvas.clientHeight - 7);
        ctx.closePath();
        ctx.fill();
      });
    });
  }

  function drawAxis(view) {
    var canvas = trace.axis;
    var ctx = fit(canvas);
    var w = canvas.clientWidth;
    var span = Math.max(view[1] - view[0], 1e-12);
    var step = Math.pow(10, Math.floor(Math.log10(span / 6)));
    if (span / step > 12) step *= 2;
    if (span / step > 12) step *= 2.5;
    ctx.font = "10.5px " + getComputedStyle(document.body).getPropertyValue("--sans");
    ctx.fillStyle = "#6b7280";
    ctx.strokeStyle = "#e5e7eb";
    ctx.textBaseline = "top";
    for (var t = Math.ceil(view[0] / step) * step; t <= view[1]; t += step) {
      var x = (t - view[0]) / span * w;
      ctx.beginPath();
      ctx.moveTo(Math.round(x) + 0.5, 14);
      ctx.lineTo(Math.round(x) + 0.5, 22);
      ctx.stroke();
      if (x < w - 40) ctx.fillText(fmtDur(t), x + 3, 2);
    }
  }

  function hit(lane, event) {
    var rect = lane.canvas.getBoundingClientRect();
    var x = event.clientX - rect.left, y = event.clientY - rect.top;
    var view = trace.view;
    var t = view[0] + x / rect.width * (view[1] - view[0]);
    var depth = Math.floor((y - 2) / ROW);
    var slack = 2 / rect.width * (view[1] - view[0]);
    for (var i = lane.spans.length - 1; i >= 0; i--) {
      var s = lane.spans[i];
      if (s.depth === depth && s.start - slack <= t && t <= s.end + slack) return s;
    }
    return null;
  }

  function attachLaneEvents(lane) {
    var canvas = lane.canvas;
    var drag = null;
    canvas.addEventListener("wheel", function (e) {
      e.preventDefault();
      var rect = canvas.getBoundingClientRect();
      var view = trace.view;
      var at = view[0] + (e.clientX - rect.left) / rect.width * (view[1] - view[0]);
      var factor = e.deltaY > 0 ? 1.25 : 0.8;
      var full = trace.head.duration || 1e-6;
      var start = at - (at - view[0]) * factor;
      var end = at + (view[1] - at) * factor;
      if (end - start > full) { start = 0; end = full; }
      if (end - start < 1e-7) return;
      trace.view = [Math.max(0, start), Math.min(full, end)];
      refreshLanes();
    }, { passive: false });
    canvas.addEventListener("mousedown", function (e) { drag = { x: e.clientX, view: trace.view.slice(), moved: false }; });
    window.addEventListener("mouseup", function () { setTimeout(function () { drag = null; }, 0); });
    canvas.addEventListener("mousemove", function (e) {
      if (drag && e.buttons === 1) {
        var dx = e.clientX - drag.x;
        if (Math.abs(dx) > 3) drag.moved = true;
        if (drag.moved) {
          var span = drag.view[1] - drag.view[0];
          var full = trace.head.duration || 1e-6;
          var shift = -dx / canvas.clientWidth * span;
          var start = Math.min(Math.max(0, drag.view[0] + shift), Math.max(0, full - span));
          trace.view = [start, start + span];
          refreshLanes();
          return;
        }
      }
      var s = hit(lane, e);
      if (s) {
        canvas.style.cursor = "pointer";
        showTip(e, [el("div", { className: "mono", text: s.name }),
          el("div", { className: "t-dim", text: fmtDur(s.end - s.start) + " · " + statusLabel(s.status) + " · at +" + fmtDur(s.start) })]);
      } else {
        canvas.style.cursor = "default";
        hideTip();
      }
    });
    canvas.addEventListener("mouseleave", hideTip);
    canvas.addEventListener("click", function (e) {
      if (drag && drag.moved) return;
      var s = hit(lane, e);
      if (s) reveal(s.id);
    });
  }

  // --------------------------------------------------------------- plugins

  function renderPlugins(view) {
    if (view.dataset.done) return;
    view.dataset.done = "1";
    var groups = trace.head.plugin_groups;
    var card = el("section", { className: "card" }, el("div", { className: "card-head" }, el("h2", { text: "Plugin records" }),
      el("span", { className: "hint", text: "grouped by kind and text; the same query or request more than once is flagged" })));
    view.appendChild(card);
    var body = el("div", { className: "groups" });
    card.appendChild(body);
    if (!groups.length) { body.appendChild(el("p", { className: "empty", text: "No plugin records in this trace (tests, logs, queries and requests appear here)." })); return; }
    var byKind = {};
    var order = [];
    groups.forEach(function (g) {
      var kind = g.type + (g.subtype ? " / " + g.subtype : "");
      if (!byKind[kind]) { byKind[kind] = []; order.push(kind); }
      byKind[kind].push(g);
    });
    order.forEach(function (kind) {
      var list = byKind[kind];
      var count = list.reduce(function (n, g) { return n + g.count; }, 0);
      var total = list.reduce(function (n, g) { return n + (g.total_duration || 0); }, 0);
      var repeated = list.filter(function (g) { return g.count > 1; }).length;
      var flagRepeats = !/^(log|start_test|end_test)$/.test(list[0].type);
      var group = el("div", { className: "group" },
        el("div", { className: "group-head" }, el("span", { className: "badge plugin", text: kind }),
          el("span", { className: "title", text: plural(count, "record") }),
          flagRepeats && repeated ? el("span", { className: "badge repeat", text: plural(repeated, "repeated text") }) : null,
          el("span", { className: "stats" }, total ? "total " + fmtDur(total) : "")));
      list.forEach(function (g) {
        group.appendChild(el("div", { className: "prow", title: g.text || kind, onclick: function () { openPluginGroup(g); } },
          flagRepeats && g.count > 1 ? el("span", { className: "badge repeat", text: "×" + g.count }) : el("span", { className: "badge muted", text: "×" + g.count }),
          el("span", { className: "text", text: g.text || "(no text)" }),
          el("span", { className: "meta", text: g.total_duration ? fmtDur(g.total_duration) : "" })));
      });
      body.appendChild(group);
    });
  }

  function openPluginGroup(group) {
    api(base() + "/plugins?ids=" + group.ids.slice(0, 50).join(",")).then(function (data) {
      var first = data.plugins[0];
      if (!first) return;
      var go = first.node !== null ? reveal(first.node) : Promise.resolve();
      go.then(function () { showPluginDetails(first); });
    });
  }

  // ---------------------------------------------------------------- search

  function runSearch(text, results, after, fresh) {
    if (!text.trim()) { results.hidden = true; return; }
    api(base() + "/search?q=" + enc(text) + "&after=" + after + "&limit=40").then(function (data) {
      if (fresh) clear(results);
      var old = results.querySelector(".more");
      if (old) old.remove();
      results.hidden = false;
      data.plugins.forEach(function (p) {
        results.appendChild(el("button", { className: "res", onclick: function () { results.hidden = true; (p.node !== null ? reveal(p.node) : Promise.resolve()).then(function () { showPluginDetails(p); }); } },
          el("div", null, el("span", { className: "badge plugin", text: p.type }), " ", el("span", { className: "mono", text: p.label })),
          el("div", { className: "where", text: p.call_site || "" })));
      });
      data.hits.forEach(function (hit) {
        results.appendChild(el("button", { className: "res", onclick: function () { results.hidden = true; reveal(hit.id); } },
          el("div", { className: "mono" }, el("b", { text: hit.name }), hit.module ? "" : "(" + (hit.args || "") + ")", hit.ret !== undefined ? " → " + hit.ret : ""),
          el("div", { className: "where", text: "matched " + hit.match + " · " + hit.location })));
      });
      if (data.next !== null) {
        results.appendChild(el("div", { className: "more" }, "Searched " + data.searched + " of " + data.total + " calls. ",
          el("a", { href: "#", onclick: function (e) { e.preventDefault(); runSearch(text, results, data.next, false); }, text: "Search further" })));
      } else if (fresh && !data.hits.length && !data.plugins.length) {
        results.appendChild(el("div", { className: "none", text: "No call or plugin record matches." }));
      }
    }).catch(function (error) {
      clear(results);
      results.hidden = false;
      results.appendChild(el("div", { className: "none", text: error.message }));
    });
  }

  // ---------------------------------------------------------------- router

  function route() {
    hideTip();
    var hash = location.hash || "#/";
    var match = /^#\/trace\/([^/]+)(?:\/call\/(\d+))?$/.exec(hash);
    if (match) {
      showTrace(decodeURIComponent(match[1]), match[2] !== undefined ? Number(match[2]) : null);
    } else {
      trace = null;
      showList();
    }
  }

  // What the panels in other scripts (stats.js, compare.js) use.
  var mavu = window.mavu = {
    panels: [],
    el: el, clear: clear, append: append, api: api, enc: enc, fmtDur: fmtDur, plural: plural, hue: hue,
    fit: fit, showTip: showTip, hideTip: hideTip, statusLabel: statusLabel,
    base: function () { return base(); },
    traceId: function () { return trace ? trace.id : null; },
    reveal: function (id) { return reveal(id); }
  };

  window.addEventListener("hashchange", route);
  // After every deferred script (they run before DOMContentLoaded, while the
  // document is "interactive"): the panels are registered by then.
  if (document.readyState === "complete") route();
  else document.addEventListener("DOMContentLoaded", route);
})();

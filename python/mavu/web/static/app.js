// mavu trace viewer. Recorded values are untrusted: every piece of data
// reaches the page through textContent (el() below), with control and
// bidirectional characters shown escaped (shown()); innerHTML is never
// used.
"use strict";

(function () {
  var PAGE = 100;
  var POLL_MS = 2000;
  var app = document.getElementById("app");
  var crumbs = document.getElementById("crumbs");
  var dbPath = document.getElementById("db-path");
  var live = document.getElementById("live");
  var tooltip = document.getElementById("tooltip");

  // ---------------------------------------------------------------- helpers

  // Characters that reorder, hide or break what is shown around them: C0
  // and C1 controls (but the tab), invisible formatting and bidirectional
  // marks, line and paragraph separators. Recorded text shows them as
  // \uXXXX, so a name cannot read backwards or pretend to be another.
  var HIDDEN = /[\u0000-\u0008\u000a-\u001f\u007f-\u009f\u00ad\u061c\u115f\u1160\u17b4\u17b5\u180e\u200b-\u200f\u2028-\u202e\u2060-\u2064\u2066-\u206f\u3164\ufe00-\ufe0f\ufeff\uffa0\ufff9-\ufffb]/g;

  function shown(text) {
    return String(text).replace(HIDDEN, function (c) {
      var code = c.charCodeAt(0).toString(16);
      return "\\u" + "0000".slice(code.length) + code;
    });
  }

  function el(tag, props) {
    var node = document.createElement(tag);
    if (props) {
      Object.keys(props).forEach(function (key) {
        var value = props[key];
        if (value === undefined || value === null || value === false) return;
        if (key === "className") node.className = value;
        else if (key === "text") node.textContent = shown(value);
        else if (key === "title") node.title = shown(value);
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
    parent.appendChild(typeof child === "object" ? child : document.createTextNode(shown(child)));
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

  // A call still open when the size cap stopped the recording may have
  // returned later, unseen.
  function unfinishedLabel() {
    return trace && trace.cappedAt !== null ? "recording stopped" : "did not return";
  }

  function statusLabel(status) {
    return { returned: "returned", raised: "raised", unfinished: unfinishedLabel(), "entered-before": "called before recording" }[status] || status;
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

  // "… 7 more (items)": what a limit left out of a value.
  function leftOut(truncated) {
    return el("span", { className: "v-mark", text: " … " + truncated.more + " more (" + truncated.reason + ")" });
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
        return el("span", null, valueView(value.value, depth), leftOut(value));
      case "redacted":
        return el("span", { className: "badge muted", text: "redacted" });
      case "cycle":
        return el("span", { className: "v-mark", text: "<cycle: " + type + " " + value.path + ">" });
      case "max_depth":
        return el("span", { className: "v-mark", text: "<" + type + (value.length !== null && value.length !== undefined ? " of " + value.length : "") + ", too deep>" });
      case "error":
        return el("span", { className: "v-mark", text: "<" + type + " could not be read: " + value.error + ": " + value.message + ">" });
      case "repr": {
        // A repr is shown as the text it is, also when it was cut.
        var cut = value.repr && value.repr["$mavu"] === "truncated" && typeof value.repr.value === "string";
        if (cut) return el("span", null, el("span", { text: value.repr.value }), leftOut(value.repr));
        return typeof value.repr === "string" ? el("span", { text: value.repr }) : valueView(value.repr, depth);
      }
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
  var listTag = null;
  var listLimit = 100;
  var knownTraces = {};
  var listFilters = ["q", "outcome", "status", "path", "method", "source"];

  function stopPolling() {
    if (listTimer) { clearTimeout(listTimer); listTimer = null; }
    live.hidden = true;
  }

  // The list's filters and page live in the address: "#/?status=5xx&offset=100".
  function listQuery() {
    var found = {};
    var at = location.hash.indexOf("?");
    if (at >= 0) {
      location.hash.slice(at + 1).split("&").forEach(function (pair) {
        var parts = pair.split("=");
        if (parts[0]) found[decodeURIComponent(parts[0])] = decodeURIComponent((parts[1] || "").replace(/\+/g, " "));
      });
    }
    return found;
  }

  function setListQuery(changes, keepOffset) {
    var query = listQuery();
    Object.keys(changes).forEach(function (key) { query[key] = changes[key]; });
    if (!keepOffset) delete query.offset;
    var parts = Object.keys(query).filter(function (key) { return query[key] !== "" && query[key] !== undefined && query[key] !== null; })
      .map(function (key) { return enc(key) + "=" + enc(query[key]); });
    var next = "#/" + (parts.length ? "?" + parts.join("&") : "");
    if (next !== location.hash) location.hash = next;
  }

  function listUrl(query) {
    var parts = ["limit=" + listLimit];
    listFilters.concat(["offset"]).forEach(function (key) { if (query[key]) parts.push(enc(key) + "=" + enc(query[key])); });
    return "/api/traces?" + parts.join("&");
  }

  function filterControl(key, label, options, placeholder) {
    var query = listQuery();
    var control;
    if (options) {
      control = el("select", { className: "filter-select", "aria-label": label, dataset: { filter: key } },
        options.map(function (option) { return el("option", { value: option[0], text: option[1] }); }));
      control.value = query[key] || "";
      control.addEventListener("change", function () { var change = {}; change[key] = control.value; setListQuery(change); });
    } else {
      control = el("input", { className: "filter", type: "search", placeholder: placeholder, "aria-label": label, dataset: { filter: key }, value: query[key] || "" });
      var timer = null;
      control.addEventListener("input", function () {
        clearTimeout(timer);
        timer = setTimeout(function () { var change = {}; change[key] = control.value.trim(); setListQuery(change); }, 300);
      });
    }
    return control;
  }

  function showList() {
    stopPolling();
    listTag = null;
    clear(crumbs);
    crumbs.appendChild(el("span", { className: "here", text: "Traces" }));
    var existing = document.getElementById("list-body");
    if (!existing) {
      clear(app);
      var title = el("div", { className: "page-title" },
        el("h1", { text: "Traces" }),
        el("span", { className: "count", id: "trace-count" }));
      var filters = el("div", { className: "list-filters", role: "search" },
        filterControl("q", "Filter by text", null, "Id, request, test or command…"),
        filterControl("outcome", "Test outcome", [["", "Any outcome"], ["passed", "passed"], ["failed", "failed"], ["error", "error"], ["failed,error", "failed or error"], ["skipped", "skipped"], ["xfailed", "xfailed"], ["xpassed", "xpassed"]]),
        filterControl("status", "Response status", [["", "Any status"], ["2xx", "2xx"], ["3xx", "3xx"], ["4xx", "4xx"], ["5xx", "5xx"], ["4xx,5xx", "4xx or 5xx"]]),
        filterControl("method", "Request method", [["", "Any method"], ["GET", "GET"], ["POST", "POST"], ["PUT", "PUT"], ["PATCH", "PATCH"], ["DELETE", "DELETE"]]),
        filterControl("path", "Request path", null, "Path starts with…"),
        el("button", { className: "ghost", id: "clear-filters", text: "Clear", onclick: function () { location.hash = "#/"; } }));
      var card = el("div", { className: "card list-card" }, el("div", { id: "list-body" }, el("p", { className: "loading", text: "Loading traces…" })),
        el("div", { className: "pager", id: "pager" }));
      app.appendChild(title);
      app.appendChild(filters);
      app.appendChild(card);
    } else {
      // The address changed (back, a link): the controls follow it.
      var query = listQuery();
      document.querySelectorAll("[data-filter]").forEach(function (control) {
        if (document.activeElement !== control) control.value = query[control.dataset.filter] || "";
      });
    }
    live.hidden = false;
    pollList();
  }

  function pollList() {
    clearTimeout(listTimer);
    var url = listUrl(listQuery());
    var headers = { Accept: "application/json" };
    // The server answers 304 while nothing changed: the list is not sent again.
    if (listTag && listTag.url === url) headers["If-None-Match"] = listTag.tag;
    fetch(url, { headers: headers, credentials: "same-origin", cache: "no-store" }).then(function (response) {
      live.classList.remove("off");
      if (response.status === 304) return null;
      return response.json().then(function (data) {
        if (!response.ok) throw new Error(data && data.error ? data.error : "HTTP " + response.status);
        listTag = { url: url, tag: response.headers.get("ETag") };
        if (listUrl(listQuery()) === url) renderList(data);
      });
    }).catch(function (error) {
      live.classList.add("off");
      var body = document.getElementById("list-body");
      if (body && /status|outcome/.test(error.message)) { clear(body); body.appendChild(el("div", { className: "error-box", text: error.message })); }
    }).then(function () {
      if (document.getElementById("list-body")) listTimer = setTimeout(pollList, POLL_MS);
    });
  }

  function resultBadge(t) {
    if (t.kind === "request" && t.status !== null && t.status !== undefined) {
      var family = Math.floor(t.status / 100);
      return el("span", { className: "badge http s" + family + "xx", text: String(t.status) });
    }
    if (t.outcome) return el("span", { className: "badge " + t.outcome.split(/[ ,]/)[0], text: t.outcome });
    return el("span", { className: "v-dim", text: "–" });
  }

  function whatCell(t) {
    if (t.kind === "request") {
      return [el("span", { className: "method", text: t.method || "?" }), el("span", { className: "mono", text: t.path || "?" })];
    }
    if (t.kind === "test") return [el("span", { className: "source-tag test", text: "test" }), el("span", { className: "mono", text: t.test_id || t.what })];
    return [el("span", { className: "source-tag", text: t.source || "?" }), (t.command_line_args || []).join(" ")];
  }

  function renderList(data) {
    var body = document.getElementById("list-body");
    if (!body) return;
    dbPath.textContent = shown(data.db);
    dbPath.title = shown(data.db);
    clear(body);
    var count = document.getElementById("trace-count");
    var query = listQuery();
    var filtered = listFilters.some(function (key) { return query[key]; });
    if (count) count.textContent = plural(data.total || 0, "trace") + (filtered ? " match" : "");
    renderPager(data);
    if (data.missing) {
      body.appendChild(el("p", { className: "empty" }, "No trace database yet at ", el("code", { text: data.db }),
        ". Record a program with ", el("code", { text: "mavu run script.py" }), " and it appears here."));
      return;
    }
    if (!data.traces.length) {
      body.appendChild(el("p", { className: "empty" }, filtered ? "No trace matches these filters." : ["No traces yet. Record one with ", el("code", { text: "mavu run script.py" }), "."]));
      return;
    }
    var firstLoad = Object.keys(knownTraces).length === 0;
    var tbody = el("tbody");
    data.traces.forEach(function (t) {
      var href = "#/trace/" + enc(t.trace_id);
      var row = el("tr", {
        className: !firstLoad && !knownTraces[t.trace_id] ? "fresh" : null,
        dataset: { trace: t.trace_id, kind: t.kind },
        onclick: function (e) { if (e.target.tagName !== "A") location.hash = href; }
      },
        el("td", { className: "id", title: t.trace_id }, el("a", { href: href, text: t.trace_id })),
        el("td", { className: "when", title: t.saved_at_iso }, fmtAgo(t.saved_at), el("small", { text: fmtTime(t.saved_at) })),
        el("td", { className: "what", title: t.what }, whatCell(t)),
        el("td", { className: "result" }, resultBadge(t)),
        counted(t.calls), counted(t.plugin_records), counted(t.threads),
        el("td", { className: "num", text: t.kind === "request" && typeof t.metadata.duration === "number" ? fmtDur(t.metadata.duration) : t.counted ? fmtDur(t.duration) : "…" }),
        el("td", { className: "num", text: fmtSize(t.byte_size) }));
      knownTraces[t.trace_id] = true;
      tbody.appendChild(row);
    });
    var widths = ["id", "when", "what", "result", "calls", "plugin", "threads", "duration", "size"];
    var table = el("table", { className: "traces" },
      el("colgroup", null, widths.map(function (name) { return el("col", { className: "c-" + name }); })),
      el("thead", null, el("tr", null,
        ["Trace", "Saved", "Request, test or program", "Result", "Calls", "Plugin", "Threads", "Duration", "Size"].map(function (h, i) {
          return el("th", { className: i >= 4 ? "num" : null, text: h, scope: "col" });
        }))),
      tbody);
    body.appendChild(table);
  }

  // A count, or a mark while the server is still counting a long trace.
  function counted(value) {
    if (value === null || value === undefined) return el("td", { className: "num counting", title: "being counted", text: "…" });
    return el("td", { className: "num", text: value.toLocaleString("en") });
  }

  function renderPager(data) {
    var pager = document.getElementById("pager");
    if (!pager) return;
    clear(pager);
    var total = data.total || 0;
    var offset = data.offset || 0;
    if (total <= listLimit && offset === 0) return;
    var last = Math.min(offset + listLimit, total);
    // From the address, not from the page shown: a second click before the
    // next page arrives moves on again.
    function step(by) {
      var now = Number(listQuery().offset) || 0;
      var next = Math.max(0, Math.min(now + by, Math.floor((total - 1) / listLimit) * listLimit));
      setListQuery({ offset: next || "" }, true);
    }
    pager.appendChild(el("button", { className: "ghost", text: "‹ Newer", disabled: offset <= 0 ? "disabled" : null,
      onclick: function () { step(-listLimit); } }));
    pager.appendChild(el("span", { className: "pages", text: (offset + 1).toLocaleString("en") + "–" + last.toLocaleString("en") + " of " + total.toLocaleString("en") }));
    pager.appendChild(el("button", { className: "ghost", text: "Older ›", disabled: last >= total ? "disabled" : null,
      onclick: function () { step(listLimit); } }));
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
      trace = { id: head.trace_id, head: head, rows: {}, selected: null, view: [0, head.duration || 1e-6], lanes: [], details: 0,
        cappedAt: cappedAt(head) };
      renderTrace(head);
      if (focus !== null) reveal(focus);
    }).catch(function (error) {
      clear(app);
      app.appendChild(el("div", { className: "error-box", text: error.message }));
    });
  }

  // When the size cap stopped the recording (the earliest thread's), or null.
  function cappedAt(head) {
    var at = head.threads.map(function (t) { return t.capped_at; }).filter(function (v) { return v !== null && v !== undefined; });
    return at.length ? Math.min.apply(null, at) : null;
  }

  function base() { return "/api/trace/" + enc(trace.id); }

  function traceTitle(head) {
    // What the trace is about: the test(s), the request, or the command. A
    // test's trace is about the test even when it sends requests through a
    // test client.
    if (head.test_ids.length) {
      var outcome = head.outcomes.length ? head.outcomes[head.outcomes.length - 1] : null;
      return [el("span", { className: "source-tag test", text: head.test_ids.length > 1 ? head.test_ids.length + " tests" : "test" }),
        el("span", { className: "mono", text: head.test_ids[0] + (head.test_ids.length > 1 ? " …" : "") }),
        outcome ? el("span", { className: "badge " + outcome, text: outcome }) : null];
    }
    var request = null;
    head.plugin_groups.forEach(function (g) { if (!request && (g.type === "request" || /_request$/.test(g.type)) && g.text) request = g.text; });
    if (request) return [el("span", { className: "source-tag", text: "request" }), el("span", { className: "mono", text: request })];
    return [el("span", { className: "mono", text: "$ " + (head.command_line_args || []).join(" ") })];
  }

  // Text of several lines, each shown escaped.
  function lines(tag, className, text) {
    var node = el(tag, { className: className });
    String(text).split("\n").forEach(function (line, i) {
      node.appendChild(document.createTextNode((i ? "\n" : "") + shown(line)));
    });
    return node;
  }

  // Why the trace's tests failed, from their end records.
  function failureBox(head) {
    if (!head.failures || !head.failures.length) return null;
    return el("div", { className: "failures" }, head.failures.map(function (f) {
      return el("div", { className: "failure" },
        el("div", { className: "failure-head" },
          el("span", { className: "badge " + (f.outcome || "failed"), text: f.outcome || "failed" }),
          head.failures.length > 1 && f.test_id ? el("span", { className: "mono", text: f.test_id }) : null,
          f.when && f.when !== "call" ? el("span", { className: "v-dim", text: "in " + f.when }) : null,
          el("span", { className: "mono failure-type", text: f.exception_type || "?" })),
        f.message ? lines("pre", "failure-message", f.message) : null,
        f.traceback ? el("details", { className: "failure-traceback" }, el("summary", { text: "Traceback" }), lines("pre", null, f.traceback)) : null);
    }));
  }

  function renderTrace(head) {
    clear(app);
    // Asyncio tasks and greenlets with call stacks of their own are shown
    // as lanes like threads, but counted apart.
    var threadCount = head.threads.filter(function (t) { return !t.task; }).length;
    var stats = [
      ["Calls", head.calls.toLocaleString("en")], ["Plugin records", head.plugin_records.toLocaleString("en")], ["Threads", threadCount],
      ["Duration", fmtDur(head.duration)], ["Started", fmtTime(head.start_epoch)], ["Source", head.source || "–"]
    ];
    if (head.threads.length > threadCount) stats.splice(3, 0, ["Tasks", head.threads.length - threadCount]);
    if (head.sql_queries) stats.push(["SQL queries", head.sql_queries.toLocaleString("en")]);
    if (head.commit_sha) stats.push(["Commit", head.commit_sha.slice(0, 10)]);
    if (head.saves > 1) stats.push(["Saves", head.saves]);
    app.appendChild(el("section", { className: "card trace-head" },
      el("h1", null, el("span", { className: "mono", text: head.trace_id })),
      el("div", { className: "command" }, traceTitle(head)),
      failureBox(head),
      trace.cappedAt !== null ? el("div", { className: "notice cap-notice",
        text: "Recording stopped at +" + fmtDur(trace.cappedAt) + ": the trace reached its size cap (max_trace_bytes). " +
          "Calls still open then are marked \u201crecording stopped\u201d; the red line on the timeline shows where." }) : null,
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
    var details = el("aside", { className: "card details", id: "details", "aria-live": "polite" },
      el("p", { className: "empty", text: "Select a call to see its arguments, locals, return value and source." }));
    callsView.appendChild(el("div", { className: "split" },
      el("section", { className: "card tree-card" },
        el("div", { className: "card-head" }, el("h2", { id: "tree-title", text: "Call tree" }),
          el("span", { className: "hint", text: "click selects · ▸ or → expands · ↑ ↓ move · ← back to the caller" })),
        renderTree(head)),
      details));
    if (!head.threads.length) document.getElementById("tree").appendChild(el("p", { className: "empty", text: "This trace holds no calls." }));
  }

  // ------------------------------------------------------------------ tree
  //
  // The tree is virtualised: tree.rows holds one small entry per row that
  // could be shown (the thread rows, and the items of every expanded call,
  // thread or folded run), and only the rows in view are in the page. An
  // entry names its list ("thread:KEY", "node:N", "run:LIST:ROW") and its
  // place in it; the rows' data is fetched a page of a list at a time.

  var ROW_HEIGHT = 26;
  var INDENT = 14;
  var MAX_INDENT = 14; // deeper rows are indented this far and show their depth

  var tree = null;

  function renderTree(head) {
    var scroller = el("div", { className: "tree-scroll", id: "tree", role: "tree", tabindex: "0", "aria-labelledby": "tree-title", "aria-multiselectable": "false" });
    var spacer = el("div", { className: "tree-spacer" });
    var view = el("div", { className: "tree-window", role: "none" });
    scroller.appendChild(spacer);
    scroller.appendChild(view);
    tree = { scroller: scroller, spacer: spacer, view: view, rows: [], lists: {}, focus: 0, selected: null, pending: {}, drawn: false };
    head.threads.forEach(function (thread) {
      tree.rows.push({ list: "threads", index: tree.rows.length, depth: 0, thread: thread });
    });
    tree.lists.threads = { key: "threads", total: head.threads.length, items: {}, owner: null };
    head.threads.forEach(function (thread, i) { tree.lists.threads.items[i] = { kind: "thread", thread: thread }; });
    scroller.addEventListener("scroll", function () { scheduleTree(); });
    scroller.addEventListener("keydown", treeKey);
    scroller.addEventListener("focus", function () { scheduleTree(); });
    window.addEventListener("resize", function () { if (tree) scheduleTree(); });
    // Every thread opens at its top level.
    setTimeout(function () {
      head.threads.slice().reverse().forEach(function (thread) { expandRow(findRow(function (r) { return r.thread === thread; })); });
    }, 0);
    return scroller;
  }

  function listOf(row) {
    var data = rowData(row);
    if (!data) return null;
    if (data.kind === "thread") return { key: "thread:" + data.thread.key, query: "thread=" + enc(data.thread.key), total: data.thread.rows };
    if (data.kind === "call" && data.items > 0) return { key: "node:" + data.id, query: "node=" + data.id, total: null, duration: data.duration };
    if (data.kind === "run") {
      var owner = tree.lists[row.list];
      return { key: "run:" + row.list + ":" + data.row, query: owner.query + "&run=" + data.row, total: data.count };
    }
    return null;
  }

  function rowData(row) {
    if (!row) return null;
    var list = tree.lists[row.list];
    return list ? list.items[row.index] || null : null;
  }

  function findRow(test) {
    for (var i = 0; i < tree.rows.length; i++) if (test(tree.rows[i])) return i;
    return -1;
  }

  function ensureList(listRef) {
    var list = tree.lists[listRef.key];
    if (!list) list = tree.lists[listRef.key] = { key: listRef.key, query: listRef.query, total: listRef.total, items: {}, pages: {}, duration: listRef.duration };
    return list;
  }

  function loadPage(list, page) {
    if (list.pages[page]) return list.pages[page];
    list.pages[page] = api(base() + "/items?" + list.query + "&offset=" + page * PAGE + "&limit=" + PAGE).then(function (data) {
      list.total = data.total;
      data.items.forEach(function (item, i) { list.items[data.offset + i] = item; });
      scheduleTree();
      return list;
    }).catch(function (error) {
      delete list.pages[page];
      showError(error);
    });
    return list.pages[page];
  }

  function isOpen(position) {
    var row = tree.rows[position];
    var next = tree.rows[position + 1];
    return !!(row && next && next.depth > row.depth);
  }

  // Insert the rows of a list below the row at ``position``; the data
  // comes when the rows are in view.
  function expandRow(position) {
    if (position < 0) return Promise.resolve();
    var row = tree.rows[position];
    var listRef = listOf(row);
    if (!listRef || isOpen(position)) return Promise.resolve();
    var list = ensureList(listRef);
    var ready = list.total === null || list.total === undefined ? loadPage(list, 0) : Promise.resolve(list);
    return ready.then(function () {
      if (!tree || tree.rows[position] !== row || isOpen(position)) return;
      var added = new Array(list.total);
      for (var i = 0; i < list.total; i++) added[i] = { list: list.key, index: i, depth: row.depth + 1 };
      tree.rows = tree.rows.slice(0, position + 1).concat(added, tree.rows.slice(position + 1));
      if (tree.focus > position) tree.focus += list.total;
      scheduleTree();
    });
  }

  function collapseRow(position) {
    var row = tree.rows[position];
    var end = position + 1;
    while (end < tree.rows.length && tree.rows[end].depth > row.depth) end++;
    if (end === position + 1) return;
    tree.rows.splice(position + 1, end - position - 1);
    if (tree.focus > position && tree.focus < end) tree.focus = position;
    else if (tree.focus >= end) tree.focus -= end - position - 1;
    scheduleTree();
  }

  function toggleRow(position) {
    if (isOpen(position)) collapseRow(position);
    else expandRow(position);
  }

  var treeFrame = null;
  function scheduleTree() {
    if (treeFrame === null) treeFrame = requestAnimationFrame(function () { treeFrame = null; drawTree(); });
  }

  function sizeTree() {
    tree.spacer.style.height = tree.rows.length * ROW_HEIGHT + "px";
    // As tall as its rows, up to most of the window.
    var tallest = Math.max(240, window.innerHeight - 180);
    tree.scroller.style.height = Math.min(tallest, Math.max(120, tree.rows.length * ROW_HEIGHT + 12)) + "px";
  }

  function drawTree() {
    if (!tree || !document.body.contains(tree.scroller)) return;
    var scroller = tree.scroller;
    sizeTree();
    var first = Math.max(0, Math.floor(scroller.scrollTop / ROW_HEIGHT) - 5);
    var last = Math.min(tree.rows.length, Math.ceil((scroller.scrollTop + scroller.clientHeight) / ROW_HEIGHT) + 5);
    tree.view.style.transform = "translateY(" + first * ROW_HEIGHT + "px)";
    // A row's element is made again only when what it shows changed, so
    // that a click that lands while rows load is not lost.
    var wanted = {};
    var made = tree.elements || new Map();
    var kept = new Map();
    var desired = [];
    for (var i = first; i < last; i++) {
      var row = tree.rows[i];
      var data = rowData(row);
      if (!data) {
        var list = tree.lists[row.list];
        var page = Math.floor(row.index / PAGE);
        if (list) wanted[row.list + "#" + page] = [list, page];
      }
      var look = [!!data, isOpen(i), i === tree.focus, !!data && isSelected(data)].join();
      var entry = made.get(row);
      if (!entry || entry.look !== look) {
        entry = { node: treeRow(row, data, isOpen(i)), look: look };
        if (i === tree.focus) entry.node.classList.add("focused");
      }
      entry.node.id = "tr-" + i;
      entry.node.dataset.position = i;
      kept.set(row, entry);
      desired.push(entry.node);
    }
    tree.elements = kept;
    var child = tree.view.firstChild;
    desired.forEach(function (node) {
      if (child === node) { child = child.nextSibling; return; }
      tree.view.insertBefore(node, child);
    });
    while (child) { var after = child.nextSibling; tree.view.removeChild(child); child = after; }
    Object.keys(wanted).forEach(function (key) { loadPage(wanted[key][0], wanted[key][1]); });
    var active = document.getElementById("tr-" + tree.focus);
    if (active) scroller.setAttribute("aria-activedescendant", active.id);
    else scroller.removeAttribute("aria-activedescendant");
  }

  function indentOf(depth) {
    return 6 + Math.min(depth, MAX_INDENT) * INDENT;
  }

  // Where the row of an element is now (rows move as others open and close).
  function positionOf(node) { return Number(node.dataset.position); }

  function treeRow(row, data, open) {
    var list = tree.lists[row.list];
    var attrs = {
      role: "treeitem",
      className: "row",
      "aria-level": row.depth + 1,
      "aria-setsize": list ? list.total : 1,
      "aria-posinset": row.index + 1,
      style: "padding-left:" + indentOf(row.depth) + "px"
    };
    if (!data) {
      attrs.className += " loading-row";
      return el("div", attrs, el("span", { className: "toggle" }), el("span", { className: "v-dim", text: "…" }));
    }
    var expandable = !!listOf(row);
    if (expandable) attrs["aria-expanded"] = open ? "true" : "false";
    var selected = isSelected(data);
    attrs["aria-selected"] = selected ? "true" : "false";
    if (selected) attrs.className += " selected";
    var toggle = el("span", { className: "toggle" + (open ? " open" : ""), text: expandable ? "▶" : "", "aria-hidden": "true" });
    var parts = [toggle];
    if (row.depth > MAX_INDENT) parts.push(el("span", { className: "deep", text: "↳" + (row.depth - 1), title: "depth " + (row.depth - 1) }));
    if (data.kind === "thread") {
      var t = data.thread;
      attrs.className += " thread-row";
      attrs.dataset = { thread: t.key };
      parts.push(el("span", { className: "fn", text: (t.task ? "Task " : "Thread ") + t.name }),
        el("span", { className: "right" }, el("span", { className: "kids", text: (t.main ? "main · " : "") + (t.native_id !== null ? "id " + t.native_id + " · " : "") + plural(t.calls, "call") })));
    } else if (data.kind === "plugin") {
      attrs.className += " plugin";
      attrs.dataset = { plugin: data.id };
      parts.push(el("span", { className: "diamond", text: "◆", "aria-hidden": "true" }), el("span", { className: "fn", title: data.label, text: data.label }));
      if (data.repeats > 1 && data.type !== "log") parts.push(el("span", { className: "badge repeat", text: "×" + data.repeats }));
      parts.push(el("span", { className: "right" }, el("span", { className: "dur", text: data.duration !== null ? fmtDur(data.duration) : "" })));
    } else if (data.kind === "run") {
      attrs.className += " run";
      attrs.dataset = { run: data.row, first: data.first };
      parts.push(el("span", { className: "fn", text: data.name }), el("span", { className: "badge run-count", text: "×" + data.count.toLocaleString("en") }));
      if (data.raised) parts.push(el("span", { className: "badge raised", text: data.raised + " raised" }));
      parts.push(el("span", { className: "right" },
        el("span", { className: "kids", text: data.descendants ? plural(data.descendants, "call") + " below" : "" }),
        el("span", { className: "dur", title: "their own spans, added up", text: fmtDur(data.busy) }),
        el("span", { className: "loc", text: data.location })));
    } else {
      attrs.dataset = { node: data.id };
      var owner = list && list.duration ? list.duration : trace.head.duration || 1;
      var share = data.duration && owner > 0 ? Math.max(0.02, Math.min(1, data.duration / owner)) : 0;
      parts.push(el("span", { className: "fn", text: data.name }));
      if (!data.module) parts.push(el("span", { className: "args", text: "(" + (data.args !== undefined ? data.args : "?") + ")" }));
      if (data.resumed) parts.push(el("span", { className: "badge muted", text: "resumed" }));
      if (data.status === "raised") parts.push(el("span", { className: "badge raised", text: "raised" }));
      else if (data.status === "unfinished") parts.push(el("span", { className: "badge unfinished", text: unfinishedLabel() }));
      else if (data.ret !== undefined) parts.push(el("span", { className: "ret", text: "→ " + data.ret }));
      if (data.status === "entered-before") parts.push(el("span", { className: "badge entered-before", text: "called before recording" }));
      parts.push(el("span", { className: "right" },
        data.items ? el("span", { className: "kids", text: plural(data.descendants, "call") }) : null,
        el("span", { className: "meter", title: share ? Math.round(share * 100) + "% of the enclosing call" : null },
          share ? el("span", { style: "width:" + (share * 100).toFixed(1) + "%" }) : null),
        el("span", { className: "dur", text: data.status === "unfinished" ? "running" : fmtDur(data.duration) }),
        el("span", { className: "loc", text: data.location })));
    }
    var node = el("div", attrs, parts);
    if (expandable) toggle.addEventListener("click", function (e) { e.stopPropagation(); tree.focus = positionOf(node); toggleRow(positionOf(node)); });
    node.addEventListener("click", function () { tree.focus = positionOf(node); chooseRow(positionOf(node)); });
    node.addEventListener("dblclick", function () { toggleRow(positionOf(node)); });
    return node;
  }

  function isSelected(data) {
    var chosen = tree.selected;
    if (!chosen) return false;
    if (data.kind === "call") return chosen.kind === "call" && chosen.id === data.id;
    if (data.kind === "plugin") return chosen.kind === "plugin" && chosen.id === data.id;
    if (data.kind === "run") return chosen.kind === "run" && chosen.first === data.first;
    return false;
  }

  // Selecting shows a row's details; it never opens or closes the row.
  function chooseRow(position) {
    var data = rowData(tree.rows[position]);
    if (!data) return;
    if (data.kind === "call") select(data.id);
    else if (data.kind === "plugin") { tree.selected = { kind: "plugin", id: data.id }; openPluginRecord(data.id); }
    else if (data.kind === "run") { tree.selected = { kind: "run", first: data.first }; showRunDetails(data); }
    scheduleTree();
  }

  var keyTimer = null;
  function treeKey(e) {
    if (!tree || !tree.rows.length) return;
    var position = Math.min(tree.focus, tree.rows.length - 1);
    var row = tree.rows[position];
    var page = Math.max(1, Math.floor(tree.scroller.clientHeight / ROW_HEIGHT) - 1);
    var next = position;
    switch (e.key) {
      case "ArrowDown": next = Math.min(tree.rows.length - 1, position + 1); break;
      case "ArrowUp": next = Math.max(0, position - 1); break;
      case "PageDown": next = Math.min(tree.rows.length - 1, position + page); break;
      case "PageUp": next = Math.max(0, position - page); break;
      case "Home": next = 0; break;
      case "End": next = tree.rows.length - 1; break;
      case "ArrowRight":
        if (listOf(row) && !isOpen(position)) { expandRow(position); e.preventDefault(); return; }
        if (isOpen(position)) next = position + 1;
        break;
      case "ArrowLeft":
        if (isOpen(position)) { collapseRow(position); e.preventDefault(); return; }
        for (var up = position - 1; up >= 0; up--) if (tree.rows[up].depth < row.depth) { next = up; break; }
        break;
      case "Enter": case " ":
        toggleRow(position); e.preventDefault(); return;
      default: return;
    }
    e.preventDefault();
    tree.focus = next;
    scrollToRow(next, false);
    scheduleTree();
    // Details follow the keyboard once it rests.
    clearTimeout(keyTimer);
    keyTimer = setTimeout(function () { chooseRow(next); }, 120);
  }

  function scrollToRow(position, center) {
    var scroller = tree.scroller;
    var top = position * ROW_HEIGHT;
    if (center) scroller.scrollTop = Math.max(0, top - scroller.clientHeight / 2 + ROW_HEIGHT / 2);
    else if (top < scroller.scrollTop) scroller.scrollTop = top;
    else if (top + ROW_HEIGHT > scroller.scrollTop + scroller.clientHeight) scroller.scrollTop = top + ROW_HEIGHT - scroller.clientHeight;
  }

  // Where the row of list ``key``, place ``index`` is, below the row at
  // ``from`` (its owner), or -1.
  function rowOfList(key, index, from) {
    var guess = from + 1 + index;
    var rows = tree.rows;
    if (rows[guess] && rows[guess].list === key && rows[guess].index === index) return guess;
    var depth = from >= 0 ? rows[from].depth : -1;
    for (var i = from + 1; i < rows.length && rows[i].depth > depth; i++) {
      if (rows[i].list === key && rows[i].index === index) return i;
    }
    return -1;
  }

  function select(id, options) {
    tree.selected = { kind: "call", id: id };
    trace.selected = id;
    scheduleTree();
    drawLanes();
    if (options && options.details === false) return;
    var token = ++trace.details;
    var details = document.getElementById("details");
    api(base() + "/node/" + id).then(function (node) { if (trace.details === token) renderDetails(details, node); })
      .catch(function (error) { if (trace.details === token) { clear(details); details.appendChild(el("div", { className: "error-box", text: error.message })); } });
  }

  // Show a call in the tree, whatever its depth or place: one request
  // says where it is among its parents' rows; every row on the way is
  // opened, and the call scrolled into view and selected.
  function reveal(id, options) {
    if (trace.showCalls) trace.showCalls();
    return api(base() + "/path/" + id).then(function (path) {
      var threadRow = findRow(function (r) { return r.thread && r.thread.key === path.thread; });
      var owner = threadRow;
      var key = "thread:" + path.thread;
      var steps = path.steps;
      var chain = Promise.resolve();
      steps.forEach(function (step, i) {
        chain = chain.then(function () {
          // The owner's list: opened if it is not.
          var listRef = listOf(tree.rows[owner]);
          var list = ensureList(listRef);
          if (list.total === null || list.total === undefined) list.total = step.rows;
          if (!list.items[step.row]) list.items[step.row] = step.run || step.item;
          return expandRow(owner).then(function () {
            var at = rowOfList(list.key, step.row, owner);
            if (step.run) {
              var run = ensureList(listOf(tree.rows[at]));
              if (!run.items[step.run_index]) run.items[step.run_index] = step.item;
              return expandRow(at).then(function () {
                owner = rowOfList(run.key, step.run_index, at);
                key = run.key;
              });
            }
            owner = at;
            key = list.key;
          }).then(function () {
            if (i === steps.length - 1) {
              var target = tree.lists[key];
              (path.page.items || []).forEach(function (item, n) { target.items[path.page.offset + n] = item; });
            }
          });
        });
      });
      return chain.then(function () {
        if (owner < 0) return;
        tree.focus = owner;
        sizeTree();
        scrollToRow(owner, true);
        select(id, options);
        drawTree();
        // The row in the window too, clear of the bar at the top.
        var shownRow = document.getElementById("tr-" + owner);
        if (shownRow) {
          var rect = shownRow.getBoundingClientRect();
          if (rect.top < 64 || rect.bottom > window.innerHeight - 16) window.scrollBy(0, rect.top - window.innerHeight * 0.55);
        }
        tree.scroller.focus({ preventScroll: true });
      });
    }).catch(showError);
  }

  function showError(error) {
    var details = document.getElementById("details");
    if (!details || !error) return;
    clear(details);
    details.appendChild(el("div", { className: "error-box", text: error.message || String(error) }));
  }

  function fact(key, value) {
    return [el("div", { className: "k", text: key }), el("div", { className: "v" }, value)];
  }

  function callLink(id, text) {
    return el("a", { href: "#/trace/" + enc(trace.id) + "/call/" + id, text: text,
      onclick: function (e) { e.preventDefault(); reveal(id); } });
  }

  function safeEditorLink(url) {
    // The server builds it from a checked template; a script's scheme is
    // still refused here.
    return typeof url === "string" && /^[a-z][a-z0-9+.-]*:/i.test(url) && !/^(javascript|data|vbscript):/i.test(url) ? url : null;
  }

  function renderDetails(box, node) {
    clear(box);
    var badges = [el("span", { className: "badge " + node.status, text: statusLabel(node.status) })];
    if (node.resumed) badges.push(el("span", { className: "badge muted", text: "resumed generator" }));
    badges.push(el("span", { className: "badge muted", text: fmtDur(node.duration) }));
    var editor = safeEditorLink(node.editor_url);
    var path = node.ancestors.slice(0, -1);
    var crumbsShown = path.length > 6 ? [path[0], null].concat(path.slice(-4)) : path;
    box.appendChild(el("div", { className: "d-head" },
      path.length ? el("nav", { className: "d-path", "aria-label": "called from" }, crumbsShown.map(function (step, i) {
        return [i ? el("span", { className: "sep", text: "›" }) : null, step ? callLink(step.id, step.name) : el("span", { className: "v-dim", text: "… " + (path.length - 5) + " more …" })];
      })) : null,
      el("h2", { text: node.name }),
      el("div", { className: "badges" }, badges, editor ? el("a", { className: "editor", href: editor, text: "Open in editor" }) : null)));

    var facts = el("div", { className: "facts" });
    append(facts, fact("Location", node.location));
    if (node.return_line !== null && node.has_return) append(facts, fact(node.status === "raised" ? "Raised at" : "Returned at", node.file + ":" + node.return_line));
    if (node.call_site) {
      var site = node.call_site;
      var where = (site.file || "?") + ":" + site.line;
      append(facts, fact("Called from", site.node !== null ? callLink(site.node, (site.name || "caller") + " at " + where) : el("span", { text: where })));
    } else {
      append(facts, fact("Called from", el("span", { className: "v-dim", text: "outside the recording" })));
    }
    append(facts, fact("Started", node.start !== null ? "+" + fmtDur(node.start) : "–"));
    append(facts, fact("Thread", node.thread_name));
    append(facts, fact("Depth", String(node.depth)));
    if (node.qualname) append(facts, fact("Qualified name", node.qualname));
    if (node.frame_id) append(facts, fact("Frame id", node.frame_id));
    box.appendChild(facts);

    if (node.source && node.source.lines.length) {
      var pre = el("pre", { className: "source" });
      node.source.lines.forEach(function (line) {
        pre.appendChild(el("span", { className: "ln" + (line.line === node.source.highlight ? " hl" : "") },
          el("span", { className: "no", text: line.line }), line.text.replace(/\t/g, "    ")));
      });
      box.appendChild(el("div", { className: "section" }, el("h3", { text: "Source" }), pre));
    }

    if (node.has_call && !node.module) box.appendChild(el("div", { className: "section", id: "d-args" }, el("h3", { text: "Arguments" }), varsTable(node.arguments)));
    var retSection = el("div", { className: "section", id: "d-return" }, el("h3", { text: "Return value" }));
    if (node.status === "raised") {
      retSection.appendChild(el("div", { className: "raise-note", text: node.raise_line ? "Raised: " + node.raise_line : "An exception propagated out of this call." }));
    } else if (node.status === "unfinished") {
      retSection.appendChild(el("div", { className: "v-dim", text: trace.cappedAt !== null
        ? "The recording stopped at the trace's size cap before this call returned."
        : "The call had not returned when the trace was saved." }));
    } else if (!node.module) {
      retSection.appendChild(el("div", { className: "value" }, valueView(node.return_value, 0)));
    }
    if (!node.module || node.status !== "returned") box.appendChild(retSection);
    if (node.has_return) box.appendChild(el("div", { className: "section", id: "d-locals" }, el("h3", { text: "Locals at return" }), varsTable(node.locals)));
    if (node.plugins && node.plugins.length) {
      var list = el("div");
      node.plugins.forEach(function (p) {
        list.appendChild(el("div", { className: "prow", tabindex: "0", onclick: function () { showPluginDetails(p); } },
          el("span", { className: "badge plugin", text: p.type }), el("span", { className: "text", text: p.label }),
          el("span", { className: "meta", text: p.duration !== null ? fmtDur(p.duration) : "" })));
      });
      var more = node.plugins_total > node.plugins.length ? " (first " + node.plugins.length + " of " + node.plugins_total + ")" : "";
      box.appendChild(el("div", { className: "section" }, el("h3", { text: "Plugin records in this call" + more }), list));
    }
  }

  function showRunDetails(run) {
    var box = document.getElementById("details");
    if (!box) return;
    ++trace.details;
    clear(box);
    box.appendChild(el("div", { className: "d-head" }, el("h2", { text: run.name + " ×" + run.count.toLocaleString("en") }),
      el("div", { className: "badges" }, el("span", { className: "badge muted", text: "folded run" }),
        run.raised ? el("span", { className: "badge raised", text: run.raised + " raised" }) : null)));
    var facts = el("div", { className: "facts" });
    append(facts, fact("Calls", run.count.toLocaleString("en") + " in a row"));
    append(facts, fact("Location", run.location));
    append(facts, fact("From", "+" + fmtDur(run.start) + " to +" + fmtDur(run.end)));
    append(facts, fact("Their time", fmtDur(run.busy) + " of " + fmtDur(run.end - run.start)));
    append(facts, fact("Calls below", run.descendants.toLocaleString("en")));
    append(facts, fact("First", callLink(run.first, "call " + run.first)));
    append(facts, fact("Last", callLink(run.last, "call " + run.last)));
    box.appendChild(facts);
    box.appendChild(el("p", { className: "hint pad", text: "Open the run (▸ or →) to go through its calls." }));
  }

  function openPluginRecord(number) {
    var token = ++trace.details;
    api(base() + "/plugins?ids=" + number).then(function (data) {
      if (trace.details === token && data.plugins[0]) showPluginDetails(data.plugins[0]);
    }).catch(showError);
  }

  function showPluginDetails(p) {
    var box = document.getElementById("details");
    if (!box) return;
    ++trace.details; // a reply for an earlier selection must not replace this
    clear(box);
    box.appendChild(el("div", { className: "d-head" }, el("h2", { text: p.label }),
      el("div", { className: "badges" }, el("span", { className: "badge plugin", text: p.type + (p.subtype ? " / " + p.subtype : "") }),
        p.duration !== null ? el("span", { className: "badge muted", text: fmtDur(p.duration) }) : null,
        p.repeats > 1 ? el("span", { className: "badge repeat", text: "seen " + p.repeats + " times" }) : null)));
    var facts = el("div", { className: "facts" });
    if (p.node !== null) append(facts, fact("Inside", callLink(p.node, p.node_name)));
    if (p.call_site) append(facts, fact("Call site", p.call_site));
    append(facts, fact("At", p.start !== null ? "+" + fmtDur(p.start) : "–"));
    box.appendChild(facts);
    box.appendChild(el("div", { className: "section", id: "d-fields" }, el("h3", { text: "Fields" }), varsTable(p.fields)));
  }

  // -------------------------------------------------------------- timeline
  //
  // Each thread is a lane: one row per depth (a lane deeper than LANE_ROWS
  // scrolls), every call drawn at every zoom: calls narrower than a pixel
  // come merged into grey blocks, never dropped. The page holds each
  // lane's overview (the whole trace) and the detail of the last window it
  // asked for (three views wide), so zooming and panning redraw at once
  // from what is held, and the detail is filled in after.

  var ROW = 18;
  var LANE_ROWS = 12;
  var MARKS = 8; // the strip of plugin marks above a lane's rows

  function renderTimeline(head) {
    var lanes = el("div", { className: "lanes" });
    var reset = el("button", { className: "ghost", text: "Reset zoom" });
    var hidden = el("div", { className: "hidden-lanes", hidden: true });
    var summary = el("div", { className: "range-summary", id: "range-summary", hidden: true });
    var card = el("section", { className: "card timeline", tabindex: "0", "aria-label": "Timeline: + and − zoom, ← and → pan, ↑ and ↓ scroll the depths, 0 resets" },
      el("div", { className: "card-head" }, el("h2", { text: "Timeline" }),
        el("span", { className: "zoom-hint", text: "scroll or +/− to zoom · drag or ←/→ to pan · shift-drag to select a stretch · click a call to open it" }),
        el("span", { className: "grow" }), reset),
      hidden, lanes, summary);
    var axis = el("canvas", { "aria-hidden": "true" });
    lanes.appendChild(el("div", { className: "axis" }, el("div"), axis));
    trace.axis = axis;
    trace.laneBox = lanes;
    trace.hiddenBox = hidden;
    trace.selection = null;
    head.threads.forEach(function (thread) {
      var rows = Math.min(Math.max(thread.depth, 1), LANE_ROWS);
      var canvas = el("canvas", { role: "img", "aria-label": "timeline of thread " + thread.name });
      var height = rows * ROW + MARKS + 2;
      var body = el("div", { className: "lane-body", style: "height:" + height + "px" },
        el("div", { className: "lane-spacer", style: "height:" + (Math.max(thread.depth, 1) * ROW + MARKS + 2) + "px" }));
      body.appendChild(canvas);
      canvas.style.height = height + "px";
      var up = el("button", { className: "lane-button", title: "move up", "aria-label": "move thread " + thread.name + " up", text: "▲" });
      var down = el("button", { className: "lane-button", title: "move down", "aria-label": "move thread " + thread.name + " down", text: "▼" });
      var hide = el("button", { className: "lane-button", title: "hide this thread", "aria-label": "hide thread " + thread.name, text: "✕" });
      var label = el("div", { className: "lane-label", title: thread.label },
        el("div", { className: "lane-name" }, el("span", { text: thread.name }), el("span", { className: "lane-buttons" }, up, down, hide)),
        el("small", { text: thread.calls.toLocaleString("en") + (thread.calls === 1 ? " call" : " calls") + (thread.depth > LANE_ROWS ? " · " + thread.depth + " deep" : "") }));
      var box = el("div", { className: "lane", dataset: { thread: thread.key } }, label, body);
      lanes.appendChild(box);
      var lane = { thread: thread, canvas: canvas, body: body, box: box, rows: rows, overview: null, detail: null, hidden: false, top: 0 };
      trace.lanes.push(lane);
      up.addEventListener("click", function () { moveLane(lane, -1); });
      down.addEventListener("click", function () { moveLane(lane, 1); });
      hide.addEventListener("click", function () { lane.hidden = true; layoutLanes(); });
      body.addEventListener("scroll", function () { lane.top = Math.floor(body.scrollTop / ROW); canvas.style.transform = "translateY(" + body.scrollTop + "px)"; drawLanes(); });
      attachLaneEvents(lane);
    });
    reset.addEventListener("click", function () { setView(0, trace.head.duration || 1e-6); });
    card.addEventListener("keydown", timelineKey);
    setTimeout(function () { loadOverviews(); drawLanes(); }, 0);
    window.addEventListener("resize", function () { if (trace) { drawLanes(); scheduleDetail(); } });
    return card;
  }

  function moveLane(lane, step) {
    var order = trace.lanes;
    var at = order.indexOf(lane);
    var to = at + step;
    while (to >= 0 && to < order.length && order[to].hidden) to += step;
    if (to < 0 || to >= order.length) return;
    order.splice(at, 1);
    order.splice(to, 0, lane);
    layoutLanes();
  }

  function layoutLanes() {
    trace.lanes.forEach(function (lane) { trace.laneBox.appendChild(lane.box); lane.box.hidden = lane.hidden; });
    var box = trace.hiddenBox;
    clear(box);
    var gone = trace.lanes.filter(function (lane) { return lane.hidden; });
    box.hidden = !gone.length;
    if (gone.length) {
      box.appendChild(el("span", { text: "Hidden: " }));
      gone.forEach(function (lane) {
        box.appendChild(el("button", { className: "ghost", text: "show " + lane.thread.name, onclick: function () { lane.hidden = false; layoutLanes(); } }));
      });
    }
    drawLanes();
  }

  function laneWidth(lane) { return lane.canvas.clientWidth || 800; }

  function fetchLevels(lane, start, end, width) {
    return api(base() + "/timeline?thread=" + enc(lane.thread.key) + "&start=" + start + "&end=" + end + "&width=" + Math.round(width));
  }

  function loadOverviews() {
    var full = trace.head.duration || 1e-6;
    trace.lanes.forEach(function (lane) {
      fetchLevels(lane, 0, full, Math.min(20000, laneWidth(lane) * 4)).then(function (data) {
        lane.overview = data;
        drawLanes();
      }).catch(showError);
    });
  }

  var detailTimer = null;
  function scheduleDetail() {
    clearTimeout(detailTimer);
    detailTimer = setTimeout(function () {
      if (!trace) return;
      var view = trace.view.slice();
      var span = view[1] - view[0];
      var full = trace.head.duration || 1e-6;
      if (span >= full * 0.999) return; // the overview shows it all
      var start = Math.max(0, view[0] - span);
      var end = Math.min(full, view[1] + span);
      trace.lanes.forEach(function (lane) {
        if (lane.hidden) return;
        var width = laneWidth(lane) * (end - start) / span;
        fetchLevels(lane, start, end, Math.min(20000, width)).then(function (data) {
          lane.detail = data;
          drawLanes();
        }).catch(showError);
      });
    }, 60);
  }

  function setView(start, end) {
    var full = trace.head.duration || 1e-6;
    var span = Math.min(Math.max(end - start, 1e-7), full);
    start = Math.min(Math.max(0, start), full - span);
    trace.view = [start, start + span];
    var card = trace.axis && trace.axis.closest(".timeline");
    if (card) card.dataset.view = trace.view[0] + "," + trace.view[1];
    drawLanes();
    scheduleDetail();
  }

  // The held data that shows the view best: the detail if it covers the
  // view at this zoom, else the overview.
  function dataFor(lane) {
    var view = trace.view;
    var detail = lane.detail;
    if (detail && detail.start <= view[0] + 1e-12 && detail.end >= view[1] - 1e-12) {
      var pixel = (view[1] - view[0]) / laneWidth(lane);
      if ((detail.end - detail.start) / detail.width <= pixel * 1.5) return detail;
    }
    return lane.overview || detail;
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

  var laneFrame = null;
  function drawLanes() {
    if (laneFrame !== null || !trace) return;
    laneFrame = requestAnimationFrame(function () { laneFrame = null; paintLanes(); });
  }

  function paintLanes() {
    if (!trace || !trace.lanes.length || !document.body.contains(trace.axis)) return;
    var view = trace.view;
    drawAxis(view);
    var mono = getComputedStyle(document.body).getPropertyValue("--mono");
    trace.lanes.forEach(function (lane) {
      if (lane.hidden) return;
      var canvas = lane.canvas;
      var ctx = fit(canvas);
      var w = canvas.clientWidth;
      var k = w / Math.max(view[1] - view[0], 1e-12);
      ctx.font = "11px " + mono;
      ctx.textBaseline = "middle";
      drawPauses(ctx, lane, view, k, canvas.clientHeight);
      var data = dataFor(lane);
      if (!data) {
        ctx.fillStyle = "#9ca3af";
        ctx.fillText("loading…", 8, MARKS + ROW / 2);
        return;
      }
      canvas.dataset.drawn = data === lane.overview ? "overview" : "detail";
      data.levels.forEach(function (level) {
        var row = level.depth - lane.top;
        if (row < 0 || row >= lane.rows) return;
        var y = MARKS + row * ROW + 1;
        var s = level.s, e = level.e, n = level.n;
        // Only the entries in view: a binary search for the first.
        var lo = 0, hi = s.length;
        while (lo < hi) { var mid = (lo + hi) >> 1; if (e[mid] < view[0]) lo = mid + 1; else hi = mid; }
        for (var i = lo; i < s.length && s[i] <= view[1]; i++) {
          var x = (s[i] - view[0]) * k;
          var x2 = (e[i] - view[0]) * k;
          x = Math.max(x, 0);
          x2 = Math.min(x2, w);
          var bw = Math.max(x2 - x, 1);
          var selected = n[i] === 1 && trace.selected === level.id[i];
          if (n[i] > 1) {
            ctx.fillStyle = "#cbd5e1";
            ctx.fillRect(x, y, bw, ROW - 2);
            ctx.fillStyle = "#94a3b8";
            for (var stripe = x; stripe < x + bw; stripe += 4) ctx.fillRect(stripe, y, 1, ROW - 2);
            if (bw > 60) {
              ctx.fillStyle = "#334155";
              ctx.fillText(fitText(n[i].toLocaleString("en") + " calls", bw), x + 4, y + (ROW - 2) / 2 + 1);
            }
            continue;
          }
          var name = data.names[level.name[i]] || "?";
          var h = hue(name);
          var state = level.state[i];
          ctx.fillStyle = state === 1 ? "hsl(0, 75%, 78%)" : "hsl(" + h + ", 62%, " + (selected ? "62%" : "80%") + ")";
          ctx.fillRect(x, y, bw, ROW - 2);
          ctx.fillStyle = state === 1 ? "hsl(0, 70%, 45%)" : "hsl(" + h + ", 45%, 45%)";
          ctx.fillRect(x, y, bw, 1);
          if (state === 2 && bw > 6) {
            ctx.fillStyle = "rgba(180, 83, 9, .6)";
            ctx.fillRect(x + bw - 3, y, 3, ROW - 2);
          }
          if (selected) {
            ctx.strokeStyle = "#1d4ed8";
            ctx.lineWidth = 2;
            ctx.strokeRect(x + 1, y + 1, Math.max(bw - 2, 1), ROW - 4);
          }
          if (bw > 28) {
            ctx.fillStyle = "#1f2937";
            var label = fitText(shown(name), bw);
            if (label) ctx.fillText(label, x + 4, y + (ROW - 2) / 2 + 1);
          }
        }
      });
      (data.plugins || []).forEach(function (p) {
        var x = (p.start - view[0]) * k;
        if (x < -4 || x > w + 4) return;
        ctx.fillStyle = p.type === "sql" ? "#0e7490" : p.type === "log" ? "#b45309" : "#7c3aed";
        ctx.beginPath();
        ctx.moveTo(x, MARKS - 1);
        ctx.lineTo(x - 3.5, 1);
        ctx.lineTo(x + 3.5, 1);
        ctx.closePath();
        ctx.fill();
      });
      drawSelection(ctx, view, k, canvas.clientHeight);
    });
  }

  function fitText(text, width) {
    var room = Math.floor((width - 8) / 6.6);
    if (text.length <= room) return text;
    return room > 2 ? text.slice(0, room - 1) + "…" : "";
  }

  function drawPauses(ctx, lane, view, k, height) {
    var pauses = lane.thread.pauses || [];
    ctx.fillStyle = "rgba(148, 163, 184, .12)";
    pauses.forEach(function (p) {
      var x = (p[0] - view[0]) * k, x2 = (p[0] + p[1] - view[0]) * k;
      if (x2 < 0 || x > ctx.canvas.clientWidth) return;
      ctx.fillRect(x, 0, Math.max(x2 - x, 1), height);
    });
    if (lane.thread.capped_at !== null && lane.thread.capped_at !== undefined) {
      var cx = (lane.thread.capped_at - view[0]) * k;
      ctx.fillStyle = "#dc2626";
      ctx.fillRect(cx, 0, 2, height);
    }
  }

  function drawSelection(ctx, view, k, height) {
    var range = trace.selection;
    if (!range) return;
    var x = (range[0] - view[0]) * k, x2 = (range[1] - view[0]) * k;
    ctx.fillStyle = "rgba(37, 99, 235, .12)";
    ctx.fillRect(x, 0, Math.max(x2 - x, 1), height);
    ctx.fillStyle = "rgba(37, 99, 235, .7)";
    ctx.fillRect(x, 0, 1, height);
    ctx.fillRect(x2, 0, 1, height);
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
      var label = fmtDur(t);
      if (x + 3 + ctx.measureText(label).width <= w) ctx.fillText(label, x + 3, 2);
    }
    if (trace.selection) drawSelection(ctx, view, w / span, canvas.clientHeight);
  }

  function hit(lane, event) {
    var rect = lane.canvas.getBoundingClientRect();
    var x = event.clientX - rect.left, y = event.clientY - rect.top;
    var view = trace.view;
    var t = view[0] + x / rect.width * (view[1] - view[0]);
    if (y < MARKS) {
      var data = dataFor(lane);
      var near = 5 / rect.width * (view[1] - view[0]);
      var best = null;
      ((data && data.plugins) || []).forEach(function (p) { if (Math.abs(p.start - t) <= near && (!best || Math.abs(p.start - t) < Math.abs(best.start - t))) best = p; });
      return best ? { plugin: best } : null;
    }
    var depth = Math.floor((y - MARKS) / ROW) + lane.top;
    var slack = 2 / rect.width * (view[1] - view[0]);
    var shownData = dataFor(lane);
    if (!shownData) return null;
    for (var l = 0; l < shownData.levels.length; l++) {
      var level = shownData.levels[l];
      if (level.depth !== depth) continue;
      for (var i = 0; i < level.s.length; i++) {
        if (level.s[i] - slack <= t && t <= level.e[i] + slack) {
          return { id: level.id[i], n: level.n[i], start: level.s[i], end: level.e[i], name: shownData.names[level.name[i]], state: level.state[i] };
        }
      }
    }
    return null;
  }

  function timeAt(lane, clientX) {
    var rect = lane.canvas.getBoundingClientRect();
    var view = trace.view;
    return view[0] + (clientX - rect.left) / rect.width * (view[1] - view[0]);
  }

  function zoomAt(at, factor) {
    var view = trace.view;
    setView(at - (at - view[0]) * factor, at + (view[1] - at) * factor);
  }

  function attachLaneEvents(lane) {
    var canvas = lane.canvas;
    var drag = null;
    canvas.addEventListener("wheel", function (e) {
      if (e.altKey) return; // alt + wheel scrolls the lane's depths
      e.preventDefault();
      if (e.shiftKey || Math.abs(e.deltaX) > Math.abs(e.deltaY)) {
        var span = trace.view[1] - trace.view[0];
        var delta = (Math.abs(e.deltaX) > Math.abs(e.deltaY) ? e.deltaX : e.deltaY) / laneWidth(lane) * span;
        setView(trace.view[0] + delta, trace.view[1] + delta);
        return;
      }
      zoomAt(timeAt(lane, e.clientX), e.deltaY > 0 ? 1.25 : 0.8);
    }, { passive: false });
    canvas.addEventListener("mousedown", function (e) {
      if (e.button !== 0) return;
      drag = { x: e.clientX, view: trace.view.slice(), moved: false, select: e.shiftKey, from: timeAt(lane, e.clientX) };
      e.preventDefault();
    });
    window.addEventListener("mouseup", function (e) {
      if (drag && drag.select && drag.moved) {
        var to = timeAt(lane, e.clientX);
        selectRange(Math.min(drag.from, to), Math.max(drag.from, to));
      }
      setTimeout(function () { drag = null; }, 0);
    });
    canvas.addEventListener("mousemove", function (e) {
      if (drag && e.buttons === 1) {
        var dx = e.clientX - drag.x;
        if (Math.abs(dx) > 3) drag.moved = true;
        if (drag.moved && drag.select) {
          var to = timeAt(lane, e.clientX);
          trace.selection = [Math.min(drag.from, to), Math.max(drag.from, to)];
          drawLanes();
          return;
        }
        if (drag.moved) {
          var span = drag.view[1] - drag.view[0];
          var shift = -dx / canvas.clientWidth * span;
          setView(drag.view[0] + shift, drag.view[0] + shift + span);
          return;
        }
      }
      var found = hit(lane, e);
      canvas.style.cursor = found ? "pointer" : "default";
      if (!found) { hideTip(); return; }
      if (found.plugin) {
        showTip(e, [el("div", { className: "mono", text: found.plugin.label }),
          el("div", { className: "t-dim", text: (found.plugin.duration !== null ? fmtDur(found.plugin.duration) + " · " : "") + "at +" + fmtDur(found.plugin.start) })]);
      } else if (found.n > 1) {
        showTip(e, [el("div", { className: "mono", text: found.n.toLocaleString("en") + " calls, each narrower than a pixel" }),
          el("div", { className: "t-dim", text: "from " + (found.name || "?") + " on · " + fmtDur(found.end - found.start) + " · click to zoom in" })]);
      } else {
        showTip(e, [el("div", { className: "mono", text: found.name }),
          el("div", { className: "t-dim", text: fmtDur(found.end - found.start) + " · " + statusLabel(found.state === 1 ? "raised" : found.state === 2 ? "unfinished" : "returned") + " · at +" + fmtDur(found.start) })]);
      }
    });
    canvas.addEventListener("mouseleave", hideTip);
    canvas.addEventListener("click", function (e) {
      if (drag && drag.moved) return;
      var found = hit(lane, e);
      if (!found) return;
      if (found.plugin) { openPluginRecord(found.plugin.id); return; }
      if (found.n > 1) {
        var margin = (found.end - found.start) * 0.1 + 1e-9;
        setView(found.start - margin, found.end + margin);
        return;
      }
      reveal(found.id);
    });
  }

  function timelineKey(e) {
    if (!trace || e.target.tagName === "INPUT") return;
    var view = trace.view;
    var span = view[1] - view[0];
    var middle = (view[0] + view[1]) / 2;
    switch (e.key) {
      case "+": case "=": case "w": zoomAt(middle, 0.8); break;
      case "-": case "_": case "s": zoomAt(middle, 1.25); break;
      case "ArrowLeft": case "a": setView(view[0] - span * 0.2, view[1] - span * 0.2); break;
      case "ArrowRight": case "d": setView(view[0] + span * 0.2, view[1] + span * 0.2); break;
      case "ArrowUp": case "ArrowDown":
        trace.lanes.forEach(function (lane) { lane.body.scrollTop += (e.key === "ArrowUp" ? -ROW : ROW); });
        break;
      case "0": case "Home": setView(0, trace.head.duration || 1e-6); break;
      case "Escape": clearSelection(); break;
      default: return;
    }
    e.preventDefault();
  }

  function clearSelection() {
    trace.selection = null;
    var box = document.getElementById("range-summary");
    if (box) box.hidden = true;
    drawLanes();
  }

  // A stretch of time: what ran in it, by function.
  function selectRange(start, end) {
    trace.selection = [start, end];
    drawLanes();
    var box = document.getElementById("range-summary");
    if (!box) return;
    box.hidden = false;
    clear(box);
    box.appendChild(el("p", { className: "loading", text: "Summing up " + fmtDur(end - start) + "…" }));
    var threads = trace.lanes.filter(function (lane) { return !lane.hidden; }).map(function (lane) { return lane.thread.key; });
    api(base() + "/range?start=" + start + "&end=" + end + "&threads=" + threads.map(enc).join(",")).then(function (data) {
      if (!trace.selection || trace.selection[0] !== start) return;
      clear(box);
      var kinds = Object.keys(data.plugin_types).map(function (kind) { return data.plugin_types[kind] + " " + kind; }).join(", ");
      box.appendChild(el("div", { className: "range-head" },
        el("strong", { text: "+" + fmtDur(start) + " to +" + fmtDur(end) + " (" + fmtDur(end - start) + ")" }),
        el("span", { text: plural(data.calls, "call") + " of " + plural(data.function_count, "function") + (data.plugin_records ? " · " + plural(data.plugin_records, "plugin record") + " (" + kinds + ")" : "") + (data.complete ? "" : " · stopped early, partial") }),
        el("span", { className: "grow" }),
        el("button", { className: "ghost", text: "Zoom to it", onclick: function () { setView(start, end); } }),
        el("button", { className: "ghost", text: "Clear", onclick: clearSelection })));
      var table = el("table", { className: "range-table" },
        el("thead", null, el("tr", null, ["Function", "Calls", "Time in it", "Own time", ""].map(function (h, i) { return el("th", { className: i ? "num" : null, text: h }); }))));
      var tbody = el("tbody");
      var longest = data.functions.length ? Math.max(data.functions[0].self, 1e-12) : 1;
      data.functions.slice(0, 12).forEach(function (f) {
        tbody.appendChild(el("tr", null,
          el("td", { className: "mono", text: f.name }),
          el("td", { className: "num", text: f.calls.toLocaleString("en") }),
          el("td", { className: "num", text: fmtDur(f.time) }),
          el("td", { className: "num", text: fmtDur(f.self) }),
          el("td", { className: "share", title: "own time, against the largest" },
            el("span", { className: "bar", style: "width:" + Math.max(1, f.self / longest * 100).toFixed(1) + "%" }))));
      });
      table.appendChild(tbody);
      box.appendChild(table);
      if (data.functions.length > 12) box.appendChild(el("p", { className: "hint", text: "and " + (data.function_count - 12) + " more functions" }));
    }).catch(function (error) { clear(box); box.appendChild(el("div", { className: "error-box", text: error.message })); });
  }

  // --------------------------------------------------------------- plugins

  function renderPlugins(view) {
    if (view.dataset.done) return;
    view.dataset.done = "1";
    if (trace.head.sql_queries) view.appendChild(renderSql());
    var groups = trace.head.plugin_groups;
    var more = trace.head.plugin_group_count > groups.length ? " (the " + groups.length + " largest of " + trace.head.plugin_group_count + " groups)" : "";
    var card = el("section", { className: "card" }, el("div", { className: "card-head" }, el("h2", { text: "Plugin records" }),
      el("span", { className: "hint", text: "grouped by kind and text; the same query or request more than once is flagged" + more })));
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
        group.appendChild(el("div", { className: "prow", tabindex: "0", title: g.text || kind, onclick: function () { openPluginGroup(g); },
          onkeydown: function (e) { if (e.key === "Enter") openPluginGroup(g); } },
          flagRepeats && g.count > 1 ? el("span", { className: "badge repeat", text: "×" + g.count }) : el("span", { className: "badge muted", text: "×" + g.count }),
          el("span", { className: "text", text: g.text || "(no text)" }),
          el("span", { className: "meta", text: g.total_duration ? fmtDur(g.total_duration) : "" })));
      });
      body.appendChild(group);
    });
  }

  // A group's first record: its call is revealed in the tree, and the
  // details show the record (not the call).
  function openPluginGroup(group) {
    api(base() + "/plugins?ids=" + group.ids.slice(0, 50).join(",")).then(function (data) {
      var first = data.plugins[0];
      if (!first) return;
      var go = first.node !== null ? reveal(first.node, { details: false }) : Promise.resolve();
      go.then(function () { showPluginDetails(first); });
    });
  }

  // ------------------------------------------------------------------- SQL
  //
  // The queries in the order they ran (or slowest first), each with a bar
  // for when it ran and how long, the calls that issued it, and badges for
  // the queries it repeats: the same statement with the same parameters
  // (duplicates) or with others (similar). A badge shows only that group.

  var SQL_WORDS = /\b(SELECT|FROM|WHERE|AND|OR|ORDER BY|GROUP BY|HAVING|LIMIT|OFFSET|VALUES|SET|UPDATE|INSERT INTO|DELETE FROM|(?:LEFT |RIGHT |INNER |OUTER |CROSS )*JOIN|ON|UNION(?: ALL)?|RETURNING|WITH)\b/gi;
  var SQL_BREAK = /^(SELECT|FROM|WHERE|AND|OR|ORDER BY|GROUP BY|HAVING|LIMIT|OFFSET|VALUES|SET|UPDATE|INSERT INTO|DELETE FROM|(?:LEFT |RIGHT |INNER |OUTER |CROSS )*JOIN|UNION(?: ALL)?|RETURNING|WITH)$/i;

  // A parameter as SQL shows it.
  function sqlLiteral(value) {
    if (value === null) return "NULL";
    if (value === true) return "TRUE";
    if (value === false) return "FALSE";
    if (typeof value === "number") return String(value);
    if (typeof value === "string") return "'" + value.replace(/'/g, "''") + "'";
    if (value && value["$mavu"] === "redacted") return "<redacted>";
    return JSON.stringify(value);
  }

  // The statement with its parameters in place of the placeholders (?, %s,
  // :name, %(name)s), outside quoted text; null when they do not fit.
  function withParams(sql, params) {
    if (params === null || params === undefined || typeof params !== "object" || params["$mavu"]) return null;
    var positional = Array.isArray(params);
    var next = 0;
    var fits = true;
    var out = String(sql).replace(/'(?:[^']|'')*'|"(?:[^"]|"")*"|%\((\w+)\)s|%s|\?|:(\w+)/g, function (token, pyName, colonName) {
      if (token[0] === "'" || token[0] === '"') return token;
      if (positional && (token === "?" || token === "%s")) {
        if (next >= params.length) { fits = false; return token; }
        return "\u0000" + sqlLiteral(params[next++]) + "\u0001";
      }
      var name = pyName || colonName;
      if (!positional && name && Object.prototype.hasOwnProperty.call(params, name)) return "\u0000" + sqlLiteral(params[name]) + "\u0001";
      if (token === "?" || token === "%s" || name) fits = false;
      return token;
    });
    return fits && (!positional || next === params.length) ? out : null;
  }

  // The statement split into lines before its main clauses, keywords and
  // parameters marked; built from text nodes only.
  function formatSql(sql, params) {
    var box = el("div", { className: "sql-text" });
    var line = el("div", { className: "sql-line" });
    var filled = withParams(sql, params);
    var text = String(filled !== null ? filled : sql).replace(/\s+/g, " ").trim();
    function add(piece) {
      // Parameter values come between \u0000 and \u0001 (never in a statement's text).
      piece.split(/(\u0000[^\u0001]*\u0001)/).forEach(function (part) {
        if (!part) return;
        if (part[0] === "\u0000") line.appendChild(el("span", { className: "param", text: part.slice(1, -1) }));
        else append(line, part);
      });
    }
    var last = 0;
    var match;
    SQL_WORDS.lastIndex = 0;
    while ((match = SQL_WORDS.exec(text)) !== null) {
      var before = text.slice(last, match.index);
      if (/\u0000[^\u0001]*$/.test(text.slice(0, match.index))) continue; // inside a value
      var word = match[0];
      if (SQL_BREAK.test(word) && match.index > 0) {
        add(before.replace(/\s+$/, ""));
        box.appendChild(line);
        line = el("div", { className: "sql-line" + (/^(AND|OR)$/i.test(word) ? " indent" : "") });
      } else {
        add(before);
      }
      line.appendChild(el("span", { className: "kw", text: word.toUpperCase() }));
      last = match.index + word.length;
    }
    add(text.slice(last));
    box.appendChild(line);
    return box;
  }

  function renderSql() {
    var card = el("section", { className: "card sql-card", id: "sql-panel" });
    var state = { order: "order", group: null, data: null };
    var body = el("div", { className: "sql-body" }, el("p", { className: "loading", text: "Loading the queries…" }));
    var orderButton = el("button", { className: "ghost", text: "Slowest first" });
    var showAll = el("button", { className: "ghost", text: "Show all", hidden: true });
    card.appendChild(el("div", { className: "card-head" }, el("h2", { text: "SQL queries" }), el("span", { className: "hint", id: "sql-summary" }),
      el("span", { className: "grow" }), showAll, orderButton));
    card.appendChild(body);
    function load() {
      api(base() + "/sql?order=" + state.order + "&limit=2000").then(function (data) {
        state.data = data;
        orderButton.textContent = state.order === "order" ? "Slowest first" : "In the order they ran";
        var summary = document.getElementById("sql-summary");
        if (summary) summary.textContent = data.total.toLocaleString("en") + (data.total === 1 ? " query" : " queries") + " · " + fmtDur(data.total_duration) +
          (data.duplicates ? " · " + data.duplicates + " duplicated" : "") + (data.similar ? " · " + data.similar + " similar" : "");
        draw();
      }).catch(function (error) { clear(body); body.appendChild(el("div", { className: "error-box", text: error.message })); });
    }
    function draw() {
      var data = state.data;
      clear(body);
      showAll.hidden = state.group === null;
      var shownQueries = data.queries.filter(function (q) {
        if (!state.group) return true;
        return q[state.group.kind + "_group"] === state.group.number;
      });
      var full = Math.max(data.trace_duration || 0, 1e-9);
      var table = el("div", { className: "sql-table", role: "list" });
      shownQueries.forEach(function (q, n) {
        var left = q.start !== null ? Math.min(100, q.start / full * 100) : 0;
        var width = q.duration !== null ? Math.max(0.4, q.duration / full * 100) : 0.4;
        var expanded = false;
        var detail = el("div", { className: "sql-detail", hidden: true });
        var badges = [];
        if (q.duplicates) badges.push(el("button", { className: "badge dup g" + (q.duplicate_group % 8), text: "duplicated ×" + q.duplicates, title: "the same query with the same parameters: show only these",
          onclick: function (e) { e.stopPropagation(); state.group = { kind: "duplicate", number: q.duplicate_group }; draw(); } }));
        if (q.similar) badges.push(el("button", { className: "badge similar g" + (q.similar_group % 8), text: "similar ×" + q.similar, title: "the same query with any parameters: show only these",
          onclick: function (e) { e.stopPropagation(); state.group = { kind: "similar", number: q.similar_group }; draw(); } }));
        var pathShown = q.path.length > 4 ? ["…"].concat(q.path.slice(-4)) : q.path;
        var row = el("div", { className: "sql-row", role: "listitem", tabindex: "0", dataset: { plugin: q.id } },
          el("div", { className: "sql-main" },
            el("span", { className: "sql-n", text: String(n + 1) }),
            el("span", { className: "sql-when", title: "when it ran in the trace, and for how long" },
              el("span", { className: "sql-bar", style: "left:" + left.toFixed(2) + "%;width:" + width.toFixed(2) + "%" })),
            el("span", { className: "sql-dur", text: q.duration !== null ? fmtDur(q.duration) : "–" }),
            el("span", { className: "sql-short mono", text: q.sql }),
            el("span", { className: "sql-badges" }, badges)),
          el("div", { className: "sql-path" }, pathShown.map(function (name, i) {
            return [i ? el("span", { className: "sep", text: "›" }) : null, el("span", { className: "mono", text: name })];
          }), q.node !== null ? el("a", { href: "#", text: "show the call", onclick: function (e) { e.preventDefault(); e.stopPropagation(); reveal(q.node); } }) : null),
          detail);
        function toggle() {
          expanded = !expanded;
          detail.hidden = !expanded;
          if (expanded && !detail.firstChild) {
            detail.appendChild(formatSql(q.sql, q.params));
            if (q.params !== null) detail.appendChild(el("div", { className: "sql-params" }, el("span", { className: "k", text: "parameters " }), valueView(q.params, 0)));
            var facts = [];
            if (q.rowcount !== null && q.rowcount >= 0) facts.push(plural(q.rowcount, "row"));
            if (q.database) facts.push("database " + q.database);
            facts.push("thread " + q.thread);
            facts.push("at +" + fmtDur(q.start));
            detail.appendChild(el("div", { className: "sql-facts", text: facts.join(" · ") }));
          }
        }
        row.addEventListener("click", toggle);
        row.addEventListener("keydown", function (e) { if (e.key === "Enter" || e.key === " ") { e.preventDefault(); toggle(); } });
        table.appendChild(row);
      });
      if (data.total > data.queries.length) table.appendChild(el("p", { className: "hint pad", text: "The first " + data.queries.length + " of " + data.total + " queries." }));
      body.appendChild(table);
    }
    orderButton.addEventListener("click", function () { state.order = state.order === "order" ? "time" : "order"; load(); });
    showAll.addEventListener("click", function () { state.group = null; draw(); });
    load();
    return card;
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
      if (fresh && data.named > data.hits.length) {
        results.appendChild(el("div", { className: "more", text: plural(data.named, "call") + " by this name; the first " + data.hits.length + " are shown." }));
      }
      if (data.next !== null) {
        results.appendChild(el("div", { className: "more" }, "Searched the values of " + data.searched.toLocaleString("en") + " of " + data.total.toLocaleString("en") + " calls. ",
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
    var match = /^#\/trace\/([^/?]+)(?:\/call\/(\d+))?$/.exec(hash);
    if (match) {
      showTrace(decodeURIComponent(match[1]), match[2] !== undefined ? Number(match[2]) : null);
    } else {
      if (trace) clear(app);
      trace = null;
      tree = null;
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

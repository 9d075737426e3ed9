// mavu trace viewer: this trace compared with the previous run of the same
// test, request or command. Recorded values reach the page through
// textContent only.
"use strict";

(function () {
  var m = window.mavu;
  var el = m.el;

  // One run's side of a difference; ``here`` says whether it is this trace.
  function sideBox(label, traceId, side, kind, here) {
    var box = el("div", { className: "cmp-side", dataset: { side: label } }, el("div", { className: "cmp-label" }, label + " ",
      el("a", { href: "#/trace/" + m.enc(traceId), className: "mono", text: traceId })));
    box.appendChild(el("div", { className: "cmp-path mono", text: side.path.join(" → ") || "(top of the thread)" }));
    if (side.call === null) {
      box.appendChild(el("div", { className: "cmp-none", text: "no call here" }));
      return box;
    }
    var open = here
      ? el("a", { href: "#", text: side.function, onclick: function (e) { e.preventDefault(); m.reveal(side.call); } })
      : el("a", { href: "#/trace/" + m.enc(traceId) + "/call/" + side.call, text: side.function });
    box.appendChild(el("div", { className: "cmp-call mono" }, open, "(" + side.shown_arguments + ")"));
    if (kind !== "arguments") box.appendChild(el("div", { className: "cmp-outcome mono", text: side.shown_outcome }));
    box.appendChild(el("div", { className: "cmp-loc", text: side.location }));
    return box;
  }

  function changes(title, list, what) {
    if (!list.length) return null;
    return el("div", { className: "cmp-changes" }, el("h4", { text: title }), list.map(function (c) {
      var text = what === "calls" ? c.calls[0] + " → " + c.calls[1]
        : m.fmtDur(c.total[0]) + " → " + m.fmtDur(c.total[1]);
      return el("div", { className: "edge" }, el("span", { className: "fn", text: c.function }), el("span", { className: "num", text: text }));
    }));
  }

  function showCompare(view) {
    if (view.dataset.done) return;
    view.dataset.done = "1";
    var body = el("div", { className: "cmp-body" }, el("p", { className: "loading", text: "Comparing with the previous run…" }));
    view.appendChild(el("section", { className: "card" },
      el("div", { className: "card-head" }, el("h2", { text: "Compare with the previous run" }),
        el("span", { className: "hint", text: "the previous trace of the same test, request or command: calls, arguments, return values and exceptions; ids, addresses and times never count" })),
      body));
    m.api(m.base() + "/compare").then(function (data) {
      m.clear(body);
      if (!data.a) {
        body.appendChild(el("p", { className: "empty", text: "No earlier trace of the same test, request or command to compare with." }));
        return;
      }
      var c = data.comparison;
      var first = c.first;
      body.appendChild(el("p", { className: "cmp-head" }, "A ", el("a", { href: "#/trace/" + m.enc(data.a), className: "mono", text: data.a }),
        " (previous run) · B ", el("span", { className: "mono", text: data.b }), " (this trace) · " + m.plural(c.compared_calls, "call") + " compared"));
      if (!first) {
        body.appendChild(el("div", { className: "cmp-same", text: "No difference: the same calls, arguments, return values and exceptions." }));
      } else {
        body.appendChild(el("div", { className: "cmp-first" }, el("h3", null, "First difference: ", el("span", { text: first.summary }),
          el("span", { className: "hint", text: " (thread " + first.thread + ")" })),
          first.changed.length ? el("div", { className: "cmp-changed", text: "differs in: " + first.changed.join(", ") }) : null,
          el("div", { className: "cmp-sides" }, sideBox("A", data.a, first.a, first.kind, false), sideBox("B", data.b, first.b, first.kind, true))));
        var counts = c.counts;
        body.appendChild(el("p", { className: "cmp-counts", text:
          m.plural(counts.only_in_a, "call") + " only in A, " + m.plural(counts.only_in_b, "call") + " only in B, " +
          m.plural(counts.arguments, "call") + " with other arguments, " + m.plural(counts.outcome, "call") + " with another return value or exception" }));
        if (c.by_function.length) {
          body.appendChild(el("table", { className: "functions cmp-table" },
            el("thead", null, el("tr", null, ["Function", "Only in A", "Only in B", "Arguments", "Outcome"].map(function (h, i) { return el("th", { className: i ? "num" : null, text: h }); }))),
            el("tbody", null, c.by_function.map(function (row) {
              return el("tr", null, el("td", { className: "fn mono", text: row.function }),
                ["only_in_a", "only_in_b", "arguments", "outcome"].map(function (k) { return el("td", { className: "num", text: row[k] || "" }); }));
            }))));
        }
      }
      var more = el("div", { className: "cmp-more" }, changes("Called more or less often", c.call_counts, "calls"),
        changes("Slower", c.slower, "time"), changes("Faster", c.faster, "time"));
      if (more.childNodes.length) body.appendChild(more);
    }).catch(function (error) { m.clear(body); body.appendChild(el("div", { className: "error-box", text: error.message })); });
  }

  m.panels.push({ id: "compare", title: "Compare", show: showCompare });
})();

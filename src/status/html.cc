// The status page. One document, its stylesheet inline (allowed by its digest in the
// Content-Security-Policy), no script, no image or font to fetch: it must work on a host
// cut off from the internet, on a laptop and on a phone. Tables turn into stacked cards
// on narrow screens; the top lists are horizontal bars drawn with inline SVG, whose
// widths are attributes rather than styles (so the policy needs no 'unsafe-inline').
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <string>

#include "status/status.h"

namespace status {

namespace {

// The policy's digest is taken over exactly these bytes, including the newline at the start, so an
// edit here needs no change elsewhere. The class names and data-label are shared with the
// functions below: td.empty hides placeholder cells on narrow screens, where thead is hidden and
// each cell shows its own label instead.
constexpr std::string_view kStyle = R"css(
:root{--fg:#1d2330;--muted:#5b6473;--bg:#f6f7f9;--card:#fff;--line:#dde1e7;--bar:#2f6fde;
--others:#9aa3b2;--bad:#b3261e;--badbg:#fdecea;--ok:#1e7d32}
@media (prefers-color-scheme:dark){:root{--fg:#e4e7ec;--muted:#9aa3b2;--bg:#14171c;
--card:#1d2128;--line:#333a45;--bar:#5b8ff0;--others:#5e6673;--bad:#ff8a80;--badbg:#3a1f1f;
--ok:#7bd88f}}
*{box-sizing:border-box}
body{margin:0;font:15px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,"DejaVu Sans",sans-serif;
color:var(--fg);background:var(--bg)}
header,main,footer{max-width:1100px;margin:0 auto;padding:0 16px}
header{padding-top:16px}
h1{font-size:1.5em;margin:.2em 0 .4em}
h1 .id{color:var(--muted);font-weight:400}
h2{font-size:1.15em;margin:1.6em 0 .5em}
h2 small{color:var(--muted);font-weight:400}
h3{font-size:1em;margin:0 0 .4em;overflow-wrap:anywhere}
h4{font-size:.85em;margin:.2em 0;color:var(--muted);font-weight:600;text-transform:uppercase;
letter-spacing:.04em}
.instance{display:flex;flex-wrap:wrap;gap:8px 28px;margin:0}
.instance div{min-width:0}
.instance dt{font-size:.8em;color:var(--muted)}
.instance dd{margin:0;font-weight:600;overflow-wrap:anywhere}
.card{background:var(--card);border:1px solid var(--line);border-radius:8px;padding:12px}
table{width:100%;border-collapse:collapse;background:var(--card);border:1px solid var(--line);
border-radius:8px}
th,td{text-align:left;padding:7px 10px;border-bottom:1px solid var(--line);vertical-align:top}
th{font-size:.8em;color:var(--muted);font-weight:600}
td.num{text-align:right;font-variant-numeric:tabular-nums}
code{font:13px/1.3 ui-monospace,"DejaVu Sans Mono",monospace}
.when{white-space:nowrap}
.ago{display:block;color:var(--muted);font-size:.85em}
tr.refused td{background:var(--badbg)}
.error{color:var(--bad);white-space:pre-wrap;overflow-wrap:anywhere;margin:.3em 0 0;
font:13px/1.35 ui-monospace,"DejaVu Sans Mono",monospace}
.tag{display:inline-block;padding:0 7px;border-radius:9px;font-size:.8em;font-weight:600}
.tag.bad{background:var(--badbg);color:var(--bad)}
.tag.ok{color:var(--ok)}
.none{color:var(--muted);font-style:italic}
.tops{display:grid;grid-template-columns:repeat(auto-fill,minmax(min(100%,480px),1fr));gap:12px}
.pair{display:grid;grid-template-columns:1fr 1fr;gap:12px}
.bars{list-style:none;margin:0;padding:0}
.bars li{display:grid;grid-template-columns:minmax(0,9em) 1fr 3.5em;gap:6px;align-items:center;
font-size:.9em;min-height:1.5em}
.bars .t{overflow:hidden;text-overflow:ellipsis;white-space:nowrap}
.bars .n{text-align:right;font-variant-numeric:tabular-nums}
.bars svg{width:100%;height:.85em;display:block}
.bars rect{fill:var(--bar)}
.bars li.others rect{fill:var(--others)}
.bars li.others .t,.apex{font-style:italic;color:var(--muted)}
footer{color:var(--muted);font-size:.85em;padding:24px 16px}
a{color:var(--bar)}
@media (max-width:640px){
body{font-size:14px}
.pair{grid-template-columns:1fr}
table,tbody{display:block;width:100%}
table{border:0;background:none}
thead{display:none}
tr{display:grid;grid-template-columns:repeat(2,minmax(0,1fr));background:var(--card);
border:1px solid var(--line);border-radius:8px;margin:0 0 10px;padding:4px 0}
tr.refused{background:var(--badbg)}
td{display:block;border:0;padding:3px 12px;min-width:0}
td:first-child{grid-column:1/-1}
td.empty{display:none}
td.num{text-align:left}
td[data-label]::before{content:attr(data-label);display:block;font-size:.75em;
color:var(--muted)}
}
)css";

// A relative "… ago" for a past time; empty for a time not set.
std::string Ago(std::chrono::system_clock::time_point t,
                std::chrono::system_clock::time_point now) {
  // The epoch counts as not set, as in AgeSeconds.
  if (t == std::chrono::system_clock::time_point{}) return "";
  const int64_t s = std::chrono::duration_cast<std::chrono::seconds>(now - t).count();
  return HumanDuration(s) + " ago";
}

// A time as RFC 3339 with the relative time below it.
void When(std::string& out, std::chrono::system_clock::time_point t,
          std::chrono::system_clock::time_point now) {
  // The date is printed even for a time that is not set, which would read as 1970 with nothing
  // below it. Callers whose time may be missing test for that first.
  out += "<span class=\"when\">" + RFC3339(t) + "</span><span class=\"ago\">" + Ago(t, now) +
         "</span>";
}

// A cell with the label that narrow screens show above its value.
void Cell(std::string& out, std::string_view label, std::string_view html,
          std::string_view cls = "") {
  // Nothing is escaped here. The html argument may hold tags, so callers pass text from outside
  // through EscapeHTML before it gets here; label and cls are fixed words. The label should match
  // the column's heading, because on narrow screens it takes the heading's place.
  out += "<td";
  if (!cls.empty()) out += " class=\"" + std::string(cls) + "\"";
  out += " data-label=\"" + std::string(label) + "\">";
  out += html;
  out += "</td>";
}

void Instance(std::string& out, const Facts& f) {
  out += "<header><h1>Waypost";
  if (!f.id.empty()) out += " <span class=\"id\">" + EscapeHTML(f.id) + "</span>";
  out += "</h1><dl class=\"instance\">";
  // Like Cell, this takes finished HTML, so each value is escaped or built from fixed markup by
  // the caller.
  auto item = [&out](std::string_view term, const std::string& html) {
    out += "<div><dt>" + std::string(term) + "</dt><dd>" + html + "</dd></div>";
  };
  item("Identifier", f.id.empty() ? "<span class=\"none\">not set</span>" : EscapeHTML(f.id));
  std::string groups;
  // The separator goes in only once something has been written, so "a" and "b" give "a, b" with no
  // comma at either end.
  for (const std::string& g : f.groups) groups += (groups.empty() ? "" : ", ") + EscapeHTML(g);
  item("Groups", groups.empty() ? "<span class=\"none\">none</span>" : groups);
  item("Version", EscapeHTML(f.version));
  item("Uptime", HumanDuration(f.uptime_seconds));
  item("Started", RFC3339(f.started));
  item("Page made", RFC3339(f.now));
  // What GET /ready answers, each reason on a line of its own.
  std::string ready;
  for (const std::string& why : f.not_ready)
    ready += (ready.empty() ? "" : "<br>") + EscapeHTML(why);
  // An empty string means that NotReady gave no reason, which is what counts as ready here.
  item("Ready", ready.empty() ? "<span class=\"tag ok\">ready</span>"
                              : "<span class=\"tag bad\">not ready</span> " + ready);
  out += "</dl></header>";
}

void Zones(std::string& out, const Facts& f) {
  size_t refused = 0;
  // Any zone with an error counts as refused, including one whose older version still serves, so
  // the number matches the rows marked refused below.
  for (const zones::ZoneStatus& z : f.zones) refused += z.error.empty() ? 0 : 1;
  out += "<section id=\"zones\"><h2>Zones <small>" + std::to_string(f.zones.size()) + " files";
  if (refused > 0)
    out += ", <span class=\"tag bad\">" + std::to_string(refused) + " refused</span>";
  out += "</small></h2>";
  // A server without a zone source and one whose source lists no files read the same on the page.
  if (!f.zones_configured || f.zones.empty()) {
    out += "<p class=\"none\">No zone files.</p></section>";
    return;
  }
  out +=
      "<table><thead><tr><th>Zone</th><th>Serial</th><th>SHA-256</th><th>Loaded</th>"
      "<th>Labels</th><th>Records</th><th>Load errors</th></tr></thead><tbody>";
  for (const zones::ZoneStatus& z : f.zones) {
    out += z.error.empty() ? "<tr>" : "<tr class=\"refused\">";
    std::string name = "<strong>" + EscapeHTML(z.name) + "</strong>";
    if (!z.error.empty()) {
      // An error together with loaded means that the new file was turned down while an earlier
      // version goes on answering. Such a row is marked refused, yet it still shows the serial,
      // digest and counts below.
      name += z.loaded ? " <span class=\"tag bad\">file refused, older version serving</span>"
                       : " <span class=\"tag bad\">not loaded</span>";
      name += "<pre class=\"error\">" + EscapeHTML(z.error) + "</pre>";
    }
    Cell(out, "Zone", name);
    if (z.loaded) {
      Cell(out, "Serial", std::to_string(z.serial), "num");
      // Twelve hex digits tell versions apart at a glance; the title holds all 64.
      Cell(out, "SHA-256",
           "<code title=\"" + EscapeHTML(z.sha256) + "\">" + EscapeHTML(z.sha256.substr(0, 12)) +
               "</code>");
      // When appends to a string, so the cell's content is built here first and then handed to
      // Cell whole.
      std::string when;
      When(when, z.loaded_at, f.now);
      Cell(out, "Loaded", when);
      Cell(out, "Labels", std::to_string(z.labels), "num");
      Cell(out, "Records", std::to_string(z.records), "num");
    } else {
      // Five placeholders, one for each column filled in the other branch, keep "Load errors"
      // under its heading. Their class hides them on narrow screens, where columns need no
      // filling.
      for (std::string_view label : {"Serial", "SHA-256", "Loaded", "Labels", "Records"})
        Cell(out, label, "<span class=\"none\">–</span>", "empty");
    }
    // Written outside the branch because a zone that has never loaded can have load errors as
    // well.
    Cell(out, "Load errors", std::to_string(z.load_errors), "num");
    out += "</tr>";
  }
  out += "</tbody></table></section>";
}

// One list of bars: each entry's width against the largest count of the list.
void Bars(std::string& out, std::string_view title, const std::vector<TopEntry>& entries,
          bool labels) {
  out += "<div><h4>" + std::string(title) + "</h4>";
  if (entries.empty()) {
    out += "<p class=\"none\">No queries yet.</p></div>";
    return;
  }
  // Starting at 1 rather than 0 keeps the division below defined when every count is 0.
  int64_t most = 1;
  for (const TopEntry& e : entries) most = std::max(most, e.count);
  out += "<ol class=\"bars\">";
  for (size_t i = 0; i < entries.size(); ++i) {
    const TopEntry& e = entries[i];
    // TopCounts adds "Others" last, and only after the top entries.
    const bool others = i == kTopEntries && e.text == "Others";
    std::string text = EscapeHTML(e.text);
    // In a list of labels an empty text is the zone's own name. Among clients it has no such
    // meaning, so there it stays empty.
    if (labels && e.text.empty() && !others) text = "<span class=\"apex\">@ (apex)</span>";
    char width[16];
    // The width is a percentage of the largest count: with counts of 40 and 10, most is 40 and the
    // bars get 100.00 and 25.00. No count exceeds most, so the text fits the buffer easily.
    std::snprintf(width, sizeof width, "%.2f",
                  100.0 * static_cast<double>(e.count) / static_cast<double>(most));
    out += others ? "<li class=\"others\">" : "<li>";
    // The stylesheet cuts long names off with an ellipsis; the title keeps the full text within
    // reach.
    out += "<span class=\"t\" title=\"" + EscapeHTML(e.text) + "\">" + text + "</span>";
    // The drawing is 100 units wide and stretched to its grid cell without keeping proportions, so
    // the rect's width works as a percentage at any screen size. It is hidden from screen readers
    // because the count follows as text.
    out += "<svg viewBox=\"0 0 100 1\" preserveAspectRatio=\"none\" aria-hidden=\"true\">";
    out += "<rect width=\"" + std::string(width) + "\" height=\"1\"/></svg>";
    out += "<span class=\"n\">" + std::to_string(e.count) + "</span></li>";
  }
  out += "</ol></div>";
}

void Top(std::string& out, const Facts& f) {
  out += "<section id=\"top\"><h2>Most queried <small>the last queries each zone kept</small></h2>";
  // Collect adds only loaded zones to f.top, so this can be empty while the zone table above lists
  // files.
  if (f.top.empty()) {
    out += "<p class=\"none\">No zone serves.</p></section>";
    return;
  }
  out += "<div class=\"tops\">";
  for (const ZoneTop& t : f.top) {
    out += "<article class=\"card\"><h3>" + EscapeHTML(t.zone) + "</h3><div class=\"pair\">";
    // The last argument tells Bars whether an empty text means the zone apex, which holds for
    // labels but not for clients.
    Bars(out, "Labels", t.labels, true);
    Bars(out, "Clients", t.clients, false);
    out += "</div></article>";
  }
  out += "</div></section>";
}

// The column of one of the three statuses every health file is counted in.
std::string_view StatusHeading(health::StatusType s) {
  // The default stands for unknown, so Health calls this only for statuses up to kStatusHealthy; a
  // higher one would get the wrong heading.
  switch (s) {
    case health::kStatusHealthy:
      return "Healthy";
    case health::kStatusUnhealthy:
      return "Unhealthy";
    default:
      return "Unknown";
  }
}

void Health(std::string& out, const Facts& f) {
  size_t refused = 0;
  for (const health::FileStatus& h : f.health) refused += h.error.empty() ? 0 : 1;
  out += "<section id=\"health\"><h2>Health files <small>" + std::to_string(f.health.size()) +
         " files";
  if (refused > 0)
    out += ", <span class=\"tag bad\">" + std::to_string(refused) + " refused</span>";
  out += "</small></h2>";
  // Printed before the early return, so that an error of the directory itself still shows when
  // there are no files to list.
  if (!f.health_error.empty())
    out += "<pre class=\"error\">" + EscapeHTML(f.health_error) + "</pre>";
  if (!f.health_configured || f.health.empty()) {
    // Unlike the zone section, this tells a directory without files from a server that has no
    // health directory set.
    out += f.health_configured ? "<p class=\"none\">No health files.</p></section>"
                               : "<p class=\"none\">No health directory.</p></section>";
    return;
  }
  out +=
      "<table><thead><tr><th>File</th><th>Age</th><th>Healthy</th><th>Unhealthy</th>"
      "<th>Unknown</th><th>Other</th></tr></thead><tbody>";
  for (const health::FileStatus& h : f.health) {
    out += h.error.empty() ? "<tr>" : "<tr class=\"refused\">";
    std::string name = "<strong>" + EscapeHTML(h.file) + "</strong>";
    if (!h.error.empty()) {
      name += !h.loaded ? " <span class=\"tag bad\">not loaded</span>"
                        : " <span class=\"tag bad\">file refused, last good "
                          "statuses in force</span>";
    }
    // Stale: older than [Health] MaxAge, so its services read as unknown.
    if (h.stale) name += " <span class=\"tag bad\">stale, read as unknown</span>";
    // Tested apart from h.error, so a file without a current error can still show its count of
    // failed reads.
    if (h.errors > 0) {
      name += " <span class=\"tag\">" + std::to_string(h.errors) +
              (h.errors == 1 ? " failed read" : " failed reads") + "</span>";
    }
    if (!h.error.empty()) name += "<pre class=\"error\">" + EscapeHTML(h.error) + "</pre>";
    Cell(out, "File", name);
    // Measured against f.now rather than the clock, so all ages on one page refer to the same
    // moment. A negative result means that the file has no modification time.
    const int64_t age = AgeSeconds(h.modified, f.now);
    if (age < 0) {
      Cell(out, "Age", "<span class=\"none\">–</span>", "empty");
    } else {
      Cell(out, "Age",
           "<span class=\"when\">" + HumanDuration(age) + "</span><span class=\"ago\">" +
               RFC3339(h.modified) + "</span>");
    }
    std::string other;
    // StatusOrder starts with healthy, unhealthy and unknown, the order of the three headings, so
    // their cells can be written straight away. Further statuses are gathered in one string,
    // because they share the last column. With 3 healthy, 1 unknown and 2 of a further status, the
    // cells read 3, 0 and 1, and "Other" holds that status's name with 2.
    for (health::StatusType s : StatusOrder(h.services)) {
      const auto it = h.services.find(s);
      // The map may have no entry for one of the three fixed statuses; the cell must still be
      // written, as 0, or the later ones would shift left.
      const size_t n = it == h.services.end() ? 0 : it->second;
      if (s <= health::kStatusHealthy) {
        Cell(out, StatusHeading(s), std::to_string(n), "num");
      } else {
        other += (other.empty() ? "" : ", ") + health::StatusString(s) + ": " + std::to_string(n);
      }
    }
    if (other.empty()) {
      Cell(out, "Other", "<span class=\"none\">–</span>", "empty");
    } else {
      Cell(out, "Other", other);
    }
    out += "</tr>";
  }
  out += "</tbody></table></section>";
}

void Overrides(std::string& out, const Facts& f) {
  if (!f.overrides) return;  // no override file configured
  const health::OverrideFileStatus& o = *f.overrides;
  out += "<section id=\"overrides\"><h2>Health overrides <small><code>" + EscapeHTML(o.file) +
         "</code></small></h2>";
  // This does not return: the rules in force are still listed below the error.
  if (!o.error.empty()) {
    out +=
        "<p><span class=\"tag bad\">file refused, the rules read before stay</span></p>"
        "<pre class=\"error\">" +
        EscapeHTML(o.error) + "</pre>";
  }
  if (o.rules->empty()) {
    out += "<p class=\"none\">No rules.</p></section>";
    return;
  }
  out +=
      "<table><thead><tr><th>Match</th><th>Status</th><th>Until</th><th>State</th>"
      "<th>Note</th></tr></thead><tbody>";
  for (const health::OverrideRule& r : *o.rules) {
    // Judged at the page's own time, so the state agrees with the "Page made" time in the header.
    const bool active = r.ActiveAt(f.now);
    out += "<tr>";
    Cell(out, "Match", "<code>" + EscapeHTML(r.match.pattern()) + "</code>");
    Cell(out, "Status", r.up ? "up" : "<strong>down</strong>");
    // A rule without an end time gets words instead of a date.
    if (r.until) {
      std::string until;
      When(until, *r.until, f.now);
      Cell(out, "Until", until);
    } else {
      Cell(out, "Until", "<span class=\"none\">no end</span>");
    }
    Cell(out, "State",
         active ? "<span class=\"tag bad\">active</span>" : "<span class=\"tag\">expired</span>");
    // An empty note still gets its cell, which keeps the row complete.
    Cell(out, "Note", EscapeHTML(r.note));
    out += "</tr>";
  }
  out += "</tbody></table></section>";
}

// The nets map: its file, size and age, and the last failed read while it is the news.
void Nets(std::string& out, const Facts& f) {
  // Without a nets map the whole section is left out, whereas the GeoIP section stays and says
  // that nothing is loaded.
  if (!f.nets_configured) return;
  out += "<section id=\"nets\"><h2>Nets map</h2>";
  out +=
      "<table><thead><tr><th>File</th><th>Entries</th><th>Loaded</th><th>Errors</th>"
      "</tr></thead><tbody><tr>";
  Cell(out, "File", "<code>" + EscapeHTML(f.nets.file) + "</code>");
  Cell(out, "Entries", f.nets.loaded ? std::to_string(f.nets.entries) : "none loaded");
  std::string loaded;
  // Without this test a map that never loaded would show a date in 1970; the cell stays empty
  // instead.
  if (f.nets.loaded) When(loaded, f.nets.loaded_at, f.now);
  Cell(out, "Loaded", loaded);
  std::string errors = std::to_string(f.nets.load_errors);
  // The count is always shown; the message comes below it only while last_error is set.
  if (!f.nets.last_error.empty()) {
    errors += "<pre class=\"error\">" + EscapeHTML(f.nets.last_error) + "</pre>";
  }
  Cell(out, "Errors", errors);
  out += "</tr></tbody></table></section>";
}

void GeoIP(std::string& out, const Facts& f) {
  out += "<section id=\"geoip\"><h2>GeoIP databases</h2>";
  // The heading is already written, so this branch has to close the section itself before it
  // returns.
  if (!f.geoip_configured || f.geoip.empty()) {
    out += "<p class=\"none\">No GeoIP database loaded.</p></section>";
    return;
  }
  out +=
      "<table><thead><tr><th>Database</th><th>File</th><th>Type</th><th>Built</th>"
      "<th>Loaded</th></tr></thead><tbody>";
  for (const geoip2::DatabaseStatus& d : f.geoip) {
    out += "<tr>";
    Cell(out, "Database", "<strong>" + EscapeHTML(d.database) + "</strong>");
    Cell(out, "File", "<code>" + EscapeHTML(d.file) + "</code>");
    Cell(out, "Type", EscapeHTML(d.type));
    std::string built;
    When(built,
         std::chrono::system_clock::time_point(std::chrono::seconds(
             static_cast<int64_t>(std::min<uint64_t>(d.build_epoch, INT64_MAX / 2)))),
         f.now);
    Cell(out, "Built", built);
    std::string loaded;
    When(loaded, d.loaded_at, f.now);
    Cell(out, "Loaded", loaded);
    out += "</tr>";
  }
  out += "</tbody></table></section>";
}

std::string Base64(const unsigned char* data, size_t n) {
  // EVP_EncodeBlock writes 4 characters for every 3 bytes begun, and then a NUL, which the extra
  // byte is for. A 32-byte digest needs 4 * 11 + 1 = 45 bytes; the call returns 44, and the resize
  // below drops the NUL.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  const int len =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<size_t>(len));
  return out;
}

}  // namespace

const std::string& ContentSecurityPolicy() {
  // Built on the first call and then kept, since the stylesheet is a constant; initialising a
  // local static is safe when several threads call at once.
  static const std::string policy = [] {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    ::SHA256(reinterpret_cast<const unsigned char*>(kStyle.data()), kStyle.size(), digest);
    // Everything is denied except a style element whose content has this digest. A second style
    // element, a script or an image added to the page would be blocked by the browser until the
    // policy names it.
    return "default-src 'none'; style-src 'sha256-" + Base64(digest, sizeof digest) +
           "'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
  }();
  return policy;
}

std::string RenderHTML(const Facts& f) {
  std::string out;
  // Only a starting size to save reallocations; a longer page simply grows the string.
  out.reserve(16384);
  out +=
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>Waypost status";
  if (!f.id.empty()) out += " · " + EscapeHTML(f.id);
  out += "</title><style>";
  // Must go in unchanged, with nothing between it and the tags: a single extra space or newline
  // would change the digest, and the browser would drop all styling.
  out += kStyle;
  out += "</style></head><body>";
  // Comes before main is opened, because Instance writes the page's header element. The sections
  // after it each close what they open, also when they return early, so they can be reordered
  // freely.
  Instance(out, f);
  out += "<main>";
  Zones(out, f);
  Top(out, f);
  Health(out, f);
  Overrides(out, f);
  GeoIP(out, f);
  Nets(out, f);
  out +=
      "</main><footer>The same facts as JSON: <a href=\"/status.json\">/status.json</a>; "
      "metrics: <a href=\"/metrics\">/metrics</a>.</footer></body></html>\n";
  return out;
}

}  // namespace status

/*
 * Holds the live page as constant pieces of text and joins them into one HTML document, together
 * with the Content-Security-Policy that lets a browser run it. The page and the policy both take
 * their style and script from the same two sources, because the policy names each block by the
 * digest of its exact bytes. The joined strings are built on first use and then kept, so they can
 * be asked for in whatever order. Apart from that, withLiveAdvice adds a hint to a scale's error
 * text, from one of two tables chosen by the kind of scale.
 */
#include "local/live_page.h"

#include <array>
#include <cstdint>

#include "base/sha256.h"
#include "base/text.h"
#include "local/weights_endpoint.h"
#include "platform/process.h"

namespace kelvarn {

namespace {

// Large type and plain colours: read from across the office. Each state
// has its own colour and its own word, so neither is needed alone.
constexpr std::string_view style = R"css(
:root { color-scheme: light; --ink: #1d2430; --muted: #5d6675; --card: #ffffff; --page: #eef1f5;
  --stable: #1f7a3a; --motion: #a15c00; --over: #b3261e; --zero: #2f5f9e; --none: #6b7280; }
* { box-sizing: border-box; }
body { margin: 0; font: 16px/1.4 system-ui, "Segoe UI", sans-serif; color: var(--ink);
  background: var(--page); }
header { display: flex; flex-wrap: wrap; align-items: baseline; gap: 0 1em; padding: 14px 24px;
  background: #1d2430; color: #fff; }
header h1 { margin: 0; font-size: 20px; font-weight: 600; }
#yard { color: #c9d1dc; }
#agent { margin-left: auto; color: #c9d1dc; font-size: 14px; }
#notice { margin: 24px; padding: 16px 20px; border-radius: 8px; background: #fff;
  font-size: 20px; border-left: 6px solid var(--zero); }
#notice.down { border-left-color: var(--over); }
main { display: grid; grid-template-columns: repeat(auto-fill, minmax(min(340px, 100%), 1fr));
  gap: 20px; padding: 24px; }
.scale { background: var(--card); border-radius: 10px; padding: 18px 22px; min-width: 0;
  box-shadow: 0 1px 3px rgba(0,0,0,.12); border-top: 8px solid var(--none);
  container-type: inline-size; }
@media (max-width: 480px) {
  header { padding: 12px 14px; }
  main { gap: 12px; padding: 12px; }
  #notice { margin: 12px; }
  .scale { padding: 14px 16px; }
}
.scale.stable { border-top-color: var(--stable); }
.scale.motion { border-top-color: var(--motion); }
.scale.over { border-top-color: var(--over); }
.scale.zero { border-top-color: var(--zero); }
.head { display: flex; justify-content: space-between; align-items: baseline; gap: 1em; }
.name { margin: 0; font-size: 20px; font-weight: 600; overflow-wrap: anywhere; }
.link { font-size: 14px; white-space: nowrap; }
.link::before { content: "\25CF  "; }
.link.on { color: var(--stable); }
.link.off { color: var(--over); }
.reach { margin: 2px 0 0; color: var(--muted); font-size: 14px; overflow-wrap: anywhere; }
.reach:empty { display: none; }
/* The number shrinks with its card, so six digits and their decimals fit a
   phone's width; what still doesn't fit wraps, the unit first. */
.weight { display: flex; flex-wrap: wrap; align-items: baseline; column-gap: 8px;
  margin: 10px 0 4px; font-variant-numeric: tabular-nums; }
.kg { font-size: clamp(28px, 12cqi, 64px); font-weight: 700; letter-spacing: -1px; min-width: 0;
  overflow-wrap: anywhere; }
.unit { font-size: clamp(16px, 5cqi, 24px); color: var(--muted); }
.scale.stale .kg { color: var(--none); }
.status { display: flex; justify-content: space-between; align-items: center; gap: 1em; }
.state { padding: 3px 12px; border-radius: 999px; color: #fff; font-weight: 600;
  white-space: nowrap; background: var(--none); }
.stable .state { background: var(--stable); }
.motion .state { background: var(--motion); }
.over .state { background: var(--over); }
.zero .state { background: var(--zero); }
.age { color: var(--muted); font-size: 14px; }
.stale .age { color: var(--ink); font-weight: 600; }
.error { margin: 12px 0 0; padding: 8px 12px; border-radius: 6px; background: #fdecea;
  color: #7a1c16; overflow-wrap: anywhere; }
.error:empty { display: none; }
details { margin-top: 12px; color: var(--muted); font-size: 14px; }
summary { cursor: pointer; }
pre.raw { margin: 6px 0 0; padding: 8px; background: #f4f6f8; border-radius: 6px;
  white-space: pre-wrap; overflow-wrap: anywhere; font-size: 13px; }
)css";

// Every text from the agent or an indicator goes in through textContent,
// never as markup. Requests go to this page's own origin only.
constexpr std::string_view scriptTemplate = R"js(
"use strict";
const refreshEvery = 1000, answerWithin = 2500, usualPollMs = 250;
const noScales = "Add your scales in Kelvarn under Settings, Scales";
const notAnswering = "Kelvarn Scales isn't answering on this computer " +
  "(is the Kelvarn Scales service running? Open @PROGRAM@ to see its status)";
const list = document.getElementById("scales");
const notice = document.getElementById("notice");
const cards = new Map();
let clockGap = 0;  // this browser's clock minus the agent's

function part(tag, cls, parent) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (parent) parent.appendChild(e);
  return e;
}

function newCard(id) {
  const card = { lastWeightAt: null, downSince: null, pollMs: usualPollMs, tone: "none",
                 word: "no reading", connected: false };
  card.root = part("section", "scale");
  card.root.dataset.scale = id;
  const head = part("div", "head", card.root);
  card.name = part("h2", "name", head);
  card.link = part("span", "link", head);
  card.reach = part("p", "reach", card.root);
  const weight = part("div", "weight", card.root);
  card.kg = part("span", "kg", weight);
  part("span", "unit", weight).textContent = "kg";
  const status = part("div", "status", card.root);
  card.state = part("span", "state", status);
  card.age = part("span", "age", status);
  card.error = part("p", "error", card.root);
  const more = part("details", "", card.root);
  part("summary", "", more).textContent = "Details for support";
  card.raw = part("pre", "raw", more);
  return card;
}

// RFC 3339 with up to nine fraction digits; Date takes three.
function timeOf(text) {
  return Date.parse(String(text).replace(/(\.\d{3})\d+/, "$1"));
}

function stateOf(s) {
  if (!s.connected) return ["no reading", "none"];
  if (s.overload) return ["over capacity", "over"];
  if (s.at_zero) return ["at zero", "zero"];
  if (s.stable) return ["stable", "stable"];
  return ["in motion", "motion"];
}

function kgText(kg, decimals) {
  const d = Math.min(Math.max(Number(decimals) || 0, 0), 3);
  return new Intl.NumberFormat("en-GB", { minimumFractionDigits: d, maximumFractionDigits: d })
    .format(kg);
}

function counted(n, unit) {
  return n + " " + unit + (n === 1 ? "" : "s");
}

// How long ago, in words: "just now", "12 seconds ago", "3 minutes ago".
function ago(ms) {
  const s = Math.floor(Math.max(ms, 0) / 1000);
  if (s < 1) return "just now";
  if (s < 60) return counted(s, "second") + " ago";
  const m = Math.floor(s / 60);
  if (m < 60) return counted(m, "minute") + " ago";
  const h = Math.floor(m / 60);
  if (h < 48) return counted(h, "hour") + " ago";
  return counted(Math.floor(h / 24), "day") + " ago";
}

// A time of the agent's clock as this browser's clock shows it; with the
// date once it is a day old.
function clockText(at, now) {
  const local = new Date(at + clockGap);
  if (now - at < 20 * 3600 * 1000) return local.toLocaleTimeString("en-GB");
  return local.toLocaleString("en-GB", { dateStyle: "medium", timeStyle: "medium" });
}

// A reading is stale once three polls, and at least 3 s, have brought
// nothing newer: a slow-polled scale is not stale between its polls.
function staleAfter(card) {
  return Math.max(3000, 3 * card.pollMs);
}

function rawText(raw) {
  if (!raw || typeof raw !== "object") return "no raw data";
  const rows = [];
  for (const [key, value] of Object.entries(raw)) {
    if (key === "lines" && Array.isArray(value)) {
      rows.push("recent lines:");
      for (const line of value) rows.push("  " + String(line));
    } else {
      rows.push(key + ": " + JSON.stringify(value));
    }
  }
  return rows.length ? rows.join("\n") : "no raw data";
}

// What the scale's reader counted, and its last frames, for support.
function supportText(c) {
  if (!c || typeof c !== "object") return "";
  const f = c.failures || {};
  const named = [["time-out", f.timeout], ["refused", f.refused], ["reset", f.reset]];
  for (const [code, n] of Object.entries(f.exception || {})) named.push(["exception " + code, n]);
  named.push(["bad frame", f.bad_frame], ["no weight", f.no_weight], ["port lost", f.port_lost],
             ["other", f.other]);
  const rows = ["", "polls " + c.polls + ", readings " + c.readings + ", reconnects " + c.reconnects,
    "failures: " + named.map(([name, n]) => name + " " + (Number(n) || 0)).join(", ")];
  if (typeof c.last_round_trip_ms === "number")
    rows.push("round trip: last " + c.last_round_trip_ms + " ms, median " + c.median_round_trip_ms + " ms");
  rows.push("last reading: " + (c.last_reading_at ? String(c.last_reading_at) : "none yet"));
  if (Array.isArray(c.frames) && c.frames.length) {
    rows.push("recent frames:");
    for (const fr of c.frames)
      rows.push("  " + String(fr.at) + " " + String(fr.frame) + " " + String(fr.outcome) + ": " +
                String(fr.hex));
  }
  return rows.join("\n");
}

// The state in words and colour, and the age, never surer than the data: a
// stale reading, a scale not connected and an agent not answering are grey.
function showState(card, now, agentAnswers) {
  const since = card.lastWeightAt;
  const fresh = agentAnswers && card.connected && since !== null && now - since <= staleAfter(card);
  const stale = !fresh;
  let word = card.word, tone = card.tone, age;
  if (!agentAnswers) {
    word = "not known";
    age = since === null ? "no weight yet" : "last weighed " + ago(now - since);
  } else if (!card.connected) {
    const down = card.downSince !== null ? card.downSince : since;
    age = down === null ? "not connected yet" :
      "not connected since " + clockText(down, now) + " (" + ago(now - down) + ")";
  } else if (since === null) {
    age = "no weight yet";
  } else if (stale) {
    word = "stale";
    age = "stale: weighed " + ago(now - since);
  } else {
    age = "weighed " + ago(now - since);
  }
  card.root.className = "scale " + (fresh ? tone : "none") + (stale ? " stale" : "");
  card.state.textContent = word;
  card.age.textContent = age;
}

function showScale(card, s, now) {
  const [word, tone] = stateOf(s);
  card.word = word;
  card.tone = tone;
  card.connected = !!s.connected;
  const pollMs = Number(s.poll_ms);
  card.pollMs = pollMs > 0 ? pollMs : usualPollMs;
  if (card.connected && typeof s.weight_kg === "number") card.lastWeightAt = timeOf(s.read_at);
  const down = s.down_since ? timeOf(s.down_since) : NaN;
  card.downSince = card.connected || isNaN(down) ? null : down;
  card.name.textContent = s.name || s.scale_id;
  card.reach.textContent = s.reach || "";
  card.link.textContent = card.connected ? "connected" : "not connected";
  card.link.className = "link " + (card.connected ? "on" : "off");
  card.kg.textContent = typeof s.weight_kg === "number" ? kgText(s.weight_kg, s.decimals) : "\u2014";
  card.error.textContent = s.error || "";
  card.raw.textContent = rawText(s.raw) + supportText(s.support);
  showState(card, now, true);
}

function showNotice(text, down) {
  notice.textContent = text;
  notice.className = down ? "down" : "";
  notice.hidden = !text;
}

function byName(a, b) {
  return String(a.name).localeCompare(String(b.name)) ||
    String(a.scale_id).localeCompare(String(b.scale_id));
}

function show(doc) {
  const now = timeOf(doc.now);
  clockGap = Date.now() - now;
  document.getElementById("yard").textContent = doc.yard || "";
  document.getElementById("agent").textContent = "Kelvarn Scales " + (doc.version || "");
  const scales = Array.isArray(doc.scales) ? doc.scales.slice().sort(byName) : [];
  const seen = new Set();
  for (const s of scales) {
    const id = String(s.scale_id);
    seen.add(id);
    let card = cards.get(id);
    if (!card) cards.set(id, card = newCard(id));
    showScale(card, s, now);
    list.appendChild(card.root);  // keeps the sorted order
  }
  for (const [id, card] of cards) {
    if (seen.has(id)) continue;
    card.root.remove();
    cards.delete(id);
  }
  showNotice(scales.length ? "" : noScales, false);
}

function showDown() {
  const now = Date.now() - clockGap;
  for (const card of cards.values()) {
    card.link.textContent = "not known";
    card.link.className = "link off";
    showState(card, now, false);
  }
  showNotice(notAnswering, true);
}

async function refresh() {
  const stop = new AbortController();
  const timer = setTimeout(() => stop.abort(), answerWithin);
  try {
    const r = await fetch("/live", { cache: "no-store", credentials: "omit", mode: "same-origin",
                                     redirect: "error", signal: stop.signal });
    if (!r.ok) throw new Error("status " + r.status);
    show(await r.json());
    document.body.dataset.state = "shown";
  } catch (e) {
    showDown();
    document.body.dataset.state = "down";
  } finally {
    clearTimeout(timer);
    setTimeout(refresh, refreshEvery);
  }
}

refresh();
)js";

// The script with the program's name as this system spells it.
const std::string& script() {
    // Filled once, on the first call, and the same string is handed out from then on. livePage
    // embeds it and livePagePolicy digests it; if either used scriptTemplate directly, the digest
    // would no longer match the script on the page and the browser would refuse to run it.
    static const std::string text = [] {
        std::string filled(scriptTemplate);
        constexpr std::string_view slot = "@PROGRAM@";
        // The slot must be in the template: without it find gives npos and replace throws
        // std::out_of_range. Only the first occurrence is filled, and the template has just one.
        // The name lands inside a double-quoted JavaScript string, so it must hold no double
        // quote, backslash or line break.
        filled.replace(filled.find(slot), slot.size(), platform::executableName);
        return filled;
    }();
    return text;
}

// The advice beside the common faults of a scale's network connection, as
// staff at the PC can act on them; a message with advice of its own keeps it.
struct faultAdvice {
    // Written in lower case, because it is looked up in a lower-cased copy of the message. It must
    // not be empty: an empty cause is found in every text. That is also why the size in faultTable
    // has to equal the number of rows, since std::array fills missing rows with empty ones.
    std::string_view cause;  // how the message ends, or what it holds
    // Kept without brackets of its own; withLiveAdvice puts them around it.
    std::string_view advice;
};

using faultTable = std::array<faultAdvice, 6>;

// An indicator on the network, read over Modbus TCP.
constexpr faultTable indicatorFaults = {{
    {"connection refused", "is the indicator switched on, and is its Modbus TCP port the one set "
                           "in Kelvarn?"},
    {"timed out", "is the indicator switched on and on this PC's network? check its address in "
                  "Kelvarn"},
    {"no route to host", "is this PC on the indicator's network? check its address in Kelvarn"},
    {"unreachable", "is this PC on the indicator's network? check its address in Kelvarn"},
    {"the connection was reset", "another program may hold the indicator's only connection"},
    {"the connection was closed", "another program may hold the indicator's only connection"},
}};

// A serial server between the network and the indicator's serial line.
constexpr faultTable serialServerFaults = {{
    {"connection refused", "is the serial server switched on, and is its TCP port the one set "
                           "in Kelvarn?"},
    {"timed out", "is the serial server switched on and on this PC's network? check its address "
                  "in Kelvarn"},
    {"no route to host", "is this PC on the serial server's network? check its address in Kelvarn"},
    {"unreachable", "is this PC on the serial server's network? check its address in Kelvarn"},
    {"the connection was reset", "another program may hold the serial server's only connection"},
    {"the connection was closed", "another program may hold the serial server's only connection"},
}};

// The network faults' advice for the kind; none for a port of this PC,
// whose messages bring their own.
const faultTable* networkFaults(scaleKind kind) {
    // Asked before the serial server question, so a scale on a port of this PC gets no table
    // whatever the answer to that would be. Callers have to check for null.
    if (onLocalPort(kind)) return nullptr;
    return throughSerialServer(kind) ? &serialServerFaults : &indicatorFaults;
}

// The text starts right after the opening bracket, so the doctype is the first thing in the
// document; anything but white space or a comment before it would put browsers in quirks mode. It
// ends directly on the style tag, so that what follows in the block is the style and nothing else.
constexpr std::string_view pageHead = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="referrer" content="no-referrer">
<title>Kelvarn Scales: live weights</title>
<style>)html";

// The script tag comes after the elements it works on: the script looks up "scales" and "notice"
// as soon as it runs, and would get null for both if it stood in the head. The body's state
// "loading" lasts until the first fetch ends, when the script sets it to "shown" or "down".
constexpr std::string_view pageBody = R"html(</style>
</head>
<body data-state="loading">
<header><h1>Kelvarn Scales</h1><span id="yard"></span><span id="agent"></span></header>
<p id="notice" hidden></p>
<main id="scales"></main>
<noscript><p id="noscript">This page needs JavaScript to show the weights.</p></noscript>
<script>)html";

// Closes the script with no line feed before the tag, since that byte would count as part of the
// script and change its digest. For the same kind of reason the script's text must never contain
// its own closing tag, even in a string or a comment: the HTML parser would end the block there.
constexpr std::string_view pageEnd = "</script>\n</body>\n</html>\n";

// Standard base64 with padding: each three bytes make a 24-bit number, read out as four 6-bit
// digits from the top. The single byte 0x4d gives n = 0x4d0000, digits 19 and 16, hence "TQ==".
// Empty input gives an empty string.
std::string base64(const std::string& bytes) {
    static constexpr std::string_view digits =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // The step through uint8_t matters where char is signed: a byte such as 0xff would
        // otherwise widen to a negative number and set bits above its own eight.
        std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
        // Bytes missing from the last group leave their bits zero, and the two conditions below
        // write '=' in place of the digits that would hold only such bits.
        if (i + 1 < bytes.size()) n |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size()) n |= std::uint8_t(bytes[i + 2]);
        out += digits[(n >> 18) & 63];
        out += digits[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? digits[(n >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? digits[n & 63] : '=';
    }
    return out;
}

// Turns pairs of hex digits back into bytes: "4d" gives 4 << 4 | 13, which is 0x4d. It checks
// nothing, so the caller must pass digits from 0-9 and lower-case a-f only; an upper-case 'A'
// would come out as -22 instead of 10.
std::string bytesOfHex(std::string_view hex) {
    auto value = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    std::string bytes;
    // Testing i + 1 keeps the second digit of the pair in range, leaves out an unpaired last
    // digit, and holds for empty input, where size() - 1 would wrap round to a huge number.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += char(value(hex[i]) << 4 | value(hex[i + 1]));
    return bytes;
}

}  // namespace

// Searches a lower-cased copy but returns the message in its own spelling. For an indicator on the
// network, "Read timed out" becomes "Read timed out (is the indicator switched on and on this PC's
// network? check its address in Kelvarn)".
std::string withLiveAdvice(std::string_view message, scaleKind kind) {
    std::string text(message);
    const faultTable* faults = networkFaults(kind);
    // A closing bracket at the end is taken as the sign of advice already given. It also makes a
    // second call harmless, since a text this function has added to ends in one. An empty text
    // means no error and stays empty.
    if (!faults || text.empty() || text.ends_with(')')) return text;
    std::string lower = lowerAscii(text);
    // The order of the table decides, not the place in the message: a text holding both "timed
    // out" and "connection refused" gets the advice for the refusal, which is listed first. A more
    // specific cause therefore belongs above a broader one.
    for (const faultAdvice& fault : *faults)
        if (lower.find(fault.cause) != std::string::npos)
            return text + " (" + std::string(fault.advice) + ")";
    return text;
}

// Uses the numeric IPv4 address because the local server listens on IPv4 loopback alone, while
// "localhost" may resolve to ::1 first. The port is the fixed localPort, not the one a running
// server reports, so the address holds only while the server is started on that port.
std::string liveViewAddress() { return "http://127.0.0.1:" + std::to_string(localPort) + "/"; }

std::string policyDigest(std::string_view block) {
    // The policy wants base64 of the 32 raw digest bytes, not of their 64 hex digits, hence the
    // way back through bytesOfHex. 32 bytes make ten full groups and one of two bytes, so the
    // result is 44 characters ending in one '='. The single quotes a policy needs around it are
    // left to the caller.
    return "sha256-" + base64(bytesOfHex(sha256Hex(block)));
}

const std::string& livePage() {
    // Joined with nothing in between: a byte added next to the style or the script would fall
    // inside its tags, and the browser would block it as not matching the digest. The line feed
    // that opens both raw strings is part of the block and is digested along with the rest.
    static const std::string page = std::string(pageHead) + std::string(style) +
                                    std::string(pageBody) + script() +
                                    std::string(pageEnd);
    return page;
}

const std::string& livePagePolicy() {
    // Whatever isn't named falls back to default-src 'none', but frame-ancestors, base-uri and
    // form-action have no such fallback and must be spelled out. The digests cover whole style and
    // script blocks only, so an onclick or style attribute added to the HTML would be blocked.
    // connect-src 'self' is what lets the script fetch its data. The pieces hold no line breaks,
    // as the text has to fit in one header value.
    static const std::string policy =
        "default-src 'none'; script-src '" + policyDigest(script()) + "'; style-src '" +
        policyDigest(style) +
        "'; connect-src 'self'; img-src 'none'; frame-ancestors 'none'; base-uri 'none'; "
        "form-action 'none'";
    return policy;
}

}  // namespace kelvarn

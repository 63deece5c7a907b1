/*
 * Builds the live weights page and the Content-Security-Policy to be sent with it, each made once
 * from constants and then handed out by reference. livePage joins head, style, body and script
 * into one document that holds no readings; its script then fetches /live again and again and
 * fills in a card for each scale. livePagePolicy hashes the same style and script constants, so
 * the browser accepts those two inline blocks and no others. What stands between the tags must
 * therefore stay byte for byte what was hashed, or the browser drops the block.
 */
#include "agent/live_page.h"

#include <array>
#include <cstdint>

#include "agent/local_server.h"
#include "base/sha256.h"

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
main { display: grid; grid-template-columns: repeat(auto-fill, minmax(340px, 1fr)); gap: 20px;
  padding: 24px; }
.scale { background: var(--card); border-radius: 10px; padding: 18px 22px;
  box-shadow: 0 1px 3px rgba(0,0,0,.12); border-top: 8px solid var(--none); }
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
.weight { margin: 10px 0 4px; font-variant-numeric: tabular-nums; white-space: nowrap; }
.kg { font-size: 64px; font-weight: 700; letter-spacing: -1px; }
.unit { font-size: 24px; margin-left: 8px; color: var(--muted); }
.scale.stale .kg { color: var(--none); }
.status { display: flex; justify-content: space-between; align-items: center; gap: 1em; }
.state { padding: 3px 12px; border-radius: 999px; color: #fff; font-weight: 600;
  white-space: nowrap; background: var(--none); }
.stable .state { background: var(--stable); }
.motion .state { background: var(--motion); }
.over .state { background: var(--over); }
.zero .state { background: var(--zero); }
.age { color: var(--muted); font-size: 14px; }
.stale .age { color: var(--over); font-weight: 600; }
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
constexpr std::string_view script = R"js(
"use strict";
const refreshEvery = 1000, staleAfter = 3000, answerWithin = 2500;
const noScales = "Add your scales in Kelvarn under Settings, Scales";
const notAnswering = "Kelvarn Scales isn't answering on this computer " +
  "(is the Kelvarn Scales service running? Open KelvarnScales.exe to see its status)";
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
  const card = { lastWeightAt: null };
  card.root = part("section", "scale");
  card.root.dataset.scale = id;
  const head = part("div", "head", card.root);
  card.name = part("h2", "name", head);
  card.link = part("span", "link", head);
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

function ageText(ms) {
  const s = Math.max(ms, 0) / 1000;
  if (s < 60) return s.toFixed(1) + " s ago";
  if (s < 3600) return Math.floor(s / 60) + " min ago";
  return Math.floor(s / 3600) + " h ago";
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

function showAge(card, now) {
  const since = card.lastWeightAt;
  const stale = !card.connected || since === null || now - since > staleAfter;
  card.root.classList.toggle("stale", stale);
  if (since === null) card.age.textContent = "no weight yet";
  else card.age.textContent = (stale ? "stale: weighed " : "weighed ") + ageText(now - since);
}

function showScale(card, s, now) {
  const [word, tone] = stateOf(s);
  card.connected = !!s.connected;
  if (card.connected && typeof s.weight_kg === "number") card.lastWeightAt = timeOf(s.read_at);
  card.root.className = "scale " + tone;
  card.name.textContent = s.name || s.scale_id;
  card.link.textContent = card.connected ? "connected" : "not connected";
  card.link.className = "link " + (card.connected ? "on" : "off");
  card.kg.textContent = typeof s.weight_kg === "number" ? kgText(s.weight_kg, s.decimals) : "\u2014";
  card.state.textContent = word;
  card.error.textContent = s.error || "";
  card.raw.textContent = rawText(s.raw);
  showAge(card, now);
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
    card.connected = false;
    card.link.textContent = "not known";
    card.link.className = "link off";
    showAge(card, now);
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

// Ends right at the opening style tag, since the browser hashes everything inside the element,
// including the newline that the style constant starts with. Even a space added after the tag here
// would change the hash, and the page would show without its styling.
constexpr std::string_view pageHead = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="referrer" content="no-referrer">
<title>Kelvarn Scales: live weights</title>
<style>)html";

// The script looks up the scales and notice elements as soon as it runs, and yard and agent when
// an answer arrives, so these ids must match it and the script tag must come after them. The
// data-state value starts as loading and becomes shown or down after each fetch.
constexpr std::string_view pageBody = R"html(</style>
</head>
<body data-state="loading">
<header><h1>Kelvarn Scales</h1><span id="yard"></span><span id="agent"></span></header>
<p id="notice" hidden></p>
<main id="scales"></main>
<noscript><p id="noscript">This page needs JavaScript to show the weights.</p></noscript>
<script>)html";

// Starts with the closing script tag itself, so nothing is added to the hashed text. The browser
// ends the script at the first such tag it meets, so the script constant must not contain one, not
// even inside a JavaScript string or comment.
constexpr std::string_view pageEnd = "</script>\n</body>\n</html>\n";

// Standard base64 with padding, the form a policy hash is written in. Each three bytes are packed
// into 24 bits and read back as four 6-bit digits; empty input gives an empty string. For example,
// the two bytes "Ma" (0x4D, 0x61) pack to 0x4D6100, whose first three digits are 19, 22 and 4,
// giving "TWE=".
std::string base64(const std::string& bytes) {
    static constexpr std::string_view digits =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // The cast to uint8_t comes first because char may be signed. Without it a byte such as
        // 0xFF in the second or third place would widen to all ones and overwrite the bits of the
        // bytes before it.
        std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
        if (i + 1 < bytes.size()) n |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size()) n |= std::uint8_t(bytes[i + 2]);
        // Masking with 63 keeps each index within the 64 digits. The first two digits are needed
        // even when the group holds a single byte, as its 8 bits spill over into the second digit.
        out += digits[(n >> 18) & 63];
        out += digits[(n >> 12) & 63];
        // A missing byte is written as '=' instead of a digit made from its zero bits. A 32-byte
        // digest ends in a group of two bytes (i = 30), so it comes out as 44 characters, the last
        // of them '='.
        out += i + 1 < bytes.size() ? digits[(n >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? digits[n & 63] : '=';
    }
    return out;
}

// Turns hex text back into the bytes it stands for: "4f" becomes 4 << 4 | 15, the byte 79. Nothing
// is checked, so the caller must pass only the digits 0-9 and lower-case a-f.
std::string bytesOfHex(std::string_view hex) {
    auto value = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    std::string bytes;
    // Testing i + 1 keeps the read of the second digit inside the text; an odd digit left at the
    // end is dropped.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += char(value(hex[i]) << 4 | value(hex[i + 1]));
    return bytes;
}

}  // namespace

std::string liveViewAddress() { return "http://127.0.0.1:" + std::to_string(localPort) + "/"; }

// The policy wants base64 of the raw digest, not of its hex text, so the 64 hex digits are first
// turned back into 32 bytes. The result has no quotes around it; livePagePolicy adds the single
// quotes the policy syntax requires.
std::string policyDigest(std::string_view block) {
    return "sha256-" + base64(bytesOfHex(sha256Hex(block)));
}

// The text is the same for every request, because yard, version and weights arrive later through
// /live. The script sets its next fetch only once the last has ended, so fetches never overlap:
// one left unanswered is given up after 2500 ms and tried again 1000 ms later.
const std::string& livePage() {
    // Built on the first call; the language makes this initialisation safe when several threads
    // arrive at once, and the reference stays good until the program exits. The pieces become
    // std::string first because two string views can't be joined with +.
    static const std::string page = std::string(pageHead) + std::string(style) +
                                    std::string(pageBody) + std::string(script) +
                                    std::string(pageEnd);
    return page;
}

// Must go out with livePage's text, since the hashes fit only that style and script. Everything
// starts out forbidden, and connect-src 'self' then opens the one thing the script needs, its
// fetch of /live. A style attribute or an inline event handler added to the markup would be
// blocked, as the hashes cover only whole blocks.
const std::string& livePagePolicy() {
    // frame-ancestors, base-uri and form-action are spelled out because they don't fall back to
    // default-src; left out, they would be unrestricted.
    static const std::string policy =
        "default-src 'none'; script-src '" + policyDigest(script) + "'; style-src '" +
        policyDigest(style) +
        "'; connect-src 'self'; img-src 'none'; frame-ancestors 'none'; base-uri 'none'; "
        "form-action 'none'";
    return policy;
}

}  // namespace kelvarn

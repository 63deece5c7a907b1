// The live view: one page, compiled in, that shows every scale at a glance
// to staff at this PC (http://127.0.0.1:47100/). Its style and script are in
// the page itself and allowed by their digests alone, so the browser runs
// nothing else on it, and it reads only its own origin.
#pragma once

#include <string>
#include <string_view>

#include "scales/scale.h"

namespace kelvarn {

// Where staff open the page on this PC.
std::string liveViewAddress();

// What the page fetches once a second: the weights with each scale's raw data
// and decimals, for this PC's own origin only.
inline constexpr std::string_view liveDataPath = "/live";

// The page, HTML with its style and script inline.
const std::string& livePage();

// The page's Content-Security-Policy: nothing but its own style and script
// (by digest) and fetches from its own origin; never framed.
const std::string& livePagePolicy();

// A scale's error with the advice its network cause needs ("connection
// refused", "timed out", an unreachable network, a connection reset or
// closed) in brackets at the end, told of the indicator or of the serial
// server before it; one with advice already, of another cause, or of a scale
// on a port of this PC, as it is.
std::string withLiveAdvice(std::string_view message, scaleKind kind);

// "sha256-" and the base64 of the digest, as a policy names an inline block.
std::string policyDigest(std::string_view block);

}  // namespace kelvarn

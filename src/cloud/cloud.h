// The back-end client: named remote functions called over HTTPS, each a
// POST to <base URL>/rest/v1/rpc/<function> with the named parameters as
// one JSON object and the function's result as the JSON answer.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/errors.h"
#include "base/json.h"
#include "net/http.h"

namespace kelvarn {

// The settings every call uses. The environment is read once, at the first
// use (before the agent's tasks start); the key is never written anywhere.
// Base URL: the saved state's url once set, else KELVARN_URL, else the
// built-in default. API key: KELVARN_KEY, else the built-in default.
std::string rpcBaseUrl();
const std::string& rpcApiKey();
// The saved pairing state's url; an empty one leaves the base URL as it is.
void setRpcBaseUrl(std::string url);
// Whether the calls go to the built-in back end.
bool rpcBaseUrlIsBuiltIn();

// The largest answer body read; the rest is not read.
inline constexpr std::size_t rpcMaxBody = 1 << 20;

// What stands in an error's text for the API key or the token that a back
// end quoted from the request: its messages are logged and shown.
inline constexpr std::string_view hiddenSecret = "[hidden]";

// The back end's answer to a failed call; the key and the token it quoted
// are hiddenSecret.
struct rpcError {
    int Status = 0;       // the HTTP status, not read from JSON
    std::string Code;     // "code"
    std::string Message;  // "message"

    template <class F>
    void fields(F& f) {
        f("code", Code);
        f("message", Message);
    }

    // The message, else "Kelvarn answered <status>".
    std::string text() const;
    // The back end no longer knows the agent's token.
    bool notPaired() const { return Code == "28000"; }
};

// The error rpc returns for an answer of 300 or above: message text(),
// code() the status, detail() the back end's code, kind notPaired when
// notPaired() and backendAnswer otherwise.
error rpcFailure(const rpcError& answer);
// The rpcError an rpc call failed with, or nothing for any other failure
// (unreachable back end, unusable URL, undecodable result).
std::optional<rpcError> asRpcError(const error& e);

// Parameter values are JSON text in our byte forms: rawJson{encodeJson(v)}.
using rpcParams = std::map<std::string, rawJson>;

// The request for one call: the address is the base URL without its
// trailing "/", then "/rest/v1/rpc/" and the function; Authorization is sent
// only for a key in the form of a JSON Web Token. An unusable base URL is
// the error.
result<httpRequest> rpcRequest(std::string_view baseUrl, const std::string& apiKey,
                               std::string_view function, const rpcParams& params);

// The body of an answer below 300; rpcFailure, with the back end's code and
// message read from a JSON body, for 300 and above, with every one of the
// secrets cut out of them.
result<std::string> rpcAnswer(httpResponse response, const std::vector<std::string>& secrets = {});

// Calls the function and returns the answer body of a status below 300.
// Failures: the request builder's error for an unusable base URL; "can't
// reach Kelvarn: <cause>" when sending fails; rpcFailure for 300 and above.
result<std::string> rpcCall(const context& ctx, std::string_view function,
                            const rpcParams& params);

// Calls the function, ignoring the answer body.
inline result<> rpc(const context& ctx, std::string_view function, const rpcParams& params) {
    auto body = rpcCall(ctx, function, params);
    if (!body) return fail(std::move(body.error()));
    return {};
}

// Calls the function and decodes the answer into out when out is given; a
// body that doesn't decode gives the decoder's error unchanged.
template <class T>
result<> rpc(const context& ctx, std::string_view function, const rpcParams& params, T* out) {
    auto body = rpcCall(ctx, function, params);
    if (!body) return fail(std::move(body.error()));
    if (!out) return {};
    return decodeJson(std::string_view(*body), *out);
}

}  // namespace kelvarn

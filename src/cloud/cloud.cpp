/*
 * Calls named back-end functions by HTTP POST and sorts the answers into bodies and errors.
 * rpcCall takes the base URL and key from the one shared settings object, has rpcRequest build the
 * request, sends it and passes the answer to rpcAnswer. A failed answer becomes an rpcError with
 * the secrets cut out, then a general error through rpcFailure; asRpcError turns that back for
 * callers who need the status or code. The mutex guards the base URL alone, since the key never
 * changes once read.
 */
#include "cloud/cloud.h"

#include <mutex>
#include <utility>
#include <vector>

#include "base/product.h"
#include "base/text.h"
#include "net/http.h"
#include "platform/process.h"

namespace kelvarn {
namespace {

// A variable that is set but empty counts as unset.
std::string envOr(const char* name, std::string fallback) {
    std::optional<std::string> value = platform::env(name);
    return value && !value->empty() ? std::move(*value) : std::move(fallback);
}

struct settings {
    std::mutex mu;
    std::string baseUrl = envOr("KELVARN_URL", KELVARN_DEFAULT_URL);
    const std::string apiKey = envOr("KELVARN_KEY", KELVARN_DEFAULT_KEY);
};

// A local static is built once, at the first call, even when several threads arrive together.
settings& current() {
    static settings s;
    return s;
}

// substr stops at the end of the text, so a text shorter than the prefix compares unequal instead
// of being read past its end.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    return equalFoldAscii(text.substr(0, prefix.size()), prefix);
}

// Catches what no transport could send, before anything goes out.
result<> checkBaseUrl(std::string_view url) {
    std::size_t hostAt = startsWithNoCase(url, "https://") ? 8
                         : startsWithNoCase(url, "http://") ? 7
                                                            : 0;
    bool usable = hostAt != 0 && hostAt < url.size() && url[hostAt] != '/' &&
                  url.find_first_of(" \t\r\n") == std::string_view::npos;
    if (usable) return {};
    return fail("the back-end URL \"" + std::string(url) + "\" is not an http or https address");
}

std::string endpoint(std::string_view baseUrl, std::string_view function) {
    while (!baseUrl.empty() && baseUrl.back() == '/') baseUrl.remove_suffix(1);
    std::string url(baseUrl);
    url += "/rest/v1/rpc/";
    url += function;
    return url;
}

// What of the agent's secrets a back end that quotes the request in its
// error could echo: the API key, and the token as sent and as JSON has it.
std::vector<std::string> secretsIn(const rpcParams& params) {
    std::vector<std::string> secrets = {rpcApiKey()};
    if (auto token = params.find("p_token"); token != params.end()) {
        const std::string& json = token->second.text;
        // The text is a JSON string, so its first and last characters are the quotes; more than 2
        // means there is something between them. This form differs from the decoded one when the
        // token has escapes.
        if (json.size() > 2) secrets.push_back(json.substr(1, json.size() - 2));
        std::string decoded;
        if (decodeJson(std::string_view(json), decoded)) secrets.push_back(std::move(decoded));
    }
    // Too short to be a credential, and cutting it would garble the text.
    std::erase_if(secrets, [](const std::string& s) { return s.size() < 4; });
    return secrets;
}

// The text with every secret cut out: it is logged and shown on the console.
std::string withoutSecrets(std::string text, const std::vector<std::string>& secrets) {
    // The search resumes after the inserted marker, so a secret that is part of the marker can't
    // be found again without end. No secret may be empty: it would match at every position and the
    // loop would never finish. secretsIn drops those.
    for (const std::string& secret : secrets)
        for (size_t at = text.find(secret); at != std::string::npos;
             at = text.find(secret, at + hiddenSecret.size()))
            text.replace(at, secret.size(), hiddenSecret);
    return text;
}

rpcError answerError(const httpResponse& response, const std::vector<std::string>& secrets) {
    rpcError answer;
    (void)decodeJson(std::string_view(response.body), answer);  // a non-JSON body leaves it empty
    // With a body that isn't JSON only the status is left, and text() then says, for example,
    // "Kelvarn answered 502".
    answer.Status = response.status;
    answer.Code = withoutSecrets(std::move(answer.Code), secrets);
    answer.Message = withoutSecrets(std::move(answer.Message), secrets);
    return answer;
}

}  // namespace

// Returns a copy made under the lock, so a later setRpcBaseUrl can't change it in the caller's
// hands.
std::string rpcBaseUrl() {
    settings& s = current();
    std::lock_guard lock(s.mu);
    return s.baseUrl;
}

// Compares the exact text: the same address with a slash added counts as another back end.
bool rpcBaseUrlIsBuiltIn() { return rpcBaseUrl() == KELVARN_DEFAULT_URL; }

const std::string& rpcApiKey() { return current().apiKey; }

// The URL isn't judged here; an unusable one fails at the next call, in rpcRequest.
void setRpcBaseUrl(std::string url) {
    if (url.empty()) return;
    settings& s = current();
    std::lock_guard lock(s.mu);
    s.baseUrl = std::move(url);
}

std::string rpcError::text() const {
    if (!Message.empty()) return Message;
    return "Kelvarn answered " + std::to_string(Status);
}

error rpcFailure(const rpcError& answer) {
    errorKind kind = answer.notPaired() ? errorKind::notPaired : errorKind::backendAnswer;
    return error(answer.text(), kind).withCode(answer.Status).withDetail(answer.Code);
}

std::optional<rpcError> asRpcError(const error& e) {
    // These are the two kinds rpcFailure gives, so any other error didn't start as an answer.
    if (e.kind() != errorKind::notPaired && e.kind() != errorKind::backendAnswer)
        return std::nullopt;
    rpcError answer{e.code(), e.detail(), e.message()};
    // text() stood in for an empty message.
    if (answer.Message == rpcError{answer.Status, {}, {}}.text()) answer.Message.clear();
    return answer;
}

result<httpRequest> rpcRequest(std::string_view baseUrl, const std::string& apiKey,
                               std::string_view function, const rpcParams& params) {
    if (auto usable = checkBaseUrl(baseUrl); !usable) return fail(std::move(usable.error()));
    httpRequest request;
    request.url = endpoint(baseUrl, function);
    // An empty map would be written null; the gateway wants an object.
    request.body = params.empty() ? "{}" : encodeJson(params);
    request.headers.emplace_back("apikey", apiKey);
    // A JSON Web Token starts with the Base64 of {" and so with "ey"; other keys travel in the
    // apikey header alone.
    if (apiKey.starts_with("ey"))
        request.headers.emplace_back("Authorization", "Bearer " + apiKey);
    request.headers.emplace_back("Content-Type", "application/json");
    request.headers.emplace_back("User-Agent",
                                 std::string(serviceName) + "/" + std::string(productVersion));
    return request;
}

result<std::string> rpcAnswer(httpResponse response, const std::vector<std::string>& secrets) {
    if (response.status >= 300) return fail(rpcFailure(answerError(response, secrets)));
    return std::move(response.body);
}

result<std::string> rpcCall(const context& ctx, std::string_view function,
                            const rpcParams& params) {
    auto request = rpcRequest(rpcBaseUrl(), rpcApiKey(), function, params);
    if (!request) return fail(std::move(request.error()));
    auto response = httpPost(ctx, *request, rpcMaxBody);
    if (!response) return fail(wrap(std::move(response.error()), "can't reach Kelvarn"));
    return rpcAnswer(std::move(*response), secretsIn(params));
}

}  // namespace kelvarn

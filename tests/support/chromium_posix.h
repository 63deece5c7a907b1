// Headless Chromium for tests that check the weights endpoint as a real
// browser sees it: a page server on loopback, a page that fetches across
// origins, the browser that loads it and dumps the resulting DOM, and a
// browser kept open and asked about its page over the DevTools protocol.
// Linux only; callers run it in a network namespace of their own, so nothing
// the browser tries can leave the machine.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace kelvarn::test {

struct browserRun {
    std::string out;  // the DOM, or what the browser said when it printed none
    int status = -1;
    bool timedOut = false;
};

class headlessChromium {
public:
    // Looks for chromium on PATH.
    headlessChromium();

    bool found() const { return path_.has_value(); }
    static constexpr const char* missing = "chromium is not installed (apt-get install chromium)";

    // Loads the address in a fresh profile and returns the page's DOM once the
    // page's scripts have had their (virtual) time. Helpers left behind are
    // ended with the browser.
    browserRun load(const std::string& url, const std::vector<std::string>& extraFlags = {},
                    std::chrono::seconds limit = std::chrono::seconds(60)) const;

    const std::optional<std::string>& path() const { return path_; }

private:
    std::optional<std::string> path_;
};

// A headless browser that stays open on one address, in real time, and
// answers questions about its page over the DevTools protocol (a WebSocket on
// a loopback port of its own). Ended, with its helpers, when destroyed.
class openBrowser {
public:
    openBrowser(const headlessChromium& browser, const std::string& url,
                const std::vector<std::string>& extraFlags = {});
    ~openBrowser();
    openBrowser(const openBrowser&) = delete;
    openBrowser& operator=(const openBrowser&) = delete;

    // "" once connected, else why not.
    const std::string& problem() const { return problem_; }

    // The value of a script expression in the page (a promise awaited); null
    // when it threw or the browser didn't answer.
    nlohmann::json evaluate(const std::string& expression);
    // Waits until the expression's value equals `want`, asking every 50 ms;
    // the last value seen.
    nlohmann::json waitFor(const std::string& expression, const nlohmann::json& want,
                           std::chrono::milliseconds within);
    // The answer to one DevTools command, or null.
    nlohmann::json command(const std::string& method, nlohmann::json params = nlohmann::json::object());
    // The page as a PNG image; empty when the browser made none.
    std::string screenshot();

private:
    struct session;
    std::string problem_;
    std::unique_ptr<session> session_;
};

// A page that fetches the address with the method and shows in its
// <pre id="out"> either "read " and the body, or "refused " and the error's name.
std::string fetchingPage(const std::string& url, const std::string& method = "GET");

// Expressions about the live view's card of a scale: the text of its part
// with this class as the person sees it (innerText: nothing for a part that
// is folded away), and its classes; null when there is no such part.
std::string cardPartShown(const std::string& scaleId, const std::string& part);
std::string cardClasses(const std::string& scaleId);

// The text of the page's <pre id="out">, or the whole dump when it is missing.
std::string pageOutput(const std::string& dom);

// Serves one page at "/" on every loopback address of the namespace, so one
// server stands for several origins (localhost, 127.0.0.1, 127.0.0.2).
class pageServer {
public:
    explicit pageServer(std::string page);
    ~pageServer();
    pageServer(const pageServer&) = delete;
    pageServer& operator=(const pageServer&) = delete;

    // The port listened on; -1 when none could be opened.
    int port() const { return port_; }

private:
    std::string page_;
    httplib::Server server_;
    int port_ = -1;
    std::thread thread_;
};

}  // namespace kelvarn::test

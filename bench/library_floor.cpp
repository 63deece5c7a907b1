// What libcurl and OpenSSL alone leave in a process: the agent's HTTP and
// digest libraries initialised as the agent does, five POSTs to the back end
// on one kept connection through a multi handle, one SHA-256, and nothing
// else. The agent benchmark reads this program's footprint beside the
// agent's, so the agent's own share of its private memory shows.
//   library_floor URL   prints "ready" after the calls, then waits to be ended
#include <curl/curl.h>
#include <openssl/evp.h>

#include <unistd.h>

#include <iostream>

namespace {

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

bool post(CURLM* multi, CURL* call) {
    if (curl_multi_add_handle(multi, call) != CURLM_OK) return false;
    for (int running = 1; running;) {
        if (curl_multi_perform(multi, &running) != CURLM_OK) return false;
        if (running && curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) return false;
    }
    CURLcode done = CURLE_OK;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left))
        if (msg->msg == CURLMSG_DONE) done = msg->data.result;
    curl_multi_remove_handle(multi, call);
    return done == CURLE_OK;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: library_floor URL\n";
        return 2;
    }
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return 1;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (!EVP_Digest("kelvarn", 7, digest, &digestLength, EVP_sha256(), nullptr)) return 1;

    CURLM* multi = curl_multi_init();
    CURL* call = curl_easy_init();
    if (!multi || !call) return 1;
    curl_easy_setopt(call, CURLOPT_URL, argv[1]);
    curl_easy_setopt(call, CURLOPT_POSTFIELDS, R"({"p_readings":[]})");
    curl_easy_setopt(call, CURLOPT_WRITEFUNCTION, discard);
    for (int n = 0; n < 5; ++n)
        if (!post(multi, call)) return 1;
    std::cout << "ready" << std::endl;
    for (;;) ::pause();  // until a signal ends it, with everything still held
}

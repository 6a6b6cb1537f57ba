// The client of the remote texture cache: converted textures shared between
// machines under a key made of the architecture and the texture hash.
//
// Wire format: a lookup is a GET of baseUrl + "?app=texture&key=" + key; a
// store is a multipart POST to baseUrl of the file parts "app" ("texture"),
// "key" and "value" (the payload), each named "data". Both carry the headers
// "cache-control: no-cache" and "content-type: multipart/form-data".
//
// One client serves one texture conversion and knows the exact size of that
// texture's payload: only an answer 200 of exactly that size is a hit, and a
// body that grows beyond it ends the transfer. A 404, an empty body or a failed
// transfer (no server, a stall, a redirect to anything but https) is a silent
// miss; any other answer, one ended for its size included, is a miss with a
// warning. A failed store is harmless.
//
// Threads: each calling thread gets its own CurlHTTPSRequest, created on first
// use under the client's lock; a request is never shared between threads. The
// HTTPS layer's global set-up must have run; without it every lookup is a miss
// and every store fails, silently.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/io/net/curl_https_request.h"

// The base URL clients use unless told otherwise: the build-time setting, or
// the one a test has set (empty restores the build-time setting). Tests set it
// before any conversion starts.
std::string getTextureCacheBaseUrl();
void setTextureCacheBaseUrlForTesting(const std::string& url);

class TextureCacheClient {
public:
    // payloadSize: the size a hit must have. baseUrl ends with "/".
    explicit TextureCacheClient(uint64_t payloadSize, std::string baseUrl = getTextureCacheBaseUrl(),
                                uint32_t stallSeconds = CurlHTTPSRequest::kDefaultStallSeconds);
    ~TextureCacheClient();
    TextureCacheClient(const TextureCacheClient&) = delete;
    TextureCacheClient& operator=(const TextureCacheClient&) = delete;

    // The calling thread's request, created, initialised (a failed init leaves
    // it without a handle, so its transfers fail) and given the two headers on
    // first use.
    CurlHTTPSRequest& getRequest();

    // On a hit, true with data (owned by the caller) of size bytes.
    bool get(const std::string& key, uint32_t& size, std::unique_ptr<uint8_t[]>& data);
    // True when the transfer completed, whatever the server answered. The
    // request's body limit applies to the answer too: one longer than the
    // payload ends the transfer after the store was sent, and gives false.
    bool put(const std::string& key, uint32_t size, const uint8_t* data);

    const std::string& getBaseUrl() const { return baseUrl; }

private:
    std::string baseUrl;
    std::map<std::thread::id, std::unique_ptr<CurlHTTPSRequest>> requests;
    std::mutex lock;  // guards requests
    uint64_t payloadSize;
    uint32_t stallSeconds;
};

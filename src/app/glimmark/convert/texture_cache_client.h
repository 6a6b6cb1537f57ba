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
// body that grows beyond it ends the transfer. A 404 or an empty body is a
// silent miss; any other answer, one ended for its size included, is a miss
// with a warning. A failed store is harmless.
//
// A failed transfer (no server, a stall, a trickle, a transfer past its
// deadline, a TLS or protocol failure, a refused redirect) ends the cache for
// the whole run: every client of the run stops asking, transfers under way end
// within a second, and the failure is warned about once, naming the server and
// the reason. Only a server that is not there at all (connection refused,
// unknown host) or an HTTPS layer that is not set up stays quiet. A lookup that
// takes more than a third of the stall limit and gives no payload (a miss, or an
// answer that cannot be the texture) ends the cache the same way, its warning
// naming the time: such a server costs every texture that wait. A hit may take
// as long as the limits allow.
//
// The limits are the request's, per transfer: the stall limit for the connect
// and for every body byte, CurlHTTPSRequest::kMinSustainedBytesPerSecond over
// each window of the stall limit, and a deadline that follows from the payload,
// counted from the first connection, across redirects: a lookup may take the
// stall limit plus the time the payload takes at
// CurlHTTPSRequest::kMinBytesPerSecond, a store the same for what it sends.
//
// Threads: each calling thread gets its own CurlHTTPSRequest, created on first
// use under the client's lock; a request is never shared between threads. The
// HTTPS layer's global set-up must have run; without it every lookup is a miss
// and every store fails, silently.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/io/net/curl_https_request.h"

// What one run has learnt of the cache, shared by all its clients on every
// thread: once set, nobody asks the cache again.
class TextureCacheRun {
public:
    bool isAbandoned() const { return abandoned.load(std::memory_order_acquire); }
    // True for the one caller that abandoned the cache: it tells the user.
    bool abandon() { return !abandoned.exchange(true, std::memory_order_acq_rel); }
    const std::atomic<bool>& getAbandonedFlag() const { return abandoned; }
    // A new run with a fresh start; only while no client of the old one exists.
    void reset() { abandoned.store(false, std::memory_order_release); }

private:
    std::atomic<bool> abandoned{false};
};

// The process's run: one batch run per process.
TextureCacheRun& getTextureCacheRun();

// The base URL and stall limit clients use unless told otherwise: the
// build-time setting and the HTTPS layer's default, or those a test has set
// (an empty url restores both), which also starts the process's run afresh.
// Tests set them before any conversion starts.
std::string getTextureCacheBaseUrl();
uint32_t getTextureCacheStallSeconds();
void setTextureCacheBaseUrlForTesting(const std::string& url,
                                      uint32_t stallSeconds = CurlHTTPSRequest::kDefaultStallSeconds);

class TextureCacheClient {
public:
    // payloadSize: the size a hit must have. baseUrl ends with "/".
    explicit TextureCacheClient(uint64_t payloadSize, std::string baseUrl = getTextureCacheBaseUrl(),
                                uint32_t stallSeconds = getTextureCacheStallSeconds(),
                                TextureCacheRun& run = getTextureCacheRun());
    ~TextureCacheClient();
    TextureCacheClient(const TextureCacheClient&) = delete;
    TextureCacheClient& operator=(const TextureCacheClient&) = delete;

    // The calling thread's request, created, initialised (a failed init leaves
    // it without a handle, so its transfers fail) and given the two headers on
    // first use.
    CurlHTTPSRequest& getRequest();

    // On a hit, true with data (owned by the caller) of size bytes. Once the run
    // has abandoned the cache, false without a transfer.
    bool get(const std::string& key, uint32_t& size, std::unique_ptr<uint8_t[]>& data);
    // True when the transfer completed, whatever the server answered. The
    // request's body limit applies to the answer too: one longer than the
    // payload ends the transfer after the store was sent, and gives false.
    // Once the run has abandoned the cache, false without a transfer.
    bool put(const std::string& key, uint32_t size, const uint8_t* data);

    const std::string& getBaseUrl() const { return baseUrl; }

private:
    enum class Answer {
        hit,
        miss,           // 404 or an empty body: the ordinary miss
        notTheTexture,  // an answer that cannot be the payload, warned of
        failed,         // no answer: a failed or cancelled transfer, seen to by abandonAfter
    };

    Answer lookUp(CurlHTTPSRequest& request, const std::string& url, const std::string& safeKey, uint32_t& size,
                  std::unique_ptr<uint8_t[]>& data);
    // After a failed transfer of request: the run abandons the cache.
    void abandonAfter(const CurlHTTPSRequest& request);
    // After a lookup begun at start that gave no payload: a cache that took more
    // than a third of the stall limit for it is abandoned by the run.
    void abandonIfSlow(const CurlHTTPSRequest& request, std::chrono::steady_clock::time_point start, Answer answer);

    std::string baseUrl;
    std::map<std::thread::id, std::unique_ptr<CurlHTTPSRequest>> requests;
    std::mutex lock;  // guards requests
    uint64_t payloadSize;
    uint32_t stallSeconds;
    TextureCacheRun& run;
};

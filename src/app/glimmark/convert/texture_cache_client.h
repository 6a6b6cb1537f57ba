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
// unknown host) or an HTTPS layer that is not set up stays quiet.
//
// A cache that is slow in any way costs a run one budget of waiting, not one
// wait per texture. Each transfer is charged the time its bytes do not explain
// (see CurlHTTPSRequest: from its start to its last byte, less the time its
// bytes take at CurlHTTPSRequest::kMinBytesPerSecond, a redirect chain as one)
// beyond a grace of kTextureCacheGraceMilliseconds: lookups and stores alike,
// whatever the answer, on every thread. The charge follows the wait while the
// transfer lasts and is settled at its end, so a payload that came fast enough
// after a slow start gives back what it was charged. The charge that takes the
// run's sum past the stall limit ends the cache the same way, its warning
// naming the sum; transfers still under way end with it.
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
    // Adds milliseconds of waiting beyond the grace; returns the run's sum.
    uint64_t chargeWait(uint64_t milliseconds)
    {
        return waitedBeyondGrace.fetch_add(milliseconds, std::memory_order_relaxed) + milliseconds;
    }
    // Gives back part of what one transfer was charged before.
    void refundWait(uint64_t milliseconds) { waitedBeyondGrace.fetch_sub(milliseconds, std::memory_order_relaxed); }
    uint64_t getWaitCharged() const { return waitedBeyondGrace.load(std::memory_order_relaxed); }
    // A new run with a fresh start; only while no client of the old one exists.
    // Every run of a process starts with it, as the batch run and the conversion
    // window do.
    void reset()
    {
        waitedBeyondGrace.store(0, std::memory_order_relaxed);
        abandoned.store(false, std::memory_order_release);
    }

private:
    std::atomic<bool> abandoned{false};
    std::atomic<uint64_t> waitedBeyondGrace{0};  // milliseconds
};

// The process's run, started afresh by each run of a long-lived process.
TextureCacheRun& getTextureCacheRun();

// The part of each transfer's wait that is not charged to the run: a healthy
// cache answers within a second.
constexpr uint32_t kTextureCacheGraceMilliseconds = 2000;

// The base URL, stall limit and grace clients use unless told otherwise: the
// build-time setting and the defaults, or those a test has set (an empty url
// restores all three), which also starts the process's run afresh. Tests set
// them before any conversion starts.
std::string getTextureCacheBaseUrl();
uint32_t getTextureCacheStallSeconds();
uint32_t getTextureCacheGraceMilliseconds();
void setTextureCacheBaseUrlForTesting(const std::string& url,
                                      uint32_t stallSeconds = CurlHTTPSRequest::kDefaultStallSeconds,
                                      uint32_t graceMilliseconds = kTextureCacheGraceMilliseconds);

class TextureCacheClient {
public:
    // payloadSize: the size a hit must have. baseUrl ends with "/".
    explicit TextureCacheClient(uint64_t payloadSize, std::string baseUrl = getTextureCacheBaseUrl(),
                                uint32_t stallSeconds = getTextureCacheStallSeconds(),
                                uint32_t graceMilliseconds = getTextureCacheGraceMilliseconds(),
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
    // Charges the run with the part of a wait of request beyond the grace that
    // charged (of the same transfer) does not hold yet; past the stall limit the
    // run abandons the cache. settle: the transfer's end, which also gives back
    // what charged holds beyond it.
    void chargeWait(const CurlHTTPSRequest& request, uint64_t waitedMilliseconds, uint64_t& charged,
                    bool settle = false);

    std::string baseUrl;
    std::map<std::thread::id, std::unique_ptr<CurlHTTPSRequest>> requests;
    std::mutex lock;  // guards requests
    uint64_t payloadSize;
    uint32_t stallSeconds;
    uint32_t graceMilliseconds;
    TextureCacheRun& run;
};

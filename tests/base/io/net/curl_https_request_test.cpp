#include "base/io/net/curl_https_request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/platform/cert_store.h"
#include "support/https_test_server.h"
#include "support/test_support.h"

using testing_support::CapturingLogSink;
using testing_support::HttpsTestServer;
using testing_support::Stopwatch;
using testing_support::TempDir;

namespace {

const uint8_t* bytes(const char* text) { return reinterpret_cast<const uint8_t*>(text); }
const uint8_t* bytes(const std::string& text) { return bytes(text.data()); }
const uint8_t* bytes(std::string&&) = delete;  // would point into a temporary

// Bytes that a naive multipart or text handling would damage: NULs, CR LF and
// something that looks like a boundary.
std::string awkwardPayload(size_t size)
{
    std::string payload = std::string("\0\r\n--boundary\r\n", 16);
    uint32_t state = 12345;
    while (payload.size() < size) {
        state = state * 1103515245u + 12345u;
        payload += char(state >> 24);
    }
    payload.resize(size);
    return payload;
}

class CurlHTTPSRequestTest : public testing_support::HttpsServerTest<> {
protected:
    void TearDown() override { webApiVerbose = false; }

    // A request as the cache client makes it.
    static std::unique_ptr<CurlHTTPSRequest> makeRequest(uint32_t stallSeconds = CurlHTTPSRequest::kDefaultStallSeconds,
                                                         uint64_t maxResponseSize = CurlHTTPSRequest::kMaxResponseSize)
    {
        auto request = std::make_unique<CurlHTTPSRequest>(stallSeconds, maxResponseSize);
        EXPECT_TRUE(request->init());
        EXPECT_TRUE(request->appendHeader("cache-control: no-cache"));
        EXPECT_TRUE(request->appendHeader("content-type: multipart/form-data"));
        return request;
    }
    static std::string lookupUrl(const HttpsTestServer& server, const std::string& key)
    {
        return server.getUrl() + "?app=texture&key=" + key;
    }
};

TEST_F(CurlHTTPSRequestTest, GetAnswersStoredBytesUnknownKeysAndHttpErrors)
{
    const std::string payload = awkwardPayload(3000);
    server.store("0_0123abcd", payload);
    auto request = makeRequest();

    ASSERT_TRUE(request->get(lookupUrl(server, "0_0123abcd").c_str()));
    EXPECT_EQ(request->getResponseCode(), 200);
    EXPECT_EQ(request->getResponse(), payload);

    // An HTTP error status is an answer, not a transfer failure.
    ASSERT_TRUE(request->get(lookupUrl(server, "0_ffffffff").c_str()));
    EXPECT_EQ(request->getResponseCode(), 404);
    ASSERT_TRUE(request->get((server.getUrl() + "?app=other&key=0_0123abcd").c_str()));
    EXPECT_EQ(request->getResponseCode(), 400);

    std::vector<HttpsTestServer::RequestSeen> seen = server.getRequests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/?app=texture&key=0_0123abcd");
    EXPECT_EQ(seen[0].header("cache-control"), "no-cache");
}

TEST_F(CurlHTTPSRequestTest, PostStoresTheValueAndGetReadsItBack)
{
    const std::string key = "1_00112233445566778899aabbccddeeff";
    const std::string value = awkwardPayload(200 * 1024);
    const FormPart parts[3] = {
        {"app", "data", bytes("texture"), 7},
        {"key", "data", bytes(key), int32_t(key.size())},
        {"value", "data", bytes(value), int32_t(value.size())},
    };
    auto request = makeRequest();
    std::string response;
    ASSERT_TRUE(request->post(server.getUrl().c_str(), parts, response));
    EXPECT_EQ(response, "stored");

    std::string stored;
    ASSERT_TRUE(server.lookup(key, stored));
    EXPECT_EQ(stored, value);
    std::vector<HttpsTestServer::RequestSeen> seen = server.getRequests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/");
    EXPECT_EQ(seen[0].header("content-type").rfind("multipart/form-data; boundary=", 0), 0u);
    ASSERT_EQ(seen[0].parts.size(), 3u);
    const char* names[3] = {"app", "key", "value"};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(seen[0].parts[i].name, names[i]);
        EXPECT_EQ(seen[0].parts[i].fileName, "data");
    }

    ASSERT_TRUE(request->get(lookupUrl(server, key).c_str()));
    EXPECT_EQ(request->getResponseCode(), 200);
    EXPECT_EQ(request->getResponse(), value);
}

TEST_F(CurlHTTPSRequestTest, PostOfPlainFieldsAndAnyStatusYieldsTheBody)
{
    // Plain fields (no file name) with an app the server refuses: 400 is still an answer.
    const FormPart parts[3] = {
        {"app", nullptr, bytes("other"), 5},
        {"key", nullptr, bytes("k"), 1},
        {"value", nullptr, nullptr, 0},
    };
    auto request = makeRequest();
    std::string response;
    ASSERT_TRUE(request->post(server.getUrl().c_str(), parts, response));
    EXPECT_EQ(request->getResponseCode(), 400);
    EXPECT_EQ(response, "bad request");
    std::vector<HttpsTestServer::RequestSeen> seen = server.getRequests();
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_EQ(seen[0].parts.size(), 3u);
    EXPECT_EQ(seen[0].parts[0].fileName, "");
    EXPECT_EQ(seen[0].parts[2].data, "");
}

TEST_F(CurlHTTPSRequestTest, IncompleteFormFailsAndSendsNothing)
{
    const FormPart good = {"app", "data", bytes("texture"), 7};
    const FormPart broken[] = {
        {nullptr, "data", bytes("x"), 1},  // no name
        {"key", "data", bytes("x"), -1},   // negative length
        {"value", "data", nullptr, 4},     // no data for a non-empty part
    };
    auto request = makeRequest();
    for (const FormPart& bad : broken) {
        CapturingLogSink sink;
        const FormPart parts[3] = {good, bad, good};
        std::string response = "untouched";
        EXPECT_FALSE(request->post(server.getUrl().c_str(), parts, response));
        EXPECT_EQ(response, "untouched");
        EXPECT_TRUE(sink.contains("Error: HTTPS request failed to build the form for '" + server.getUrl() + "'.\n"));
    }
    EXPECT_TRUE(server.getRequests().empty());
}

// Every way a peer can be refused; the diagnostic switch shows libcurl's reason.
// Only a body over the cap is told apart: an answer, with its status and size.
TEST_F(CurlHTTPSRequestTest, RefusedPeersAndAnswersFail)
{
    struct Case {
        const char* name;
        std::function<std::string(HttpsTestServer&)> setUp;  // returns the URL to get
        uint32_t stallSeconds;
        uint64_t maxResponseSize;
        CURLcode code;
        bool requestReachesServer;
        // A body over the cap: the status, and the bounds of the size reported (0: not such a body).
        long status = 0;
        uint64_t refusedAtLeast = 0, refusedAtMost = 0;
    };
    const uint32_t stall = CurlHTTPSRequest::kDefaultStallSeconds;
    const uint64_t cap = CurlHTTPSRequest::kMaxResponseSize;
    const Case cases[] = {
        {"certificate from an unknown CA",
         [](HttpsTestServer& s) {
             s.setBehaviour(HttpsTestServer::Behaviour::unknownCaCertificate);
             return lookupUrl(s, "k");
         },
         stall, cap, CURLE_PEER_FAILED_VERIFICATION, false},
        {"certificate for another host",
         [](HttpsTestServer& s) {
             s.setBehaviour(HttpsTestServer::Behaviour::wrongHostCertificate);
             return lookupUrl(s, "k");
         },
         stall, cap, CURLE_PEER_FAILED_VERIFICATION, false},
        {"closed port", [](HttpsTestServer&) { return HttpsTestServer::getClosedPortUrl() + "?app=texture&key=k"; },
         stall, cap, CURLE_COULDNT_CONNECT, false},
        {"plain http", [](HttpsTestServer& s) { return "http://127.0.0.1:" + std::to_string(s.getPort()) + "/"; },
         stall, cap, CURLE_UNSUPPORTED_PROTOCOL, false},
        {"redirect to http",
         [](HttpsTestServer& s) {
             s.setRedirect("http://127.0.0.1:" + std::to_string(s.getPort()) + "/?app=texture&key=k");
             return lookupUrl(s, "k");
         },
         stall, cap, CURLE_UNSUPPORTED_PROTOCOL, true},
        {"stalled server",
         [](HttpsTestServer& s) {
             s.setBehaviour(HttpsTestServer::Behaviour::stall);
             return lookupUrl(s, "k");
         },
         1, cap, CURLE_OPERATION_TIMEDOUT, true},
        {"announced oversized body",
         [](HttpsTestServer& s) {
             s.setOversizedBody(1001, true);
             return lookupUrl(s, "k");
         },
         stall, 1000, CURLE_FILESIZE_EXCEEDED, true, 200, 1001, 1001},
        {"oversized body without a length",
         [](HttpsTestServer& s) {
             s.setOversizedBody(4 << 20, false);
             return lookupUrl(s, "k");
         },
         stall, 64 * 1024, CURLE_WRITE_ERROR, true, 200, 64 * 1024 + 1, 4 << 20},
        {"error page over the cap", [](HttpsTestServer& s) { return lookupUrl(s, "unknown"); }, stall, 4,
         CURLE_FILESIZE_EXCEEDED, true, 404, strlen("not cached"), strlen("not cached")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpsTestServer peer;
        ASSERT_TRUE(peer.isRunning());
        const std::string url = c.setUp(peer);
        webApiVerbose = true;
        auto request = makeRequest(c.stallSeconds, c.maxResponseSize);
        webApiVerbose = false;
        CapturingLogSink sink;
        EXPECT_FALSE(request->get(url.c_str()));
        EXPECT_TRUE(sink.contains("Error: HTTPS request failed to get '" + url + "' error " +
                                  std::to_string(unsigned(c.code)) + ".\n"))
            << sink.all();
        EXPECT_LE(request->getResponse().size(), c.maxResponseSize);
        if (c.refusedAtLeast != 0) {
            EXPECT_EQ(request->getFailure(), CurlHTTPSRequest::Failure::responseTooLarge);
            EXPECT_EQ(request->getResponseCode(), c.status);
            EXPECT_GE(request->getRefusedResponseSize(), c.refusedAtLeast);
            EXPECT_LE(request->getRefusedResponseSize(), c.refusedAtMost);
        } else {
            EXPECT_EQ(request->getFailure(), CurlHTTPSRequest::Failure::transport);
        }
        // Exactly one request when it got through: a redirect was not followed.
        EXPECT_EQ(peer.getRequests().size(), c.requestReachesServer ? 1u : 0u);
    }
}

// Peers that keep a transfer alive without finishing it. Each transfer ends no
// earlier than its limit, and the error names the limit it passed: the connect
// within the stall limit; once connected, no body byte for the stall limit, too
// few in the last stall window once the first has passed, or not done by the
// deadline its size allows. The peers hold out longer than any of these limits.
TEST_F(CurlHTTPSRequestTest, SlowPeersAreCutOffAtTheLimitTheyPassed)
{
    using Behaviour = HttpsTestServer::Behaviour;
    const std::string key = "1_00112233445566778899aabbccddeeff";
    const std::string value = awkwardPayload(64 * 1024);
    const uint64_t small = value.size();
    // A 4096 x 4096 texture of 32-bit texels: at 100 kB/s it would take 671 s.
    const uint64_t large = uint64_t(64) << 20;
    struct Case {
        const char* name;
        std::function<void(HttpsTestServer&)> arrange;
        bool post;
        uint32_t stallSeconds;
        uint64_t maxResponseSize;  // a GET's deadline counts it
        uint32_t limitSeconds;     // when the limit the error names is passed
        const char* error;
    };
    auto behave = [](Behaviour behaviour) { return [behaviour](HttpsTestServer& s) { s.setBehaviour(behaviour); }; };
    auto trickle = [](uint64_t length, uint64_t bytesPerSecond) {
        return [=](HttpsTestServer& s) { s.setTrickle(200, length, bytesPerSecond); };
    };
    // With a stall limit of 1 s, 64 KiB each way give a deadline of 2 s.
    const Case cases[] = {
        {"no TLS handshake", behave(Behaviour::noHandshake), false, 1, small, 1, "no connection within 1.0 s"},
        {"body cut halfway", behave(Behaviour::stallMidBody), false, 1, small, 1, "no data for 1.0 s"},
        {"store sent and never answered", behave(Behaviour::stall), true, 1, small, 1, "no data for 1.0 s"},
        {"trickling answer", trickle(small, 4), false, 1, small, 1, "too slow: under 10 kB/s for 1.0 s"},
        {"trickling answer, longer stall limit", trickle(small, 4), false, 2, small, 2,
         "too slow: under 10 kB/s for 2.0 s"},
        {"trickling answer of a large payload", trickle(large, 4), false, 1, large, 1,
         "too slow: under 10 kB/s for 1.0 s"},
        // The store's bytes fill its first window: the second is the one too slow.
        {"trickling answer to a store", behave(Behaviour::trickle), true, 1, small, 2,
         "too slow: under 10 kB/s for 1.0 s"},
        // 20 kB/s passes every window, but 64 KiB take over 3 s.
        {"answer at 20 kB/s", trickle(small, 20000), false, 1, small, 2, "too slow: not done within 2.0 s"},
        {"answer to a store at 20 kB/s", trickle(small, 20000), true, 1, small, 2, "too slow: not done within 2.0 s"},
        // A redirect chain is one transfer: no hop starts the clocks again, and
        // the large payload's deadline is far off. Five hops at these paces
        // would take 4.2 s and 4.5 s.
        {"redirects to itself, each after 0.7 s",
         [&](HttpsTestServer& s) {
             s.setRedirect(lookupUrl(s, key));
             s.setAnswerDelay(std::chrono::milliseconds(700));
         },
         false, 2, large, 2, "no data for 2.0 s"},
        {"redirects to itself, each body trickling for 0.75 s",
         [&](HttpsTestServer& s) {
             s.setRedirect(lookupUrl(s, key));
             s.setTrickle(302, 4);
         },
         false, 2, large, 2, "too slow: under 10 kB/s for 2.0 s"},
    };
    const FormPart parts[3] = {
        {"app", "data", bytes("texture"), 7},
        {"key", "data", bytes(key), int32_t(key.size())},
        {"value", "data", bytes(value), int32_t(value.size())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpsTestServer peer;
        ASSERT_TRUE(peer.isRunning());
        c.arrange(peer);
        auto request = makeRequest(c.stallSeconds, c.maxResponseSize);
        const Stopwatch watch;
        std::string response;
        EXPECT_FALSE(c.post ? request->post(peer.getUrl().c_str(), parts, response)
                            : request->get(lookupUrl(peer, key).c_str()));
        const int64_t elapsed = watch.milliseconds();
        EXPECT_EQ(request->getFailure(), CurlHTTPSRequest::Failure::transport);
        EXPECT_EQ(request->getTransferCode(), CURLE_OPERATION_TIMEDOUT);
        EXPECT_EQ(request->getTransferError(), c.error);
        EXPECT_GE(elapsed, c.limitSeconds * 1000);
    }
}

// The other side of the limits: peers slower than the deadline's rate in some
// part, but within every limit, are waited for. The deadline counts from the
// connection, so a handshake that takes most of the stall limit does not eat
// into the time the answer has.
TEST_F(CurlHTTPSRequestTest, HonestSlowPeersAreWaitedFor)
{
    struct Case {
        const char* name;
        uint32_t stallSeconds;
        int handshakeMilliseconds;
        uint64_t length;
        uint64_t bytesPerSecond;
    };
    const Case cases[] = {
        // 2.7 s of a 6 s deadline, at fifteen times the window's floor.
        {"150 kB/s over several windows", 1, 0, 400 * 1000, 150 * 1000},
        // 1.3 s of a 2 s deadline, just above the window's floor.
        {"a small payload at 15 kB/s", 1, 0, 20 * 1000, 15 * 1000},
        // 1.5 s of handshake within the stall limit of 2 s, then 3.3 s of answer
        // within its deadline of 4 s: 4.8 s from the start.
        {"a slow handshake, then an answer close to its deadline", 2, 1500, 100 * 1000, 30 * 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpsTestServer peer;
        ASSERT_TRUE(peer.isRunning());
        peer.setHandshakeDelay(std::chrono::milliseconds(c.handshakeMilliseconds));
        peer.setTrickle(200, c.length, c.bytesPerSecond);
        auto request = makeRequest(c.stallSeconds, c.length);
        EXPECT_TRUE(request->get(lookupUrl(peer, "k").c_str())) << request->getTransferError();
        EXPECT_EQ(request->getResponseCode(), 200);
        EXPECT_EQ(request->getResponse().size(), c.length);
        EXPECT_EQ(request->getResponse().find_first_not_of('t'), std::string::npos);
    }
}

// The wait is the part of a transfer's time that its bytes do not explain: from
// its start to its last byte, less the time its body bytes, sent and received,
// take at kMinBytesPerSecond. A late body counts as a late head does, and so
// does every hop of a redirect chain; a payload that moves faster than that
// rate, either way, is no wait, however long it takes. Waits are checked from
// below only, and the transfers that are no wait have at least ten times the
// time their bytes explain, so a slow machine cannot turn the verdicts.
TEST_F(CurlHTTPSRequestTest, TheWaitIsTheTimeATransfersBytesDoNotExplain)
{
    using std::chrono::milliseconds;
    struct Case {
        const char* name;
        // first is asked; it may redirect to next.
        std::function<void(HttpsTestServer& first, HttpsTestServer& next)> arrange;
        size_t storeSize;  // 0: a lookup
        uint64_t atLeast;  // milliseconds the peers hold the bytes back, less what the bytes explain; 0: no wait
    };
    const uint64_t hold = 1500;
    const Case cases[] = {
        {"a 404 page 1.5 s after its head",
         [&](HttpsTestServer& first, HttpsTestServer&) { first.setBodyDelay(milliseconds(hold)); }, 0, hold - 100},
        {"a hit 1.5 s after its head",
         [&](HttpsTestServer& first, HttpsTestServer&) {
             first.store("k", awkwardPayload(168));
             first.setBodyDelay(milliseconds(hold));
         },
         0, hold - 100},
        {"the answer to a store 1.5 s after its head",
         [&](HttpsTestServer& first, HttpsTestServer&) { first.setBodyDelay(milliseconds(hold), "POST"); }, 1000,
         hold - 100},
        {"a lookup answered after 1.5 s",
         [&](HttpsTestServer& first, HttpsTestServer&) { first.setAnswerDelay(milliseconds(hold)); }, 0, hold - 100},
        {"two hops, each answered after 0.75 s",
         [&](HttpsTestServer& first, HttpsTestServer& next) {
             first.setRedirect(lookupUrl(next, "k"));
             first.setAnswerDelay(milliseconds(hold / 2));
             next.setAnswerDelay(milliseconds(hold / 2));
         },
         0, hold - 100},
        // 30 kB explain 0.3 s of it.
        {"a redirect whose body takes 1.5 s",
         [&](HttpsTestServer& first, HttpsTestServer& next) {
             first.setRedirect(lookupUrl(next, "k"));
             first.setTrickle(302, 30000, 20000);
         },
         0, hold - 300 - 100},
        // 1 MB explain 10 s; it takes 1 s.
        {"a hit of 1 MB at 1 MB/s",
         [](HttpsTestServer& first, HttpsTestServer&) { first.setTrickle(200, 1000 * 1000, 1000 * 1000); }, 0, 0},
        // 8 MiB explain 84 s; the server reads them in 4 s, the last ones long
        // after they were handed to the system.
        {"a store of 8 MiB read at 2 MiB/s",
         [](HttpsTestServer& first, HttpsTestServer&) { first.setBodyReadRate(2 << 20); }, 8 << 20, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpsTestServer first;
        HttpsTestServer next;
        ASSERT_TRUE(first.isRunning() && next.isRunning());
        c.arrange(first, next);
        auto request = makeRequest(5, 2 << 20);
        uint64_t mostWatched = 0;
        request->setWaitWatcher([&](uint64_t waited) { mostWatched = std::max(mostWatched, waited); });
        const std::string value = awkwardPayload(c.storeSize);
        const FormPart parts[3] = {
            {"app", "data", bytes("texture"), 7},
            {"key", "data", bytes("k"), 1},
            {"value", "data", bytes(value), int32_t(value.size())},
        };
        std::string response;
        EXPECT_TRUE(c.storeSize != 0 ? request->post(first.getUrl().c_str(), parts, response)
                                     : request->get(lookupUrl(first, "k").c_str()))
            << request->getTransferError();
        request->setWaitWatcher(nullptr);
        if (c.atLeast != 0) {
            EXPECT_GE(request->getWaitMilliseconds(), c.atLeast);
            // Seen while it lasted: the watcher is called about once a second.
            EXPECT_GE(mostWatched, c.atLeast / 3);
        } else {
            EXPECT_EQ(request->getWaitMilliseconds(), 0u);
        }
        if (c.storeSize >= (1 << 20)) {
            // Its interim answer, the 100 Continue that came at once, was no answer.
            ASSERT_FALSE(first.getRequests().empty());
            EXPECT_EQ(first.getRequests()[0].header("expect"), "100-continue");
        }
    }
}

// Only the answer, the last response of a chain, is held to the cap: a redirect
// page longer than a small payload is read past, up to a bound of its own.
TEST_F(CurlHTTPSRequestTest, OnlyTheAnswerIsHeldToTheCap)
{
    const std::string payload = awkwardPayload(168);
    struct Case {
        const char* name;
        uint64_t redirectBody;  // announced and sent, fast
        size_t storedSize;      // at the end of the chain
        CurlHTTPSRequest::Failure failure;
    };
    const Case cases[] = {
        {"a 300-byte redirect page before the payload", 300, payload.size(), CurlHTTPSRequest::Failure::none},
        {"a 300-byte redirect page before an answer over the cap", 300, payload.size() + 1,
         CurlHTTPSRequest::Failure::responseTooLarge},
        {"a redirect page of 4 MB", 4 << 20, payload.size(), CurlHTTPSRequest::Failure::transport},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpsTestServer first;
        HttpsTestServer next;
        ASSERT_TRUE(first.isRunning() && next.isRunning());
        next.store("k", awkwardPayload(c.storedSize));
        first.setRedirect(lookupUrl(next, "k"));
        first.setTrickle(302, c.redirectBody, 100 << 20);
        auto request = makeRequest(CurlHTTPSRequest::kDefaultStallSeconds, payload.size());
        EXPECT_EQ(request->get(lookupUrl(first, "k").c_str()), c.failure == CurlHTTPSRequest::Failure::none);
        EXPECT_EQ(request->getFailure(), c.failure) << request->getTransferError();
        switch (c.failure) {
        case CurlHTTPSRequest::Failure::none:
            EXPECT_EQ(request->getResponseCode(), 200);
            EXPECT_EQ(request->getResponse(), payload);
            break;
        case CurlHTTPSRequest::Failure::responseTooLarge:
            EXPECT_EQ(request->getResponseCode(), 200);
            EXPECT_EQ(request->getRefusedResponseSize(), c.storedSize);
            break;
        case CurlHTTPSRequest::Failure::transport:
            EXPECT_EQ(request->getTransferError(), "a redirect's body over 65536 bytes");
            EXPECT_TRUE(next.getRequests().empty());
            break;
        }
    }
}

TEST_F(CurlHTTPSRequestTest, FailuresAreSilentWithoutTheDiagnosticSwitch)
{
    server.setBehaviour(HttpsTestServer::Behaviour::unknownCaCertificate);
    auto request = makeRequest();
    CapturingLogSink sink;
    EXPECT_FALSE(request->get(lookupUrl(server, "k").c_str()));
    EXPECT_TRUE(sink.lines.empty()) << sink.all();
}

TEST_F(CurlHTTPSRequestTest, BodyOfExactlyTheCapIsAccepted)
{
    for (bool announced : {true, false}) {
        SCOPED_TRACE(announced ? "announced" : "unannounced");
        HttpsTestServer peer;
        peer.setOversizedBody(4096, announced);
        auto request = makeRequest(CurlHTTPSRequest::kDefaultStallSeconds, 4096);
        ASSERT_TRUE(request->get(lookupUrl(peer, "k").c_str()));
        EXPECT_EQ(request->getResponseCode(), 200);
        EXPECT_EQ(request->getResponse(), std::string(4096, 'x'));
    }
}

// A chain of https redirects is followed up to five hops; the sixth is refused
// before it is asked.
TEST_F(CurlHTTPSRequestTest, RedirectsToHttpsAreFollowedFiveHopsAtMost)
{
    for (size_t hops : {1, 5, 6}) {
        SCOPED_TRACE(std::to_string(hops) + " hops");
        std::vector<std::unique_ptr<HttpsTestServer>> chain;
        for (size_t i = 0; i <= hops; ++i) {
            chain.push_back(std::make_unique<HttpsTestServer>());
            ASSERT_TRUE(chain.back()->isRunning());
        }
        chain.back()->store("k", "moved value");
        for (size_t i = 0; i < hops; ++i)
            chain[i]->setRedirect(lookupUrl(*chain[i + 1], "k"));
        auto request = makeRequest();
        const bool answered = request->get(lookupUrl(*chain.front(), "k").c_str());
        if (hops <= 5) {
            ASSERT_TRUE(answered) << request->getTransferError();
            EXPECT_EQ(request->getResponseCode(), 200);
            EXPECT_EQ(request->getResponse(), "moved value");
        } else {
            EXPECT_FALSE(answered);
            EXPECT_EQ(request->getTransferCode(), CURLE_TOO_MANY_REDIRECTS);
            EXPECT_EQ(request->getFailure(), CurlHTTPSRequest::Failure::transport);
        }
        for (size_t i = 0; i < hops; ++i)
            EXPECT_EQ(chain[i]->getRequests().size(), 1u) << "hop " << i;
        EXPECT_EQ(chain.back()->getRequests().size(), hops <= 5 ? 1u : 0u);
    }
}

TEST_F(CurlHTTPSRequestTest, WithoutGlobalSetUpNothingIsSent)
{
    CurlHTTPSRequest::globalCleanup();
    CurlHTTPSRequest::globalCleanup();  // a second clean-up does nothing
    {
        CapturingLogSink sink;
        CurlHTTPSRequest request;
        EXPECT_FALSE(request.init());
        EXPECT_FALSE(request.get(lookupUrl(server, "k").c_str()));
        const FormPart parts[3] = {
            {"app", "data", bytes("texture"), 7}, {"key", "data", bytes("k"), 1}, {"value", "data", bytes("v"), 1}};
        std::string response;
        EXPECT_FALSE(request.post(server.getUrl().c_str(), parts, response));
        EXPECT_TRUE(sink.lines.empty()) << sink.all();
    }
    // A request whose init failed stays without a handle after a later set-up.
    CurlHTTPSRequest early;
    EXPECT_FALSE(early.init());
    CurlHTTPSRequest::globalInit();
    CurlHTTPSRequest::globalInit();  // a second set-up does nothing
    EXPECT_FALSE(early.get(lookupUrl(server, "k").c_str()));
    EXPECT_TRUE(server.getRequests().empty());

    auto request = makeRequest();
    ASSERT_TRUE(request->get(lookupUrl(server, "k").c_str()));
    EXPECT_EQ(request->getResponseCode(), 404);
}

TEST_F(CurlHTTPSRequestTest, DiagnosticSwitchTracesTrafficToEverySinkError)
{
    webApiVerbose = true;
    auto request = makeRequest();
    webApiVerbose = false;
    CapturingLogSink first;
    CapturingLogSink second;
    ASSERT_TRUE(request->get(lookupUrl(server, "k").c_str()));
    for (const CapturingLogSink* sink : {&first, &second}) {
        bool sawRequest = false;
        for (size_t i = 0; i + 1 < sink->lines.size(); ++i) {
            EXPECT_EQ(sink->lines[i].level, LogLevel::error);
            if (sink->lines[i].text == "CURL: > " && sink->lines[i + 1].text.rfind("GET /?app=texture&key=k ", 0) == 0)
                sawRequest = true;
        }
        EXPECT_TRUE(sawRequest) << sink->all();
        EXPECT_TRUE(sink->contains("CURL: < ")) << sink->all();
    }
}

// The threads are served at once, so that their first verifications of the
// server's chain, against the same trusted certificates, run together.
TEST_F(CurlHTTPSRequestTest, RequestsOnSeveralThreads)
{
    server.store("k", "shared");
    server.setConcurrent(true);
    constexpr int kThreads = 6;
    int hits[kThreads] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            CurlHTTPSRequest request;
            if (!request.init())
                return;
            for (int i = 0; i < 3; ++i) {
                if (request.get(lookupUrl(server, "k").c_str()) && request.getResponseCode() == 200 &&
                    request.getResponse() == "shared")
                    ++hits[t];
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(hits[t], 3) << "thread " << t;
}

// The set-up only names the bundles: the first request reads them, once, however
// many threads make their first request at the same time.
TEST_F(CurlHTTPSRequestTest, BundlesAreReadOnceByTheFirstRequest)
{
    TempDir dir;
    const std::string late = dir.file("late.pem");
    const std::string ca = testing_support::readFileText(HttpsTestServer::getTrustedCaFile());
    ASSERT_NE(ca.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
    server.store("k", "v");
    const std::string url = lookupUrl(server, "k");
    // Leaves the suite's set-up as it found it, whatever fails below.
    struct SuiteSetUp {
        ~SuiteSetUp()
        {
            webApiVerbose = false;
            CurlHTTPSRequest::globalCleanup();
            setExtraCertificateBundle(HttpsTestServer::getTrustedCaFile());
            CurlHTTPSRequest::globalInit();
        }
    } restore;

    // Missing at the first request: the peer is refused as untrusted, and stays so
    // once the bundle is there.
    CurlHTTPSRequest::globalCleanup();
    setExtraCertificateBundle(late);
    CurlHTTPSRequest::globalInit();
    {
        webApiVerbose = true;
        auto first = makeRequest();
        webApiVerbose = false;
        CapturingLogSink sink;
        EXPECT_FALSE(first->get(url.c_str()));
        EXPECT_TRUE(sink.contains("Error: HTTPS request failed to get '" + url + "' error " +
                                  std::to_string(unsigned(CURLE_PEER_FAILED_VERIFICATION)) + ".\n"))
            << sink.all();
        ASSERT_TRUE(testing_support::writeFile(late, ca));
        EXPECT_FALSE(makeRequest()->get(url.c_str()));
    }

    // Written after the set-up, before the first requests of several threads.
    CurlHTTPSRequest::globalCleanup();
    ASSERT_EQ(std::remove(late.c_str()), 0);
    CurlHTTPSRequest::globalInit();
    ASSERT_TRUE(testing_support::writeFile(late, ca));
    constexpr int kThreads = 6;
    bool answered[kThreads] = {};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load())
                std::this_thread::yield();
            CurlHTTPSRequest request;
            answered[t] = request.init() && request.get(url.c_str()) && request.getResponseCode() == 200;
        });
    }
    go.store(true);
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_TRUE(answered[t]) << "thread " << t;

    // Read once: later requests no longer need the file.
    ASSERT_EQ(std::remove(late.c_str()), 0);
    auto later = makeRequest();
    ASSERT_TRUE(later->get(url.c_str()));
    EXPECT_EQ(later->getResponse(), "v");
}

}  // namespace

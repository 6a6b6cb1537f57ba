#include "app/glimmark/convert/texture_cache_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/https_test_server.h"
#include "support/test_support.h"

using testing_support::CapturingLogSink;
using testing_support::HttpsTestServer;

namespace {

const char kKey[] = "1_0123456789abcdef0123456789abcdef";

// A grace that keeps the run's budget out of the tests of a transfer's own
// limits, however slow the machine.
constexpr uint32_t kLimitsOnly = 60 * 1000;

// The key of texture i of a run.
std::string keyOf(size_t i)
{
    char key[40];
    snprintf(key, sizeof(key), "1_%032zx", i);
    return key;
}

std::string payloadOf(size_t size)
{
    std::string payload(size, '\0');
    for (size_t i = 0; i < size; ++i)
        payload[i] = char(i * 7 + (i >> 8));
    return payload;
}

// The sum of waiting a warning that the cache answers too slowly names, to a
// tenth of a second; empty when line is no such warning.
std::string slowWarningSum(const std::string& line, const std::string& url, const std::string& grace)
{
    const std::string prefix = "Warning: The texture cache at " + url + " answers too slowly: ";
    const std::string suffix =
        " s of waiting beyond the first " + grace + " s of each request; the rest of the run converts without it.\n";
    if (line.size() <= prefix.size() + suffix.size() || line.rfind(prefix, 0) != 0 ||
        line.compare(line.size() - suffix.size(), suffix.size(), suffix) != 0)
        return "";
    const std::string sum = line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
    const size_t point = sum.find('.');
    return point != std::string::npos && point > 0 && point + 2 == sum.size() &&
                   sum.find_first_not_of("0123456789.") == std::string::npos
               ? sum
               : "";
}

class TextureCacheClientTest : public testing_support::HttpsServerTest<> {
protected:
    void SetUp() override
    {
        HttpsServerTest::SetUp();
        getTextureCacheRun().reset();  // each test is a run of its own
    }

    // A lookup that must be a miss; returns what was logged.
    std::string expectMiss(TextureCacheClient& client)
    {
        CapturingLogSink log;
        uint32_t size = 123;
        std::unique_ptr<uint8_t[]> data;
        EXPECT_FALSE(client.get(kKey, size, data));
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(size, 123u);
        return log.all();
    }
};

TEST_F(TextureCacheClientTest, MissThenStoreThenHit)
{
    const std::string payload = payloadOf(4096 + 16);
    TextureCacheClient client(payload.size(), server.getUrl());
    EXPECT_EQ(expectMiss(client), "");  // 404 is the ordinary miss: no message

    ASSERT_TRUE(client.put(kKey, uint32_t(payload.size()), reinterpret_cast<const uint8_t*>(payload.data())));
    std::string stored;
    ASSERT_TRUE(server.lookup(kKey, stored));
    EXPECT_EQ(stored, payload);

    uint32_t size = 0;
    std::unique_ptr<uint8_t[]> data;
    ASSERT_TRUE(client.get(kKey, size, data));
    ASSERT_EQ(size, payload.size());
    EXPECT_EQ(std::memcmp(data.get(), payload.data(), size), 0);

    const std::vector<HttpsTestServer::RequestSeen> seen = server.getRequests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, std::string("/?app=texture&key=") + kKey);
    EXPECT_EQ(seen[1].method, "POST");
    EXPECT_EQ(seen[1].target, "/");
    ASSERT_EQ(seen[1].parts.size(), 3u);
    EXPECT_EQ(seen[1].parts[0].name, "app");
    EXPECT_EQ(seen[1].parts[0].data, "texture");
    EXPECT_EQ(seen[1].parts[1].name, "key");
    EXPECT_EQ(seen[1].parts[1].data, kKey);
    EXPECT_EQ(seen[1].parts[2].name, "value");
    for (const HttpsTestServer::FormPartSeen& part : seen[1].parts)
        EXPECT_EQ(part.fileName, "data");
    for (const HttpsTestServer::RequestSeen& request : seen) {
        EXPECT_EQ(request.header("cache-control"), "no-cache");
        EXPECT_EQ(request.header("content-type").rfind("multipart/form-data", 0), 0u);
    }
}

TEST_F(TextureCacheClientTest, AnswersOfTheWrongSizeAreMissesWithAWarning)
{
    const size_t expected = 1024;
    const std::string key = kKey;
    struct Case {
        const char* name;
        size_t storedSize;
        std::string warning;  // empty: a silent miss
    };
    const Case cases[] = {
        {"shorter", expected - 16,
         "Warning: The texture cache sent 1008 bytes for key " + key +
             ", not the 1024 the texture needs; converting instead.\n"},
        // The transfer ends at the announced length; the answer is still named.
        {"longer", expected + 1,
         "Warning: The texture cache sent at least 1025 bytes for key " + key +
             ", more than the 1024 the texture needs; converting instead.\n"},
        {"empty", 0, ""},
    };
    for (const Case& c : cases) {
        server.store(kKey, payloadOf(c.storedSize));
        TextureCacheClient client(expected, server.getUrl());
        EXPECT_EQ(expectMiss(client), c.warning) << c.name;
    }
}

TEST_F(TextureCacheClientTest, AnOversizedBodyEndsTheTransferWithAWarning)
{
    // Far more than could be read in the test's time if the transfer went on.
    const uint64_t bodySize = uint64_t(64) << 30;
    for (bool announced : {true, false}) {
        SCOPED_TRACE(announced ? "announced" : "unannounced");
        server.setOversizedBody(bodySize, announced);
        TextureCacheClient client(4096, server.getUrl());
        const std::string log = expectMiss(client);
        const std::string prefix = "Warning: The texture cache sent at least ";
        const std::string suffix =
            std::string(" bytes for key ") + kKey + ", more than the 4096 the texture needs; converting instead.\n";
        ASSERT_EQ(log.rfind(prefix, 0), 0u) << log;
        ASSERT_GT(log.size(), prefix.size() + suffix.size()) << log;
        ASSERT_EQ(log.compare(log.size() - suffix.size(), suffix.size(), suffix), 0) << log;
        // The announced length, else the bytes that came before the transfer ended.
        const uint64_t sent = std::stoull(log.substr(prefix.size()));
        if (announced)
            EXPECT_EQ(sent, bodySize);
        else
            EXPECT_GT(sent, 4096u);
    }
}

// A miss page longer than a small texture's payload is still the ordinary miss.
TEST_F(TextureCacheClientTest, ANotFoundPageLongerThanThePayloadIsASilentMiss)
{
    TextureCacheClient client(4, server.getUrl());
    EXPECT_EQ(expectMiss(client), "");
}

TEST_F(TextureCacheClientTest, AnErrorPageIsAMissWithAWarning)
{
    // The cache answers with the page of another server: 400 and a text body.
    HttpsTestServer other;
    ASSERT_TRUE(other.isRunning());
    server.setRedirect(other.getUrl() + "?app=other&key=x");
    TextureCacheClient client(strlen("bad request"), server.getUrl());
    const std::string log = expectMiss(client);
    EXPECT_NE(log.find("Warning: The texture cache answered 400"), std::string::npos) << log;
}

// After the first transfer that fails, the run stops asking: one warning, then
// neither lookups nor stores reach the server.
TEST_F(TextureCacheClientTest, AFailedTransferIsWarnedOnceAndTheRunStopsAsking)
{
    using Behaviour = HttpsTestServer::Behaviour;
    const std::string redirectToHttp =
        "http://127.0.0.1:" + std::to_string(server.getPort()) + "/?app=texture&key=" + kKey;
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* reason;  // part of the warning's reason
    };
    // With a stall limit of 1 s, a 64 KiB payload gives a deadline of 2 s.
    const Case cases[] = {
        {"stall", [&] { server.setBehaviour(Behaviour::stall); }, "(no data for 1.0 s)"},
        {"body cut halfway", [&] { server.setBehaviour(Behaviour::stallMidBody); }, "(no data for 1.0 s)"},
        {"no handshake", [&] { server.setBehaviour(Behaviour::noHandshake); }, "(no connection within 1.0 s)"},
        {"trickling miss", [&] { server.setBehaviour(Behaviour::trickle); }, "(too slow: under 10 kB/s for 1.0 s)"},
        {"trickling hit", [&] { server.setTrickle(200, 64 * 1024); }, "(too slow: under 10 kB/s for 1.0 s)"},
        {"hit at 20 kB/s", [&] { server.setTrickle(200, 64 * 1024, 20000); }, "(too slow: not done within 2.0 s)"},
        {"garbage", [&] { server.setBehaviour(Behaviour::garbage); }, "HTTP/0.9"},
        {"redirect to http", [&] { server.setRedirect(redirectToHttp); }, "http"},
        {"unknown CA", [&] { server.setBehaviour(Behaviour::unknownCaCertificate); }, "certificate"},
        {"wrong host", [&] { server.setBehaviour(Behaviour::wrongHostCertificate); }, "certificate"},
    };
    const std::string payload = payloadOf(64 * 1024);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        getTextureCacheRun().reset();
        c.arrange();
        const size_t before = server.getRequests().size();
        TextureCacheClient first(payload.size(), server.getUrl(), 1, kLimitsOnly);
        const std::string log = expectMiss(first);
        const std::string prefix = "Warning: The texture cache at " + server.getUrl() + " failed (";
        const std::string suffix = "); the rest of the run converts without it.\n";
        ASSERT_EQ(log.rfind(prefix, 0), 0u) << log;
        ASSERT_GE(log.size(), prefix.size() + suffix.size()) << log;
        EXPECT_EQ(log.compare(log.size() - suffix.size(), suffix.size(), suffix), 0) << log;
        EXPECT_EQ(log.find('\n'), log.size() - 1) << log;  // one line
        EXPECT_NE(log.find(c.reason), std::string::npos) << log;
        // One wait, ended by the limit the reason names.
        const size_t seen = server.getRequests().size();
        EXPECT_LE(seen, before + 1);

        // The server is willing again, but the run no longer asks.
        server.setBehaviour(Behaviour::cache);
        server.store(kKey, payload);
        CapturingLogSink later;
        TextureCacheClient second(payload.size(), server.getUrl(), 1);
        uint32_t size = 0;
        std::unique_ptr<uint8_t[]> data;
        EXPECT_FALSE(second.get(kKey, size, data));
        EXPECT_FALSE(second.put(kKey, uint32_t(payload.size()), reinterpret_cast<const uint8_t*>(payload.data())));
        EXPECT_EQ(server.getRequests().size(), seen);
        EXPECT_EQ(later.all(), "");
    }
}

TEST_F(TextureCacheClientTest, AStalledOrTricklingStoreAlsoStopsTheRun)
{
    struct Case {
        std::function<void()> arrange;
        const char* reason;
    };
    // With a stall limit of 1 s, a 64 KiB payload gives a deadline of 2 s. The
    // store fills the first window; the answer trickles through the second.
    const Case cases[] = {
        {[&] { server.setBehaviour(HttpsTestServer::Behaviour::stall); }, "no data for 1.0 s"},
        {[&] { server.setBehaviour(HttpsTestServer::Behaviour::trickle); }, "too slow: under 10 kB/s for 1.0 s"},
        {[&] { server.setTrickle(200, 64 * 1024, 20000); }, "too slow: not done within 2.0 s"},
    };
    const std::string payload = payloadOf(64 * 1024);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        getTextureCacheRun().reset();
        server.setBehaviour(HttpsTestServer::Behaviour::cache);
        TextureCacheClient client(payload.size(), server.getUrl(), 1, kLimitsOnly);
        EXPECT_EQ(expectMiss(client), "");  // an ordinary 404
        const size_t before = server.getRequests().size();
        c.arrange();
        CapturingLogSink log;
        EXPECT_FALSE(client.put(kKey, uint32_t(payload.size()), reinterpret_cast<const uint8_t*>(payload.data())));
        EXPECT_EQ(log.all(), "Warning: The texture cache at " + server.getUrl() + " failed (" + c.reason +
                                 "); the rest of the run converts without it.\n");
        server.setBehaviour(HttpsTestServer::Behaviour::cache);
        TextureCacheClient next(payload.size(), server.getUrl(), 1);
        EXPECT_EQ(expectMiss(next), "");
        EXPECT_EQ(server.getRequests().size(), before + 1);
    }
}

// A trickle ends at the first window of the stall limit that moved too little,
// however long the payload would give it at the deadline's rate (2048 x 2048 and
// 4096 x 4096 texels of 32 bits: 170 s and 674 s with a stall limit of 2 s), on
// a lookup and on a store: the reason names the window, not the deadline.
TEST_F(TextureCacheClientTest, ATrickleEndsNearTheStallLimitWhateverThePayload)
{
    struct Case {
        const char* name;
        uint64_t payloadSize;
        bool store;
    };
    const uint32_t stallSeconds = 2;
    const Case cases[] = {
        {"small lookup", 64 * 1024, false},
        {"2048 x 2048 lookup", uint64_t(16) << 20, false},
        {"4096 x 4096 lookup", uint64_t(64) << 20, false},
        {"1024 x 1024 store", uint64_t(4) << 20, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        getTextureCacheRun().reset();
        server.setTrickle(200, c.payloadSize);
        TextureCacheClient client(c.payloadSize, server.getUrl(), stallSeconds, kLimitsOnly);
        CapturingLogSink log;
        if (c.store) {
            const std::string payload = payloadOf(size_t(c.payloadSize));
            EXPECT_FALSE(client.put(kKey, uint32_t(payload.size()), reinterpret_cast<const uint8_t*>(payload.data())));
        } else {
            uint32_t size = 0;
            std::unique_ptr<uint8_t[]> data;
            EXPECT_FALSE(client.get(kKey, size, data));
        }
        EXPECT_EQ(log.all(), "Warning: The texture cache at " + server.getUrl() +
                                 " failed (too slow: under 10 kB/s for " + std::to_string(stallSeconds) +
                                 ".0 s); the rest of the run converts without it.\n");
    }
}

// A server that redirects every lookup to itself, each hop 0.7 s after the
// last, holds a lookup for the stall limit from its first connection (five hops
// would take 3.5 s, and a sixth be refused), however far off a large texture's
// deadline is (2048 x 2048 texels of 32 bits: 170 s with a stall limit of 2 s),
// and the run warns once.
TEST_F(TextureCacheClientTest, ARedirectChainCostsOneStallLimit)
{
    const uint64_t payloadSize = uint64_t(16) << 20;
    server.setRedirect(server.getUrl() + "?app=texture&key=" + kKey);
    server.setAnswerDelay(std::chrono::milliseconds(700));
    TextureCacheClient client(payloadSize, server.getUrl(), 2, kLimitsOnly);
    const std::string log = expectMiss(client);
    EXPECT_EQ(log, "Warning: The texture cache at " + server.getUrl() +
                       " failed (no data for 2.0 s); the rest of the run converts without it.\n");
    EXPECT_TRUE(getTextureCacheRun().isAbandoned());
}

// A cache that is slow in any way costs the run one budget of waiting: the time
// each transfer's bytes do not explain beyond the grace (0.2 s here) counts,
// lookups and stores alike, whatever the answer and whichever part of it comes
// late, and the one that takes the run's sum past the stall limit ends the cache
// with one warning naming the sum, after what was wrong with the answer itself.
// Eight textures are looked up one after the other, each stored after a miss, as
// a run on one worker does: without the budget every one of them would wait. A
// slower machine only charges more, and ends the cache sooner.
TEST_F(TextureCacheClientTest, ACacheSlowInAnyWayCostsTheRunOneBudget)
{
    using std::chrono::milliseconds;
    const uint32_t graceMilliseconds = 200;
    const size_t textures = 8;
    const uint64_t small = 1024;
    struct Case {
        const char* name;
        std::function<void(HttpsTestServer&)> arrange;
        uint32_t stallSeconds;
        uint64_t payloadSize;
        size_t maxRequests;         // those the peer sees within one budget
        const char* answerWarning;  // each answer's own, before the budget's; null: none
    };
    const Case cases[] = {
        // Each late answer charges 1.3 s: the second ends the cache.
        {"hits answered late",
         [&](HttpsTestServer& peer) {
             for (size_t i = 0; i < textures; ++i)
                 peer.store(keyOf(i), payloadOf(small));
             peer.setAnswerDelay(milliseconds(1500), "GET");
         },
         2, small, 2, nullptr},
        {"stores answered late", [&](HttpsTestServer& peer) { peer.setAnswerDelay(milliseconds(1500), "POST"); }, 2,
         small, 4, nullptr},
        // The head at once, the body 1.5 s later: as late as a late head.
        {"hits whose body comes late",
         [&](HttpsTestServer& peer) {
             for (size_t i = 0; i < textures; ++i)
                 peer.store(keyOf(i), payloadOf(small));
             peer.setBodyDelay(milliseconds(1500), "GET");
         },
         2, small, 2, nullptr},
        {"404 pages whose body comes late",
         [&](HttpsTestServer& peer) { peer.setBodyDelay(milliseconds(1500), "GET"); }, 2, small, 4, nullptr},
        {"500 pages whose body comes late",
         [&](HttpsTestServer& peer) {
             peer.setBehaviour(HttpsTestServer::Behaviour::serverError);
             peer.setBodyDelay(milliseconds(1500));
         },
         2, small, 2, "answered 500 for key "},
        {"answers to stores whose body comes late",
         [&](HttpsTestServer& peer) { peer.setBodyDelay(milliseconds(1500), "POST"); }, 2, small, 4, nullptr},
        {"answers of the wrong size whose body comes late",
         [&](HttpsTestServer& peer) {
             for (size_t i = 0; i < textures; ++i)
                 peer.store(keyOf(i), payloadOf(small - 24));
             peer.setBodyDelay(milliseconds(1500), "GET");
         },
         2, small, 4, "bytes for key "},
        // 0.7 s each beyond the grace, so the fifth passes the limit of 3 s; the
        // stores come at once.
        {"misses answered after 0.9 s", [&](HttpsTestServer& peer) { peer.setAnswerDelay(milliseconds(900), "GET"); },
         3, small, 9, nullptr},
        // A redirect chain is one transfer, here of redirects whose bodies keep
        // moving at 20 kB/s for 1.5 s each, within every limit of the transfer (a
        // large texture's deadline is far): 30 kB explain 0.3 s of each hop.
        {"redirects whose bodies keep moving",
         [&](HttpsTestServer& peer) {
             peer.setRedirect(peer.getUrl() + "?app=texture&key=" + keyOf(0));
             peer.setTrickle(302, 30000, 20000);
         },
         2, uint64_t(16) << 20, 3, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpsTestServer peer;  // nothing stored, no knob set
        ASSERT_TRUE(peer.isRunning());
        getTextureCacheRun().reset();
        c.arrange(peer);
        CapturingLogSink log;
        const std::string payload = payloadOf(size_t(c.payloadSize));
        for (size_t i = 0; i < textures; ++i) {
            TextureCacheClient client(c.payloadSize, peer.getUrl(), c.stallSeconds, graceMilliseconds);
            uint32_t size = 0;
            std::unique_ptr<uint8_t[]> data;
            if (!client.get(keyOf(i), size, data))
                client.put(keyOf(i), uint32_t(payload.size()), reinterpret_cast<const uint8_t*>(payload.data()));
        }
        EXPECT_TRUE(getTextureCacheRun().isAbandoned());
        EXPECT_LE(peer.getRequests().size(), c.maxRequests);
        // One warning of the budget, last; before it only what each answer had wrong.
        const std::string sum = log.lines.empty() ? "" : slowWarningSum(log.lines.back().text, peer.getUrl(), "0.2");
        EXPECT_NE(sum, "") << log.all();
        for (size_t i = 0; i + 1 < log.lines.size(); ++i) {
            EXPECT_TRUE(c.answerWarning != nullptr && log.lines[i].text.find(c.answerWarning) != std::string::npos)
                << log.all();
        }
        // Past the limit, by what the last charges added: about a second each,
        // bounded far above that.
        if (!sum.empty()) {
            EXPECT_GE(std::stod(sum), double(c.stallSeconds)) << sum;
            EXPECT_LT(std::stod(sum), double(c.stallSeconds) + 10) << sum;
        }
    }
}

// Waits under way count while they grow: six textures on six threads whose
// hits would come after 8 s sum past the stall limit of 10 s within about 2 s,
// and end together then, with one warning and no hit.
TEST_F(TextureCacheClientTest, WaitsOnOtherThreadsCountWhileTheyLast)
{
    constexpr int kThreads = 6;
    server.setConcurrent(true);
    server.setAnswerDelay(std::chrono::seconds(8));
    for (int i = 0; i < kThreads; ++i)
        server.store(keyOf(size_t(i)), payloadOf(1024));
    CapturingLogSink log;
    bool hits[kThreads] = {};
    CURLcode codes[kThreads] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            TextureCacheClient client(1024, server.getUrl(), 10, 100);
            uint32_t size = 0;
            std::unique_ptr<uint8_t[]> data;
            hits[i] = client.get(keyOf(size_t(i)), size, data);
            codes[i] = client.getRequest().getTransferCode();
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_FALSE(hits[i]) << i;
        EXPECT_EQ(codes[i], CURLE_ABORTED_BY_CALLBACK) << i;
    }
    ASSERT_EQ(log.lines.size(), 1u) << log.all();
    EXPECT_NE(slowWarningSum(log.lines[0].text, server.getUrl(), "0.1"), "") << log.all();
}

// What the budget must leave alone, with a stall limit of 3 s and the grace of
// 2 s: misses and stores that come at once, however many, then hits of them
// all; four answers that each come after a second, whose waits would sum past
// the limit if they counted; and a hit whose body takes 2.7 s because it is
// large (400 kB at 150 kB/s). Nothing is charged.
TEST_F(TextureCacheClientTest, QuickAnswersAndLargeSlowBodiesKeepTheCache)
{
    const uint32_t stallSeconds = 3;
    const uint32_t graceMilliseconds = kTextureCacheGraceMilliseconds;
    CapturingLogSink log;
    auto lookUpAndStore = [&](size_t textures, bool hits) {
        for (size_t i = 0; i < textures; ++i) {
            const std::string payload = payloadOf(1000 + i);
            TextureCacheClient client(payload.size(), server.getUrl(), stallSeconds, graceMilliseconds);
            uint32_t size = 0;
            std::unique_ptr<uint8_t[]> data;
            ASSERT_EQ(client.get(keyOf(i), size, data), hits) << i;
            if (hits) {
                ASSERT_EQ(std::string(reinterpret_cast<const char*>(data.get()), size), payload) << i;
            } else {
                ASSERT_TRUE(
                    client.put(keyOf(i), uint32_t(payload.size()), reinterpret_cast<const uint8_t*>(payload.data())))
                    << i;
            }
        }
    };
    {
        SCOPED_TRACE("misses and stores at once, then hits");
        lookUpAndStore(100, false);
        lookUpAndStore(100, true);
        EXPECT_EQ(server.getRequests().size(), 300u);
    }
    {
        SCOPED_TRACE("answers within a second");
        server.setAnswerDelay(std::chrono::milliseconds(1000));
        lookUpAndStore(4, true);
        server.setAnswerDelay(std::chrono::milliseconds(0));
    }
    {
        SCOPED_TRACE("a large hit with a slow body");
        const uint64_t payloadSize = 400 * 1000;
        server.setTrickle(200, payloadSize, 150 * 1000);
        TextureCacheClient client(payloadSize, server.getUrl(), stallSeconds, graceMilliseconds);
        uint32_t size = 0;
        std::unique_ptr<uint8_t[]> data;
        EXPECT_TRUE(client.get(keyOf(0), size, data)) << client.getRequest().getTransferError();
        EXPECT_EQ(size, payloadSize);
    }
    EXPECT_FALSE(getTextureCacheRun().isAbandoned());
    EXPECT_EQ(getTextureCacheRun().getWaitCharged(), 0u);
    EXPECT_EQ(log.all(), "");
}

// A transfer whose bytes explain its time at 100 kB/s is charged nothing, even
// without a grace: a hit at 150 kB/s; a large store that the system takes at
// once and the server reads slowly, long after the last byte was handed over;
// and a large hit after a pause, charged while it waits and given back at its
// end. Each takes far less than the time its bytes explain.
TEST_F(TextureCacheClientTest, TransfersWhoseBytesExplainTheirTimeAreNotCharged)
{
    using std::chrono::milliseconds;
    struct Case {
        const char* name;
        std::function<void(HttpsTestServer&)> arrange;
        uint64_t payloadSize;
        bool store;
    };
    const Case cases[] = {
        // 2.7 s; its bytes explain 4 s.
        {"a hit of 400 kB at 150 kB/s", [](HttpsTestServer& peer) { peer.setTrickle(200, 400 * 1000, 150 * 1000); },
         400 * 1000, false},
        // 4 s; its bytes explain 84 s.
        {"a store of 8 MiB read at 2 MiB/s", [](HttpsTestServer& peer) { peer.setBodyReadRate(2 << 20); }, 8 << 20,
         true},
        // 1.1 s; its bytes explain 10 s.
        {"a hit of 1 MB at 10 MB/s after a pause of 1 s",
         [](HttpsTestServer& peer) {
             peer.setAnswerDelay(milliseconds(1000));
             peer.setTrickle(200, 1000 * 1000, 10 * 1000 * 1000);
         },
         1000 * 1000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpsTestServer peer;
        ASSERT_TRUE(peer.isRunning());
        c.arrange(peer);
        getTextureCacheRun().reset();
        CapturingLogSink log;
        TextureCacheClient client(c.payloadSize, peer.getUrl(), 5, 0);
        if (c.store) {
            const std::string payload = payloadOf(size_t(c.payloadSize));
            EXPECT_TRUE(client.put(kKey, uint32_t(payload.size()), reinterpret_cast<const uint8_t*>(payload.data())))
                << client.getRequest().getTransferError();
            std::string stored;
            EXPECT_TRUE(peer.lookup(kKey, stored));
            EXPECT_EQ(stored, payload);
        } else {
            uint32_t size = 0;
            std::unique_ptr<uint8_t[]> data;
            EXPECT_TRUE(client.get(kKey, size, data)) << client.getRequest().getTransferError();
            EXPECT_EQ(size, c.payloadSize);
        }
        EXPECT_EQ(getTextureCacheRun().getWaitCharged(), 0u);
        EXPECT_FALSE(getTextureCacheRun().isAbandoned());
        EXPECT_EQ(log.all(), "");
    }
}

// The connect has the stall limit of its own; the answer's deadline starts once
// the connection is up. Here 1.5 s of handshake, then 3.3 s of an honest answer
// within its deadline of 4 s: a hit, and the run keeps its cache.
TEST_F(TextureCacheClientTest, ASlowHandshakeLeavesTheAnswerItsWholeDeadline)
{
    const uint64_t payloadSize = 100 * 1000;
    server.setHandshakeDelay(std::chrono::milliseconds(1500));
    server.setTrickle(200, payloadSize, 30 * 1000);
    TextureCacheClient client(payloadSize, server.getUrl(), 2, kLimitsOnly);
    CapturingLogSink log;
    uint32_t size = 0;
    std::unique_ptr<uint8_t[]> data;
    EXPECT_TRUE(client.get(kKey, size, data)) << client.getRequest().getTransferError();
    EXPECT_EQ(size, payloadSize);
    EXPECT_EQ(log.all(), "");
    EXPECT_FALSE(getTextureCacheRun().isAbandoned());
}

// A machine without a cache server is the ordinary case: no word, and no
// second attempt in the run.
TEST_F(TextureCacheClientTest, AnAbsentServerIsAQuietMissAndNotAskedAgain)
{
    TextureCacheClient absent(1024, HttpsTestServer::getClosedPortUrl());
    EXPECT_EQ(expectMiss(absent), "");
    EXPECT_TRUE(getTextureCacheRun().isAbandoned());
    TextureCacheClient running(1024, server.getUrl());
    EXPECT_EQ(expectMiss(running), "");
    EXPECT_TRUE(server.getRequests().empty());
}

// Textures converting on other threads share the verdict: a transfer already
// waiting on the stalled server ends when another one gives up, and the run
// warns once. The waiting ones have a limit of their own, long enough to be
// cut off first: ended by it, they would fail with a time-out, not as cut off.
TEST_F(TextureCacheClientTest, TransfersOnOtherThreadsEndWhenOneGivesUp)
{
    server.setBehaviour(HttpsTestServer::Behaviour::stall);
    CapturingLogSink log;
    constexpr uint32_t kPatientSeconds = 10;
    // One waits for the answer on the connection the server took, one for its
    // handshake behind it.
    CURLcode waitingCodes[2] = {CURLE_OK, CURLE_OK};
    bool waitingHits[2] = {true, true};
    std::vector<std::thread> waiting;
    for (int i = 0; i < 2; ++i) {
        waiting.emplace_back([&, i] {
            TextureCacheClient patient(1024, server.getUrl(), kPatientSeconds, kLimitsOnly);
            uint32_t size = 0;
            std::unique_ptr<uint8_t[]> data;
            waitingHits[i] = patient.get(kKey, size, data);
            waitingCodes[i] = patient.getRequest().getTransferCode();
        });
        // Not ASSERT: the threads must be joined whatever happens.
        if (i == 0) {
            EXPECT_TRUE(server.waitForRequests(1, std::chrono::seconds(5))) << "the first lookup never came";
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Queued behind the stalled connection too: its handshake gets no answer either.
    std::vector<std::thread> others;
    for (int i = 0; i < 3; ++i) {
        others.emplace_back([&] {
            TextureCacheClient quick(1024, server.getUrl(), 1, kLimitsOnly);
            uint32_t size = 0;
            std::unique_ptr<uint8_t[]> data;
            EXPECT_FALSE(quick.get(kKey, size, data));
        });
    }
    for (std::thread& thread : others)
        thread.join();
    for (std::thread& thread : waiting)
        thread.join();
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(waitingHits[i]) << i;
        EXPECT_EQ(waitingCodes[i], CURLE_ABORTED_BY_CALLBACK) << i;
    }
    ASSERT_EQ(log.lines.size(), 1u) << log.all();
    EXPECT_EQ(log.lines[0].text.rfind("Warning: The texture cache at " + server.getUrl() + " failed (", 0), 0u);
}

TEST_F(TextureCacheClientTest, EachThreadHasItsOwnRequest)
{
    TextureCacheClient client(16, server.getUrl());
    CurlHTTPSRequest* mine = &client.getRequest();
    EXPECT_EQ(&client.getRequest(), mine);
    CurlHTTPSRequest* theirs = nullptr;
    std::thread([&] { theirs = &client.getRequest(); }).join();
    EXPECT_NE(theirs, mine);
}

}  // namespace

// A loopback HTTPS server that answers like the remote texture cache, for tests.
//
// The server binds 127.0.0.1 on a free port and serves one connection at a time
// on its own thread (or each on a thread of its own, with setConcurrent) until
// it is destroyed. Its certificates are made at test time: a test CA (trust it
// by naming getTrustedCaFile() with setExtraCertificateBundle before
// CurlHTTPSRequest::globalInit), a second CA that nobody trusts, and server
// certificates for 127.0.0.1 / localhost.
//
// Cache protocol: GET "/?app=texture&key=K" answers 200 with the bytes stored
// under K, or 404; a multipart POST of the parts "app" ("texture"), "key" and
// "value" stores value under key and answers 200. Other requests get 400.
//
// Knobs change how the next connections are answered; they can be changed while
// the server runs. Every request received is recorded for inspection.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

class HttpsTestServer {
public:
    enum class Behaviour {
        cache,                 // the cache protocol above
        stall,                 // reads the request and never answers (holds it for 10 s)
        garbage,               // answers with bytes that are not HTTP
        redirect,              // 302 to the location set with setRedirect
        oversizedBody,         // 200 with a body of the size set with setOversizedBody
        wrongHostCertificate,  // certificate of the trusted CA for another host name
        unknownCaCertificate,  // certificate for 127.0.0.1 from an untrusted CA
        noHandshake,           // takes the connection and never starts TLS (holds it for 10 s)
        // The head set with setTrickle (by default 404 announcing a body of
        // 40000 bytes), then the body at its rate (by default 4 bytes a second:
        // never a stall and never done), for at most 10 s.
        trickle,
        // 200 announcing 64 KiB, sends half of it, then holds the connection
        // without another byte until the client gives up (or 10 s have passed).
        stallMidBody,
        serverError,  // 500 with a short page, to every request
    };

    struct FormPartSeen {
        std::string name;
        std::string fileName;  // empty when the part had none
        std::string data;
    };
    struct RequestSeen {
        std::string method;
        std::string target;                                        // path and query as sent
        std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
        std::vector<FormPartSeen> parts;                           // multipart POST only
        // The first value of a header (name in lower case), empty when absent.
        std::string header(const std::string& name) const;
    };

    // Starts serving; on a failure (logged to stderr) isRunning() is false.
    HttpsTestServer();
    // Stops the thread; a stalled connection is dropped.
    ~HttpsTestServer();
    HttpsTestServer(const HttpsTestServer&) = delete;
    HttpsTestServer& operator=(const HttpsTestServer&) = delete;

    bool isRunning() const { return running; }
    uint16_t getPort() const { return port; }
    // "https://127.0.0.1:<port>/"
    std::string getUrl() const;

    // PEM file of the test CA, the same for every server of the process.
    static std::string getTrustedCaFile();
    // An https URL of 127.0.0.1 on a port where nothing listens.
    static std::string getClosedPortUrl();

    void setBehaviour(Behaviour behaviour);
    void setRedirect(const std::string& location);
    // announceLength: send Content-Length, else the body ends when the connection closes.
    void setOversizedBody(uint64_t size, bool announceLength);
    // Behaviour::trickle with an answer of this status announcing this length,
    // sent at this rate. A 3xx status carries the location last set with
    // setRedirect: a redirect whose body trickles.
    void setTrickle(int status, uint64_t announcedLength, uint64_t bytesPerSecond = 4);
    // Waits this long after taking a connection before the TLS handshake.
    void setHandshakeDelay(std::chrono::milliseconds delay);
    // Waits this long after reading a request (of this method only, when one is
    // named) before answering it, without a byte; a client that hangs up ends the
    // wait.
    void setAnswerDelay(std::chrono::milliseconds delay, const std::string& method = "");
    // Sends the head of each answer of the cache protocol (or serverError) at
    // once and its body this long after (to this method only, when one is named);
    // a client that hangs up ends the wait.
    void setBodyDelay(std::chrono::milliseconds delay, const std::string& method = "");
    // Reads the body of each request at this rate, as over a slow link; 0: as
    // fast as it comes.
    void setBodyReadRate(uint64_t bytesPerSecond);
    // true: each connection is served on a thread of its own, as a real server
    // serves its clients, rather than queued behind the one being served.
    void setConcurrent(bool concurrent);

    void store(const std::string& key, const std::string& value);
    bool lookup(const std::string& key, std::string& value) const;
    std::vector<RequestSeen> getRequests() const;
    // True once at least count requests were received, false when limit passed first.
    bool waitForRequests(size_t count, std::chrono::milliseconds limit) const;

private:
    struct Contexts;
    void serve();
    void handleConnection(int fd);

    std::unique_ptr<Contexts> contexts;
    int listenFd = -1;
    uint16_t port = 0;
    bool running = false;
    std::atomic<bool> stopping{false};
    std::thread thread;
    std::vector<std::thread> connectionThreads;  // only the serving thread touches it before the join

    mutable std::mutex lock;  // guards everything below
    Behaviour behaviour = Behaviour::cache;
    std::string redirectLocation;
    uint64_t oversizedSize = 0;
    bool oversizedAnnounced = true;
    int trickleStatus = 404;
    uint64_t trickleLength = 40000;
    uint64_t trickleRate = 4;
    std::chrono::milliseconds handshakeDelay{0};
    std::chrono::milliseconds answerDelay{0};
    std::string answerDelayMethod;  // empty: every method
    std::chrono::milliseconds bodyDelay{0};
    std::string bodyDelayMethod;  // empty: every method
    uint64_t bodyReadRate = 0;
    bool concurrent = false;
    std::map<std::string, std::string> values;
    std::vector<RequestSeen> requests;
};

// The process-wide HTTPS set-up for talking to test servers: the test CA
// trusted, then the HTTPS library initialised; the end undoes both.
void beginTrustedHttps();
void endTrustedHttps();

// A fixture with a running test server, the test CA trusted for the whole
// suite. Base is the fixture it extends.
template <class Base = ::testing::Test>
class HttpsServerTest : public Base {
protected:
    static void SetUpTestSuite() { beginTrustedHttps(); }
    static void TearDownTestSuite() { endTrustedHttps(); }
    void SetUp() override
    {
        Base::SetUp();
        ASSERT_TRUE(server.isRunning());
    }

    HttpsTestServer server;
};

}  // namespace testing_support

// HTTPS GET and multipart POST requests over libcurl with OpenSSL.
//
// Use: CurlHTTPSRequest::globalInit() once on the main thread at start-up, before
// any request exists (it also ignores SIGPIPE process-wide, since libcurl is told
// not to touch signals); CurlHTTPSRequest::globalCleanup() at shut-down after the
// last request is gone. A request is constructed, init() once, given its headers
// with appendHeader(), then used for any number of get() and post() calls by one
// thread at a time. Without the global set-up init() fails silently and so does
// every transfer.
//
// Trust: the certificates of the CA bundles of base/platform/cert_store.h, named
// at globalInit and read once by the first init() of any request (a run that
// makes no request never reads them), are the only trust anchors; peer and
// host-name verification are always on, TLS 1.2 at least, and only https is
// spoken, redirects included; at most 5 redirects are followed.
//
// Limits: a connection that is not up within stallSeconds, or a transfer that
// moves no byte of its body in either direction for stallSeconds once connected,
// is aborted. So is a transfer that, once its first stallSeconds since the
// connection came up have passed, moved fewer than stallSeconds x
// kMinSustainedBytesPerSecond body bytes in the last stallSeconds: a trickle ends
// near the stall limit, however large the payload. And every transfer must be
// done by its deadline, stallSeconds + 1 + bytes / kMinBytesPerSecond seconds
// after the connection came up (integer division: the time its bytes take at
// that rate, rounded up), where a GET counts maxResponseSize and a POST the bytes
// it sends; the connect is bounded by the first limit alone. A redirect chain
// is one transfer: every limit counts from its first connection, and the
// connects and answers of later hops spend the same time. Body bytes count
// both ways: what a POST sends, what a GET receives. The limits are checked
// about once a second, so a transfer ends within a second after any of them. The
// body of the answer (the last response of a chain) larger than maxResponseSize
// is refused while it arrives (or before, when its length is announced); the body
// of a redirect, which is read and dropped, may not pass kMaxRedirectBodySize,
// whatever the cap. A failed transfer returns false, says through getFailure()
// whether it was an answer over the cap, and logs only when webApiVerbose was on
// when the request was created.
//
// Waiting: each transfer measures its wait, the part of its time that its bytes
// do not explain: the time from its start (the connect included) to the last
// byte it received, or to its end when it failed, less the time its body bytes,
// sent and received, take at kMinBytesPerSecond; never below 0. The whole
// transfer counts, whatever the shape of its answer: a head that comes at once
// and a body that comes late is waited for, a payload that moves faster than
// that rate is not, and a redirect chain is one transfer. A watcher set with
// setWaitWatcher sees the wait so far while the transfer lasts; it may shrink
// again as bytes come.
#pragma once

#include <curl/curl.h>
#include <openssl/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The layer's diagnostic switch: requests created while it is on log libcurl's
// traffic and their transfer errors. Nothing in the system turns it on.
extern bool webApiVerbose;

// One part of a multipart form. The pointers must stay valid during the post.
struct FormPart {
    const char* partName;  // field name
    const char* fileName;  // null for a plain field, else sent as a file part
    const uint8_t* partData;
    int32_t partLength;
};

class BaseHTTPSRequest {
public:
    virtual ~BaseHTTPSRequest() = default;
};

class CurlHTTPSRequest : public BaseHTTPSRequest {
public:
    // Why the last get() or post() returned false.
    enum class Failure {
        none,
        transport,         // no handle, connection, TLS, protocol, stall, refused redirect or its body
        responseTooLarge,  // an answer whose body passed maxResponseSize; the transfer was ended there
    };

    static constexpr uint32_t kDefaultStallSeconds = 30;
    // Longer stall limits are cut to this; the window of the last stallSeconds is
    // kept a sample a second.
    static constexpr uint32_t kMaxStallSeconds = 3600;
    // The slowest peer worth waiting for: 100 kB/s, the rate the deadline allows
    // and the wait takes as the time the bytes explain.
    static constexpr uint64_t kMinBytesPerSecond = 100 * 1000;
    // What every window of stallSeconds must move on average: 10 kB/s.
    static constexpr uint64_t kMinSustainedBytesPerSecond = 10 * 1000;
    // The largest texture payload the system can produce: a texture's data size
    // is a 32-bit byte count.
    static constexpr uint64_t kMaxResponseSize = UINT32_MAX;
    // The body of a redirect is no answer; a real one is a short page.
    static constexpr uint64_t kMaxRedirectBodySize = 64 * 1024;

    // stallSeconds: 1 to kMaxStallSeconds (clamped).
    explicit CurlHTTPSRequest(uint32_t stallSeconds = kDefaultStallSeconds,
                              uint64_t maxResponseSize = kMaxResponseSize);
    ~CurlHTTPSRequest() override;
    CurlHTTPSRequest(const CurlHTTPSRequest&) = delete;
    CurlHTTPSRequest& operator=(const CurlHTTPSRequest&) = delete;

    static void globalInit();
    static void globalCleanup();

    // Creates and configures the libcurl handle. On false the request stays
    // usable as an object, but every transfer fails.
    bool init();
    // Appends one request header line ("name: value"), sent with every transfer.
    bool appendHeader(const char* header);
    // After init(): a transfer under way ends, within about a second, once flag
    // is set (CURLE_ABORTED_BY_CALLBACK, never logged). flag must outlive the
    // request; null stops watching.
    bool setCancelFlag(const std::atomic<bool>* flag);
    // watcher is called with getWaitMilliseconds() on the transfer's thread, about
    // once a second and whenever bytes move, while a transfer lasts; it may set the
    // cancel flag, and must not throw. Empty stops watching.
    void setWaitWatcher(std::function<void(uint64_t)> watcher) { waitWatcher = std::move(watcher); }

    // On true getResponseCode() and getResponse() hold the answer; an HTTP error
    // status is an answer, not a failure.
    bool get(const char* url);
    // Sends the three parts as multipart/form-data. On true response holds the
    // body, whatever the HTTP status.
    bool post(const char* url, const FormPart (&parts)[3], std::string& response);

    // The wait of the last transfer, or so far of the one under way (see above).
    uint64_t getWaitMilliseconds() const;
    // The stall limit the request holds to, after clamping.
    uint32_t getStallSeconds() const { return stallSeconds; }
    long getResponseCode() const { return responseCode; }
    const std::string& getResponse() const { return response; }

    Failure getFailure() const { return failure; }
    // After Failure::responseTooLarge getResponseCode() holds the answer's status,
    // and this the body's size as far as it is known: the announced length, else
    // the bytes that had arrived when the cap was passed; more than
    // maxResponseSize either way.
    uint64_t getRefusedResponseSize() const { return refusedResponseSize; }
    // libcurl's result of the last get() or post(): CURLE_OK after an answer,
    // CURLE_FAILED_INIT when the request has no handle, CURLE_OPERATION_TIMEDOUT
    // after any of the limits above.
    CURLcode getTransferCode() const { return transferCode; }
    // What went wrong in the last transfer, in libcurl's words; a limit passed is
    // named with its seconds, to one decimal as every time in a message ("no
    // connection within 30.0 s", "no data for 30.0 s", "too slow: under 10 kB/s
    // for 30.0 s", "too slow: not done within 41.0 s"); a redirect's body too long
    // is named with its bound ("a redirect's body over 65536 bytes").
    std::string getTransferError() const;

    static size_t writeCallback(char* data, size_t size, size_t count, void* request);
    static size_t headerCallback(char* data, size_t size, size_t count, void* request);
    static CURLcode sslContextCallback(CURL* handle, void* sslContext, void* data);
    static int verifyCallback(int preverifyOk, X509_STORE_CTX* storeContext);
    static int debugCallback(CURL* handle, curl_infotype type, char* data, size_t size, void* user);
    static int progressCallback(void* request, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded);
    static int prereqCallback(void* request, char*, char*, int, int);

private:
    // Why the progress callback ended a transfer.
    enum class Stop { none, cancelled, stalled, tooSlow, deadlinePassed, redirectBodyTooLarge };

    bool configure();
    // Runs the transfer set up on the handle, carrying carriedBytes, and sets
    // failure from its result; responseCode is read for an answer (CURLE_OK, or a
    // body over the cap).
    CURLcode perform(uint64_t carriedBytes);
    // From the progress callback: false ends the transfer, with stop saying why.
    bool keepsGoing(curl_off_t downloaded, curl_off_t uploaded);
    // Whether the last stallSeconds since the first connection came up moved too few
    // body bytes; bytesBefore is the count before the bytes this call reported.
    bool movedTooLittle(uint64_t secondsUp, uint64_t bytesBefore);
    // From the header callback: a line of a response's head, which may begin or end
    // the answer; false refuses the answer for its announced length.
    bool readHeaderLine(const char* line, size_t length);
    // Transfer failures are logged only in diagnostic mode, and never for
    // CURLE_ABORTED_BY_CALLBACK, which marks a transfer cancelled on purpose.
    bool reportsFailure(CURLcode code) const;

    bool verbose;
    CURL* curlHandle = nullptr;
    std::string response;
    curl_slist* headerList = nullptr;
    long responseCode = 0;
    Failure failure = Failure::none;
    CURLcode transferCode = CURLE_OK;
    bool bodyPassedCap = false;  // set when the answer was refused for its size
    uint64_t refusedResponseSize = 0;
    uint32_t stallSeconds;
    uint64_t maxResponseSize;
    const std::atomic<bool>* cancelFlag = nullptr;
    // The watch over the transfer under way, kept by the progress and prereq callbacks.
    bool connected = false;  // before, libcurl's connection time-out holds
    // The first connection of the transfer; every limit counts from it, across a redirect chain.
    std::chrono::steady_clock::time_point connectedAt;
    std::chrono::steady_clock::time_point lastMovement;  // a body byte moved, or the first connection came up
    curl_off_t lastDownloaded = 0;
    curl_off_t lastUploaded = 0;
    uint64_t bodyBytes = 0;  // moved either way during the transfer
    // windowSamples[s % size]: bodyBytes at the whole second s after connectedAt, for
    // the last stallSeconds + 1 seconds; seconds below sampledSeconds are sampled.
    std::vector<uint64_t> windowSamples;
    uint64_t sampledSeconds = 0;
    uint64_t deadlineSeconds = 0;
    Stop stop = Stop::none;
    // The wait of the transfer under way, kept by the callbacks.
    std::chrono::steady_clock::time_point startedAt;
    std::chrono::steady_clock::time_point lastByteAt;  // the last byte of a head or body received
    bool sawByte = false;
    std::chrono::steady_clock::time_point endedAt;  // once over: where the wait ends
    bool over = true;                               // before the first transfer: a wait of 0
    // The head of the latest response of the chain.
    long headStatus = 0;
    bool headHasLocation = false;
    uint64_t headLength = 0;  // Content-Length, when headHasLength
    bool headHasLength = false;
    bool inRedirectBody = false;  // the latest head ended a hop of the chain, whose body follows
    uint64_t redirectBodyBytes = 0;
    std::function<void(uint64_t)> waitWatcher;
    // libcurl writes here during any transfer of the handle, so it lives as long as the handle.
    char errorBuffer[CURL_ERROR_SIZE] = {};
};

// Appends the certificates of one PEM bundle to the layer's trusted set. Called
// for each bundle by the first request after globalInit; a missing bundle is skipped.
void loadSystemCertificates(const char* bundlePath);

#include "support/https_test_server.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "base/io/net/curl_https_request.h"
#include "base/io/string_util.h"
#include "base/platform/cert_store.h"
#include "base/platform/signals.h"
#include "support/test_support.h"

namespace testing_support {

namespace {

// Bounds that keep a misbehaving client from holding the server thread for long.
constexpr size_t kMaxHeaderBytes = 64 * 1024;
// readRequest refuses any request whose Content-Length is above this.
constexpr uint64_t kMaxBodyBytes = 256ull * 1024 * 1024;
// serve applies this as both the receive and the send timeout of every accepted socket.
constexpr int kSocketTimeoutSeconds = 10;
// A peer that holds or trickles gives up after this, so that a client which
// misses its limit fails its test in seconds, not minutes.
constexpr auto kMaxHold = std::chrono::seconds(10);
// How often the polling loops wake up to check stopping, deadlines and client hang-ups.
constexpr int kPollMilliseconds = 50;

// Prints the step that failed and then the whole OpenSSL error queue, which this empties.
void reportOpenSSLError(const char* what)
{
    fprintf(stderr, "https test server: %s failed\n", what);
    ERR_print_errors_fp(stderr);
}

// Returns false when the extension cannot be built from value or cannot be added. The built
// extension is freed here in both cases.
bool addExtension(X509* certificate, X509V3_CTX* context, int nid, const char* value)
{
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, context, nid, value);
    if (extension == nullptr)
        return false;
    bool ok = X509_add_ext(certificate, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return ok;
}

// A certificate for key, signed by issuer (self-signed when issuer is null). A CA
// when subjectAltName is null, else a TLS server certificate for those names.
X509* makeCertificate(EVP_PKEY* key, const char* commonName, const char* subjectAltName, X509* issuer,
                      EVP_PKEY* issuerKey)
{
    // Each certificate made in the process gets a distinct serial number, counting up from 1.
    static std::atomic<uint64_t> serial{1};
    X509* certificate = X509_new();
    if (certificate == nullptr)
        return nullptr;
    X509_NAME* name = X509_get_subject_name(certificate);
    // Every step runs only if the ones before it succeeded. The certificate is valid from an hour
    // before now until seven days after, and the issuer name is the issuer's subject, or the
    // certificate's own name when it is self-signed.
    bool ok = X509_set_version(certificate, X509_VERSION_3) == 1 &&
              ASN1_INTEGER_set_uint64(X509_get_serialNumber(certificate), serial++) == 1 &&
              X509_gmtime_adj(X509_getm_notBefore(certificate), -3600) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(certificate), 7 * 24 * 3600) != nullptr &&
              X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName),
                                         -1, -1, 0) == 1 &&
              X509_set_issuer_name(certificate, issuer ? X509_get_subject_name(issuer) : name) == 1 &&
              X509_set_pubkey(certificate, key) == 1;
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The context names the issuer certificate, or the certificate itself, so the key-identifier
    // extensions below can refer to the right key.
    X509V3_set_ctx(&context, issuer ? issuer : certificate, certificate, nullptr, nullptr, 0);
    ok = ok && addExtension(certificate, &context, NID_subject_key_identifier, "hash");
    // A null subjectAltName makes a CA that may sign certificates. Otherwise a leaf is made for
    // TLS server use, carrying the authority key identifier and the given names.
    if (subjectAltName == nullptr) {
        ok = ok && addExtension(certificate, &context, NID_basic_constraints, "critical,CA:TRUE") &&
             addExtension(certificate, &context, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        ok = ok && addExtension(certificate, &context, NID_authority_key_identifier, "keyid:always") &&
             addExtension(certificate, &context, NID_basic_constraints, "critical,CA:FALSE") &&
             addExtension(certificate, &context, NID_key_usage, "critical,digitalSignature") &&
             addExtension(certificate, &context, NID_ext_key_usage, "serverAuth") &&
             addExtension(certificate, &context, NID_subject_alt_name, subjectAltName);
    }
    // Signed with issuerKey when one is given, otherwise with the certificate's own key.
    ok = ok && X509_sign(certificate, issuerKey ? issuerKey : key, EVP_sha256()) > 0;
    if (!ok) {
        reportOpenSSLError("making a test certificate");
        X509_free(certificate);
        return nullptr;
    }
    return certificate;
}

// Writes one PEM certificate and returns false if opening, writing or closing the file fails.
bool writeCertificateFile(const std::string& path, X509* certificate)
{
    BIO* bio = BIO_new_file(path.c_str(), "w");
    if (bio == nullptr)
        return false;
    bool ok = PEM_write_bio_X509(bio, certificate) == 1;
    return BIO_free(bio) == 1 && ok;
}

// Keys and certificates made once per process.
struct TestPki {
    // Holds the CA file, which lasts as long as the process-wide TestPki.
    TempDir dir;
    EVP_PKEY* caKey = nullptr;
    X509* ca = nullptr;
    EVP_PKEY* otherCaKey = nullptr;
    X509* otherCa = nullptr;
    EVP_PKEY* serverKey = nullptr;
    X509* serverCertificate = nullptr;
    X509* wrongHostCertificate = nullptr;
    X509* unknownCaCertificate = nullptr;
    std::string caFile;
    // True only when all three certificates were made and the CA file was written. The server will
    // not listen otherwise.
    bool ok = false;

    TestPki()
    {
        caKey = EVP_EC_gen("P-256");
        otherCaKey = EVP_EC_gen("P-256");
        serverKey = EVP_EC_gen("P-256");
        if (caKey == nullptr || otherCaKey == nullptr || serverKey == nullptr) {
            reportOpenSSLError("making a test key");
            return;
        }
        // Both the good certificate and the unknown-CA certificate cover the IP and localhost. The
        // wrong-host certificate names only another host.
        const char* rightNames = "IP:127.0.0.1,DNS:localhost";
        ca = makeCertificate(caKey, "glimmark test CA", nullptr, nullptr, nullptr);
        otherCa = makeCertificate(otherCaKey, "glimmark untrusted CA", nullptr, nullptr, nullptr);
        if (ca == nullptr || otherCa == nullptr)
            return;
        serverCertificate = makeCertificate(serverKey, "localhost", rightNames, ca, caKey);
        wrongHostCertificate = makeCertificate(serverKey, "wrong-host.invalid", "DNS:wrong-host.invalid", ca, caKey);
        unknownCaCertificate = makeCertificate(serverKey, "localhost", rightNames, otherCa, otherCaKey);
        caFile = dir.file("test-ca.pem");
        // Only the test CA goes into caFile, so a chain under the untrusted CA fails verification
        // while the wrong-host certificate fails only its name check.
        ok = serverCertificate && wrongHostCertificate && unknownCaCertificate && writeCertificateFile(caFile, ca);
    }

    ~TestPki()
    {
        // The OpenSSL free calls accept null, so a partly built set is freed the same way.
        for (X509* certificate : {ca, otherCa, serverCertificate, wrongHostCertificate, unknownCaCertificate})
            X509_free(certificate);
        for (EVP_PKEY* key : {caKey, otherCaKey, serverKey})
            EVP_PKEY_free(key);
    }
};

const TestPki& testPki()
{
    // Built on the first call and shared by every server and caller in the process.
    static TestPki pki;
    return pki;
}

SSL_CTX* makeServerContext(X509* certificate, EVP_PKEY* key)
{
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (context == nullptr)
        return nullptr;
    // Refuses anything below TLS 1.2 and checks that the key matches the certificate before the
    // context is used.
    if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1 ||
        SSL_CTX_use_certificate(context, certificate) != 1 || SSL_CTX_use_PrivateKey(context, key) != 1 ||
        SSL_CTX_check_private_key(context) != 1) {
        reportOpenSSLError("setting up a TLS server context");
        SSL_CTX_free(context);
        return nullptr;
    }
    return context;
}

// Turns %XX into one byte and '+' into a space; a '%' without two hex digits after it is kept as
// is. Example: "a+b%2Fc" gives "a b/c".
std::string percentDecode(const std::string& text)
{
    std::string decoded;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            decoded += char(strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            decoded += text[i] == '+' ? ' ' : text[i];
        }
    }
    return decoded;
}

// Splits everything after the first '?' on '&'. Pairs without '=' are dropped, and a repeated name
// keeps its first value, since emplace does not overwrite. Example: "/?app=texture&key=k1" gives
// app → texture and key → k1.
std::map<std::string, std::string> parseQuery(const std::string& target)
{
    std::map<std::string, std::string> query;
    size_t mark = target.find('?');
    if (mark == std::string::npos)
        return query;
    size_t position = mark + 1;
    // Using <= lets an empty last segment be visited. The loop ends once position passes the end
    // of the text.
    while (position <= target.size()) {
        size_t end = target.find('&', position);
        if (end == std::string::npos)
            end = target.size();
        std::string pair = target.substr(position, end - position);
        size_t equals = pair.find('=');
        if (equals != std::string::npos)
            query.emplace(percentDecode(pair.substr(0, equals)), percentDecode(pair.substr(equals + 1)));
        position = end + 1;
    }
    return query;
}

// The value of a parameter (name="value") of a header line such as Content-Disposition.
bool headerParameter(const std::string& line, const std::string& name, std::string& value)
{
    // Looks at each segment after a ';'. Names are compared in lower case, so name must be given
    // in lower case. Example: "form-data; name=\"key\"" with "name" gives key.
    for (size_t position = line.find(';'); position != std::string::npos; position = line.find(';', position + 1)) {
        std::string parameter = trim(line.substr(position + 1, line.find(';', position + 1) - position - 1));
        size_t equals = parameter.find('=');
        if (equals == std::string::npos || toLowerAscii(trim(parameter.substr(0, equals))) != name)
            continue;
        value = trim(parameter.substr(equals + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        return true;
    }
    return false;
}

// Parts are appended as they are parsed, so a false result can leave the earlier parts in place.
// Only Content-Disposition is read from each part's headers.
bool parseMultipart(const std::string& body, const std::string& boundary,
                    std::vector<HttpsTestServer::FormPartSeen>& parts)
{
    const std::string delimiter = "--" + boundary;
    // The body must begin with the first delimiter.
    if (body.compare(0, delimiter.size(), delimiter) != 0)
        return false;
    size_t position = delimiter.size();
    for (;;) {
        // After each delimiter, "--" closes the body and CRLF starts a new part; anything else is
        // malformed.
        if (body.compare(position, 2, "--") == 0)
            return true;
        if (body.compare(position, 2, "\r\n") != 0)
            return false;
        position += 2;
        size_t headersEnd = body.find("\r\n\r\n", position);
        // A part's data runs to the CRLF that comes before the next delimiter, so that CRLF is not
        // part of the data.
        size_t dataEnd = headersEnd == std::string::npos ? headersEnd : body.find("\r\n" + delimiter, headersEnd + 4);
        if (dataEnd == std::string::npos)
            return false;
        HttpsTestServer::FormPartSeen part;
        // The slice keeps the last header line's CRLF, so the line loop finds an end for every
        // line.
        std::string headers = body.substr(position, headersEnd + 2 - position);
        for (size_t line = 0; line < headers.size();) {
            size_t end = headers.find("\r\n", line);
            std::string text = headers.substr(line, end - line);
            if (toLowerAscii(text).rfind("content-disposition:", 0) == 0) {
                headerParameter(text, "name", part.name);
                headerParameter(text, "filename", part.fileName);
            }
            line = end + 2;
        }
        part.data = body.substr(headersEnd + 4, dataEnd - headersEnd - 4);
        parts.push_back(part);
        // Jumps past the CRLF and the delimiter, to where the "--" or the CRLF check reads next.
        position = dataEnd + 2 + delimiter.size();
    }
}

bool writeAll(SSL* ssl, const char* data, size_t size)
{
    while (size > 0) {
        // Writes at most 1 MiB per call so the size fits SSL_write's int, and loops over partial
        // writes.
        int chunk = size > 1 << 20 ? 1 << 20 : int(size);
        int written = SSL_write(ssl, data, chunk);
        if (written <= 0)
            return false;
        data += written;
        size -= size_t(written);
    }
    return true;
}

bool writeAll(SSL* ssl, const std::string& text) { return writeAll(ssl, text.data(), text.size()); }

// beforeBody runs between the head and the body; false ends the answer there.
bool sendResponse(SSL* ssl, int status, const char* reason, const std::string& body,
                  const std::string& extraHeaders = "", const std::function<bool()>& beforeBody = nullptr)
{
    // Every answer carries Content-Length and Connection: close. extraHeaders must end each header
    // line with CRLF.
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + extraHeaders +
                       "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    return writeAll(ssl, head) && (!beforeBody || beforeBody()) && writeAll(ssl, body);
}

// Keeps the connection without sending a byte until the client hangs up, the
// server stops or kMaxHold has passed. ssl null: the socket before any TLS.
void holdConnection(SSL* ssl, int fd, const std::atomic<bool>& stopping)
{
    auto deadline = std::chrono::steady_clock::now() + kMaxHold;
    char scratch[256];
    // Any bytes the client sends are read and thrown away. A read of 0 or less, meaning a hang-up
    // or an error, ends the hold.
    while (!stopping && std::chrono::steady_clock::now() < deadline) {
        pollfd entry = {fd, POLLIN, 0};
        if (poll(&entry, 1, kPollMilliseconds) <= 0)
            continue;
        // Before a handshake there is no TLS, so the raw socket is read directly.
        if ((ssl != nullptr ? SSL_read(ssl, scratch, sizeof(scratch)) : int(read(fd, scratch, sizeof(scratch)))) <= 0)
            break;
    }
}

// Waits delay (at most kMaxHold) before an answer; false when the client hung
// up or the server stops meanwhile.
bool waitBeforeAnswer(SSL* ssl, int fd, std::chrono::milliseconds delay, const std::atomic<bool>& stopping)
{
    const auto start = std::chrono::steady_clock::now();
    // Example: a delay of 30 s is cut to the 10 s kMaxHold.
    const auto until = start + (delay < kMaxHold ? delay : std::chrono::milliseconds(kMaxHold));
    char scratch[256];
    for (auto now = start; now < until; now = std::chrono::steady_clock::now()) {
        if (stopping)
            return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
        pollfd entry = {fd, POLLIN, 0};
        // Waits at most the time that is left, so the wait does not overrun by a poll step. Client
        // data is read and discarded, so ssl must not be null here.
        if (poll(&entry, 1, left < kPollMilliseconds ? int(left) : kPollMilliseconds) > 0 &&
            SSL_read(ssl, scratch, sizeof(scratch)) <= 0)
            return false;  // the client hung up
    }
    return true;
}

// Sends the head, then the body at bytesPerSecond: the first byte at once, then
// what is due at each poll (one byte every quarter of a second at 4 bytes a
// second), so that even a stall limit of a second sees steady progress. Ends
// when the body is sent (true), the client hangs up, the server stops or
// kMaxHold has passed.
bool trickleAnswer(SSL* ssl, int fd, int status, uint64_t length, uint64_t bytesPerSecond, const std::string& location,
                   const std::atomic<bool>& stopping)
{
    // Statuses other than 200 and 404 all get the reason "Status". Unlike sendResponse there is no
    // Connection: close, so a redirect can keep the connection.
    const char* reason = status == 200 ? "OK" : status == 404 ? "Not Found" : "Status";
    // A Location header is added only for 3xx statuses.
    const std::string redirect = status / 100 == 3 ? "\r\nLocation: " + location : std::string();
    if (!writeAll(ssl, "HTTP/1.1 " + std::to_string(status) + " " + reason + redirect +
                           "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n"))
        return false;
    const auto start = std::chrono::steady_clock::now();
    uint64_t sent = 0;
    char scratch[256];
    while (sent < length) {
        const auto elapsed = std::chrono::steady_clock::now() - start;
        if (stopping || elapsed >= kMaxHold)
            return false;
        const uint64_t milliseconds = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
        // Example at 4 bytes a second: 1 byte is due at 0 ms, 2 at 250 ms and 5 at 1000 ms, capped
        // at length.
        uint64_t due = 1 + bytesPerSecond * milliseconds / 1000;
        if (due > length)
            due = length;
        if (due > sent) {
            if (!writeAll(ssl, std::string(size_t(due - sent), 't')))
                return false;
            sent = due;
            // After a write the loop checks again at once instead of polling, so a fast rate is
            // not held back by the poll step.
            continue;
        }
        pollfd entry = {fd, POLLIN, 0};
        // Only when nothing is due does it poll, reading to notice whether the client hung up.
        if (poll(&entry, 1, kPollMilliseconds) > 0 && SSL_read(ssl, scratch, sizeof(scratch)) <= 0)
            return false;  // the client hung up
    }
    return true;
}

// bytesPerSecond: the rate at which the body is read, 0 for as fast as it comes.
bool readRequest(SSL* ssl, HttpsTestServer::RequestSeen& request, std::string& body, uint64_t bytesPerSecond)
{
    // Starts from an empty record, so nothing from an earlier request on the same connection
    // remains.
    request = HttpsTestServer::RequestSeen();
    std::string data;
    char chunk[16384];
    size_t headerEnd;
    while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
        // The check comes before each read, so the header buffer can run past the bound by at most
        // one chunk.
        if (data.size() > kMaxHeaderBytes)
            return false;
        int n = SSL_read(ssl, chunk, sizeof(chunk));
        if (n <= 0)
            return false;
        data.append(chunk, size_t(n));
    }
    size_t lineEnd = data.find("\r\n");
    std::string requestLine = data.substr(0, lineEnd);
    size_t space1 = requestLine.find(' ');
    size_t space2 = requestLine.find(' ', space1 + 1);
    // The request line needs two spaces: method, target, then version.
    if (space1 == std::string::npos || space2 == std::string::npos)
        return false;
    request.method = requestLine.substr(0, space1);
    request.target = requestLine.substr(space1 + 1, space2 - space1 - 1);
    for (size_t line = lineEnd + 2; line < headerEnd;) {
        size_t end = data.find("\r\n", line);
        std::string text = data.substr(line, end - line);
        size_t colon = text.find(':');
        if (colon != std::string::npos)
            request.headers.emplace_back(toLowerAscii(trim(text.substr(0, colon))), trim(text.substr(colon + 1)));
        line = end + 2;
    }
    // Whatever arrived after the blank line is the start of the body.
    body = data.substr(headerEnd + 4);
    if (!request.header("transfer-encoding").empty())
        return false;  // the client sends sized parts only
    // A missing or unreadable Content-Length parses as 0. Bytes already read beyond the length
    // make the request fail.
    uint64_t length = strtoull(request.header("content-length").c_str(), nullptr, 10);
    if (length > kMaxBodyBytes || body.size() > length)
        return false;
    // 100 Continue is sent only when the client asked for it and the body is not yet complete.
    if (body.size() < length && toLowerAscii(request.header("expect")) == "100-continue" &&
        !writeAll(ssl, std::string("HTTP/1.1 100 Continue\r\n\r\n")))
        return false;
    const auto start = std::chrono::steady_clock::now();
    while (body.size() < length) {
        size_t want = length - body.size() < sizeof(chunk) ? size_t(length - body.size()) : sizeof(chunk);
        int n = SSL_read(ssl, chunk, int(want));
        if (n <= 0)
            return false;
        body.append(chunk, size_t(n));
        if (bytesPerSecond != 0)
            std::this_thread::sleep_until(start + std::chrono::milliseconds(body.size() * 1000 / bytesPerSecond));
    }
    return true;
}

}  // namespace

// The first header with exactly this name wins. Absent and empty headers both give an empty
// string.
std::string HttpsTestServer::RequestSeen::header(const std::string& name) const
{
    for (const auto& entry : headers) {
        if (entry.first == name)
            return entry.second;
    }
    return std::string();
}

// One context per server certificate, chosen per connection by behaviour. SSL_CTX_free accepts
// null, so contexts that were never made are fine.
struct HttpsTestServer::Contexts {
    SSL_CTX* right = nullptr;
    SSL_CTX* wrongHost = nullptr;
    SSL_CTX* unknownCa = nullptr;
    ~Contexts()
    {
        SSL_CTX_free(right);
        SSL_CTX_free(wrongHost);
        SSL_CTX_free(unknownCa);
    }
};

// Any failure below returns with no thread running and the port left unset.
HttpsTestServer::HttpsTestServer() : contexts(new Contexts)
{
    // A client that hangs up mid-answer must not end the test process.
    ignoreBrokenPipeSignal();
    const TestPki& pki = testPki();
    if (!pki.ok)
        return;
    contexts->right = makeServerContext(pki.serverCertificate, pki.serverKey);
    contexts->wrongHost = makeServerContext(pki.wrongHostCertificate, pki.serverKey);
    contexts->unknownCa = makeServerContext(pki.unknownCaCertificate, pki.serverKey);
    if (!contexts->right || !contexts->wrongHost || !contexts->unknownCa)
        return;

    listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, which getsockname reads back.
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    if (listenFd < 0 || bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listenFd, 16) != 0 || getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        perror("https test server: listening on 127.0.0.1");
        return;
    }
    port = ntohs(address.sin_port);
    running = true;
    thread = std::thread(&HttpsTestServer::serve, this);
}

HttpsTestServer::~HttpsTestServer()
{
    // stopping is raised first so every poll loop and handler ends. serve is joined before the
    // connection threads because serve is the only thread that appends to connectionThreads.
    stopping = true;
    if (thread.joinable())
        thread.join();
    for (std::thread& connection : connectionThreads)
        connection.join();
    if (listenFd >= 0)
        close(listenFd);
}

std::string HttpsTestServer::getUrl() const { return "https://127.0.0.1:" + std::to_string(port) + "/"; }

// Makes the process-wide keys and certificates if they do not exist yet. The path is empty when
// key or CA creation failed before it was set.
std::string HttpsTestServer::getTrustedCaFile() { return testPki().caFile; }

void beginTrustedHttps()
{
    // The CA bundle is set before curl's global init, and endTrustedHttps undoes the two in
    // reverse order.
    setExtraCertificateBundle(HttpsTestServer::getTrustedCaFile());
    CurlHTTPSRequest::globalInit();
}

void endTrustedHttps()
{
    CurlHTTPSRequest::globalCleanup();
    setExtraCertificateBundle("");
}

std::string HttpsTestServer::getClosedPortUrl()
{
    // Bind a free port and let it go again without ever listening on it.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // If the socket or bind fails, the URL falls back to port 1.
    uint16_t freePort = 1;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        freePort = ntohs(address.sin_port);
    if (fd >= 0)
        close(fd);
    // Nothing listens on the port once it is closed, so connecting is refused.
    return "https://127.0.0.1:" + std::to_string(freePort) + "/";
}

// Settings are read once when a connection starts, so a change applies to connections accepted
// afterwards.
void HttpsTestServer::setBehaviour(Behaviour value)
{
    std::lock_guard<std::mutex> guard(lock);
    behaviour = value;
}

void HttpsTestServer::setRedirect(const std::string& location)
{
    std::lock_guard<std::mutex> guard(lock);
    // Also switches the behaviour to redirect. The location stays stored and is used again by a
    // trickled 3xx answer.
    behaviour = Behaviour::redirect;
    redirectLocation = location;
}

void HttpsTestServer::setOversizedBody(uint64_t size, bool announceLength)
{
    std::lock_guard<std::mutex> guard(lock);
    behaviour = Behaviour::oversizedBody;
    oversizedSize = size;
    oversizedAnnounced = announceLength;
}

void HttpsTestServer::setTrickle(int status, uint64_t announcedLength, uint64_t bytesPerSecond)
{
    std::lock_guard<std::mutex> guard(lock);
    behaviour = Behaviour::trickle;
    trickleStatus = status;
    trickleLength = announcedLength;
    trickleRate = bytesPerSecond;
}

void HttpsTestServer::setHandshakeDelay(std::chrono::milliseconds delay)
{
    std::lock_guard<std::mutex> guard(lock);
    handshakeDelay = delay;
}

void HttpsTestServer::setAnswerDelay(std::chrono::milliseconds delay, const std::string& method)
{
    std::lock_guard<std::mutex> guard(lock);
    // An empty method delays answers to every method.
    answerDelay = delay;
    answerDelayMethod = method;
}

void HttpsTestServer::setBodyDelay(std::chrono::milliseconds delay, const std::string& method)
{
    std::lock_guard<std::mutex> guard(lock);
    bodyDelay = delay;
    bodyDelayMethod = method;
}

void HttpsTestServer::setBodyReadRate(uint64_t bytesPerSecond)
{
    std::lock_guard<std::mutex> guard(lock);
    bodyReadRate = bytesPerSecond;
}

void HttpsTestServer::setConcurrent(bool value)
{
    std::lock_guard<std::mutex> guard(lock);
    concurrent = value;
}

void HttpsTestServer::store(const std::string& key, const std::string& value)
{
    std::lock_guard<std::mutex> guard(lock);
    values[key] = value;
}

bool HttpsTestServer::lookup(const std::string& key, std::string& value) const
{
    std::lock_guard<std::mutex> guard(lock);
    auto found = values.find(key);
    if (found == values.end())
        return false;
    value = found->second;
    return true;
}

std::vector<HttpsTestServer::RequestSeen> HttpsTestServer::getRequests() const
{
    std::lock_guard<std::mutex> guard(lock);
    // Returns a copy, so the caller can read it while the server keeps appending.
    return requests;
}

bool HttpsTestServer::waitForRequests(size_t count, std::chrono::milliseconds limit) const
{
    // The count is checked before the deadline, so an already reached count returns true even with
    // a limit of 0.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(lock);
            if (requests.size() >= count)
                return true;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        // Polls every 10 ms rather than waiting on a signal.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void HttpsTestServer::serve()
{
    while (!stopping) {
        pollfd entry = {listenFd, POLLIN, 0};
        // Short polls let the loop notice stopping within about 50 ms.
        if (poll(&entry, 1, kPollMilliseconds) <= 0)
            continue;
        int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        timeval timeout = {kSocketTimeoutSeconds, 0};
        // Timeouts keep a blocking SSL_read or SSL_write on this socket from waiting forever.
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
        bool apart;
        {
            std::lock_guard<std::mutex> guard(lock);
            // Read under the lock for each connection, so setConcurrent applies from the next
            // accept on.
            apart = concurrent;
        }
        auto serveOne = [this, fd] {
            handleConnection(fd);
            close(fd);
        };
        // Concurrent threads are kept until the destructor joins them. Inline, further connections
        // wait in the listen backlog until this one is done.
        if (apart)
            connectionThreads.emplace_back(serveOne);
        else
            serveOne();
    }
}

void HttpsTestServer::handleConnection(int fd)
{
    Behaviour mode;
    std::string location;
    uint64_t bodySize;
    bool announce;
    int status;
    uint64_t trickled;
    uint64_t rate;
    std::chrono::milliseconds delay;
    std::chrono::milliseconds beforeAnswer;
    std::string delayedMethod;
    std::chrono::milliseconds beforeBody;
    std::string bodyDelayedMethod;
    uint64_t readRate;
    {
        std::lock_guard<std::mutex> guard(lock);
        // A snapshot under the lock, so one connection sees a single consistent configuration even
        // if a setter runs meanwhile.
        mode = behaviour;
        location = redirectLocation;
        bodySize = oversizedSize;
        announce = oversizedAnnounced;
        status = trickleStatus;
        trickled = trickleLength;
        rate = trickleRate;
        delay = handshakeDelay;
        beforeAnswer = answerDelay;
        delayedMethod = answerDelayMethod;
        beforeBody = bodyDelay;
        bodyDelayedMethod = bodyDelayMethod;
        readRate = bodyReadRate;
    }
    // The raw socket is held without any TLS, so the client's handshake never completes.
    if (mode == Behaviour::noHandshake) {
        holdConnection(nullptr, fd, stopping);
        return;
    }
    // Only the two certificate behaviours pick another context; every other behaviour uses the
    // good certificate.
    SSL_CTX* context = mode == Behaviour::wrongHostCertificate   ? contexts->wrongHost
                       : mode == Behaviour::unknownCaCertificate ? contexts->unknownCa
                                                                 : contexts->right;
    // A slow handshake: the client's connection is not up before it ends.
    for (const auto start = std::chrono::steady_clock::now();
         !stopping && std::chrono::steady_clock::now() - start < delay;)
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMilliseconds));
    // The handshake starts only after the delay loop, which sleeps in 50 ms steps, may overrun the
    // delay by up to one step, and ends early on stopping.
    SSL* ssl = SSL_new(context);
    if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1 || SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        // Clears the error queue so a failed handshake leaves no errors for later OpenSSL calls on
        // this thread.
        ERR_clear_error();
        return;
    }

    RequestSeen request;
    std::string body;
    // A trickled redirect sent whole keeps the connection, as servers that keep
    // connections alive do, so that the client reads its body and asks its next
    // hop on the same connection.
    bool keepAlive = true;
    // The loop runs once unless a whole trickled 3xx answer sets keepAlive again.
    while (keepAlive && readRequest(ssl, request, body, readRate)) {
        keepAlive = false;
        std::string contentType = request.header("content-type");
        std::string boundary;
        // Multipart fields are parsed into request.parts before the request is recorded, so tests
        // can inspect them.
        if (request.method == "POST" && toLowerAscii(contentType).rfind("multipart/form-data", 0) == 0 &&
            headerParameter(contentType, "boundary", boundary))
            parseMultipart(body, boundary, request.parts);
        {
            std::lock_guard<std::mutex> guard(lock);
            // The request is recorded before any delay or answer, so waitForRequests sees it even
            // while its answer is held back.
            requests.push_back(request);
        }

        // An empty method name delays every request; otherwise only requests with that method are
        // delayed.
        const bool delayed = delayedMethod.empty() || delayedMethod == request.method;
        if (delayed && !waitBeforeAnswer(ssl, fd, beforeAnswer, stopping)) {
            SSL_free(ssl);  // the client is gone, or the server stops: nothing more to say
            ERR_clear_error();
            return;
        }
        const bool bodyDelayed = bodyDelayedMethod.empty() || bodyDelayedMethod == request.method;
        // Used as sendResponse's beforeBody, so the body delay falls between head and body. Only
        // the server-error and default answers use it.
        const auto pause = [&] { return !bodyDelayed || waitBeforeAnswer(ssl, fd, beforeBody, stopping); };
        switch (mode) {
        case Behaviour::stall: holdConnection(ssl, fd, stopping); break;
        case Behaviour::stallMidBody: {
            // Announces 64 KiB, sends half of it, then goes silent.
            const size_t announced = 64 * 1024;
            if (writeAll(ssl, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(announced) + "\r\n\r\n") &&
                writeAll(ssl, std::string(announced / 2, 'h')))
                holdConnection(ssl, fd, stopping);
            break;
        }
        case Behaviour::trickle:
            // Keeps the connection only when the whole body was sent and the status is a redirect.
            keepAlive = trickleAnswer(ssl, fd, status, trickled, rate, location, stopping) && status / 100 == 3;
            break;
        // Sends bytes that are not an HTTP status line.
        case Behaviour::garbage: writeAll(ssl, std::string("this is no answer at all\r\n\r\n")); break;
        case Behaviour::serverError: sendResponse(ssl, 500, "Internal Server Error", "server error", "", pause); break;
        case Behaviour::redirect: sendResponse(ssl, 302, "Found", "", "Location: " + location + "\r\n"); break;
        // Without an announced length, the body ends only when the connection closes. It is sent
        // in 16 KiB blocks until done, a write fails, or stopping is raised.
        case Behaviour::oversizedBody: {
            std::string head = "HTTP/1.1 200 OK\r\n";
            if (announce)
                head += "Content-Length: " + std::to_string(bodySize) + "\r\n";
            head += "Connection: close\r\n\r\n";
            const std::string block(16384, 'x');
            bool ok = writeAll(ssl, head);
            for (uint64_t left = bodySize; ok && left > 0 && !stopping;) {
                size_t n = left < block.size() ? size_t(left) : block.size();
                ok = writeAll(ssl, block.data(), n);
                left -= n;
            }
            break;
        }
        // GET with app=texture and key returns the stored value or 404. POST of a multipart form
        // with app=texture, key and value stores it. Anything else is answered with 400.
        default: {
            std::map<std::string, std::string> query = parseQuery(request.target);
            std::map<std::string, std::string> form;
            for (const FormPartSeen& part : request.parts)
                form.emplace(part.name, part.data);
            std::string value;
            if (request.method == "GET" && query["app"] == "texture" && query.count("key")) {
                if (lookup(query["key"], value))
                    sendResponse(ssl, 200, "OK", value, "", pause);
                else
                    sendResponse(ssl, 404, "Not Found", "not cached", "", pause);
            } else if (request.method == "POST" && form["app"] == "texture" && form.count("key") &&
                       form.count("value")) {
                store(form["key"], form["value"]);
                sendResponse(ssl, 200, "OK", "stored", "", pause);
            } else {
                sendResponse(ssl, 400, "Bad Request", "bad request", "", pause);
            }
            break;
        }
        }
    }
    // Shuts TLS down and frees it; the caller closes the socket afterwards.
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ERR_clear_error();
}

}  // namespace testing_support

#include "base/io/net/curl_https_request.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/bytes/size_math.h"
#include "base/io/string_util.h"
#include "base/log/log.h"
#include "base/platform/cert_store.h"
#include "base/platform/signals.h"

bool webApiVerbose = false;

namespace {

bool webApiInitialized = false;
// Named by globalInit, read by the first request: reading and decoding the system
// bundle costs more than the rest of a run that never contacts the cache.
std::vector<std::string> bundlePaths;
std::mutex certificateLoadLock;
std::atomic<bool> certificatesLoaded{false};
// Filled once under certificateLoadLock before certificatesLoaded is set, read-only
// from then on (by the TLS context callback of any thread); emptied by globalCleanup
// on the main thread while no request exists.
std::vector<X509*> systemCertificates;

// Redirect chains longer than this are refused. The chain shares one set of
// limits, so a longer one could only wait more.
constexpr long kMaxRedirects = 5;

bool optionSet(CURLcode result, const char* optionName)
{
    if (result == CURLE_OK)
        return true;
    Log::getInstance().error("Error: Failed to set curl option %s.\n", optionName);
    return false;
}

// For the options whose failure has a message of its own.
bool optionSetOr(CURLcode result, const char* message)
{
    if (result == CURLE_OK)
        return true;
    Log::getInstance().error("%s", message);
    return false;
}

bool usesOpenSSL(const curl_version_info_data* info)
{
    // The TLS context callback hands us an OpenSSL SSL_CTX only with this backend.
    return info != nullptr && (info->features & CURL_VERSION_SSL) != 0 && info->ssl_version != nullptr &&
           strncmp(info->ssl_version, "OpenSSL/", 8) == 0;
}

// Streams one form part from the caller's buffer, so a large payload is not copied.
struct PartReader {
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t offset = 0;
};

size_t readPart(char* buffer, size_t size, size_t count, void* arg)
{
    auto* reader = static_cast<PartReader*>(arg);
    size_t room;
    if (__builtin_mul_overflow(size, count, &room))
        room = SIZE_MAX;
    size_t bytes = reader->size - reader->offset;
    if (bytes > room)
        bytes = room;
    if (bytes > 0)
        memcpy(buffer, reader->data + reader->offset, bytes);
    reader->offset += bytes;
    return bytes;
}

int seekPart(void* arg, curl_off_t offset, int origin)
{
    auto* reader = static_cast<PartReader*>(arg);
    if (origin != SEEK_SET || offset < 0 || uint64_t(offset) > reader->size)
        return CURL_SEEKFUNC_FAIL;
    reader->offset = size_t(offset);
    return CURL_SEEKFUNC_OK;
}

bool addFormPart(curl_mime* form, const FormPart& formPart, PartReader& reader)
{
    if (formPart.partName == nullptr || formPart.partLength < 0 ||
        (formPart.partData == nullptr && formPart.partLength > 0))
        return false;
    curl_mimepart* part = curl_mime_addpart(form);
    if (part == nullptr || curl_mime_name(part, formPart.partName) != CURLE_OK)
        return false;
    if (formPart.fileName != nullptr && curl_mime_filename(part, formPart.fileName) != CURLE_OK)
        return false;
    reader.data = formPart.partData;
    reader.size = size_t(formPart.partLength);
    reader.offset = 0;
    return curl_mime_data_cb(part, curl_off_t(reader.size), readPart, seekPart, nullptr, &reader) == CURLE_OK;
}

// Several workers may make their first request at once: one reads, the others wait
// for its result. A bundle that cannot be read is not tried again.
void loadCertificatesOnce()
{
    if (certificatesLoaded.load(std::memory_order_acquire))
        return;
    std::lock_guard<std::mutex> guard(certificateLoadLock);
    if (certificatesLoaded.load(std::memory_order_relaxed))
        return;
    for (const std::string& path : bundlePaths)
        loadSystemCertificates(path.c_str());
    // OpenSSL caches a certificate's extensions on its first use in a verification,
    // which other threads verifying with the same certificate read without its lock:
    // cached here, before any thread shares them.
    for (X509* certificate : systemCertificates)
        X509_check_purpose(certificate, -1, 0);
    certificatesLoaded.store(true, std::memory_order_release);
}

// What a progress counter moved since last, which it replaces; a counter that
// starts again from 0 (the next request of a redirect chain) moved what it shows.
uint64_t movedSince(curl_off_t count, curl_off_t& last)
{
    const curl_off_t from = count >= last ? last : 0;
    last = count;
    return count > from ? uint64_t(count - from) : 0;
}

// A plain decimal number of at most 19 digits, else false.
bool readDecimal(const char* text, const char* end, uint64_t& value)
{
    value = 0;
    const char* p = text;
    for (; p < end && *p >= '0' && *p <= '9' && p - text < 19; ++p)
        value = value * 10 + uint64_t(*p - '0');
    return p > text && p == end;
}

// The status of a status line ("HTTP/1.1 302 Found", "HTTP/2 200"), 0 when it has none.
long statusOf(const char* line, size_t length)
{
    const char* end = line + length;
    const char* p = static_cast<const char*>(memchr(line, ' ', length));
    long status = 0;
    for (int digits = 0; p != nullptr && ++p < end && digits < 3 && *p >= '0' && *p <= '9'; ++digits)
        status = status * 10 + (*p - '0');
    return status;
}

}  // namespace

void loadSystemCertificates(const char* bundlePath) { readCertificateBundle(bundlePath, systemCertificates); }

CurlHTTPSRequest::CurlHTTPSRequest(uint32_t stallSeconds, uint64_t maxResponseSize)
    : verbose(webApiVerbose),
      stallSeconds(stallSeconds < 1                  ? 1
                   : stallSeconds > kMaxStallSeconds ? kMaxStallSeconds
                                                     : stallSeconds),
      maxResponseSize(maxResponseSize),
      windowSamples(size_t(this->stallSeconds) + 1)
{
}

CurlHTTPSRequest::~CurlHTTPSRequest()
{
    curl_slist_free_all(headerList);
    if (curlHandle != nullptr)
        curl_easy_cleanup(curlHandle);
}

void CurlHTTPSRequest::globalInit()
{
    if (webApiInitialized)
        return;
    if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
        Log::getInstance().error("Error: Web API util failed to initialise curl.\n");
        return;
    }
    if (!usesOpenSSL(curl_version_info(CURLVERSION_NOW))) {
        curl_global_cleanup();
        Log::getInstance().error("Error: Web API util SSL is not supported.\n");
        return;
    }
    if (!ignoreBrokenPipeSignal()) {
        curl_global_cleanup();
        Log::getInstance().error("Error: Web API util failed to ignore SIGPIPE.\n");
        return;
    }
    bundlePaths = getCertificateBundlePaths();
    webApiInitialized = true;
}

void CurlHTTPSRequest::globalCleanup()
{
    if (!webApiInitialized)
        return;
    webApiInitialized = false;
    curl_global_cleanup();
    for (X509* certificate : systemCertificates)
        X509_free(certificate);
    systemCertificates.clear();
    bundlePaths.clear();
    certificatesLoaded.store(false, std::memory_order_relaxed);
}

bool CurlHTTPSRequest::init()
{
    if (!webApiInitialized)
        return false;
    loadCertificatesOnce();
    if (curlHandle != nullptr)
        curl_easy_cleanup(curlHandle);
    curlHandle = curl_easy_init();
    if (curlHandle == nullptr) {
        Log::getInstance().error("Error: HTTPS request failed to init.\n");
        return false;
    }
    if (!configure()) {
        curl_easy_cleanup(curlHandle);
        curlHandle = nullptr;
        return false;
    }
    return true;
}

bool CurlHTTPSRequest::configure()
{
    CURL* h = curlHandle;
    if (verbose) {
        if (!optionSet(curl_easy_setopt(h, CURLOPT_VERBOSE, 1L), "CURLOPT_VERBOSE") ||
            !optionSet(curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, debugCallback), "CURLOPT_DEBUGFUNCTION") ||
            !optionSet(curl_easy_setopt(h, CURLOPT_DEBUGDATA, nullptr), "CURLOPT_DEBUGDATA"))
            return false;
    }
    if (!optionSet(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L), "CURLOPT_NOSIGNAL") ||
        !optionSet(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L), "CURLOPT_FOLLOWLOCATION") ||
        !optionSet(curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects), "CURLOPT_MAXREDIRS") ||
        !optionSet(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https"), "CURLOPT_PROTOCOLS_STR") ||
        !optionSet(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https"), "CURLOPT_REDIR_PROTOCOLS_STR") ||
        !optionSet(curl_easy_setopt(h, CURLOPT_FAILONERROR, 0L), "CURLOPT_FAILONERROR") ||
        !optionSet(curl_easy_setopt(h, CURLOPT_IPRESOLVE, long(CURL_IPRESOLVE_V4)), "CURLOPT_IPRESOLVE") ||
        !optionSet(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, long(stallSeconds)), "CURLOPT_CONNECTTIMEOUT") ||
        // The stall and the deadline are watched by progressCallback: libcurl's own
        // low-speed check averages over its last seconds and lets a stall after some
        // bytes last several seconds longer than its limit, and a trickle forever.
        !optionSet(curl_easy_setopt(h, CURLOPT_TIMEOUT, 0L), "CURLOPT_TIMEOUT") ||
        // No CURLOPT_MAXFILESIZE: libcurl would hold every response of a chain to it,
        // redirects included. The header and write callbacks hold the answer to the cap.
        !optionSet(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer), "CURLOPT_ERRORBUFFER"))
        return false;

    if (curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeCallback) != CURLE_OK ||
        curl_easy_setopt(h, CURLOPT_WRITEDATA, this) != CURLE_OK ||
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, headerCallback) != CURLE_OK ||
        curl_easy_setopt(h, CURLOPT_HEADERDATA, this) != CURLE_OK) {
        Log::getInstance().error("Error: Failed to setup curl write callback.\n");
        return false;
    }
    if (!optionSetOr(curl_easy_setopt(h, CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2)),
                     "Error: Failed to set SSL version.\n") ||
        !optionSetOr(curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L), "Error: Failed to set SSL verify peer.\n") ||
        !optionSetOr(curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L), "Error: Failed to set SSL verify hostname.\n"))
        return false;
    // libcurl's own default bundle stays out: the layer's certificates are the only trust.
    if (!optionSet(curl_easy_setopt(h, CURLOPT_CAINFO, nullptr), "CURLOPT_CAINFO") ||
        !optionSet(curl_easy_setopt(h, CURLOPT_CAPATH, nullptr), "CURLOPT_CAPATH"))
        return false;
    if (verbose && systemCertificates.empty())
        Log::getInstance().warning("Warning: No system CA certs available. Https connections will fail.\n");
    if (!optionSetOr(curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, sslContextCallback),
                     "Error: Failed to set SSL context function.\n"))
        return false;
    // libcurl calls the progress callback often while data moves and about once a
    // second while nothing does; the prereq callback once a connection is up.
    return optionSet(curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progressCallback), "CURLOPT_XFERINFOFUNCTION") &&
           optionSet(curl_easy_setopt(h, CURLOPT_XFERINFODATA, this), "CURLOPT_XFERINFODATA") &&
           optionSet(curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L), "CURLOPT_NOPROGRESS") &&
           optionSet(curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, prereqCallback), "CURLOPT_PREREQFUNCTION") &&
           optionSet(curl_easy_setopt(h, CURLOPT_PREREQDATA, this), "CURLOPT_PREREQDATA");
}

bool CurlHTTPSRequest::setCancelFlag(const std::atomic<bool>* flag)
{
    if (curlHandle == nullptr)
        return false;
    cancelFlag = flag;
    return true;
}

int CurlHTTPSRequest::progressCallback(void* request, curl_off_t, curl_off_t downloaded, curl_off_t,
                                       curl_off_t uploaded)
{
    return static_cast<CurlHTTPSRequest*>(request)->keepsGoing(downloaded, uploaded) ? 0 : 1;
}

int CurlHTTPSRequest::prereqCallback(void* user, char*, char*, int, int)
{
    auto* request = static_cast<CurlHTTPSRequest*>(user);
    // Only the first connection starts the clocks: a redirect that restarted them
    // would let a server hold a transfer for as many limits as it sends redirects.
    if (!request->connected) {
        request->connectedAt = request->lastMovement = std::chrono::steady_clock::now();
        request->connected = true;
    }
    return CURL_PREREQFUNC_OK;
}

bool CurlHTTPSRequest::keepsGoing(curl_off_t downloaded, curl_off_t uploaded)
{
    const auto now = std::chrono::steady_clock::now();
    const uint64_t bytesBefore = bodyBytes;
    const uint64_t sent = movedSince(uploaded, lastUploaded);
    // No overflow: these are bytes that really moved.
    bodyBytes += movedSince(downloaded, lastDownloaded) + sent;
    if (bodyBytes != bytesBefore)
        lastMovement = now;
    if (inRedirectBody) {
        // What the counter moved since the hop's head ended; bytes of the next
        // response before its head came count too, which only brings the bound closer.
        redirectBodyBytes += bodyBytes - bytesBefore - sent;
        if (redirectBodyBytes > kMaxRedirectBodySize) {
            stop = Stop::redirectBodyTooLarge;
            return false;
        }
    }
    if (waitWatcher) {
        try {
            waitWatcher(getWaitMilliseconds());
        } catch (...) {
            // nothing may unwind through libcurl
        }
    }
    if (cancelFlag != nullptr && cancelFlag->load(std::memory_order_acquire)) {
        stop = Stop::cancelled;
        return false;
    }
    if (!connected)
        return true;  // libcurl's connection time-out holds
    // In whole seconds: the floor of a time reaches a whole limit exactly when the time does.
    auto secondsSince = [&](std::chrono::steady_clock::time_point then) {
        return uint64_t(std::chrono::duration_cast<std::chrono::seconds>(now - then).count());
    };
    if (secondsSince(lastMovement) >= stallSeconds) {
        stop = Stop::stalled;
        return false;
    }
    if (movedTooLittle(secondsSince(connectedAt), bytesBefore)) {
        stop = Stop::tooSlow;
        return false;
    }
    if (secondsSince(connectedAt) >= deadlineSeconds) {
        stop = Stop::deadlinePassed;
        return false;
    }
    return true;
}

bool CurlHTTPSRequest::movedTooLittle(uint64_t secondsUp, uint64_t bytesBefore)
{
    // The bytes of this call may have moved at any time since the last one: a
    // second that begins in between is sampled without them, which can only
    // widen the window and favours the peer.
    const size_t slots = windowSamples.size();
    if (sampledSeconds + slots <= secondsUp)
        sampledSeconds = secondsUp + 1 - slots;  // older seconds would be overwritten unread
    for (; sampledSeconds <= secondsUp; ++sampledSeconds)
        windowSamples[sampledSeconds % slots] = bytesBefore;
    // Until the first window has passed there is nothing to judge.
    if (secondsUp < stallSeconds)
        return false;
    const uint64_t moved = bodyBytes - windowSamples[(secondsUp - stallSeconds) % slots];
    return moved < uint64_t(stallSeconds) * kMinSustainedBytesPerSecond;
}

uint64_t CurlHTTPSRequest::getWaitMilliseconds() const
{
    const auto until = over ? endedAt : std::chrono::steady_clock::now();
    const uint64_t took =
        until > startedAt ? uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(until - startedAt).count())
                          : 0;
    // No overflow: bytes that really moved.
    const uint64_t explained = bodyBytes / (kMinBytesPerSecond / 1000);
    return took > explained ? took - explained : 0;
}

std::string CurlHTTPSRequest::getTransferError() const
{
    return errorBuffer[0] != '\0' ? std::string(errorBuffer) : std::string(curl_easy_strerror(transferCode));
}

bool CurlHTTPSRequest::appendHeader(const char* header)
{
    curl_slist* list = curl_slist_append(headerList, header);
    if (list == nullptr)
        return false;  // the old list is still intact
    headerList = list;
    return true;
}

CURLcode CurlHTTPSRequest::perform(uint64_t carriedBytes)
{
    response.clear();
    responseCode = 0;
    failure = Failure::transport;
    bodyPassedCap = false;
    refusedResponseSize = 0;
    errorBuffer[0] = '\0';
    // No overflow: at most 2^32 + 1 + 2^64 / 10^5.
    deadlineSeconds = uint64_t(stallSeconds) + 1 + carriedBytes / kMinBytesPerSecond;
    connected = false;
    lastDownloaded = lastUploaded = 0;
    bodyBytes = 0;
    sampledSeconds = 0;
    stop = Stop::none;
    headStatus = 0;
    headHasLength = inRedirectBody = false;
    redirectBodyBytes = 0;
    startedAt = std::chrono::steady_clock::now();
    sawByte = over = false;
    CURLcode code = curl_easy_perform(curlHandle);
    // The bytes since the last call of the progress callback.
    curl_off_t downloaded = 0;
    curl_off_t uploaded = 0;
    if (curl_easy_getinfo(curlHandle, CURLINFO_SIZE_DOWNLOAD_T, &downloaded) == CURLE_OK &&
        curl_easy_getinfo(curlHandle, CURLINFO_SIZE_UPLOAD_T, &uploaded) == CURLE_OK)
        bodyBytes += movedSince(downloaded, lastDownloaded) + movedSince(uploaded, lastUploaded);
    // A limit passed is a time-out, like libcurl's own, of which only the connection's is left.
    // Limits are whole seconds; times in messages have one decimal.
    if (code == CURLE_ABORTED_BY_CALLBACK && stop == Stop::stalled) {
        snprintf(errorBuffer, sizeof(errorBuffer), "no data for %u.0 s", unsigned(stallSeconds));
        code = CURLE_OPERATION_TIMEDOUT;
    } else if (code == CURLE_ABORTED_BY_CALLBACK && stop == Stop::tooSlow) {
        snprintf(errorBuffer, sizeof(errorBuffer), "too slow: under %llu kB/s for %u.0 s",
                 (unsigned long long)(kMinSustainedBytesPerSecond / 1000), unsigned(stallSeconds));
        code = CURLE_OPERATION_TIMEDOUT;
    } else if (code == CURLE_ABORTED_BY_CALLBACK && stop == Stop::deadlinePassed) {
        snprintf(errorBuffer, sizeof(errorBuffer), "too slow: not done within %llu.0 s",
                 (unsigned long long)deadlineSeconds);
        code = CURLE_OPERATION_TIMEDOUT;
    } else if (code == CURLE_ABORTED_BY_CALLBACK && stop == Stop::redirectBodyTooLarge) {
        snprintf(errorBuffer, sizeof(errorBuffer), "a redirect's body over %llu bytes",
                 (unsigned long long)kMaxRedirectBodySize);
        code = CURLE_FILESIZE_EXCEEDED;
    } else if (code == CURLE_OPERATION_TIMEDOUT) {
        snprintf(errorBuffer, sizeof(errorBuffer), "no connection within %u.0 s", unsigned(stallSeconds));
    }
    // Refused by the header or write callback for its size: an answer all the same,
    // whose status the caller may want. One with a length was refused for it, by the
    // header callback: what libcurl calls a file too large. A short write for any
    // other reason is a transport failure.
    const bool refusedForSize = code == CURLE_WRITE_ERROR && bodyPassedCap;
    if (refusedForSize && headHasLength) {
        snprintf(errorBuffer, sizeof(errorBuffer), "Maximum file size exceeded");
        code = CURLE_FILESIZE_EXCEEDED;
    }
    transferCode = code;
    // A transfer that ended with an answer ends its wait with the answer's last byte.
    endedAt = (code == CURLE_OK || refusedForSize) && sawByte ? lastByteAt : std::chrono::steady_clock::now();
    over = true;
    if (refusedForSize) {
        failure = Failure::responseTooLarge;
        if (curl_easy_getinfo(curlHandle, CURLINFO_RESPONSE_CODE, &responseCode) != CURLE_OK)
            responseCode = 0;
        if (refusedResponseSize <= maxResponseSize)
            refusedResponseSize = addSaturated(maxResponseSize, 1);  // all that is known
        return code;
    }
    if (code == CURLE_OK &&
        !optionSet(curl_easy_getinfo(curlHandle, CURLINFO_RESPONSE_CODE, &responseCode), "CURLINFO_RESPONSE_CODE"))
        code = transferCode = CURLE_BAD_FUNCTION_ARGUMENT;
    if (code == CURLE_OK)
        failure = Failure::none;
    return code;
}

bool CurlHTTPSRequest::reportsFailure(CURLcode code) const { return verbose && code != CURLE_ABORTED_BY_CALLBACK; }

bool CurlHTTPSRequest::get(const char* url)
{
    failure = Failure::transport;
    transferCode = CURLE_FAILED_INIT;
    errorBuffer[0] = '\0';
    if (curlHandle == nullptr)
        return false;
    CURL* h = curlHandle;
    if (!optionSet(curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList), "CURLOPT_HTTPHEADER") ||
        !optionSet(curl_easy_setopt(h, CURLOPT_URL, url), "CURLOPT_URL") ||
        !optionSet(curl_easy_setopt(h, CURLOPT_TIMEOUT, 0L), "CURLOPT_TIMEOUT") ||
        !optionSet(curl_easy_setopt(h, CURLOPT_HTTPGET, 1L), "CURLOPT_HTTPGET") ||
        !optionSet(curl_easy_setopt(h, CURLOPT_RANGE, nullptr), "CURLOPT_RANGE"))
        return false;
    CURLcode code = perform(maxResponseSize);
    if (code != CURLE_OK) {
        if (reportsFailure(code)) {
            Log::getInstance().error("Error: HTTPS request failed to get '%s' error %u.\n", url, unsigned(code));
            Log::getInstance().error("Error: %s \n", errorBuffer);
        }
        return false;
    }
    return true;
}

bool CurlHTTPSRequest::post(const char* url, const FormPart (&parts)[3], std::string& out)
{
    failure = Failure::transport;
    transferCode = CURLE_FAILED_INIT;
    errorBuffer[0] = '\0';
    if (curlHandle == nullptr)
        return false;
    CURL* h = curlHandle;
    if (!optionSet(curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList), "CURLOPT_HTTPHEADER") ||
        !optionSet(curl_easy_setopt(h, CURLOPT_URL, url), "CURLOPT_URL") ||
        !optionSet(curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr), "CURLOPT_POSTFIELDS") ||
        !optionSet(curl_easy_setopt(h, CURLOPT_RANGE, nullptr), "CURLOPT_RANGE"))
        return false;

    // The readers feed libcurl during curl_easy_perform and must outlive it.
    PartReader readers[3];
    std::unique_ptr<curl_mime, decltype(&curl_mime_free)> form(curl_mime_init(h), curl_mime_free);
    bool complete = form != nullptr;
    uint64_t sentBytes = 0;
    for (size_t i = 0; complete && i < 3; ++i) {
        complete = addFormPart(form.get(), parts[i], readers[i]);
        sentBytes += readers[i].size;  // no overflow: three 31-bit lengths
    }
    if (!complete) {
        // A form with a part missing would store something other than what was asked.
        Log::getInstance().error("Error: HTTPS request failed to build the form for '%s'.\n", url);
        return false;
    }
    if (!optionSet(curl_easy_setopt(h, CURLOPT_MIMEPOST, form.get()), "CURLOPT_MIMEPOST"))
        return false;
    CURLcode code = perform(sentBytes);
    // Freeing the form also unbinds it from the handle.
    form.reset();
    if (code != CURLE_OK) {
        if (reportsFailure(code)) {
            Log::getInstance().error("Error: HTTPS request failed to post '%s'. error %u.\n", url, unsigned(code));
            Log::getInstance().error("Error: %s\n", errorBuffer);
        }
        return false;
    }
    out = response;
    return true;
}

size_t CurlHTTPSRequest::writeCallback(char* data, size_t size, size_t count, void* user)
{
    auto* request = static_cast<CurlHTTPSRequest*>(user);
    size_t bytes;
    if (__builtin_mul_overflow(size, count, &bytes))
        return 0;
    request->lastByteAt = std::chrono::steady_clock::now();
    request->sawByte = true;
    // Invariant: response.size() <= maxResponseSize. A short count makes libcurl end the transfer.
    if (bytes > request->maxResponseSize - request->response.size()) {
        request->bodyPassedCap = true;
        request->refusedResponseSize = addSaturated(request->response.size(), bytes);
        return 0;
    }
    try {
        request->response.append(data, bytes);
    } catch (...) {
        return 0;  // nothing may unwind through libcurl
    }
    return bytes;
}

size_t CurlHTTPSRequest::headerCallback(char* data, size_t size, size_t count, void* user)
{
    auto* request = static_cast<CurlHTTPSRequest*>(user);
    size_t bytes;
    if (__builtin_mul_overflow(size, count, &bytes))
        return 0;
    request->lastByteAt = std::chrono::steady_clock::now();
    request->sawByte = true;
    return request->readHeaderLine(data, bytes) ? bytes : 0;
}

bool CurlHTTPSRequest::readHeaderLine(const char* line, size_t length)
{
    const char* end = line + length;
    while (end > line && (end[-1] == '\r' || end[-1] == '\n' || end[-1] == ' ' || end[-1] == '\t'))
        --end;
    if (length >= 5 && memcmp(line, "HTTP/", 5) == 0) {
        headStatus = statusOf(line, length);
        headHasLocation = headHasLength = inRedirectBody = false;
    } else if (length >= 9 && equalIgnoringAsciiCase(std::string(line, 9), "location:")) {
        headHasLocation = true;
    } else if (length >= 15 && equalIgnoringAsciiCase(std::string(line, 15), "content-length:")) {
        const char* value = line + 15;
        while (value < end && (*value == ' ' || *value == '\t'))
            ++value;
        headHasLength = readDecimal(value, end, headLength);
    } else if (headStatus != 0 && end == line) {
        // The end of a head: an interim answer (1xx) or a hop of a redirect chain
        // is no answer; the body of a hop follows and is dropped.
        if (headStatus / 100 == 3 && headHasLocation) {
            inRedirectBody = true;
            redirectBodyBytes = 0;
        } else if (headStatus / 100 != 1 && headHasLength && headLength > maxResponseSize) {
            bodyPassedCap = true;
            refusedResponseSize = headLength;
            return false;
        }
    }
    return true;
}

CURLcode CurlHTTPSRequest::sslContextCallback(CURL*, void* sslContext, void*)
{
    auto* context = static_cast<SSL_CTX*>(sslContext);
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    if (store == nullptr)
        return CURLE_SSL_CERTPROBLEM;
    for (X509* certificate : systemCertificates) {
        // A certificate the store already holds is accepted silently.
        if (X509_STORE_add_cert(store, certificate) != 1) {
            ERR_clear_error();
            return CURLE_SSL_CERTPROBLEM;
        }
    }
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, verifyCallback);
    return CURLE_OK;
}

int CurlHTTPSRequest::verifyCallback(int preverifyOk, X509_STORE_CTX*)
{
    // OpenSSL's verdict is final: there is no second chain engine to overrule it.
    return preverifyOk;
}

int CurlHTTPSRequest::debugCallback(CURL*, curl_infotype type, char* data, size_t size, void*)
{
    const char* prefix;
    switch (type) {
    case CURLINFO_TEXT: prefix = "CURL: * "; break;
    case CURLINFO_HEADER_IN: prefix = "CURL: < "; break;
    case CURLINFO_HEADER_OUT: prefix = "CURL: > "; break;
    default: return 0;
    }
    if (size > UINT32_MAX)
        return 0;
    try {
        const std::string text(data, size);  // the sinks expect terminated text
        Log& log = Log::getInstance();
        for (uint32_t i = 0; i < log.getSinkCount(); ++i) {
            ILogSink* sink = log.getSink(i);
            sink->error(prefix, 8);
            sink->error(text.c_str(), uint32_t(size));
        }
    } catch (...) {
    }
    return 0;
}

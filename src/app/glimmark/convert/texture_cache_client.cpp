#include "app/glimmark/convert/texture_cache_client.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <utility>

#include "base/io/string_util.h"
#include "base/log/log.h"

namespace {

constexpr char kApp[] = "texture";

std::mutex testSettingsLock;
std::string testBaseUrl;  // guarded by testSettingsLock
uint32_t testStallSeconds = CurlHTTPSRequest::kDefaultStallSeconds;  // guarded by testSettingsLock
uint32_t testGraceMilliseconds = kTextureCacheGraceMilliseconds;     // guarded by testSettingsLock

// To a tenth of a second, never rounded up.
std::string formatWait(uint64_t milliseconds)
{
    char text[48];
    snprintf(text, sizeof(text), "%llu.%llu s", (unsigned long long)(milliseconds / 1000),
             (unsigned long long)(milliseconds % 1000 / 100));
    return text;
}

// Keeps a watcher on a request for the transfers made in its scope.
class WaitWatch {
public:
    WaitWatch(CurlHTTPSRequest& request, std::function<void(uint64_t)> watcher) : request(request)
    {
        request.setWaitWatcher(std::move(watcher));
    }
    ~WaitWatch() { request.setWaitWatcher(nullptr); }
    WaitWatch(const WaitWatch&) = delete;
    WaitWatch& operator=(const WaitWatch&) = delete;

private:
    CurlHTTPSRequest& request;
};

// A server that is not there at all: the ordinary state of a machine without a
// cache, not worth a word.
bool isAbsentServer(CURLcode code)
{
    return code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_FAILED_INIT;
}

}  // namespace

TextureCacheRun& getTextureCacheRun()
{
    static TextureCacheRun run;
    return run;
}

std::string getTextureCacheBaseUrl()
{
    std::lock_guard<std::mutex> guard(testSettingsLock);
    return testBaseUrl.empty() ? std::string(GLIMMARK_CACHE_URL) : testBaseUrl;
}

uint32_t getTextureCacheStallSeconds()
{
    std::lock_guard<std::mutex> guard(testSettingsLock);
    return testStallSeconds;
}

uint32_t getTextureCacheGraceMilliseconds()
{
    std::lock_guard<std::mutex> guard(testSettingsLock);
    return testGraceMilliseconds;
}

void setTextureCacheBaseUrlForTesting(const std::string& url, uint32_t stallSeconds, uint32_t graceMilliseconds)
{
    std::lock_guard<std::mutex> guard(testSettingsLock);
    testBaseUrl = url;
    testStallSeconds = url.empty() ? CurlHTTPSRequest::kDefaultStallSeconds : stallSeconds;
    testGraceMilliseconds = url.empty() ? kTextureCacheGraceMilliseconds : graceMilliseconds;
    getTextureCacheRun().reset();
}

TextureCacheClient::TextureCacheClient(uint64_t payloadSize, std::string baseUrl, uint32_t stallSeconds,
                                       uint32_t graceMilliseconds, TextureCacheRun& run)
    : baseUrl(std::move(baseUrl)),
      payloadSize(payloadSize),
      stallSeconds(stallSeconds),
      graceMilliseconds(graceMilliseconds),
      run(run)
{
}

TextureCacheClient::~TextureCacheClient() = default;

CurlHTTPSRequest& TextureCacheClient::getRequest()
{
    std::lock_guard<std::mutex> guard(lock);
    std::unique_ptr<CurlHTTPSRequest>& request = requests[std::this_thread::get_id()];
    if (request == nullptr) {
        // The body limit ends a lookup as soon as it cannot be the payload any more.
        request = std::make_unique<CurlHTTPSRequest>(stallSeconds, payloadSize);
        if (request->init())
            request->setCancelFlag(&run.getAbandonedFlag());  // another texture's failure ends this transfer
        request->appendHeader("cache-control: no-cache");
        request->appendHeader("content-type: multipart/form-data");
    }
    return *request;
}

bool TextureCacheClient::get(const std::string& key, uint32_t& size, std::unique_ptr<uint8_t[]>& data)
{
    if (payloadSize == 0 || payloadSize > UINT32_MAX)
        return false;  // no texture has such a payload
    if (run.isAbandoned())
        return false;
    CurlHTTPSRequest& request = getRequest();
    std::string safeKey = key;
    makeBase64UrlSafe(safeKey);
    const std::string url = baseUrl + "?app=" + kApp + "&key=" + safeKey;
    uint64_t charged = 0;
    const WaitWatch watch(request, [&](uint64_t waited) { chargeWait(request, waited, charged); });
    const Answer answer = lookUp(request, url, safeKey, size, data);
    if (answer != Answer::failed)
        chargeWait(request, request.getWaitMilliseconds(), charged, true);  // after what the answer itself is warned of
    return answer == Answer::hit;
}

TextureCacheClient::Answer TextureCacheClient::lookUp(CurlHTTPSRequest& request, const std::string& url,
                                                      const std::string& safeKey, uint32_t& size,
                                                      std::unique_ptr<uint8_t[]>& data)
{
    if (!request.get(url.c_str())) {
        if (request.getFailure() != CurlHTTPSRequest::Failure::responseTooLarge) {
            abandonAfter(request);
            return Answer::failed;
        }
        // A body longer than the payload ended the transfer; unless it came with
        // a 404, it was an answer the cache should not have given.
        if (request.getResponseCode() == 404)
            return Answer::miss;
        Log::getInstance().warning(
            "Warning: The texture cache sent at least %llu bytes for key %s, more than "
            "the %llu the texture needs; converting instead.\n",
            (unsigned long long)request.getRefusedResponseSize(), safeKey.c_str(), (unsigned long long)payloadSize);
        return Answer::notTheTexture;
    }
    const long status = request.getResponseCode();
    const std::string& body = request.getResponse();
    if (status == 404)
        return Answer::miss;
    if (status != 200) {
        // An error page is never a texture.
        Log::getInstance().warning("Warning: The texture cache answered %ld for key %s; converting instead.\n", status,
                                   safeKey.c_str());
        return Answer::notTheTexture;
    }
    if (body.empty())
        return Answer::miss;
    if (body.size() != payloadSize) {
        Log::getInstance().warning(
            "Warning: The texture cache sent %llu bytes for key %s, not the %llu the texture needs; converting "
            "instead.\n",
            (unsigned long long)body.size(), safeKey.c_str(), (unsigned long long)payloadSize);
        return Answer::notTheTexture;
    }
    data.reset(new uint8_t[body.size()]);
    std::memcpy(data.get(), body.data(), body.size());
    size = uint32_t(body.size());
    return Answer::hit;
}

bool TextureCacheClient::put(const std::string& key, uint32_t size, const uint8_t* data)
{
    if (size > uint32_t(INT32_MAX))
        return false;  // a form part's length is 32-bit signed
    if (run.isAbandoned())
        return false;
    CurlHTTPSRequest& request = getRequest();
    std::string safeKey = key;
    makeBase64UrlSafe(safeKey);
    const FormPart parts[3] = {
        {"app", "data", reinterpret_cast<const uint8_t*>(kApp), int32_t(sizeof(kApp) - 1)},
        {"key", "data", reinterpret_cast<const uint8_t*>(safeKey.data()), int32_t(safeKey.size())},
        {"value", "data", data, int32_t(size)},
    };
    std::string response;
    uint64_t charged = 0;
    const WaitWatch watch(request, [&](uint64_t waited) { chargeWait(request, waited, charged); });
    const bool stored = request.post(baseUrl.c_str(), parts, response);
    if (!stored && request.getFailure() == CurlHTTPSRequest::Failure::transport) {
        abandonAfter(request);
        return false;
    }
    chargeWait(request, request.getWaitMilliseconds(), charged, true);  // an answer, even one too long
    return stored;
}

void TextureCacheClient::chargeWait(const CurlHTTPSRequest& request, uint64_t waitedMilliseconds, uint64_t& charged,
                                    bool settle)
{
    const uint64_t beyond = waitedMilliseconds > graceMilliseconds ? waitedMilliseconds - graceMilliseconds : 0;
    if (beyond <= charged) {
        if (settle && beyond < charged) {
            run.refundWait(charged - beyond);
            charged = beyond;
        }
        return;
    }
    const uint64_t sum = run.chargeWait(beyond - charged);
    charged = beyond;
    // No overflow: a stall limit of at most an hour.
    if (sum <= uint64_t(request.getStallSeconds()) * 1000 || !run.abandon())
        return;
    Log::getInstance().warning(
        "Warning: The texture cache at %s answers too slowly: %s of waiting beyond the first %s of each request; the "
        "rest of the run converts without it.\n",
        baseUrl.c_str(), formatWait(sum).c_str(), formatWait(graceMilliseconds).c_str());
}

void TextureCacheClient::abandonAfter(const CurlHTTPSRequest& request)
{
    const CURLcode code = request.getTransferCode();
    if (code == CURLE_ABORTED_BY_CALLBACK)
        return;  // ended because the run abandoned the cache, which was said then
    if (!run.abandon() || isAbsentServer(code))
        return;
    // A limit passed is named with its seconds by the request itself.
    Log::getInstance().warning(
        "Warning: The texture cache at %s failed (%s); the rest of the run converts without it.\n", baseUrl.c_str(),
        request.getTransferError().c_str());
}

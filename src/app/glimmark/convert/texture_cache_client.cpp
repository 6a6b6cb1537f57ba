#include "app/glimmark/convert/texture_cache_client.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

#include "base/io/string_util.h"
#include "base/log/log.h"

namespace {

constexpr char kApp[] = "texture";

std::mutex testSettingsLock;
std::string testBaseUrl;  // guarded by testSettingsLock
uint32_t testStallSeconds = CurlHTTPSRequest::kDefaultStallSeconds;  // guarded by testSettingsLock

// Whole seconds, as the limits are named; a tenth more below ten, where a stall
// limit cut down for a test would otherwise read 0 s.
std::string formatWait(uint64_t milliseconds)
{
    char text[48];
    if (milliseconds >= 10000)
        snprintf(text, sizeof(text), "%llu s", (unsigned long long)(milliseconds / 1000));
    else
        snprintf(text, sizeof(text), "%llu.%llu s", (unsigned long long)(milliseconds / 1000),
                 (unsigned long long)(milliseconds % 1000 / 100));
    return text;
}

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

void setTextureCacheBaseUrlForTesting(const std::string& url, uint32_t stallSeconds)
{
    std::lock_guard<std::mutex> guard(testSettingsLock);
    testBaseUrl = url;
    testStallSeconds = url.empty() ? CurlHTTPSRequest::kDefaultStallSeconds : stallSeconds;
    getTextureCacheRun().reset();
}

TextureCacheClient::TextureCacheClient(uint64_t payloadSize, std::string baseUrl, uint32_t stallSeconds,
                                       TextureCacheRun& run)
    : baseUrl(std::move(baseUrl)), payloadSize(payloadSize), stallSeconds(stallSeconds), run(run)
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
    const auto start = std::chrono::steady_clock::now();
    const Answer answer = lookUp(request, url, safeKey, size, data);
    if (answer == Answer::miss || answer == Answer::notTheTexture)
        abandonIfSlow(request, start, answer);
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
    if (request.post(baseUrl.c_str(), parts, response))
        return true;
    if (request.getFailure() == CurlHTTPSRequest::Failure::transport)
        abandonAfter(request);
    return false;
}

void TextureCacheClient::abandonIfSlow(const CurlHTTPSRequest& request, std::chrono::steady_clock::time_point start,
                                       Answer answer)
{
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const uint64_t milliseconds = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    // A miss saves nothing: a cache whose misses take more than a third of the stall
    // limit costs every texture that wait. A hit may take as long as its payload needs.
    // No overflow: milliseconds of a wait, and a stall limit of at most an hour.
    if (milliseconds * 3 <= uint64_t(request.getStallSeconds()) * 1000 || !run.abandon())
        return;
    Log::getInstance().warning(
        "Warning: The texture cache at %s answers too slowly: %s for %s; the rest of the run converts without it.\n",
        baseUrl.c_str(), formatWait(milliseconds).c_str(),
        answer == Answer::miss ? "a miss" : "an answer that is not the texture");
}

void TextureCacheClient::abandonAfter(const CurlHTTPSRequest& request)
{
    const CURLcode code = request.getTransferCode();
    if (code == CURLE_ABORTED_BY_CALLBACK)
        return;  // ended because another texture's transfer abandoned the cache
    if (!run.abandon() || isAbsentServer(code))
        return;
    // A limit passed is named with its seconds by the request itself.
    Log::getInstance().warning(
        "Warning: The texture cache at %s failed (%s); the rest of the run converts without it.\n", baseUrl.c_str(),
        request.getTransferError().c_str());
}

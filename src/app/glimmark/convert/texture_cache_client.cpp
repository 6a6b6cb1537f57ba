#include "app/glimmark/convert/texture_cache_client.h"

#include <cstring>
#include <utility>

#include "base/io/string_util.h"
#include "base/log/log.h"

namespace {

constexpr char kApp[] = "texture";

std::mutex testSettingsLock;
std::string testBaseUrl;  // guarded by testSettingsLock
uint32_t testStallSeconds = CurlHTTPSRequest::kDefaultStallSeconds;  // guarded by testSettingsLock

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
    if (!request.get(url.c_str())) {
        // A body longer than the payload ended the transfer; unless it came with
        // a 404, it was an answer the cache should not have given.
        if (request.getFailure() == CurlHTTPSRequest::Failure::responseTooLarge && request.getResponseCode() != 404) {
            Log::getInstance().warning(
                "Warning: The texture cache sent at least %llu bytes for key %s, more than "
                "the %llu the texture needs; converting instead.\n",
                (unsigned long long)request.getRefusedResponseSize(), safeKey.c_str(), (unsigned long long)payloadSize);
        } else if (request.getFailure() == CurlHTTPSRequest::Failure::transport) {
            abandonAfter(request);
        }
        return false;
    }
    const long status = request.getResponseCode();
    const std::string& body = request.getResponse();
    if (status == 404)
        return false;
    if (status != 200) {
        // An error page is never a texture.
        Log::getInstance().warning("Warning: The texture cache answered %ld for key %s; converting instead.\n", status,
                                   safeKey.c_str());
        return false;
    }
    if (body.empty())
        return false;
    if (body.size() != payloadSize) {
        Log::getInstance().warning(
            "Warning: The texture cache sent %llu bytes for key %s, not the %llu the texture needs; converting "
            "instead.\n",
            (unsigned long long)body.size(), safeKey.c_str(), (unsigned long long)payloadSize);
        return false;
    }
    data.reset(new uint8_t[body.size()]);
    std::memcpy(data.get(), body.data(), body.size());
    size = uint32_t(body.size());
    return true;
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

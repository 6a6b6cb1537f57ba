#include "base/platform/cert_store.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <memory>

#include "base/io/file_util.h"

namespace {

// The Debian bundle is about 220 KB; anything far beyond that is not a CA bundle.
constexpr uint64_t kMaxBundleSize = 64 * 1024 * 1024;

std::string extraBundlePath;

// Never prompts: a certificate block that asks for a pass phrase is skipped.
int refusePassphrase(char*, int, int, void*) { return 0; }

X509* decodeCertificateBlock(const char* block, size_t size)
{
    BIO* bio = BIO_new_mem_buf(block, int(size));
    if (bio == nullptr)
        return nullptr;
    X509* certificate = PEM_read_bio_X509(bio, nullptr, refusePassphrase, nullptr);
    BIO_free(bio);
    return certificate;
}

}  // namespace

std::string getSystemCertificateBundlePath()
{
    const char* path = X509_get_default_cert_file();
    return path ? path : "";
}

void setExtraCertificateBundle(const std::string& path) { extraBundlePath = path; }

std::vector<std::string> getCertificateBundlePaths()
{
    std::vector<std::string> paths{getSystemCertificateBundlePath()};
    if (!extraBundlePath.empty())
        paths.push_back(extraBundlePath);
    return paths;
}

bool readCertificateBundle(const std::string& path, std::vector<X509*>& certificates)
{
    std::unique_ptr<uint8_t[]> data;
    uint64_t size = 0;
    if (path.empty() || !readWholeFile(path, data, size, kMaxBundleSize))
        return false;
    const std::string text(reinterpret_cast<const char*>(data.get()), size_t(size));
    data.reset();
    // Each block is decoded on its own, so one damaged certificate costs only itself.
    static const char kBegin[] = "-----BEGIN CERTIFICATE-----";
    static const char kEnd[] = "-----END CERTIFICATE-----";
    size_t position = 0;
    for (;;) {
        size_t begin = text.find(kBegin, position);
        if (begin == std::string::npos)
            break;
        size_t end = text.find(kEnd, begin + sizeof(kBegin) - 1);
        if (end == std::string::npos)
            break;
        size_t nextBegin = text.find(kBegin, begin + 1);
        if (nextBegin < end) {
            position = nextBegin;  // an unterminated block: resume at the next one
            continue;
        }
        end += sizeof(kEnd) - 1;
        if (X509* certificate = decodeCertificateBlock(text.data() + begin, end - begin))
            certificates.push_back(certificate);
        position = end;
    }
    ERR_clear_error();  // failed blocks leave entries on this thread's OpenSSL error queue
    return true;
}

/*
 * Tests reading PEM certificate bundles and the list of bundle paths. readCertificateBundle
 * appends every certificate block that decodes, skipping damaged or unterminated blocks and any
 * text between blocks, and returns false only when the file cannot be read. The caller owns the
 * appended X509 objects and frees them here through freeAll. The path list is the system bundle,
 * followed by the extra bundle when one is set.
 */
#include "base/platform/cert_store.h"

#include <gtest/gtest.h>

#include "support/https_test_server.h"
#include "support/test_support.h"

using testing_support::HttpsTestServer;
using testing_support::TempDir;

namespace {

void freeAll(std::vector<X509*>& certificates)
{
    for (X509* certificate : certificates)
        X509_free(certificate);
    // Clearing after freeing lets the same vector be reused for the next case without holding
    // freed pointers.
    certificates.clear();
}

TEST(CertStore, BundleKeepsEveryCertificateThatDecodes)
{
    TempDir dir;
    // The HTTPS test server's trusted CA file supplies one real certificate, and the ASSERT
    // confirms it is in PEM form.
    const std::string ca = testing_support::readFileText(HttpsTestServer::getTrustedCaFile());
    ASSERT_NE(ca.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
    const std::string damaged = "-----BEGIN CERTIFICATE-----\nnot base64 at all!\n-----END CERTIFICATE-----\n";
    const std::string unterminated = "-----BEGIN CERTIFICATE-----\nMIIB\n";
    struct Case {
        const char* name;
        std::string text;
        size_t expected;
    } cases[] = {
        {"one", ca, 1},
        {"comments around", "# roots\n" + ca + "trailing text\n", 1},
        {"damaged block between", ca + damaged + ca, 2},
        {"unterminated block at the end", ca + unterminated, 1},
        {"unterminated block before a good one", unterminated + ca, 1},
        {"empty", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("bundle.pem");
        ASSERT_TRUE(testing_support::writeFile(path, c.text));
        std::vector<X509*> certificates;
        // Returns true whenever the file was read, even when no block decodes, as for the empty
        // bundle.
        EXPECT_TRUE(readCertificateBundle(path, certificates));
        EXPECT_EQ(certificates.size(), c.expected);
        if (!certificates.empty()) {
            // Checks by common name that the first appended certificate is the test CA.
            X509_NAME* subject = X509_get_subject_name(certificates[0]);
            char name[256];
            ASSERT_GT(X509_NAME_get_text_by_NID(subject, NID_commonName, name, sizeof(name)), 0);
            EXPECT_STREQ(name, "glimmark test CA");
        }
        freeAll(certificates);
    }
}

TEST(CertStore, UnreadableBundleAppendsNothing)
{
    TempDir dir;
    std::vector<X509*> certificates;
    // A missing file, a directory and an empty path all return false and append nothing.
    EXPECT_FALSE(readCertificateBundle(dir.file("missing.pem"), certificates));
    EXPECT_FALSE(readCertificateBundle(dir.path(), certificates));  // a directory
    EXPECT_FALSE(readCertificateBundle("", certificates));
    EXPECT_TRUE(certificates.empty());
}

TEST(CertStore, ExtraBundleComesAfterTheSystemBundle)
{
    const std::string system = getSystemCertificateBundlePath();
    EXPECT_FALSE(system.empty());
    EXPECT_EQ(getCertificateBundlePaths(), std::vector<std::string>{system});
    // The extra path need not exist: it is only listed after the system bundle, and setting an
    // empty string removes it again.
    setExtraCertificateBundle("/tmp/extra.pem");
    EXPECT_EQ(getCertificateBundlePaths(), (std::vector<std::string>{system, "/tmp/extra.pem"}));
    setExtraCertificateBundle("");
    EXPECT_EQ(getCertificateBundlePaths(), std::vector<std::string>{system});
}

}  // namespace

// Trusted CA certificates for TLS peers.
//
// Linux has no system certificate stores to enumerate: the trusted roots are the
// PEM bundle at OpenSSL's compiled-in default certificate file (on Debian
// /usr/lib/ssl/cert.pem -> /etc/ssl/certs/ca-certificates.crt). The HTTPS layer
// names the bundles at its global set-up, reads each once when its first request
// is made and adds the certificates to every TLS context it creates. The environment overrides OpenSSL itself honours
// (SSL_CERT_FILE) are not consulted: the system reads no environment variables.
//
// One extra bundle may be named before that set-up (tests trust their own CA
// this way); it is read through the same path as the system bundle.
#pragma once

#include <openssl/x509.h>

#include <string>
#include <vector>

// OpenSSL's default certificate file.
std::string getSystemCertificateBundlePath();

// Names an extra PEM bundle to trust besides the system bundle; empty: none.
// Call on the main thread before the HTTPS global set-up.
void setExtraCertificateBundle(const std::string& path);

// The bundles to trust, system bundle first.
std::vector<std::string> getCertificateBundlePaths();

// Appends every certificate of the PEM file at path to certificates (the caller
// owns them: X509_free). Blocks that do not decode are skipped. False, with
// nothing appended, when the file cannot be read or is larger than any bundle.
bool readCertificateBundle(const std::string& path, std::vector<X509*>& certificates);

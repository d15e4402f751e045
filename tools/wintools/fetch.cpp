// orvalis-fetch: the Windows service client (WinHTTP) driven from outside
// the program, for the tests that run under Wine.
//   orvalis-fetch trust CA.pem   adds the certificate to the machine's
//                                trusted roots, as an administrator would;
//                                prints "trusted"
//   orvalis-fetch get URL STALL_MS TOTAL_MS
//                                one request with those limits; prints "ok"
//                                or "error: " and the error text, then
//                                "N ms", then the body

#include <windows.h>
#include <wincrypt.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "web/web_client.h"

namespace {

int trust(const char* pemFile) {
  std::ifstream in(pemFile, std::ios::binary);
  std::ostringstream pem;
  pem << in.rdbuf();
  const std::string text = pem.str();
  DWORD size = 0;
  if (text.empty() || !::CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()),
                                              CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
    std::fprintf(stderr, "orvalis-fetch: no PEM certificate in %s\n", pemFile);
    return 1;
  }
  std::vector<BYTE> der(size);
  ::CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64HEADER, der.data(), &size,
                         nullptr, nullptr);
  HCERTSTORE root = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
  if (!root) {
    std::fprintf(stderr, "orvalis-fetch: cannot open the machine's root store (%lu)\n", ::GetLastError());
    return 1;
  }
  const bool added = ::CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, der.data(), size,
                                                         CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  const DWORD why = ::GetLastError();
  ::CertCloseStore(root, 0);
  if (!added) {
    std::fprintf(stderr, "orvalis-fetch: cannot add the certificate (%lu)\n", why);
    return 1;
  }
  std::printf("trusted\n");
  return 0;
}

int get(const std::string& url, long stallMs, long totalMs) {
  orvalis::web::Limits limits;
  limits.stall = std::chrono::milliseconds(stallMs);
  limits.total = std::chrono::milliseconds(totalMs);
  const auto start = std::chrono::steady_clock::now();
  auto r = orvalis::web::Get(url, limits);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::printf("%s\n%lld ms\n%s", r ? "ok" : ("error: " + r.error()).c_str(), static_cast<long long>(ms.count()),
              r ? r->c_str() : "");
  return r ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string verb = argc > 1 ? argv[1] : "";
  if (verb == "trust" && argc == 3) return trust(argv[2]);
  if (verb == "get" && argc == 5) return get(argv[2], std::atol(argv[3]), std::atol(argv[4]));
  std::fprintf(stderr, "usage: orvalis-fetch trust CA.pem | get URL STALL_MS TOTAL_MS\n");
  return 2;
}

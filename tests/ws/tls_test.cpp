/*
 * Dials a TLS test platform with a newly made certificate for each table row and checks whether
 * the client accepts or refuses it. A row combines the names in the certificate with two switches,
 * trusting it as a root and skipping verification. An accepted dial is proved by a message in each
 * direction, a refused one by its error text and a connection count of zero.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "support/platform.hpp"
#include "support/temp_dir.hpp"
#include "ws/client.hpp"

namespace {

using namespace std::chrono_literals;

// Trusts the certificate for the dials of one test (OpenSSL reads SSL_CERT_FILE at each
// context), so host-name checking can be seen apart from the chain check.
class TrustedRoot {
 public:
  explicit TrustedRoot(const std::string& pem) : file_(dir_.Write("root.pem", pem)) {
    ::setenv("SSL_CERT_FILE", file_.c_str(), 1);
  }
  ~TrustedRoot() { ::unsetenv("SSL_CERT_FILE"); }

 private:
  // Must stay declared before file_, whose initialiser writes into this directory; members are
  // built in declaration order.
  support::TempDir dir_;
  std::filesystem::path file_;
};

TEST(TlsTest, ServerCertificateIsCheckedUnlessSkipped) {
  struct Case {
    const char* name;
    std::vector<std::string> cert_names;
    bool trusted;
    bool skip;
    bool connects;
    const char* error;  // part of the dial error when refused
  };
  // In the fourth row the root is trusted, so the refusal can come only from the host name; the
  // fifth is untrusted and misnamed, and skipping has to excuse both.
  const Case cases[] = {
      {"unknown issuer", {"IP:127.0.0.1"}, false, false, false, "certificate verify failed"},
      {"unknown issuer, check skipped", {"IP:127.0.0.1"}, false, true, true, ""},
      {"trusted, address matches", {"IP:127.0.0.1", "DNS:localhost"}, true, false, true, ""},
      {"trusted, other host name", {"DNS:other.example"}, true, false, false, "certificate verify failed"},
      {"other host name, check skipped", {"DNS:other.example"}, false, true, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    support::TestCertificate cert = support::MakeTestCertificate(c.cert_names);
    support::Platform platform({.tls = true, .certificate = cert});
    // Has to be filled before Connect, and is destroyed with the iteration, so the variable never
    // reaches the next row.
    std::optional<TrustedRoot> root;
    if (c.trusted) root.emplace(cert.cert_pem);

    auto client = ws::NewClient({.URL = platform.Url(), .SkipTLSVerify = c.skip, .PingInterval = -1s});
    auto st = client->Connect();
    EXPECT_EQ(st.has_value(), c.connects) << (st ? "" : st.error().Text());
    EXPECT_EQ(client->IsConnected(), c.connects);
    if (!c.connects) {
      EXPECT_NE(st.error().Text().find(c.error), std::string::npos) << st.error().Text();
      EXPECT_EQ(platform.Connections(), 0);
    } else {
      ASSERT_TRUE(client->SendMessage({"over tls", ws::TextMessage}).has_value());
      auto frames = platform.WaitForFrames(1);
      // ASSERT rather than EXPECT, because frames[0] is read next; a failure leaves the whole
      // test, later rows included.
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(frames[0].data, "over tls");
      ASSERT_TRUE(platform.SendText("back"));
      auto back = client->MsgChan().PopFor(5s);
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(back->Data, "back");
    }
    client->Close();
  }
}

}  // namespace

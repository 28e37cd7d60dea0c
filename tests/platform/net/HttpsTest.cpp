/*
 * Checks that an HTTPS request fails for a certificate nobody vouches for and succeeds once the
 * configuration names that certificate as trusted. The test server makes its own certificate with
 * the openssl program, binds a free local port and serves from a thread until it is destroyed. The
 * same request is sent twice, so the configuration is the only difference between the two
 * outcomes.
 */
#include "platform/net/Session.hpp"

#include "platform/core/PlatformError.hpp"

#include "tests/support/TempHome.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <thread>

using platform::net::Request;
using platform::net::Session;
using platform::net::Url;

namespace {

// An HTTPS server on 127.0.0.1 with a self-signed certificate made for the test.
class TestHttpsServer {
public:
    explicit TestHttpsServer(const std::filesystem::path& folder)
        : certificate_(folder / "cert.pem"), key_(folder / "key.pem") {
        // The certificate names the IP address as its alternative name because the client compares
        // it with the host in the URL. Without it the second request would fail even with the
        // certificate trusted.
        auto command = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                       "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
                       key_.string() + " -out " + certificate_.string() + " 2>/dev/null";
        if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
        // The server loads both files when it is constructed, so they have to be written first.
        server_ = std::make_unique<httplib::SSLServer>(certificate_.c_str(), key_.c_str());
        server_->Get("/secret", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("over tls", "text/plain");
        });
        // Binding happens before the thread starts, so the port is known and url() can be used as
        // soon as the constructor returns.
        port_ = server_->bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
    }
    ~TestHttpsServer() {
        // stop() makes the listening call return; without it the join would wait forever. The join
        // has to come before the members go, because the thread uses the server.
        server_->stop();
        thread_.join();
    }
    const std::filesystem::path& certificate() const { return certificate_; }
    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

private:
    std::filesystem::path certificate_;
    std::filesystem::path key_;
    std::unique_ptr<httplib::SSLServer> server_;
    int port_ = 0;
    std::thread thread_;
};

} // namespace

TEST(HttpsTest, ACertificateIsTrustedOnlyWhenTheConfigurationSaysSo) {
    testsupport::TempDir folder;
    TestHttpsServer server(folder.path());
    Request request(*Url::parse(server.url("/secret")));
    request.timeoutInterval = 10;

    // The default configuration relies on the usual certificate authorities, and a certificate
    // signed by itself is not among them.
    try {
        Session().data(request);
        FAIL() << "an unknown certificate was accepted";
    } catch (const platform::PlatformError& error) {
        EXPECT_EQ(error.domain(), platform::ErrorDomain::url);
        EXPECT_EQ(error.code(), platform::UrlErrorCode::serverCertificateUntrusted) << error.what();
    }

    platform::net::SessionConfiguration configuration;
    // A self-signed certificate is its own issuer, so the file can serve directly as the list of
    // trusted authorities.
    configuration.trustedCertificatesFile = server.certificate();
    auto result = Session(configuration).data(request);
    EXPECT_EQ(std::string(result.body.begin(), result.body.end()), "over tls");
}

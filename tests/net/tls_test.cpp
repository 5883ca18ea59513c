// A listener with TLS settings against OpenSSL's own client: the reply comes
// through TLS 1.3, an older protocol is refused, and unusable settings fail
// the start with a sentence.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/net/server.hpp"

using namespace tallyhand;

namespace {

// A fresh self-signed certificate for 127.0.0.1 and its key, as PEM.
net::TlsSettings self_signed() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* cert = X509_new();
    // The version field counts from zero, so 2 marks an X.509 v3 certificate.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from now for 3600 seconds, so the certificate has to be made afresh in each run and
    // can't be stored as a fixture.
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer equal to subject, signed with its own key, is what makes it self-signed. The
    // signature covers the fields set above, so signing stays last.
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_set_pubkey(cert, key);
    X509_sign(cert, key, EVP_sha256());
    // Runs one PEM writer against a memory BIO. The BIO owns the bytes `data` points to, so they
    // are copied into `out` before it is freed.
    const auto pem = [](auto write) {
        BIO* bio = BIO_new(BIO_s_mem());
        write(bio);
        char* data = nullptr;
        const long n = BIO_get_mem_data(bio, &data);
        std::string out(data, static_cast<std::size_t>(n));
        BIO_free(bio);
        return out;
    };
    net::TlsSettings tls;
    tls.certificate_pem = pem([&](BIO* b) { PEM_write_bio_X509(b, cert); });
    // With no cipher given, the key is written unencrypted and loads without a passphrase.
    tls.private_key_pem = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
    X509_free(cert);
    EVP_PKEY_free(key);
    return tls;
}

// One request over TLS with the highest protocol `max_version`; what came
// back, or none when the handshake failed.
std::optional<std::string> fetch(std::uint16_t port, int max_version, const std::string& request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Bounds each receive to 10 seconds, so a silent server ends the handshake or read instead of
    // hanging the test.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::optional<std::string> out;
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    // Only the upper bound is set: with TLS1_2_VERSION the client can't offer 1.3, and the
    // handshake succeeds only if the server accepts something older.
    SSL_CTX_set_max_proto_version(ctx, max_version);
    SSL* ssl = SSL_new(ctx);
    // The client leaves peer verification at its default, off, so the self-signed certificate
    // doesn't stop the handshake. If any step fails, `out` stays empty.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && SSL_set_fd(ssl, fd) == 1 &&
        SSL_connect(ssl) == 1) {
        SSL_write(ssl, request.data(), static_cast<int>(request.size()));
        std::string got;
        char buf[4096];
        // Reads until the server ends the connection, so the request needs "Connection: close"; on
        // a kept connection this would wait for the receive timeout.
        for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
        out = got;
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
    return out;
}

}  // namespace

TEST(NetTls, ServesOverTls13Only) {
    net::ListenerOptions o;
    o.tls = self_signed();
    o.on_request = [](const std::shared_ptr<net::Exchange>& ex) { ex->reply(net::text_response(200, "secret")); };
    auto listener = net::Listener::start(std::move(o));
    ASSERT_TRUE(listener) << listener.error();
    const auto port = (*listener)->port();
    const std::string get = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    auto got = fetch(port, TLS1_3_VERSION, get);
    ASSERT_TRUE(got) << "no TLS 1.3 handshake";
    EXPECT_TRUE(got->starts_with("HTTP/1.1 200 OK")) << *got;
    EXPECT_TRUE(got->ends_with("\r\n\r\nsecret")) << *got;
    // A failed connect would also give none, but the fetch above has shown that the port is
    // serving.
    EXPECT_FALSE(fetch(port, TLS1_2_VERSION, get)) << "an older protocol was accepted";
}

TEST(NetTls, UnusableSettingsFailTheStart) {
    // Each call generates its own key, so the third case pairs two well-formed halves that don't
    // match.
    const net::TlsSettings good = self_signed(), other = self_signed();
    const net::TlsSettings cases[] = {
        {"not a certificate", good.private_key_pem},
        {good.certificate_pem, "not a key"},
        {good.certificate_pem, other.private_key_pem},  // a key of another certificate
    };
    for (const auto& tls : cases) {
        net::ListenerOptions o;
        o.tls = tls;
        auto listener = net::Listener::start(std::move(o));
        ASSERT_FALSE(listener);
        EXPECT_TRUE(listener.error().starts_with("The TLS settings could not be applied: ")) << listener.error();
    }
}

#pragma once
// Baselines for the secure channel from the same OpenSSL, over 127.0.0.1 with
// blocking sockets and one thread per end: a TLS 1.3 pump with
// ChaCha20-Poly1305, and TLS 1.3 full handshakes (X25519, an Ed25519
// certificate, no tickets or resumption).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

namespace tls_baseline {

struct Contexts {
  SSL_CTX* server = nullptr;
  SSL_CTX* client = nullptr;

  Contexts() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    X509* cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    if (!key || X509_sign(cert, key, nullptr) <= 0) std::abort();
    server = make(TLS_server_method());
    client = make(TLS_client_method());
    if (SSL_CTX_use_certificate(server, cert) != 1 || SSL_CTX_use_PrivateKey(server, key) != 1) std::abort();
    SSL_CTX_set_num_tickets(server, 0);
    SSL_CTX_set_session_cache_mode(server, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_session_cache_mode(client, SSL_SESS_CACHE_OFF);
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  ~Contexts() {
    SSL_CTX_free(server);
    SSL_CTX_free(client);
  }
  static SSL_CTX* make(const SSL_METHOD* m) {
    SSL_CTX* c = SSL_CTX_new(m);
    SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION);
    SSL_CTX_set_ciphersuites(c, "TLS_CHACHA20_POLY1305_SHA256");
    SSL_CTX_set1_groups_list(c, "X25519");
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    return c;
  }
};

struct Listener {
  int fd = -1;
  sockaddr_in at{};
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), len) != 0 || ::listen(fd, 64) != 0) std::abort();
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len);
  }
  ~Listener() { ::close(fd); }
  int dial() const {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) std::abort();
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
  }
  int take() const {
    int s = ::accept(fd, nullptr, nullptr);
    int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
  }
};

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Handshakes per second: `n` in a row, each on a new connection; the server
// end runs on a thread of its own for all of them.
inline double handshakes_per_s(int n) {
  Contexts ctx;
  Listener l;
  std::thread server([&] {
    for (int i = 0; i < n; ++i) {
      int s = l.take();
      SSL* ssl = SSL_new(ctx.server);
      SSL_set_fd(ssl, s);
      if (SSL_accept(ssl) != 1) std::abort();
      SSL_shutdown(ssl);
      SSL_free(ssl);
      ::close(s);
    }
  });
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    int c = l.dial();
    SSL* ssl = SSL_new(ctx.client);
    SSL_set_fd(ssl, c);
    if (SSL_connect(ssl) != 1) std::abort();
    // Complete on both ends: the server's close arrives after its side is done.
    uint8_t b;
    (void)SSL_read(ssl, &b, 1);
    SSL_free(ssl);
    ::close(c);
  }
  server.join();
  return n / seconds_since(t0);
}

// MB/s of `total` bytes from a client to a server, written in pieces of `piece`.
inline double pump_mb_s(uint64_t total, size_t piece) {
  Contexts ctx;
  Listener l;
  std::thread server([&] {
    int s = l.take();
    SSL* ssl = SSL_new(ctx.server);
    SSL_set_fd(ssl, s);
    if (SSL_accept(ssl) != 1) std::abort();
    std::vector<uint8_t> buf(piece);
    uint64_t got = 0;
    while (got < total) {
      int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
      if (n <= 0) std::abort();
      got += static_cast<uint64_t>(n);
    }
    SSL_free(ssl);
    ::close(s);
  });
  int c = l.dial();
  SSL* ssl = SSL_new(ctx.client);
  SSL_set_fd(ssl, c);
  if (SSL_connect(ssl) != 1) std::abort();
  std::vector<uint8_t> chunk(piece, 0xa5);
  const auto t0 = std::chrono::steady_clock::now();
  for (uint64_t sent = 0; sent < total;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(piece, total - sent));
    if (SSL_write(ssl, chunk.data(), static_cast<int>(n)) != static_cast<int>(n)) std::abort();
    sent += n;
  }
  server.join();
  const double secs = seconds_since(t0);
  SSL_free(ssl);
  ::close(c);
  return double(total) / secs / 1e6;
}

}  // namespace tls_baseline

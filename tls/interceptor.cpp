#include "tls/interceptor.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/debug.h"
#include "platform/fs.h"
#include "platform/net.h"

namespace tls {

namespace {

using Clock = std::chrono::steady_clock;

constexpr long kDaySeconds = 24L * 60 * 60;
constexpr long kCaDays = 3650;
// Browsers refuse leaves valid for more than 398 days (and Apple's for more
// than 200 from 2026): 199 days from a day ago keeps under all of them.
constexpr long kLeafDays = 199;
// A name in a certificate is at most 253 characters; the CN attribute at most 64.
constexpr size_t kMaxHostName = 253;
constexpr size_t kMaxCommonName = 64;
// How long Init waits for another program that is making the CA right now.
constexpr auto kPeerMakingCaWait = std::chrono::seconds(3);

struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct CtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
struct SslFree {
  void operator()(SSL* p) const { SSL_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

std::string OpenSslError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "no detail";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

std::string CertificatePem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
  return BioText(bio.get());
}

std::string PrivateKeyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return {};
  }
  return BioText(bio.get());
}

PkeyPtr NewP256Key() {
  return PkeyPtr(EVP_EC_gen("P-256"));
}

// A random positive serial of 128 bits (RFC 5280 4.1.2.2 allows 20 octets;
// the top bit cleared keeps the DER integer positive at 16 octets).
bool SetRandomSerial(X509* cert) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
  bytes[0] &= 0x7F;
  bytes[0] |= 0x40;  // never zero, never shorter than 127 bits
  BIGNUM* number = BN_bin2bn(bytes, sizeof bytes, nullptr);
  if (number == nullptr) return false;
  const bool ok = BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert)) != nullptr;
  BN_free(number);
  return ok;
}

bool SetValidity(X509* cert, long notBeforeOffsetSeconds, long days) {
  return X509_gmtime_adj(X509_getm_notBefore(cert), notBeforeOffsetSeconds) != nullptr &&
         X509_gmtime_adj(X509_getm_notAfter(cert), notBeforeOffsetSeconds + days * kDaySeconds) !=
             nullptr;
}

// Adds an extension from OpenSSL's configuration syntax; only fixed texts of
// this file pass through it, never a host name.
bool AddExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

bool AddNameEntry(X509_NAME* name, const char* field, const std::string& value) {
  return X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>(value.c_str()),
                                    static_cast<int>(value.size()), -1, 0) == 1;
}

// The self-signed CA of this installation. The random part of its name tells
// installations apart: trust stores (NSS above all) refuse a second
// certificate with the same subject and another key.
bool MakeCa(PkeyPtr* keyOut, X509Ptr* certOut) {
  PkeyPtr key = NewP256Key();
  X509Ptr cert(X509_new());
  unsigned char tag[4];
  if (!key || !cert || RAND_bytes(tag, sizeof tag) != 1) return false;
  char suffix[9];
  for (size_t i = 0; i < sizeof tag; ++i) {
    static const char kHex[] = "0123456789abcdef";
    suffix[2 * i] = kHex[tag[i] >> 4];
    suffix[2 * i + 1] = kHex[tag[i] & 15];
  }
  suffix[8] = '\0';
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  const bool ok =
      X509_set_version(cert.get(), X509_VERSION_3) == 1 && SetRandomSerial(cert.get()) &&
      AddNameEntry(name, "O", "Ombrel") &&
      AddNameEntry(name, "CN", std::string("Ombrel Filter CA ") + suffix) &&
      X509_set_issuer_name(cert.get(), name) == 1 &&
      SetValidity(cert.get(), -kDaySeconds, kCaDays) &&
      X509_set_pubkey(cert.get(), key.get()) == 1 &&
      AddExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
      AddExtension(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign") &&
      AddExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash") &&
      AddExtension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always") &&
      X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
  if (!ok) return false;
  *keyOut = std::move(key);
  *certOut = std::move(cert);
  return true;
}

bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
         c == ':';
}

// The host in lower case when it can be named in a certificate, else empty.
std::string CertificateHost(const std::string& host) {
  if (host.empty() || host.size() > kMaxHostName) return {};
  std::string lower = host;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!IsHostChar(c)) return {};
  }
  return lower;
}

// The subjectAltName for `host`: an iPAddress for an IP literal, else a
// dNSName. Built as ASN.1, not through the configuration syntax, so that no
// character of a host can add a name of its own.
bool AddSubjectAltName(X509* cert, const std::string& host) {
  GENERAL_NAMES* names = GENERAL_NAMES_new();
  GENERAL_NAME* name = GENERAL_NAME_new();
  bool ok = names != nullptr && name != nullptr;
  if (ok) {
    ASN1_OCTET_STRING* ip = a2i_IPADDRESS(host.c_str());
    if (ip != nullptr) {
      GENERAL_NAME_set0_value(name, GEN_IPADD, ip);
    } else if (host.find(':') != std::string::npos) {
      ok = false;  // a colon belongs to no DNS name
    } else {
      ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
      ok = dns != nullptr && ASN1_STRING_set(dns, host.data(), static_cast<int>(host.size())) == 1;
      if (dns != nullptr) GENERAL_NAME_set0_value(name, GEN_DNS, dns);
    }
  }
  if (ok) {
    ok = sk_GENERAL_NAME_push(names, name) > 0;
    if (ok) name = nullptr;  // owned by the list now
  }
  ok = ok && X509_add1_ext_i2d(cert, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) == 1;
  GENERAL_NAME_free(name);
  GENERAL_NAMES_free(names);
  return ok;
}

// ALPN: the block page is HTTP/1.1 only. A client that offers no "http/1.1"
// goes on without ALPN rather than failing the handshake.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
               unsigned int inLength, void*) {
  static const unsigned char kOurs[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outLength, kOurs, sizeof kOurs, in, inLength) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// One intercepted connection: OpenSSL works on memory BIOs, and the bytes
// between them and the socket go through the platform's socket calls.
class Connection {
 public:
  Connection(int socket, SSL* ssl, BIO* in, BIO* out)
      : m_socket(socket), m_ssl(ssl), m_in(in), m_out(out) {}

  // Runs `step` (a handshake, read, write or shutdown call) until it no
  // longer wants bytes from the client, sending what it produced. Its result,
  // or -1 when the socket failed or `deadline` passed.
  template <typename Step>
  int Drive(Step step, Clock::time_point deadline) {
    while (true) {
      const int result = step();
      if (!Flush()) return -1;
      if (result > 0) return result;
      if (SSL_get_error(m_ssl, result) != SSL_ERROR_WANT_READ) return result;
      if (!Fill(deadline)) return -1;
    }
  }

  // Sends what OpenSSL has produced; false when the socket failed.
  bool Flush() {
    char buffer[16384];
    while (BIO_ctrl_pending(m_out) > 0) {
      const int size = BIO_read(m_out, buffer, sizeof buffer);
      if (size <= 0) return false;
      for (int sent = 0; sent < size;) {
        // The socket's send time-out bounds each call.
        const int n = platform::Send(m_socket, buffer + sent, size - sent, 0);
        if (n <= 0) return false;
        sent += n;
      }
    }
    return true;
  }

 private:
  bool Fill(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 ||
        platform::WaitReadable(m_socket, static_cast<uint32_t>(left.count())) != 1) {
      return false;
    }
    char buffer[16384];
    const int size = platform::Recv(m_socket, buffer, sizeof buffer, 0);
    return size > 0 && BIO_write(m_in, buffer, size) == size;
  }

  int m_socket;
  SSL* m_ssl;
  BIO* m_in;
  BIO* m_out;
};

}  // namespace

struct CInterceptor::State {
  uint32_t ioTimeoutMs;
  size_t cacheSize;
  bool ready = false;
  std::string lastError;
  PkeyPtr caKey;
  X509Ptr caCert;
  std::string caPem;
  // One key for every leaf: making an EC key costs more than signing, and
  // a leaf's key protects nothing a browser would keep.
  PkeyPtr leafKey;
  CtxPtr ctx;

  struct Leaf {
    X509Ptr cert;
    std::string pem;
  };
  using LeafList = std::list<std::pair<std::string, std::shared_ptr<const Leaf>>>;
  // Guards the cache only, held for a lookup or an insert, never while a
  // certificate is issued or a socket is used. Two threads may issue the same
  // host at once; the later insert wins, and both certificates are valid.
  std::mutex cacheMutex;
  LeafList lru;  // most recently used first
  std::unordered_map<std::string, LeafList::iterator> index;

  std::shared_ptr<const Leaf> LeafFor(const std::string& host);
  std::shared_ptr<const Leaf> Issue(const std::string& host) const;
  bool Fail(const std::string& reason) {
    lastError = reason;
    platform::WriteDebugLine("tls: " + reason);
    return false;
  }
  bool LoadPair(const std::string& certPath, const std::string& keyPath);
  bool MakeContext();
};

bool CInterceptor::State::LoadPair(const std::string& certPath, const std::string& keyPath) {
  std::string certText;
  std::string keyText;
  if (!platform::ReadFileBytes(certPath, &certText)) return Fail("can't read " + certPath);
  if (!platform::ReadFileBytes(keyPath, &keyText)) return Fail("can't read " + keyPath);
  BioPtr certBio(BIO_new_mem_buf(certText.data(), static_cast<int>(certText.size())));
  BioPtr keyBio(BIO_new_mem_buf(keyText.data(), static_cast<int>(keyText.size())));
  X509Ptr cert(certBio ? PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) return Fail(certPath + " holds no certificate: " + OpenSslError());
  // A null password callback with an empty password: an encrypted key fails
  // instead of asking on the terminal.
  PkeyPtr key(keyBio
                  ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, const_cast<char*>(""))
                  : nullptr);
  if (!key) return Fail(keyPath + " holds no private key: " + OpenSslError());
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return Fail(keyPath + " does not belong to " + certPath);
  }
  if (X509_check_ca(cert.get()) != 1) return Fail(certPath + " is no CA certificate");
  caPem = CertificatePem(cert.get());
  caCert = std::move(cert);
  caKey = std::move(key);
  return !caPem.empty() || Fail("can't write the CA certificate as PEM");
}

bool CInterceptor::State::MakeContext() {
  leafKey = NewP256Key();
  ctx.reset(SSL_CTX_new(TLS_server_method()));
  if (!leafKey || !ctx) return Fail("can't set up TLS: " + OpenSslError());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // Each connection shows one page and ends: tickets and a session cache
  // would cost work and memory for resumptions that are never useful.
  SSL_CTX_set_num_tickets(ctx.get(), 0);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_alpn_select_cb(ctx.get(), SelectAlpn, nullptr);
  return true;
}

std::shared_ptr<const CInterceptor::State::Leaf> CInterceptor::State::Issue(
    const std::string& host) const {
  X509Ptr cert(X509_new());
  if (!cert) return nullptr;
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, caCert.get(), cert.get(), nullptr, nullptr, 0);
  // The CN is for people reading the certificate; browsers match the SAN.
  const bool ok =
      X509_set_version(cert.get(), X509_VERSION_3) == 1 && SetRandomSerial(cert.get()) &&
      (host.size() > kMaxCommonName || AddNameEntry(name, "CN", host)) &&
      X509_set_issuer_name(cert.get(), X509_get_subject_name(caCert.get())) == 1 &&
      SetValidity(cert.get(), -kDaySeconds, kLeafDays) &&
      X509_set_pubkey(cert.get(), leafKey.get()) == 1 &&
      AddExtension(cert.get(), &v3, NID_basic_constraints, "critical,CA:FALSE") &&
      AddExtension(cert.get(), &v3, NID_key_usage, "critical,digitalSignature") &&
      AddExtension(cert.get(), &v3, NID_ext_key_usage, "serverAuth") &&
      AddExtension(cert.get(), &v3, NID_subject_key_identifier, "hash") &&
      AddExtension(cert.get(), &v3, NID_authority_key_identifier, "keyid:always") &&
      AddSubjectAltName(cert.get(), host) && X509_sign(cert.get(), caKey.get(), EVP_sha256()) > 0;
  if (!ok) {
    ERR_clear_error();
    return nullptr;
  }
  auto leaf = std::make_shared<Leaf>();
  leaf->pem = CertificatePem(cert.get());
  leaf->cert = std::move(cert);
  if (leaf->pem.empty()) return nullptr;
  return leaf;
}

std::shared_ptr<const CInterceptor::State::Leaf> CInterceptor::State::LeafFor(
    const std::string& host) {
  {
    std::lock_guard<std::mutex> lock(cacheMutex);
    const auto found = index.find(host);
    if (found != index.end()) {
      lru.splice(lru.begin(), lru, found->second);
      return found->second->second;
    }
  }
  std::shared_ptr<const Leaf> leaf = Issue(host);
  if (!leaf) return nullptr;
  std::lock_guard<std::mutex> lock(cacheMutex);
  const auto found = index.find(host);
  if (found != index.end()) {
    found->second->second = leaf;
    lru.splice(lru.begin(), lru, found->second);
    return leaf;
  }
  lru.emplace_front(host, leaf);
  index[host] = lru.begin();
  while (lru.size() > cacheSize) {
    index.erase(lru.back().first);
    lru.pop_back();
  }
  return leaf;
}

CInterceptor::CInterceptor(uint32_t ioTimeoutMs, size_t leafCacheSize)
    : m_pState(std::make_unique<State>()) {
  m_pState->ioTimeoutMs = ioTimeoutMs;
  m_pState->cacheSize = leafCacheSize > 0 ? leafCacheSize : 1;
}

CInterceptor::~CInterceptor() = default;

bool CInterceptor::Init(const std::string& caDir) {
  State& s = *m_pState;
  s.ready = false;
  s.lastError.clear();
  if (!platform::MakePrivateFolder(caDir)) return s.Fail("can't make the folder " + caDir);
  const std::string certPath = caDir + "ca.pem";
  const std::string keyPath = caDir + "ca.key";

  bool made = false;
  if (!platform::PathExists(certPath) && !platform::PathExists(keyPath)) {
    PkeyPtr key;
    X509Ptr cert;
    if (!MakeCa(&key, &cert)) return s.Fail("can't make a CA: " + OpenSslError());
    const std::string keyPem = PrivateKeyPem(key.get());
    const std::string certPem = CertificatePem(cert.get());
    if (keyPem.empty() || certPem.empty()) return s.Fail("can't write the CA as PEM");
    // The key first: whoever links it in owns the pair and writes the
    // certificate; a program that finds the key taken loads the other's pair.
    if (platform::CreateFileExclusively(keyPath, keyPem, 0600)) {
      if (!platform::CreateFileExclusively(certPath, certPem, 0644)) {
        return s.Fail("can't write " + certPath + " beside the new " + keyPath);
      }
      s.caKey = std::move(key);
      s.caCert = std::move(cert);
      s.caPem = certPem;
      made = true;
    } else if (errno != EEXIST) {
      return s.Fail("can't write " + keyPath);
    }
  }
  if (!made) {
    // Another program may have linked in the key and not yet the certificate.
    const auto giveUp = Clock::now() + kPeerMakingCaWait;
    while (platform::PathExists(keyPath) && !platform::PathExists(certPath) &&
           Clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!s.LoadPair(certPath, keyPath)) return false;
  }
  if (!s.MakeContext()) return false;
  s.ready = true;
  return true;
}

bool CInterceptor::Ready() const {
  return m_pState->ready;
}

std::string CInterceptor::LastError() const {
  return m_pState->lastError;
}

std::string CInterceptor::CaCertificatePem() const {
  return m_pState->ready ? m_pState->caPem : std::string();
}

std::string CInterceptor::LeafCertificatePem(const std::string& host) {
  if (!m_pState->ready) return {};
  const std::string name = CertificateHost(host);
  if (name.empty()) return {};
  const auto leaf = m_pState->LeafFor(name);
  return leaf ? leaf->pem : std::string();
}

bool CInterceptor::Serve(
    int socket, const std::string& host,
    const std::function<std::string(const std::string& requestHead)>& respond) {
  State& s = *m_pState;
  if (!s.ready) return false;
  const std::string name = CertificateHost(host);
  if (name.empty()) return false;
  const auto leaf = s.LeafFor(name);
  if (!leaf) return false;

  SslPtr ssl(SSL_new(s.ctx.get()));
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  if (!ssl || in == nullptr || out == nullptr) {
    BIO_free(in);
    BIO_free(out);
    ERR_clear_error();
    return false;
  }
  // An empty input BIO means "wait for more", not the end of the stream.
  BIO_set_mem_eof_return(in, -1);
  SSL_set_bio(ssl.get(), in, out);  // takes both
  if (SSL_use_certificate(ssl.get(), leaf->cert.get()) != 1 ||
      SSL_use_PrivateKey(ssl.get(), s.leafKey.get()) != 1) {
    ERR_clear_error();
    return false;
  }
  SSL_set_accept_state(ssl.get());
  platform::SetRecvTimeoutMs(socket, s.ioTimeoutMs);
  platform::SetSendTimeoutMs(socket, s.ioTimeoutMs);
  Connection connection(socket, ssl.get(), in, out);
  const auto timeout = std::chrono::milliseconds(s.ioTimeoutMs);

  SSL* const raw = ssl.get();
  if (connection.Drive([raw] { return SSL_do_handshake(raw); }, Clock::now() + timeout) != 1) {
    ERR_clear_error();
    return false;
  }

  std::string head;
  const auto headDeadline = Clock::now() + timeout;
  size_t end = std::string::npos;
  while (end == std::string::npos) {
    if (head.size() >= kMaxRequestHead) {
      ERR_clear_error();
      return false;
    }
    char buffer[4096];
    const size_t want = std::min(sizeof buffer, kMaxRequestHead - head.size());
    const int got = connection.Drive(
        [raw, &buffer, want] { return SSL_read(raw, buffer, static_cast<int>(want)); },
        headDeadline);
    if (got <= 0) {
      ERR_clear_error();
      return false;
    }
    // The blank line may straddle two reads: search from three bytes back.
    const size_t from = head.size() >= 3 ? head.size() - 3 : 0;
    head.append(buffer, static_cast<size_t>(got));
    end = head.find("\r\n\r\n", from);
  }
  // Bytes after the head (a body, a pipelined request) are not answered.
  head.resize(end + 4);

  const std::string response = respond(head);
  const auto sendDeadline = Clock::now() + timeout;
  for (size_t sent = 0; sent < response.size();) {
    const size_t piece = std::min<size_t>(response.size() - sent, 16384);
    const int n = connection.Drive(
        [raw, &response, sent, piece] {
          return SSL_write(raw, response.data() + sent, static_cast<int>(piece));
        },
        sendDeadline);
    if (n <= 0) {
      ERR_clear_error();
      return true;  // the response was started; the client went away
    }
    sent += static_cast<size_t>(n);
  }
  // close_notify: the client knows the page is whole. Its answering
  // close_notify is not waited for; the caller closes the socket.
  SSL_shutdown(raw);
  connection.Flush();
  ERR_clear_error();
  return true;
}

}  // namespace tls

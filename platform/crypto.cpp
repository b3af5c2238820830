#include "platform/crypto.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "platform/ansi.h"

namespace platform {

namespace {

constexpr size_t kEd25519SignatureSize = 64;

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using BioPtr = std::unique_ptr<BIO, BioDeleter>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;

std::string ToHex(const unsigned char* bytes, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 0x0F];
  }
  return hex;
}

BioPtr MemoryBio(std::string_view text) {
  // BIO_new_mem_buf takes an int length; PEM key text is a few hundred bytes,
  // anything that does not fit is not a key.
  if (text.size() > 1 << 20) return nullptr;
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Only an Ed25519 key counts: a PEM file with an RSA or EC key in the
// updater's folder must not be taken for the product's key.
PkeyPtr ReadPublicKey(std::string_view pem) {
  BioPtr bio = MemoryBio(pem);
  if (!bio) return nullptr;
  PkeyPtr key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) return nullptr;
  return key;
}

PkeyPtr ReadPrivateKey(std::string_view pem) {
  BioPtr bio = MemoryBio(pem);
  if (!bio) return nullptr;
  // An empty passphrase: an encrypted key fails instead of asking on the
  // terminal.
  char empty[] = "";
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, empty));
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) return nullptr;
  return key;
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

}  // namespace

struct Sha256::State {
  MdCtxPtr ctx{EVP_MD_CTX_new()};
  void Start() {
    if (ctx) EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  }
};

Sha256::Sha256() : m_pState(std::make_unique<State>()) {
  m_pState->Start();
}

Sha256::~Sha256() = default;

void Sha256::Update(std::string_view bytes) {
  if (m_pState->ctx && !bytes.empty()) {
    EVP_DigestUpdate(m_pState->ctx.get(), bytes.data(), bytes.size());
  }
}

std::string Sha256::FinalHex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  std::string hex;
  if (m_pState->ctx && EVP_DigestFinal_ex(m_pState->ctx.get(), digest, &size) == 1) {
    hex = ToHex(digest, size);
  }
  m_pState->Start();
  return hex;
}

std::string Sha256Hex(std::string_view bytes) {
  Sha256 hash;
  hash.Update(bytes);
  return hash.FinalHex();
}

bool Sha256OfFile(const std::string& path, std::string* hex) {
  hex->clear();
  const int fd = open(AnsiToUtf8String(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<char> block(kHashBlockSize);
  Sha256 hash;
  bool ok = true;
  for (;;) {
    const ssize_t n = read(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;  // a directory lands here too (EISDIR)
    if (n <= 0) break;
    hash.Update(std::string_view(block.data(), static_cast<size_t>(n)));
  }
  close(fd);
  if (!ok) return false;
  *hex = hash.FinalHex();
  return !hex->empty();
}

bool Ed25519IsPublicKey(std::string_view publicKeyPem) {
  return ReadPublicKey(publicKeyPem) != nullptr;
}

bool Ed25519Verify(std::string_view publicKeyPem, std::string_view message,
                   std::string_view signature) {
  if (signature.size() != kEd25519SignatureSize) return false;
  PkeyPtr key = ReadPublicKey(publicKeyPem);
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!key || !ctx) return false;
  // Ed25519 signs the message itself, not a digest: no digest is named.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                          signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

bool Ed25519Sign(std::string_view privateKeyPem, std::string_view message, std::string* signature) {
  signature->clear();
  PkeyPtr key = ReadPrivateKey(privateKeyPem);
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!key || !ctx) return false;
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  unsigned char bytes[kEd25519SignatureSize];
  size_t size = sizeof bytes;
  if (EVP_DigestSign(ctx.get(), bytes, &size,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      size != kEd25519SignatureSize) {
    return false;
  }
  signature->assign(reinterpret_cast<const char*>(bytes), size);
  return true;
}

bool Ed25519GenerateKey(std::string* privateKeyPem, std::string* publicKeyPem) {
  privateKeyPem->clear();
  publicKeyPem->clear();
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1) {
    return false;
  }
  PkeyPtr key(raw);
  BioPtr privateBio(BIO_new(BIO_s_mem()));
  BioPtr publicBio(BIO_new(BIO_s_mem()));
  if (!privateBio || !publicBio ||
      PEM_write_bio_PrivateKey(privateBio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                               nullptr) != 1 ||
      PEM_write_bio_PUBKEY(publicBio.get(), key.get()) != 1) {
    return false;
  }
  *privateKeyPem = BioText(privateBio.get());
  *publicKeyPem = BioText(publicBio.get());
  if (privateKeyPem->empty() || publicKeyPem->empty()) {
    privateKeyPem->clear();
    publicKeyPem->clear();
    return false;
  }
  return true;
}

}  // namespace platform

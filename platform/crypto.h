// SHA-256 and Ed25519 for the layers above, on OpenSSL's libcrypto. Keys
// travel as PEM text (SubjectPublicKeyInfo for a public key, PKCS#8 for a
// private one), hashes as lower-case hex and signatures as their 64 raw
// bytes, so that nothing above this layer sees an OpenSSL type. A function
// that can fail returns true on success (the two checks: true when the key or
// signature holds) and says what its outputs hold after a failure; the
// others always give their result.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

// A file is hashed in blocks of this size, read once: a package of any size
// costs one block of memory.
constexpr size_t kHashBlockSize = 64 * 1024;

// SHA-256 over bytes given in any number of pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view bytes);
  // The digest of everything given so far, 64 lower-case hex digits; the
  // object then starts again from nothing.
  std::string FinalHex();

 private:
  struct State;
  std::unique_ptr<State> m_pState;
};

// SHA-256 of `bytes` in lower-case hex.
std::string Sha256Hex(std::string_view bytes);

// Reads the file `path` (ANSI) once, in blocks of kHashBlockSize, and puts
// its SHA-256 in lower-case hex in *hex. False, with *hex empty, when the
// file can't be opened or a read fails.
bool Sha256OfFile(const std::string& path, std::string* hex);

// True only when `publicKeyPem` holds an Ed25519 public key and `signature`
// (64 bytes) is its valid signature over `message`.
bool Ed25519Verify(std::string_view publicKeyPem, std::string_view message,
                   std::string_view signature);

// True when `publicKeyPem` holds an Ed25519 public key.
bool Ed25519IsPublicKey(std::string_view publicKeyPem);

// Signs `message` with the Ed25519 private key in `privateKeyPem`; *signature
// gets the 64 bytes. False, with *signature empty, when the text holds no
// Ed25519 private key.
bool Ed25519Sign(std::string_view privateKeyPem, std::string_view message, std::string* signature);

// Makes a new Ed25519 key pair from the system's random source. False, with
// both outputs empty, when that fails.
bool Ed25519GenerateKey(std::string* privateKeyPem, std::string* publicKeyPem);

}  // namespace platform

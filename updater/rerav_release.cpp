/*
 * Implements two release commands: making an Ed25519 key pair in a folder, and signing an update
 * offer for a package. Both take UTF-8 arguments, put their message in out or err, and return 0 on
 * success, 1 when work fails, or 2 on bad usage. Signing fills a CUpdateOffer with version, source
 * and the package's SHA-256, signs its signed text, and prints the whole offer with the Base64
 * signature.
 */
#include "updater/rerav_release.h"

#include "platform/crypto.h"
#include "platform/fs.h"
#include "support/base64.h"
#include "support/file_util.h"
#include "support/text_convert.h"
#include "updater/update_offer.h"

const char kPrivateKeyFileName[] = "update-key.private.pem";

namespace {

// Octal permission bits: the private key is read and written by its owner only, while the public
// key is readable by all.
constexpr unsigned kPrivateKeyMode = 0600;
constexpr unsigned kPublicKeyMode = 0644;
// Key files above 64 KiB are refused as not being a key.
constexpr size_t kMaxKeyFileSize = 64 * 1024;

// A value the description's parser gives back as it stands: it can't hold a
// line end, and blanks or tabs at its end would be trimmed off the line, so
// the signature would cover bytes the updater never sees.
const char* ValueProblem(const std::string& value) {
  if (value.empty()) return "is empty";
  if (value.find_first_of("\r\n") != std::string::npos) return "holds a line break";
  if (value.back() == ' ' || value.back() == '\t') return "ends in a blank or tab";
  return nullptr;
}

}  // namespace

int MakeKeyCommand(const std::vector<std::string>& args, std::string* out, std::string* err) {
  out->clear();
  err->clear();
  if (args.size() != 1 || args[0].empty()) {
    *err = "rerav: usage: rerav --make-key DIR\n";
    return 2;
  }
  // Paths are ANSI inside the program, as every file function expects.
  std::string dir = Utf8ToAnsi(args[0]);
  // Example: "keys" becomes "keys/", so the private key lands at "keys/update-key.private.pem".
  if (dir.back() != '/') dir += '/';
  const std::string privatePath = dir + kPrivateKeyFileName;
  const std::string publicPath = dir + kUpdateKeyFileName;
  // Both names are checked before anything is written, so an existing half of a pair stops the
  // command untouched.
  for (const std::string& path : {privatePath, publicPath}) {
    if (FileExists(path)) {
      *err = "rerav: " + AnsiToUtf8(path) + " exists; a key is never overwritten\n";
      return 1;
    }
  }
  if (!platform::MakeFoldersOf(dir)) {
    *err = "rerav: can't create the folder " + args[0] + "\n";
    return 1;
  }
  std::string privatePem, publicPem;
  if (!platform::Ed25519GenerateKey(&privatePem, &publicPem)) {
    *err = "rerav: can't make a key\n";
    return 1;
  }
  // The private key is written first, so a failed public write can undo it below.
  if (!platform::CreateFileExclusively(privatePath, privatePem, kPrivateKeyMode)) {
    *err = "rerav: can't write " + AnsiToUtf8(privatePath) + "\n";
    return 1;
  }
  if (!platform::CreateFileExclusively(publicPath, publicPem, kPublicKeyMode)) {
    // Half a pair is no use, and the private key was made just now.
    platform::RemoveFile(privatePath);
    *err = "rerav: can't write " + AnsiToUtf8(publicPath) + "\n";
    return 1;
  }
  *out = "private key: " + AnsiToUtf8(privatePath) +
         " (keep it secret; it signs offers)\n"
         "public key:  " +
         AnsiToUtf8(publicPath) + " (install it as source/" + kUpdateKeyFileName + ")\n";
  return 0;
}

int SignOfferCommand(const std::vector<std::string>& args, std::string* out, std::string* err) {
  out->clear();
  err->clear();
  if (args.size() != 4) {
    *err = "rerav: usage: rerav --sign-offer PRIVATE_KEY.pem VERSION SRC PACKAGE\n";
    return 2;
  }
  const std::string& keyPath = args[0];
  const std::string& packagePath = args[3];
  CUpdateOffer offer;
  offer.m_strVersion = args[1];
  offer.m_strSrc = args[2];
  const char* const names[] = {"VERSION", "SRC"};
  const std::string* const values[] = {&offer.m_strVersion, &offer.m_strSrc};
  // Both values are checked before the key or package is read, so bad input costs no file access.
  for (int i = 0; i < 2; ++i) {
    if (const char* problem = ValueProblem(*values[i])) {
      *err = std::string("rerav: ") + names[i] + " " + problem + "\n";
      return 2;
    }
  }
  std::string privatePem;
  if (!ReadFileToString(Utf8ToAnsi(keyPath), &privatePem) || privatePem.size() > kMaxKeyFileSize) {
    *err = "rerav: can't read the private key " + keyPath + "\n";
    return 1;
  }
  // The hash must be set, and flagged below, before SignedText is taken, so that the signature
  // covers it.
  if (!platform::Sha256OfFile(Utf8ToAnsi(packagePath), &offer.m_strSha256)) {
    *err = "rerav: can't read the package " + packagePath + "\n";
    return 1;
  }
  offer.m_bHasSha256 = true;
  std::string signature;
  if (!platform::Ed25519Sign(privatePem, offer.SignedText(), &signature)) {
    *err = "rerav: " + keyPath + " holds no Ed25519 private key\n";
    return 1;
  }
  // The raw signature bytes are Base64 encoded to fit in the offer's text.
  offer.m_strSig = CBase64().EncodeBytes(signature);
  offer.m_bHasSig = true;
  *out = offer.Text();
  return 0;
}

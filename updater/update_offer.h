// What makes an update trustworthy: the offer in the update description
// carries the package's SHA-256 ("sha256", lower-case hex) and an Ed25519
// signature ("sig", Base64) by the product's key over
//   "ombrel-update\n" version "\n" src "\n" sha256 "\n"
// with the values exactly as they stand in the description. When the
// updater's folder holds the public key "update-key.pem", only signed offers
// whose package matches the hash are installed; without the key a "sha256"
// that is present is still checked. Updaters that don't know the two keys
// ignore them.
#pragma once

#include <string>

class CKeyValueText;

// The public key's file name in the updater's folder.
extern const char kUpdateKeyFileName[];
// What the accepted offer is kept as beside the package: package path + this.
extern const char kOfferFileSuffix[];

struct CUpdateOffer {
  std::string m_strVersion;
  std::string m_strSrc;
  std::string m_strSha256;
  std::string m_strSig;
  bool m_bHasSha256 = false;
  bool m_bHasSig = false;

  // The four values of a parsed description; a missing key leaves its value
  // empty and its flag false.
  static CUpdateOffer FromDescription(const CKeyValueText& description);

  // The bytes the signature covers.
  std::string SignedText() const;

  // The offer as description lines ("version=", "src=", then "sha256=" and
  // "sig=" when present), each ending in a line feed. Parsing the text gives
  // the same offer back whenever its values hold no line break and no blank
  // or tab at either end.
  std::string Text() const;
};

// The key as the updater finds it in its folder.
struct CUpdateKey {
  enum EState { EUK_ABSENT, EUK_LOADED, EUK_BROKEN };
  EState m_eState = EUK_ABSENT;
  std::string m_strPem;  // the file's text when loaded

  // Reads `dir` (ending in "/") + kUpdateKeyFileName. A file that exists but
  // can't be read or holds no Ed25519 public key is EUK_BROKEN: it still
  // demands signatures, and none can match.
  static CUpdateKey Load(const std::string& dir);
};

enum EOfferCheck {
  EOC_ACCEPTED,
  EOC_BROKEN_KEY,
  EOC_NO_SHA256,
  EOC_NO_SIG,
  EOC_BAD_SIG,
  EOC_NO_PACKAGE,
  EOC_HASH_MISMATCH,
  EOC_NO_OFFER,
};

// The reason as a trace line names it.
const char* OfferCheckText(EOfferCheck check);

// Checks what can be checked before the package is fetched: with a key, a
// "sha256" and a "sig" must be present and the signature must verify over
// SignedText(). Without a key every offer passes here.
EOfferCheck CheckOfferSignature(const CUpdateOffer& offer, const CUpdateKey& key);

// Checks the downloaded package `packagePath` (ANSI) against the offer: read
// once, its SHA-256 must equal "sha256" byte for byte. Demanded when a key is
// there (whose signature check must have passed) or the offer has a
// "sha256"; otherwise accepted unread.
EOfferCheck CheckPackageHash(const CUpdateOffer& offer, const CUpdateKey& key,
                             const std::string& packagePath);

// Both checks for a package about to be unpacked, against the offer kept in
// `packagePath` + kOfferFileSuffix. Without that file the package is refused
// when a key is there and accepted as designed when none is.
EOfferCheck CheckKeptOffer(const std::string& packagePath, const CUpdateKey& key);

// Decodes a signature: exactly 88 characters of the standard alphabet in
// canonical form (ending in "==", unused bits zero) giving 64 bytes. False,
// with *bytes empty, for anything else; blanks and line breaks are not
// skipped.
bool DecodeSignature(const std::string& text, std::string* bytes);

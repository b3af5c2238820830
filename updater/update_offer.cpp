/*
 * Reads an offer out of a parsed update description, loads the product's public key from the
 * updater's folder, and decides whether an offer and its downloaded package may be installed.
 * CheckOfferSignature works on the offer alone and CheckPackageHash on the package file;
 * CheckKeptOffer rereads an offer stored beside the package and runs the two in that order,
 * returning the first refusal. The key's state sets how strict each check is: EUK_ABSENT accepts
 * unsigned offers, while EUK_BROKEN refuses every one. DecodeSignature admits only the canonical
 * Base64 text of 64 bytes before anything is verified.
 */
#include "updater/update_offer.h"

#include "platform/crypto.h"
#include "support/base64.h"
#include "support/file_util.h"
#include "updater/key_value_text.h"

const char kUpdateKeyFileName[] = "update-key.pem";
const char kOfferFileSuffix[] = ".offer";

namespace {

constexpr size_t kSignatureSize = 64;
// 64 bytes are 21 full groups of three (84 characters) plus one byte, which takes four more
// characters ending in "==", so 88.
constexpr size_t kSignatureTextSize = 88;  // 4 * ceil(64 / 3)

// A key file is a few hundred bytes; a huge file there is no key, and reading
// it whole must not cost the updater its memory.
constexpr size_t kMaxKeyFileSize = 64 * 1024;

}  // namespace

CUpdateOffer CUpdateOffer::FromDescription(const CKeyValueText& description) {
  CUpdateOffer offer;
  offer.m_strVersion = description.GetValue("version", "");
  offer.m_strSrc = description.GetValue("src", "");
  // The flag, not the value, tells the checks whether the key was there: "sha256=" with nothing
  // after it counts as present.
  offer.m_strSha256 = description.GetValue("sha256", "", &offer.m_bHasSha256);
  offer.m_strSig = description.GetValue("sig", "", &offer.m_bHasSig);
  return offer;
}

std::string CUpdateOffer::SignedText() const {
  // Values are signed as text, so "AB" and "ab" for the same hash give different signed bytes.
  return "ombrel-update\n" + m_strVersion + "\n" + m_strSrc + "\n" + m_strSha256 + "\n";
}

std::string CUpdateOffer::Text() const {
  std::string text = "version=" + m_strVersion + "\nsrc=" + m_strSrc + "\n";
  if (m_bHasSha256) text += "sha256=" + m_strSha256 + "\n";
  if (m_bHasSig) text += "sig=" + m_strSig + "\n";
  return text;
}

CUpdateKey CUpdateKey::Load(const std::string& dir) {
  CUpdateKey key;
  const std::string path = dir + kUpdateKeyFileName;
  // A missing file keeps the default EUK_ABSENT; from here on any failure leaves EUK_BROKEN.
  if (!FileExists(path)) return key;
  key.m_eState = EUK_BROKEN;
  std::string pem;
  // A file over kMaxKeyFileSize is broken even when it starts with a valid key.
  if (ReadFileToString(path, &pem) && pem.size() <= kMaxKeyFileSize &&
      platform::Ed25519IsPublicKey(pem)) {
    key.m_eState = EUK_LOADED;
    key.m_strPem = pem;
  }
  return key;
}

const char* OfferCheckText(EOfferCheck check) {
  switch (check) {
    case EOC_ACCEPTED:
      return "accepted";
    case EOC_BROKEN_KEY:
      return "update-key.pem holds no Ed25519 public key";
    case EOC_NO_SHA256:
      return "the offer has no sha256";
    case EOC_NO_SIG:
      return "the offer has no sig";
    case EOC_BAD_SIG:
      return "the offer's sig does not verify with update-key.pem";
    case EOC_NO_PACKAGE:
      return "the package can't be read";
    case EOC_HASH_MISMATCH:
      return "the package's SHA-256 differs from the offer's sha256";
    case EOC_NO_OFFER:
      return "no offer kept beside the package";
  }
  // Reached only for a value outside the enumeration, such as one cast from an integer.
  return "unknown";
}

EOfferCheck CheckOfferSignature(const CUpdateOffer& offer, const CUpdateKey& key) {
  // No key accepts the offer before any of its fields are looked at.
  if (key.m_eState == CUpdateKey::EUK_ABSENT) return EOC_ACCEPTED;
  if (key.m_eState == CUpdateKey::EUK_BROKEN) return EOC_BROKEN_KEY;
  if (!offer.m_bHasSha256) return EOC_NO_SHA256;
  if (!offer.m_bHasSig) return EOC_NO_SIG;
  std::string signature;
  if (!DecodeSignature(offer.m_strSig, &signature) ||
      !platform::Ed25519Verify(key.m_strPem, offer.SignedText(), signature)) {
    return EOC_BAD_SIG;
  }
  return EOC_ACCEPTED;
}

EOfferCheck CheckPackageHash(const CUpdateOffer& offer, const CUpdateKey& key,
                             const std::string& packagePath) {
  // Here the package is not read at all, so even a missing file passes.
  if (key.m_eState == CUpdateKey::EUK_ABSENT && !offer.m_bHasSha256) return EOC_ACCEPTED;
  if (!offer.m_bHasSha256) return EOC_NO_SHA256;
  std::string hex;
  if (!platform::Sha256OfFile(packagePath, &hex)) return EOC_NO_PACKAGE;
  // The comparison is exact, byte for byte, with no case folding.
  return hex == offer.m_strSha256 ? EOC_ACCEPTED : EOC_HASH_MISMATCH;
}

EOfferCheck CheckKeptOffer(const std::string& packagePath, const CUpdateKey& key) {
  std::string text;
  if (!ReadFileToString(packagePath + kOfferFileSuffix, &text)) {
    // A missing or unreadable offer file is accepted only when there is no key.
    return key.m_eState == CUpdateKey::EUK_ABSENT ? EOC_ACCEPTED : EOC_NO_OFFER;
  }
  CKeyValueText description;
  description.Parse(text);
  const CUpdateOffer offer = CUpdateOffer::FromDescription(description);
  const EOfferCheck signature = CheckOfferSignature(offer, key);
  // The package is hashed only once the offer has passed.
  if (signature != EOC_ACCEPTED) return signature;
  return CheckPackageHash(offer, key, packagePath);
}

bool DecodeSignature(const std::string& text, std::string* bytes) {
  bytes->clear();
  // The design's decoder takes any character as 0 and would let many texts
  // stand for one signature; only the one canonical text is accepted here,
  // and then that decoder does the work.
  if (text.size() != kSignatureTextSize || text.compare(kSignatureTextSize - 2, 2, "==") != 0) {
    return false;
  }
  const CBase64 base64;
  // Only the 86 data characters are looked up; the two pad characters were checked above.
  for (size_t i = 0; i < kSignatureTextSize - 2; ++i) {
    if (base64.IndexOf(text[i]) < 0) return false;
  }
  // 64 bytes fill 85 characters and 2 bits: the last character's low 4 bits
  // carry nothing and must be zero.
  if ((base64.IndexOf(text[kSignatureTextSize - 3]) & 0x0F) != 0) return false;
  std::string decoded = base64.Decode(text);
  // Guards against the decoder giving any length other than 64.
  if (decoded.size() != kSignatureSize) return false;
  *bytes = std::move(decoded);
  return true;
}

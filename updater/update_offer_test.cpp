/*
 * Tests decoding of signature text, reading and writing an offer, loading the key file, and the
 * three offer checks. The fixture makes a temporary folder and two fresh Ed25519 key pairs for
 * each test, and removes the folder in TearDown. Signed builds an offer whose sha256 and sig match
 * a given package and private key, so each case changes one thing in a known-good offer and
 * expects one result.
 */
#include "updater/update_offer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/crypto.h"
#include "support/base64.h"
#include "updater/key_value_text.h"

namespace {

namespace fs = std::filesystem;

// Parses text the way a fetched description is parsed, then takes the offer from it.
CUpdateOffer OfferOf(const std::string& description) {
  CKeyValueText text;
  text.Parse(description);
  return CUpdateOffer::FromDescription(text);
}

// 64 bytes with zeros among them, as a signature may have.
std::string SignatureLikeBytes() {
  std::string bytes(64, '\0');
  // Byte i is i * 37 mod 256; for example, byte 7 is 259 & 0xFF = 3, and byte 0 is zero.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 37) & 0xFF);
  return bytes;
}

TEST(UpdateOfferBase64Test, SignatureDecodesOnlyInCanonicalForm) {
  const std::string bytes = SignatureLikeBytes();
  // The ASSERT stops the test if the encoder does not give the 88-character form that
  // DecodeSignature demands.
  const std::string text = CBase64().EncodeBytes(bytes);
  ASSERT_EQ(text.size(), 88u);
  std::string decoded;
  EXPECT_TRUE(DecodeSignature(text, &decoded));
  EXPECT_EQ(decoded, bytes);

  std::string lowBits = text;
  // Index 85 is the last data character; 'B' sets the lowest of its 4 unused bits.
  lowBits[85] = 'B';  // index 1: a bit that 64 bytes don't fill
  std::string urlSafe = text;
  urlSafe[3] = '-';
  std::string padInside = text;
  padInside[40] = '=';
  struct Case {
    const char* name;
    std::string text;
  };
  const Case refused[] = {
      {"empty", ""},
      {"one character short", text.substr(0, 87)},
      {"one character more", text + "A"},
      {"no padding", text.substr(0, 86) + "AA"},
      {"unused bits set", lowBits},
      {"url-safe alphabet", urlSafe},
      {"pad inside", padInside},
      {"blank before", " " + text.substr(1)},
      {"line break inside", text.substr(0, 40) + "\n" + text.substr(41)},
      {"48 bytes", CBase64().EncodeBytes(bytes.substr(0, 48)) + std::string(24, 'A')},
  };
  for (const Case& c : refused) {
    // A value already in the output checks that a refusal clears *bytes.
    std::string out = "stale";
    EXPECT_FALSE(DecodeSignature(c.text, &out)) << c.name;
    EXPECT_TRUE(out.empty()) << c.name;
  }
}

TEST(UpdateOfferTest, ValuesSignedTextAndTextRoundTrip) {
  const CUpdateOffer offer = OfferOf(
      "\xEF\xBB\xBFversion=2.0\r\nsrc=http://h/p.7z?a=b\r\nsha256=ab\r\nsig=xy\r\nother=1\r\n");
  EXPECT_EQ(offer.m_strVersion, "2.0");
  EXPECT_EQ(offer.m_strSrc, "http://h/p.7z?a=b");
  EXPECT_EQ(offer.SignedText(), "ombrel-update\n2.0\nhttp://h/p.7z?a=b\nab\n");
  // Text writes only the offer's keys with bare line feeds, so "other" is dropped.
  EXPECT_EQ(offer.Text(), "version=2.0\nsrc=http://h/p.7z?a=b\nsha256=ab\nsig=xy\n");

  const CUpdateOffer plain = OfferOf("version= 3\nsrc=x\n");
  EXPECT_FALSE(plain.m_bHasSha256);
  EXPECT_FALSE(plain.m_bHasSig);
  // Without sha256 and sig, Text writes just two lines.
  EXPECT_EQ(plain.Text(), "version= 3\nsrc=x\n");
  const CUpdateOffer again = OfferOf(plain.Text());
  EXPECT_EQ(again.m_strVersion, " 3") << "a blank after = is part of the value";

  const CUpdateOffer empty = OfferOf("version=1\nsha256=\nsig=\n");
  EXPECT_TRUE(empty.m_bHasSha256) << "present though empty";
  EXPECT_TRUE(empty.m_bHasSig);
}

class UpdateOfferCheckTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "update_offer_test_XXXXXX").string();
    // mkdtemp rewrites the X's in place, so pattern then holds the new folder's path.
    ASSERT_NE(nullptr, mkdtemp(pattern.data()));
    // The trailing "/" is needed because CUpdateKey::Load appends the file name directly.
    m_dir = pattern + "/";
    ASSERT_TRUE(platform::Ed25519GenerateKey(&m_private, &m_public));
    ASSERT_TRUE(platform::Ed25519GenerateKey(&m_otherPrivate, &m_otherPublic));
    m_key.m_eState = CUpdateKey::EUK_LOADED;
    m_key.m_strPem = m_public;
  }
  void TearDown() override { fs::remove_all(m_dir); }

  void Write(const std::string& name, const std::string& content) {
    // Binary and truncating, so each Write replaces the file's bytes exactly.
    std::ofstream(m_dir + name, std::ios::binary | std::ios::trunc) << content;
  }

  // An offer for `package`, signed with `privatePem`.
  CUpdateOffer Signed(const std::string& package, const std::string& privatePem) {
    CUpdateOffer offer;
    offer.m_strVersion = "2.0";
    offer.m_strSrc = "http://127.0.0.1/pkg.7z";
    // The hash of the bytes in memory, which equals the hash of the file that Write makes from
    // them.
    offer.m_strSha256 = platform::Sha256Hex(package);
    offer.m_bHasSha256 = true;
    std::string signature;
    // A failed signing is recorded, but the offer is still returned, with an empty sig.
    EXPECT_TRUE(platform::Ed25519Sign(privatePem, offer.SignedText(), &signature));
    offer.m_strSig = CBase64().EncodeBytes(signature);
    offer.m_bHasSig = true;
    return offer;
  }

  std::string m_dir;
  std::string m_private, m_public, m_otherPrivate, m_otherPublic;
  CUpdateKey m_key;
};

TEST_F(UpdateOfferCheckTest, KeyFileStates) {
  EXPECT_EQ(CUpdateKey::Load(m_dir).m_eState, CUpdateKey::EUK_ABSENT);
  Write(kUpdateKeyFileName, m_public);
  const CUpdateKey loaded = CUpdateKey::Load(m_dir);
  EXPECT_EQ(loaded.m_eState, CUpdateKey::EUK_LOADED);
  EXPECT_EQ(loaded.m_strPem, m_public);
  // These are empty text, text that is not a key, a private key, and a public key padded to more
  // than 64 KiB (70000 line feeds).
  const std::string broken[] = {"", "not a key", m_private, m_public + std::string(70000, '\n')};
  for (const std::string& content : broken) {
    Write(kUpdateKeyFileName, content);
    EXPECT_EQ(CUpdateKey::Load(m_dir).m_eState, CUpdateKey::EUK_BROKEN) << content.substr(0, 30);
  }
  fs::remove(m_dir + kUpdateKeyFileName);
  // The test expects a folder at the key's path to count as broken.
  fs::create_directory(m_dir + kUpdateKeyFileName);
  EXPECT_EQ(CUpdateKey::Load(m_dir).m_eState, CUpdateKey::EUK_BROKEN) << "a folder of that name";
}

TEST_F(UpdateOfferCheckTest, SignatureDecidesWhenTheKeyIsThere) {
  const std::string package = "7z package bytes";
  const CUpdateOffer good = Signed(package, m_private);
  struct Case {
    const char* name;
    CUpdateOffer offer;
    EOfferCheck expected;
  };
  std::vector<Case> cases = {{"signed", good, EOC_ACCEPTED},
                             {"other key", Signed(package, m_otherPrivate), EOC_BAD_SIG}};
  // Each case copies the good offer and applies one edit to it.
  auto changed = [&](const char* name, auto edit, EOfferCheck expected) {
    CUpdateOffer offer = good;
    edit(offer);
    cases.push_back({name, offer, expected});
  };
  changed(
      "no sig",
      [](CUpdateOffer& o) {
        o.m_bHasSig = false;
        o.m_strSig.clear();
      },
      EOC_NO_SIG);
  changed(
      "no sha256",
      [](CUpdateOffer& o) {
        o.m_bHasSha256 = false;
        o.m_strSha256.clear();
      },
      EOC_NO_SHA256);
  changed(
      "version changed", [](CUpdateOffer& o) { o.m_strVersion = "3.0"; }, EOC_BAD_SIG);
  changed(
      "src changed", [](CUpdateOffer& o) { o.m_strSrc += "x"; }, EOC_BAD_SIG);
  changed(
      "sha256 changed", [](CUpdateOffer& o) { o.m_strSha256[0] ^= 1; }, EOC_BAD_SIG);
  changed(
      "sha256 in capitals",
      [](CUpdateOffer& o) {
        // Capitals name the same hash but change the signed bytes, so the signature fails.
        for (char& c : o.m_strSha256) c = static_cast<char>(std::toupper(c));
      },
      EOC_BAD_SIG);
  changed(
      "sig not Base64", [](CUpdateOffer& o) { o.m_strSig[5] = '*'; }, EOC_BAD_SIG);
  for (const Case& c : cases) {
    EXPECT_EQ(CheckOfferSignature(c.offer, m_key), c.expected) << c.name;
  }

  CUpdateKey broken;
  broken.m_eState = CUpdateKey::EUK_BROKEN;
  // A broken key refuses even a correctly signed offer.
  EXPECT_EQ(CheckOfferSignature(good, broken), EOC_BROKEN_KEY);
  EXPECT_EQ(CheckOfferSignature(OfferOf("version=2\nsrc=x\n"), CUpdateKey()), EOC_ACCEPTED)
      << "no key: as designed";
}

TEST_F(UpdateOfferCheckTest, PackageHash) {
  const std::string package = "7z package bytes";
  Write("pkg.7z", package);
  const std::string path = m_dir + "pkg.7z";
  const CUpdateOffer good = Signed(package, m_private);
  CUpdateOffer wrongHash = good;
  // The signature still covers the old hash, but only CheckPackageHash sees this offer.
  wrongHash.m_strSha256 = platform::Sha256Hex("other");
  const CUpdateOffer unsignedPlain = OfferOf("version=2\nsrc=x\n");
  const CUpdateOffer unsignedHashed = OfferOf("version=2\nsrc=x\nsha256=" + good.m_strSha256);
  const CUpdateKey none;
  struct Case {
    const char* name;
    CUpdateOffer offer;
    // A reference is enough because m_key and none both outlive the loop.
    const CUpdateKey& key;
    std::string path;
    EOfferCheck expected;
  };
  const Case cases[] = {
      {"signed, same bytes", good, m_key, path, EOC_ACCEPTED},
      {"signed, other bytes", wrongHash, m_key, path, EOC_HASH_MISMATCH},
      {"signed, package gone", good, m_key, m_dir + "gone.7z", EOC_NO_PACKAGE},
      {"no key, no sha256: not read", unsignedPlain, none, m_dir + "gone.7z", EOC_ACCEPTED},
      {"no key, sha256 matches", unsignedHashed, none, path, EOC_ACCEPTED},
      {"no key, sha256 differs", wrongHash, none, path, EOC_HASH_MISMATCH},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckPackageHash(c.offer, c.key, c.path), c.expected) << c.name;
  }
}

TEST_F(UpdateOfferCheckTest, KeptOfferBesideThePackage) {
  const std::string package = "7z package bytes";
  const std::string path = m_dir + "pkg.7z";
  Write("pkg.7z", package);
  const CUpdateKey none;

  // No offer file has been written yet.
  EXPECT_EQ(CheckKeptOffer(path, m_key), EOC_NO_OFFER);
  EXPECT_EQ(CheckKeptOffer(path, none), EOC_ACCEPTED) << "no key, no offer: as designed";

  // The kept file is the offer's Text, as it would be stored after acceptance.
  Write(std::string("pkg.7z") + kOfferFileSuffix, Signed(package, m_private).Text());
  EXPECT_EQ(CheckKeptOffer(path, m_key), EOC_ACCEPTED);
  // The package changes after the offer was kept.
  Write("pkg.7z", package + "!");
  EXPECT_EQ(CheckKeptOffer(path, m_key), EOC_HASH_MISMATCH);
  EXPECT_EQ(CheckKeptOffer(path, none), EOC_HASH_MISMATCH) << "a kept sha256 is still checked";

  Write(std::string("pkg.7z") + kOfferFileSuffix, "version=2\nsrc=x\n");
  EXPECT_EQ(CheckKeptOffer(path, none), EOC_ACCEPTED);
  // With a key, an offer without sha256 fails before its signature is looked at.
  EXPECT_EQ(CheckKeptOffer(path, m_key), EOC_NO_SHA256);
}

}  // namespace

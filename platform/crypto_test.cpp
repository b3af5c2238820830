#include "platform/crypto.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace platform {
namespace {

namespace fs = std::filesystem;

std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

// RFC 8032, section 7.1, test 1 (an empty message).
const char kRfcPublicPem[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n"
    "-----END PUBLIC KEY-----\n";
const char kRfcPrivatePem[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g\n"
    "-----END PRIVATE KEY-----\n";
const char kRfcSignatureHex[] =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
    "b46bd25bf5f0595bbe24655141438e7a100b";
// A P-256 public key: valid PEM, wrong algorithm.
const char kEcPublicPem[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE+oiQrurokpMw1A/ggnmTOS63et9g\n"
    "AMyGire/plsO1cMO1bLtTM2d/jE2RLXpQpk8ugovEAKhWYj1XKXUUtt+Mg==\n"
    "-----END PUBLIC KEY-----\n";

TEST(Sha256Test, KnownDigestsWholeAndInPieces) {
  struct Case {
    std::string input, hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sha256Hex(c.input), c.hex) << "input: " << c.input;
    for (size_t cut = 0; cut <= c.input.size(); ++cut) {
      Sha256 hash;
      hash.Update(std::string_view(c.input).substr(0, cut));
      hash.Update(std::string_view(c.input).substr(cut));
      EXPECT_EQ(hash.FinalHex(), Sha256Hex(c.input)) << "cut at " << cut;
    }
  }
  Sha256 reused;
  reused.Update("junk");
  reused.FinalHex();
  reused.Update("abc");
  EXPECT_EQ(reused.FinalHex(), Sha256Hex("abc")) << "FinalHex starts again from nothing";
}

class CryptoFileTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "crypto_test_XXXXXX").string();
    ASSERT_NE(nullptr, mkdtemp(pattern.data()));
    m_dir = pattern + "/";
  }
  void TearDown() override { fs::remove_all(m_dir); }
  std::string m_dir;
};

TEST_F(CryptoFileTest, FileHashEqualsHashOfItsBytes) {
  // Sizes around the block size: the last block short, exactly full, one
  // byte over.
  const size_t sizes[] = {
      0, 1, kHashBlockSize - 1, kHashBlockSize, kHashBlockSize + 1, 3 * kHashBlockSize + 17};
  for (size_t size : sizes) {
    std::string content(size, '\0');
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    const std::string path = m_dir + "f" + std::to_string(size);
    std::ofstream(path, std::ios::binary) << content;
    std::string hex = "stale";
    EXPECT_TRUE(Sha256OfFile(path, &hex)) << size;
    EXPECT_EQ(hex, Sha256Hex(content)) << "size " << size;
  }
}

TEST_F(CryptoFileTest, UnreadableFileGivesNothing) {
  const std::string paths[] = {m_dir + "missing", m_dir};
  for (const std::string& path : paths) {
    std::string hex = "stale";
    EXPECT_FALSE(Sha256OfFile(path, &hex)) << path;
    EXPECT_TRUE(hex.empty()) << path;
  }
}

TEST(Ed25519Test, PublishedVectorSignsAndVerifies) {
  const std::string expected = FromHex(kRfcSignatureHex);
  std::string signature;
  ASSERT_TRUE(Ed25519Sign(kRfcPrivatePem, "", &signature));
  EXPECT_EQ(signature, expected);
  EXPECT_TRUE(Ed25519Verify(kRfcPublicPem, "", expected));
  EXPECT_TRUE(Ed25519IsPublicKey(kRfcPublicPem));
}

TEST(Ed25519Test, NewKeyRoundTripAndEveryChangeRefused) {
  std::string privatePem, publicPem, otherPrivate, otherPublic;
  ASSERT_TRUE(Ed25519GenerateKey(&privatePem, &publicPem));
  ASSERT_TRUE(Ed25519GenerateKey(&otherPrivate, &otherPublic));
  EXPECT_NE(privatePem, otherPrivate);
  EXPECT_NE(publicPem.find("BEGIN PUBLIC KEY"), std::string::npos);
  EXPECT_NE(privatePem.find("BEGIN PRIVATE KEY"), std::string::npos);

  const std::string message = "ombrel-update\n2.0\nhttp://127.0.0.1/p.7z\nab\n";
  std::string signature;
  ASSERT_TRUE(Ed25519Sign(privatePem, message, &signature));
  ASSERT_EQ(signature.size(), 64u);
  EXPECT_TRUE(Ed25519Verify(publicPem, message, signature));

  std::string flipped = signature;
  flipped[10] = static_cast<char>(flipped[10] ^ 1);
  std::string changedMessage = message;
  changedMessage[15] = '3';
  struct Case {
    const char* name;
    std::string pem, message, signature;
  };
  const Case refused[] = {
      {"other key", otherPublic, message, signature},
      {"changed message", publicPem, changedMessage, signature},
      {"one bit of the signature", publicPem, message, flipped},
      {"signature cut short", publicPem, message, signature.substr(0, 63)},
      {"signature too long", publicPem, message, signature + "x"},
      {"empty signature", publicPem, message, ""},
      {"private key given as public", privatePem, message, signature},
      {"EC key", kEcPublicPem, message, signature},
      {"not PEM", "hello", message, signature},
      {"empty key", "", message, signature},
  };
  for (const Case& c : refused) {
    EXPECT_FALSE(Ed25519Verify(c.pem, c.message, c.signature)) << c.name;
  }
  EXPECT_FALSE(Ed25519IsPublicKey(kEcPublicPem));
  EXPECT_FALSE(Ed25519IsPublicKey(privatePem));

  std::string none = "stale";
  EXPECT_FALSE(Ed25519Sign(publicPem, message, &none)) << "a public key can't sign";
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(Ed25519Sign("garbage", message, &none));
}

}  // namespace
}  // namespace platform

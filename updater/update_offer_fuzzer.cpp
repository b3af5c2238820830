// The update description with the signed-offer keys, on any text: no crash;
// the offer read from it survives being written out and read again
// unchanged; a signature text decodes only in its one canonical form; and
// nothing the text holds passes the signature check of a key it was not
// signed with.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/crypto.h"
#include "support/base64.h"
#include "updater/key_value_text.h"
#include "updater/update_offer.h"

namespace {

bool SameOffer(const CUpdateOffer& a, const CUpdateOffer& b) {
  return a.m_strVersion == b.m_strVersion && a.m_strSrc == b.m_strSrc &&
         a.m_strSha256 == b.m_strSha256 && a.m_strSig == b.m_strSig &&
         a.m_bHasSha256 == b.m_bHasSha256 && a.m_bHasSig == b.m_bHasSig;
}

const CUpdateKey& FreshKey() {
  static const CUpdateKey key = [] {
    CUpdateKey k;
    std::string privatePem;
    if (!platform::Ed25519GenerateKey(&privatePem, &k.m_strPem)) std::abort();
    k.m_eState = CUpdateKey::EUK_LOADED;
    return k;
  }();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);

  CKeyValueText description;
  description.Parse(input);
  const CUpdateOffer offer = CUpdateOffer::FromDescription(description);

  // Parsed values never hold a line break or end in a blank, so the kept
  // offer reads back as it was accepted.
  CKeyValueText kept;
  kept.Parse(offer.Text());
  if (!SameOffer(CUpdateOffer::FromDescription(kept), offer)) std::abort();

  const std::string* texts[] = {&offer.m_strSig, &input};
  for (const std::string* text : texts) {
    std::string bytes;
    if (DecodeSignature(*text, &bytes)) {
      if (bytes.size() != 64 || CBase64().EncodeBytes(bytes) != *text) std::abort();
    } else if (!bytes.empty()) {
      std::abort();
    }
  }

  // A key made in this process has signed nothing the input could hold.
  const EOfferCheck check = CheckOfferSignature(offer, FreshKey());
  if (check == EOC_ACCEPTED) std::abort();
  if (CheckOfferSignature(offer, CUpdateKey()) != EOC_ACCEPTED) std::abort();
  return 0;
}

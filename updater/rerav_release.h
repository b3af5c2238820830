// The two release tools of the updater program: making the product's key
// pair, and signing the offer of a package for the update server's
// description (update_offer.h). Each returns the program's exit status (0
// done, 1 failed, 2 wrong arguments) with its output in *out and one line per
// error, starting "rerav: ", in *err.
#pragma once

#include <string>
#include <vector>

// The private key's file name beside the public one that --make-key writes.
extern const char kPrivateKeyFileName[];

// `rerav --make-key DIR`: writes a new Ed25519 pair into DIR (made when
// missing): the private key (mode 0600) and the public key to put into the
// installation's "source" folder. Never replaces an existing file. `args` are
// the arguments after "--make-key", as the command line gave them (UTF-8).
int MakeKeyCommand(const std::vector<std::string>& args, std::string* out, std::string* err);

// `rerav --sign-offer PRIVATE_KEY.pem VERSION SRC PACKAGE`: hashes PACKAGE
// and prints the four description lines version, src, sha256 and sig.
// VERSION and SRC are signed byte for byte as given.
int SignOfferCommand(const std::vector<std::string>& args, std::string* out, std::string* err);

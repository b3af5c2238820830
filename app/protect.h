// `tarnwick --protect ACCOUNT...` and `tarnwick --unprotect ACCOUNT...`, run
// by root: they make the machine's filter service (tarnwick --system) the
// only way to the web for the accounts of [Protect] Accounts, and undo it.
//
// For as long as one account is protected, the machine holds:
//  - the accounts in [Protect] Accounts of /etc/ombrel/tarnwick.ini, which
//    the running service is told to read again;
//  - the netfilter table "inet ombrel" (protect_rules.h), kept in
//    /etc/ombrel/protect.nft for ombrel-protect.service to load at boot;
//  - every account's proxy settings locked to the service's port: GNOME's
//    through the dconf system database "local" (a keyfile and its locks in
//    /etc/dconf/db/local.d/, "system-db:local" in /etc/dconf/profile/user),
//    KDE's through /etc/xdg/kioslaverc, Firefox's and Chromium's through
//    their managed policies;
//  - the service's CA trusted machine-wide: in the system's store
//    (/usr/local/share/ca-certificates/, update-ca-certificates) and in both
//    browsers' policies. The CA is the service's own, in its state folder:
//    made here when missing and given to the service's account, the key
//    readable by that account alone.
// The last --unprotect takes all of it away again and puts every file it
// changed back as it was (protect_state.h). $OMBREL_ROOT, when set, is put
// in front of every path, as for the service; the netfilter rules go to the
// current network namespace.
#pragma once

#include <string>
#include <vector>

// `--protect` with the accounts given (names or numeric uids); with none it
// lists the protected accounts. One line per step on standard output, the
// reasons of failures on standard error. The exit status: 0 when every step
// was done; 1 when the caller is not root, an account is unknown, root or the
// service's own account is named (nothing is changed then), or a step failed
// (the line says which; when the rules could not be loaded nothing else is
// changed).
int RunProtect(const std::vector<std::string>& accounts);

// `--unprotect` with the accounts given (at least one): each is taken out of
// [Protect] Accounts, by its name or its uid, whichever the ini file has.
// "--all" alone takes out every account. Exit status as for RunProtect; an
// account that was not protected is said, and is no failure.
int RunUnprotect(const std::vector<std::string>& accounts);

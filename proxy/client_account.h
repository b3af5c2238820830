// The account of a client of the system service (tarnwick --system): the
// owner of the client's socket decides whether the lists filter its
// requests and whether it may loosen the filter. The per-user proxy filters
// every client and never asks.
#pragma once

#include <cstdint>

#include "config/filter_lists.h"
#include "platform/net.h"

struct CAccount {
  bool m_bKnown = false;  // the owner of the client's socket was found
  uint32_t m_nUid = 0;    // its uid when known
};

// The account of one client connection, looked up when first asked for and
// then kept, so that every head of a kept connection or tunnel is decided for
// the same account at the cost of one lookup. Used by the connection's own
// thread only.
class CClientAccount {
 public:
  explicit CClientAccount(platform::SOCKET s) : m_hSocket(s) {}

  // The owner of the client's socket (one sock_diag request, the first time
  // only); unknown when the kernel does not tell it (the client has closed,
  // or lives in another network namespace).
  const CAccount& Get();

  // Whether the client's socket is held by this very process: a request the
  // proxy forwarded to itself, whose socket carries the service's uid
  // whoever sent it. Looks through this process's descriptors; for the few
  // loosening requests only. False when it can't be told.
  bool IsOwnProcess() const;

 private:
  platform::SOCKET m_hSocket;
  bool m_bLookedUp = false;
  CAccount m_account;
};

// Whether `lists` filter the requests of a client of `account`: in the
// per-user mode every client; in the system mode the protected accounts
// (m_vecProtectedUids, sorted) and any client whose account is unknown, so
// that a failed lookup never opens the filter.
bool IsFilteredAccount(const CAccount& account, const CFilterLists& lists);

// Whether, in the system mode, a client of `account` may loosen the filter
// (pause, allow danger sites, reload, quit, a temporary white host beyond
// the danger page's link): root and the service's own account
// (m_nServiceUid) only; never an unknown account. The per-user mode decides
// by program instead (IsProductProgramClient), never by this.
bool MayLoosenAsAccount(const CAccount& account, const CFilterLists& lists);

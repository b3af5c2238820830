/*
 * Finds the account that owns a client connection's socket, or whether this process holds that
 * socket, and decides from the account and the lists whether the client's requests are filtered
 * and whether it may loosen the filter. Get caches its one lookup; IsOwnProcess looks again on
 * each call.
 */
#include "proxy/client_account.h"

#include <algorithm>

#include "platform/peer_process.h"
#include "platform/process.h"

const CAccount& CClientAccount::Get() {
  if (!m_bLookedUp) {
    // Set before the lookup, so a failed lookup is not retried and m_bKnown stays false.
    m_bLookedUp = true;
    m_account.m_bKnown = platform::TcpPeerUid(m_hSocket, &m_account.m_nUid);
  }
  return m_account;
}

bool CClientAccount::IsOwnProcess() const {
  uint64_t inode = 0;
  return platform::TcpPeerSocketInode(m_hSocket, &inode) &&
         platform::ProcessHoldsSocket(static_cast<int>(platform::CurrentProcessId()), inode);
}

bool IsFilteredAccount(const CAccount& account, const CFilterLists& lists) {
  if (!lists.m_bSystemMode || !account.m_bKnown) return true;
  // binary_search needs m_vecProtectedUids sorted.
  return std::binary_search(lists.m_vecProtectedUids.begin(), lists.m_vecProtectedUids.end(),
                            account.m_nUid);
}

bool MayLoosenAsAccount(const CAccount& account, const CFilterLists& lists) {
  return lists.m_bSystemMode && account.m_bKnown &&
         (account.m_nUid == 0 || account.m_nUid == lists.m_nServiceUid);
}

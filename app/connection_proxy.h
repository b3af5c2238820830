// Points one connection of the desktop's Internet settings at the proxy, and
// back to direct access: the first active dial-up connection when there is
// one, else the LAN settings. Only http (and, when asked, https) goes to the
// proxy; other protocols stay direct.
#pragma once

#include <string>
#include <vector>

// The three per-connection values, as read from or written to the settings.
struct CConnectionOptions {
  std::string m_strConnection;  // empty: the LAN settings
  std::string m_strProxyServer;
  unsigned m_dwFlags = 0;
  std::string m_strProxyBypass;
  bool m_bSaved = false;  // the values above were read
};

// Replaces `names` by the names of the active dial-up connections, in the
// order the system lists them. Returns how many there are.
int EnumRasConnectionNames(std::vector<std::string>& names);

// Reads the current values of `pszConnection` (null or empty: the LAN
// settings) into *pOptions. 0, or an errno value with *pOptions emptied.
int SaveConnectionOptions(const char* pszConnection, CConnectionOptions* pOptions);
// Forgets what SaveConnectionOptions read.
void FreeSavedOptions(CConnectionOptions* pOptions);

// Proxy "http=<host>:<port>;" (with `bHttps` followed by
// "https=<host>:<port>;"), flags direct and proxy (3), empty bypass list.
// 0, or an errno value with the settings unchanged.
int SetConnectionProxy(const char* pszConnection, const char* pszHost, int nPort,
                       bool bHttps = false);
// Empty proxy, flags direct (1), empty bypass list. 0, or an errno value.
int SetConnectionDirect(const char* pszConnection);

/*
 * Decides whether the client of a local TCP connection is the proxy's parent process or a program
 * run from the proxy's folder. It takes the inode of the peer's socket and looks for a process
 * holding it: first the parent alone, then, only when a folder is given, each listed process whose
 * executable sits directly in that folder.
 */
#include "proxy/product_client.h"

#include <cstdint>
#include <vector>

#include "platform/peer_process.h"
#include "platform/process.h"
#include "support/file_util.h"

bool IsProductProgramClient(platform::SOCKET s, int parentPid, const std::string& programDir) {
  uint64_t inode = 0;
  if (!platform::TcpPeerSocketInode(s, &inode)) return false;
  const int self = static_cast<int>(platform::CurrentProcessId());
  if (parentPid > 0 && parentPid != self && platform::ProcessHoldsSocket(parentPid, inode)) {
    return true;
  }
  if (programDir.empty()) return false;
  std::vector<int> pids;
  if (!platform::ListProcessIds(&pids)) return false;
  std::string exe;
  for (const int pid : pids) {
    // Skips this process, the parent it already checked, and any process whose executable path
    // can't be read.
    if (pid == self || pid == parentPid || !platform::ProcessExecutablePath(pid, &exe)) continue;
    // Directly in the folder: its own path up to the last "/".
    if (GetDirOfPath(exe) != programDir) continue;
    if (platform::ProcessHoldsSocket(pid, inode)) return true;
  }
  return false;
}

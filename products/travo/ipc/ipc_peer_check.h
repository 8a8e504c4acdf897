// Who may talk to the agent over the local IPC port: the owner of the peer socket (found with
// NETLINK_SOCK_DIAG) must be root or a member of the group "velmora".
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

// Decides on an accepted connection; false refuses it, with the reason in `why`.
using IpcPeerPolicy = std::function<bool(int fd, std::string& why)>;

// The uid owning the local TCP socket at the other end of the accepted connection fd.
// False when it cannot be told (not IPv4, no such socket, the peer has already closed it).
bool lookupIpcPeerUid(int fd, uid_t& uid, std::string& why);

// Root, or a member (primary or supplementary) of the group named `group`.
bool isIpcUidAllowed(uid_t uid, const char* groupName = "velmora");

// lookupIpcPeerUid followed by isIpcUidAllowed.
IpcPeerPolicy defaultIpcPeerPolicy();

// Who may talk to the agent over the local IPC port: the owner of the peer socket (found with
// NETLINK_SOCK_DIAG) must be root or a member of the group "velmora". The application's side: who
// owns the socket listening on the agent's port.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Decides on an accepted connection; false refuses it, with the reason in `why`.
using IpcPeerPolicy = std::function<bool(int fd, std::string& why)>;

// The uid owning the local TCP socket at the other end of the accepted connection fd.
// False when it cannot be told (not IPv4, no such socket, the peer has already closed it).
bool lookupIpcPeerUid(int fd, uid_t& uid, std::string& why);

// Root, or a member (primary or supplementary) of the group named `group`.
bool isIpcUidAllowed(uid_t uid, const char* groupName = "velmora");

// lookupIpcPeerUid followed by isIpcUidAllowed.
IpcPeerPolicy defaultIpcPeerPolicy();

// The uids owning the TCP sockets that listen on `port` and take IPv4 connections to 127.0.0.1
// (bound to 127.0.0.1, 0.0.0.0, or the IPv6 any or mapped addresses). False when the kernel
// cannot be asked; an empty list means no listener.
bool lookupIpcListenerUids(uint16_t port, std::vector<uid_t>& uids, std::string& why);

// True when something listens on port for 127.0.0.1 and every such listener belongs to `owner`.
bool isIpcListenerOwnedBy(uint16_t port, uid_t owner, std::string& why);

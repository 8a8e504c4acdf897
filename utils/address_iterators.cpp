/*
 * Constructors obtain the list or throw std::runtime_error carrying gai_strerror text or the errno
 * value; destructors free the list only when one was obtained.
 */
#include "utils/address_iterators.h"

#include <cerrno>
#include <stdexcept>
#include <string>

IteratorAddrinfo::IteratorAddrinfo(const char* node, const char* service, const addrinfo* hints) {
  const int rc = getaddrinfo(node, service, hints, &list_);
  if (rc != 0) {
    list_ = nullptr;
    throw std::runtime_error(std::string("getaddrinfo failed for node ") + (node ? node : "") +
                             ", status = " + gai_strerror(rc));
  }
}

IteratorAddrinfo::~IteratorAddrinfo() {
  if (list_ != nullptr)
    freeaddrinfo(list_);
}

IteratorIfaddrs::IteratorIfaddrs() {
  if (getifaddrs(&list_) != 0) {
    // errno is copied first, because building the message string below could overwrite it.
    const int error = errno;
    list_ = nullptr;
    throw std::runtime_error("getifaddrs failed, errno = " + std::to_string(error));
  }
}

IteratorIfaddrs::~IteratorIfaddrs() {
  if (list_ != nullptr)
    freeifaddrs(list_);
}

// Owning ranges over the resolver's result list (getaddrinfo) and the interface list (getifaddrs):
// the list is freed when the range goes out of scope, also on an early return or an exception.
#pragma once

#include <ifaddrs.h>
#include <netdb.h>

class IteratorAddrinfo {
public:
  class iterator {
  public:
    explicit iterator(addrinfo* entry) : entry_(entry) {}
    bool operator!=(const iterator& other) const { return entry_ != other.entry_; }
    bool operator==(const iterator& other) const { return entry_ == other.entry_; }
    const addrinfo& operator*() const { return *entry_; }
    const addrinfo* operator->() const { return entry_; }
    iterator& operator++() {
      entry_ = entry_->ai_next;
      return *this;
    }

  private:
    addrinfo* entry_;
  };

  // Throws std::runtime_error when the resolver fails; service and hints may be null.
  IteratorAddrinfo(const char* node, const char* service, const addrinfo* hints);
  virtual ~IteratorAddrinfo();
  IteratorAddrinfo(const IteratorAddrinfo&) = delete;
  IteratorAddrinfo& operator=(const IteratorAddrinfo&) = delete;

  iterator begin() const { return iterator(list_); }
  iterator end() const { return iterator(nullptr); }

private:
  addrinfo* list_ = nullptr;
};

// Entries without an address (ifa_addr null) are skipped.
class IteratorIfaddrs {
public:
  class iterator {
  public:
    explicit iterator(ifaddrs* entry) : entry_(skip(entry)) {}
    bool operator!=(const iterator& other) const { return entry_ != other.entry_; }
    bool operator==(const iterator& other) const { return entry_ == other.entry_; }
    const ifaddrs& operator*() const { return *entry_; }
    const ifaddrs* operator->() const { return entry_; }
    iterator& operator++() {
      entry_ = skip(entry_->ifa_next);
      return *this;
    }

  private:
    static ifaddrs* skip(ifaddrs* entry) {
      while (entry != nullptr && entry->ifa_addr == nullptr)
        entry = entry->ifa_next;
      return entry;
    }
    ifaddrs* entry_;
  };

  // Throws std::runtime_error when the interface list cannot be read.
  IteratorIfaddrs();
  virtual ~IteratorIfaddrs();
  IteratorIfaddrs(const IteratorIfaddrs&) = delete;
  IteratorIfaddrs& operator=(const IteratorIfaddrs&) = delete;

  iterator begin() const { return iterator(list_); }
  iterator end() const { return iterator(nullptr); }

private:
  ifaddrs* list_ = nullptr;
};

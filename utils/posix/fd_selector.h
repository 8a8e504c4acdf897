// Readiness waits: FDSelector over sets of selectables with select(), and FDFastSelect for at most
// one reader and one writer, with poll() for descriptors that select() cannot hold.
#pragma once

#include <sys/select.h>
#include <sys/time.h>

#include <list>
#include <map>

#include "utils/isocket.h"

class FDSelector {
public:
  FDSelector() = default;
  FDSelector(const FDSelector&) = delete;
  FDSelector& operator=(const FDSelector&) = delete;

  // False when a member with the same descriptor is already there. Members are not owned.
  bool addRead(ISelectable* s);
  bool addWrite(ISelectable* s);
  bool removeRead(ISelectable* s);
  bool removeWrite(ISelectable* s);

  // Waits (null timeout: without limit); false on time-out or with both sets empty. Descriptors
  // of 1024 and above are never waited on.
  bool select(timeval* timeout);
  // Members marked ready by the last wait, in descriptor order; out is cleared first.
  unsigned getReadReady(std::list<ISelectable*>& out);
  unsigned getWriteReady(std::list<ISelectable*>& out);

private:
  // Keyed by the member's descriptor when it was added.
  using Members = std::map<int, ISelectable*>;
  static bool add(Members& set, ISelectable* s);
  static bool remove(Members& set, ISelectable* s);
  static unsigned ready(const Members& set, const fd_set& marks, std::list<ISelectable*>& out);

  Members read_;
  Members write_;
  fd_set readSet_{};
  fd_set writeSet_{};
};

struct FDFastSelect {
  ISelectable* reader = nullptr;
  ISelectable* writer = nullptr;
  bool readReady = false;
  bool writeReady = false;
  bool error = false;
  // Set by the user for descriptors of 1024 and above; select() also switches by itself.
  bool usePoll = false;

  bool select(timeval* timeout);
  bool poll(timeval* timeout);
  bool isReadReady() const { return readReady; }
  bool isWriteReady() const { return writeReady; }
};

#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vsimgpvd {

// What one user keeps in the index store: each of the user's files there,
// with its size and when it was last used, in a file of the user's own
// (nobody but root may list the store). With it a user's files stay within
// a bound, the least recently used going first. Holds the ledger open and
// locked while it lives, so that two openings of the user's never mix their
// changes.
class StoreLedger {
 public:
  // The most a user keeps, unless $VSIMGPVD_INDEX_STORE_MAX says otherwise
  // (bytes, or with K, M, G or T).
  static constexpr uint64_t kDefaultLimit = uint64_t{16} << 30;
  static uint64_t limit();

  // The ledger `fileName` in the store `directory`, made when missing; not
  // usable when it is not the file of `user` (the calling thread's file
  // user) alone.
  StoreLedger(int directory, const std::string& fileName, uid_t user);
  ~StoreLedger();
  StoreLedger(const StoreLedger&) = delete;
  StoreLedger& operator=(const StoreLedger&) = delete;

  bool usable() const { return fd_ >= 0; }
  // Notes that the file `name` was used now.
  void noteUse(const std::string& name);
  // Records the file `name` of `size` bytes, used now, and removes the
  // user's least recently used other files until all of them together are
  // within limit(). Entries whose file is gone are dropped.
  void add(const std::string& name, uint64_t size);

 private:
  struct Entry {
    std::string name;
    uint64_t size = 0;
    uint64_t lastUsed = 0;  // a count that grows with each use
  };

  // Reads the entries of the ledger, of `fileSize` bytes.
  void read(size_t fileSize);
  void write() const;
  Entry* find(const std::string& name);

  int directory_;
  uid_t user_;
  int fd_ = -1;
  std::vector<Entry> entries_;
  uint64_t clock_ = 0;  // the last use recorded
};

}  // namespace vsimgpvd

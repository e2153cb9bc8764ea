/*
 * Keeps one user's ledger of index-store files as lines of name, size and use count. The
 * constructor creates or opens the ledger and accepts it only as the user's private, singly linked
 * regular file of bounded size. It then locks the file exclusively and loads the entries. noteUse
 * and add update the counts and rewrite the whole file, and add also evicts the least recently
 * used files beyond limit().
 */
#include "provider/posix/StoreLedger.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "provider/StreamPass.h"

namespace vsimgpvd {
namespace {

// A ledger has a line per file: far below this unless it was tampered with.
constexpr off_t kMaxLedgerSize = 1 << 20;

// Whether `name` is a plain name in the store, as the provider makes them.
bool isFileName(const std::string& name) {
  // Spaces and newlines would break the space-separated, line-per-entry format. A slash, "." or
  // ".." would name something other than a plain file in the store.
  return !name.empty() && name.size() <= 255 && name.find_first_of("/ \n") == std::string::npos && name != "." &&
         name != "..";
}

}  // namespace

uint64_t StoreLedger::limit() {
  uint64_t size = 0;
  // An unset or unparsable variable falls back to kDefaultLimit.
  return StreamPass::parseDataSize(std::getenv("VSIMGPVD_INDEX_STORE_MAX"), size) ? size : kDefaultLimit;
}

StoreLedger::StoreLedger(int directory, const std::string& fileName, uid_t user) : directory_(directory), user_(user) {
  const int fd =
      openat(directory, fileName.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) return;
  struct stat status {};
  // Another user's file by that name would let that user choose what is removed.
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != user_ ||
      (status.st_mode & (S_IRWXG | S_IRWXO)) != 0 || status.st_nlink != 1 || status.st_size > kMaxLedgerSize ||
      flock(fd, LOCK_EX) != 0) {
    close(fd);
    return;
  }
  fd_ = fd;
  read(static_cast<size_t>(status.st_size));
}

StoreLedger::~StoreLedger() {
  if (fd_ >= 0) close(fd_);  // and with it the lock
}

void StoreLedger::noteUse(const std::string& name) {
  if (fd_ < 0) return;
  // Names missing from the ledger stay unrecorded, because only add creates entries.
  if (Entry* entry = find(name)) {
    entry->lastUsed = ++clock_;
    write();
  }
}

void StoreLedger::add(const std::string& name, uint64_t size) {
  if (fd_ < 0 || !isFileName(name)) return;
  Entry* entry = find(name);
  if (!entry) entry = &entries_.emplace_back(Entry{name});
  entry->size = size;
  entry->lastUsed = ++clock_;
  // Gone files count no more.
  std::erase_if(entries_, [this](const Entry& e) {
    struct stat status {};
    return fstatat(directory_, e.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || status.st_uid != user_;
  });
  // Entries are sorted newest first, and the added file holds the highest count, so it leads.
  std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.lastUsed > b.lastUsed; });
  const uint64_t most = limit();
  uint64_t total = 0;
  auto kept = entries_.begin();
  for (; kept != entries_.end(); ++kept) {
    // The loop stops at the first file that does not fit the budget left, except the added file,
    // which is always kept. The min keeps the subtraction from wrapping once total passes the
    // limit. For example, with limit 10 and sizes 4 (added), 5 and 3, the total reaches 9, then 3
    // exceeds the remaining 1, so that file and every older one are unlinked.
    if (kept->size > most - std::min(total, most) && kept->name != name) break;
    total += kept->size;
  }
  for (auto evicted = kept; evicted != entries_.end(); ++evicted) unlinkat(directory_, evicted->name.c_str(), 0);
  entries_.erase(kept, entries_.end());
  write();
}

void StoreLedger::read(size_t fileSize) {
  std::string text(fileSize, '\0');
  const ssize_t size = pread(fd_, text.data(), text.size(), 0);
  // A failed read leaves no text, so the ledger starts empty.
  text.resize(size > 0 ? static_cast<size_t>(size) : 0);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    Entry entry;
    // Malformed lines and later duplicates of a name are skipped, so the first occurrence wins.
    if (!(fields >> entry.name >> entry.size >> entry.lastUsed) || !isFileName(entry.name) || find(entry.name)) {
      continue;
    }
    // This keeps the counter at or above every loaded count, so new uses rank newest.
    clock_ = std::max(clock_, entry.lastUsed);
    entries_.push_back(entry);
  }
}

void StoreLedger::write() const {
  std::string text;
  for (const Entry& entry : entries_) {
    text += entry.name + " " + std::to_string(entry.size) + " " + std::to_string(entry.lastUsed) + "\n";
  }
  // The whole list is rewritten each time, in the current entry order.
  if (ftruncate(fd_, 0) == 0) {
    [[maybe_unused]] const ssize_t written = pwrite(fd_, text.data(), text.size(), 0);
  }
}

StoreLedger::Entry* StoreLedger::find(const std::string& name) {
  const auto found = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.name == name; });
  return found == entries_.end() ? nullptr : &*found;
}

}  // namespace vsimgpvd

// Mounts a low-level FUSE file system whose root directory holds one read-only file, whose reads
// are answered by pread on an image opened at construction. The constructor opens the image,
// records its size, creates and mounts a session whose callbacks find the shared Session through
// the request's userdata, and then starts one thread running serve. That thread polls the FUSE
// device and dispatches each request to the callbacks in turn, so reads run one at a time and can
// share one buffer. stall sets a flag under a mutex and notifies; onRead waits on that flag, so
// while it is set the serving thread blocks and no later request is handled. The destructor
// releases the stall, stops and joins the thread, and then unmounts, destroys the session and
// removes the mount directory.
#define FUSE_USE_VERSION 312
#include "FusePassthrough.h"

#include <fcntl.h>
#include <fuse3/fuse_lowlevel.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <vector>

#include "sys/posix/UniqueFd.h"

namespace {

// The single file's inode; the root is FUSE_ROOT_ID, and lookup gives out no other inode.
constexpr fuse_ino_t kFileInode = 2;
constexpr const char* kFileName = "image";
// One MiB: the max_read passed at init and as a mount option, and the size of Session::buffer, so
// a clamped read always fits.
constexpr size_t kMaxRead = 1024 * 1024;

}  // namespace

struct FusePassthrough::Session {
  sys::posix::UniqueFd image;
  uint64_t size = 0;
  std::string mountPoint;
  fuse_session* fuse = nullptr;
  bool mounted = false;
  // Written by the destructor and read by the serving thread between polls, hence atomic.
  std::atomic<bool> stopping{false};
  std::mutex stallMutex;
  std::condition_variable stallChanged;
  bool stalled = false;
  // Reused by every read; this is only sound because serve handles one request at a time.
  std::vector<char> buffer = std::vector<char>(kMaxRead);
};

namespace {

FusePassthrough::Session& sessionOf(fuse_req_t request) {
  return *static_cast<FusePassthrough::Session*>(fuse_req_userdata(request));
}

struct stat attributesOf(fuse_ino_t inode, uint64_t size) {
  struct stat attributes {};
  attributes.st_ino = inode;
  // The root is a 0700 directory with two links; any other inode is reported as the 0400 image
  // file of the recorded size.
  attributes.st_mode = inode == FUSE_ROOT_ID ? S_IFDIR | 0700 : S_IFREG | 0400;
  attributes.st_nlink = inode == FUSE_ROOT_ID ? 2 : 1;
  attributes.st_size = inode == FUSE_ROOT_ID ? 0 : static_cast<off_t>(size);
  return attributes;
}

void onInit(void*, fuse_conn_info* connection) { connection->max_read = kMaxRead; }

void onLookup(fuse_req_t request, fuse_ino_t parent, const char* name) {
  // Only the name kFileName directly under the root resolves; every other lookup gets ENOENT.
  if (parent != FUSE_ROOT_ID || std::strcmp(name, kFileName) != 0) {
    fuse_reply_err(request, ENOENT);
    return;
  }
  fuse_entry_param entry{};
  entry.ino = kFileInode;
  entry.generation = 1;
  entry.attr = attributesOf(kFileInode, sessionOf(request).size);
  // Entry and attributes may be cached for an hour, since the image's size does not change while
  // mounted.
  entry.attr_timeout = entry.entry_timeout = 3600;
  fuse_reply_entry(request, &entry);
}

void onGetattr(fuse_req_t request, fuse_ino_t inode, fuse_file_info*) {
  const struct stat attributes = attributesOf(inode, sessionOf(request).size);
  fuse_reply_attr(request, &attributes, 3600);
}

void onOpen(fuse_req_t request, fuse_ino_t inode, fuse_file_info* file) {
  if (inode != kFileInode) {
    fuse_reply_err(request, EISDIR);
    return;
  }
  // Direct I/O keeps the kernel from serving reads out of its page cache, so each read reaches
  // onRead and can be stalled.
  file->direct_io = 1;
  fuse_reply_open(request, file);
}

void onRead(fuse_req_t request, fuse_ino_t, size_t size, off_t offset, fuse_file_info*) {
  FusePassthrough::Session& session = sessionOf(request);
  {
    std::unique_lock<std::mutex> guard(session.stallMutex);
    // Also wakes on stopping; the destructor notifies through stall(false) before setting it.
    session.stallChanged.wait(guard, [&] { return !session.stalled || session.stopping; });
  }
  // A request larger than 1 MiB is clamped: 2 MiB at offset 0 reads 1 MiB. Near the end of the
  // image pread returns fewer bytes, and only those are replied.
  const ssize_t got = pread(session.image.get(), session.buffer.data(), std::min(size, kMaxRead), offset);
  if (got < 0) {
    fuse_reply_err(request, errno);
  } else {
    fuse_reply_buf(request, session.buffer.data(), static_cast<size_t>(got));
  }
}

// Serves requests until the session is stopped (checked each second) or unmounted.
void serve(FusePassthrough::Session& session) {
  fuse_buf buffer{};
  while (!session.stopping && !fuse_session_exited(session.fuse)) {
    pollfd entry{fuse_session_fd(session.fuse), POLLIN, 0};
    // The one-second timeout bounds how long a stop waits to be seen; a timeout or poll error just
    // loops back to the checks.
    if (poll(&entry, 1, 1000) <= 0) continue;
    // A failed or empty receive, such as the device closing on unmount, ends serving.
    if (fuse_session_receive_buf(session.fuse, &buffer) <= 0) break;
    fuse_session_process_buf(session.fuse, &buffer);
  }
  // libfuse allocates buffer.mem on the first receive and reuses it, so it is freed once here.
  std::free(buffer.mem);
}

}  // namespace

FusePassthrough::FusePassthrough(const std::string& imagePath, const std::string& mountPoint)
    : session_(std::make_unique<Session>()) {
  session_->image = sys::posix::UniqueFd(open(imagePath.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat status {};
  // On failure the constructor returns with nothing mounted and no thread, and filePath gives an
  // empty string.
  if (!session_->image.valid() || fstat(session_->image.get(), &status) != 0) return;
  session_->size = static_cast<uint64_t>(status.st_size);
  session_->mountPoint = mountPoint;
  // An existing directory is fine; a real failure surfaces when mounting.
  mkdir(mountPoint.c_str(), 0700);
  fuse_lowlevel_ops ops{};
  ops.init = onInit;
  ops.lookup = onLookup;
  ops.getattr = onGetattr;
  ops.open = onOpen;
  ops.read = onRead;
  // Mount options for fuse_session_new, matching kMaxRead.
  std::string name = "passthrough", optionFlag = "-o", options = "max_read=1048576";
  char* argv[] = {name.data(), optionFlag.data(), options.data()};
  fuse_args args = FUSE_ARGS_INIT(3, argv);
  // The Session itself becomes the userdata that sessionOf reads back in each callback.
  session_->fuse = fuse_session_new(&args, &ops, sizeof(ops), session_.get());
  fuse_opt_free_args(&args);
  if (!session_->fuse || fuse_session_mount(session_->fuse, mountPoint.c_str()) != 0) return;
  session_->mounted = true;
  // The thread starts only after a successful mount, so joinable() tells the destructor whether
  // there is one.
  serving_ = std::thread(serve, std::ref(*session_));
}

// The serving thread sees the stop within its poll's second; the file
// system is unmounted once nothing reads from its device any more.
FusePassthrough::~FusePassthrough() {
  // stopping is set without notifying, so a read blocked on the stall is woken here first;
  // otherwise the join below could wait forever.
  stall(false);
  session_->stopping = true;
  // Joined before unmounting and destroying because the thread still uses the session.
  if (serving_.joinable()) serving_.join();
  if (session_->mounted) fuse_session_unmount(session_->fuse);
  if (session_->fuse) fuse_session_destroy(session_->fuse);
  rmdir(session_->mountPoint.c_str());
}

std::string FusePassthrough::filePath() const {
  // Empty unless mounting succeeded.
  return session_->mounted ? session_->mountPoint + "/" + kFileName : std::string();
}

void FusePassthrough::stall(bool stalled) {
  {
    std::lock_guard<std::mutex> guard(session_->stallMutex);
    session_->stalled = stalled;
  }
  session_->stallChanged.notify_all();
}

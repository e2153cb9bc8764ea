#include "com/ImageOpening.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "com/MountSession.h"
#include "common/Thread.h"
#include "log/DebugLog.h"
#include "security/ActingAs.h"
#include "security/PrivilegeManager.h"

using std::chrono::milliseconds;

namespace {

constexpr milliseconds kPollInterval{50};
// How long a cancelled opening is given to end by itself (a provider stops
// its pass at its next report) before it is left behind.
constexpr milliseconds kCancelledOpeningWait{2000};

std::atomic<milliseconds> firstSignWait{ImageOpening::kFirstSignWait};

std::optional<std::u16string> copyOf(const char16_t* text) {
  return text ? std::optional<std::u16string>(text) : std::nullopt;
}
const char16_t* textOf(const std::optional<std::u16string>& text) { return text ? text->c_str() : nullptr; }

// What the opening thread and the mount share: the thread may outlive the mount.
struct Shared {
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  bool abandoned = false;
  bool refused = false;
  std::unique_ptr<VirtualImageManager::PreparedImage> prepared;
};

// The opening thread's work: what it opened goes to the mount, or, once the
// mount has stopped waiting, is released here. It lets go of the actor before
// it says it is done, and of an image nobody waits for before it logs that.
void open(Shared& shared, std::shared_ptr<Impersonator> actor, const std::u16string& path,
          const std::optional<std::u16string>& basePath, const std::optional<std::u16string>& password) {
  std::unique_ptr<VirtualImageManager::PreparedImage> prepared;
  bool refused = true;
  {
    ActingAs acting(*actor);
    if (!acting.acting()) {
      debugLog(u"CVirtualDisk::mount refused: the opening cannot act as the client\n");
    } else if (PrivilegeManager::checkImageFileAccess(path)) {
      debugLog(u"CVirtualDisk::mount start openImage \n");
      prepared = VirtualImageManager::prepareImage(path.c_str(), textOf(basePath), textOf(password));
      refused = false;
    }
  }
  actor.reset();
  std::unique_ptr<VirtualImageManager::PreparedImage> unwanted;
  {
    const std::lock_guard lock(shared.mutex);
    if (shared.abandoned) {
      unwanted = std::move(prepared);
    } else {
      shared.prepared = std::move(prepared);
      shared.refused = refused;
    }
    shared.done = true;
  }
  shared.ended.notify_all();
  if (unwanted) {
    unwanted.reset();
    debugLog(u"CVirtualDisk::mount an opening left behind has ended: its image is released\n");
  }
}

}  // namespace

ImageOpening::Outcome ImageOpening::run(const std::shared_ptr<Impersonator>& actor, const MountParams& params,
                                        const ProgressContext& progress,
                                        std::unique_ptr<VirtualImageManager::PreparedImage>& prepared) {
  auto shared = std::make_shared<Shared>();
  Thread opener;
  const bool started =
      opener.start([shared, actor, path = std::u16string(params.getFileName()),
                    basePath = copyOf(params.getBaseFileName()), password = copyOf(params.getPassword())]() mutable {
        open(*shared, std::move(actor), path, basePath, password);
      });
  if (!started) {
    debugLog(u"CVirtualDisk::mount cannot start a thread to open the image\n");
    return Outcome::Refused;
  }
  const milliseconds bound = firstSignWait.load();
  const auto began = std::chrono::steady_clock::now();
  std::unique_lock lock(shared->mutex);
  while (!shared->done) {
    const bool cancelled = MountSession::instance().cancelRequested();
    const bool stalled = !progress.reported() && std::chrono::steady_clock::now() - began >= bound;
    if (cancelled && shared->ended.wait_for(lock, kCancelledOpeningWait, [&] { return shared->done; })) break;
    if (cancelled || stalled) {
      shared->abandoned = true;
      if (cancelled) {
        debugLog(u"CVirtualDisk::mount cancelled while the image opens: its opening is left behind\n");
      } else {
        debugLog(u"CVirtualDisk::mount the image did not answer within %lld ms: its opening is left behind\n",
                 static_cast<long long>(bound.count()));
      }
      return cancelled ? Outcome::Cancelled : Outcome::Stalled;
    }
    shared->ended.wait_for(lock, kPollInterval);
  }
  if (shared->refused) return Outcome::Refused;
  prepared = std::move(shared->prepared);
  return MountSession::instance().cancelRequested() ? Outcome::Cancelled : Outcome::Opened;
}

milliseconds ImageOpening::swapFirstSignWait(milliseconds wait) { return firstSignWait.exchange(wait); }

/*
 * Implements the COM virtual disk object's mount, unmount, cancel and enumeration. A mount holds
 * the process-wide MountSession operation through the Opening, Creating and Mounted phases. It
 * refuses when a disk already exists and chooses the client, or a named process, as the identity
 * to act as. It then restarts the port thread under that identity, opens the image on a separate
 * thread, installs it and creates the device. umount first cancels any mount in progress, then
 * takes the session and tears down the device and image. Only the recorded owner or an
 * administrator may act on an existing mount.
 */
#include "com/CVirtualDisk.h"

#include <atomic>
#include <optional>
#include <string>
#include <utility>

#include "com/ImageOpening.h"
#include "com/MountParams.h"
#include "com/MountSession.h"
#include "com/ProgressContext.h"
#include "device/CreateDevWorker.h"
#include "device/DevInfo.h"
#include "device/RemoveDevWorker.h"
#include "device/RequestDevInfoWorker.h"
#include "disk/VirtualImageManager.h"
#include "log/DebugLog.h"
#include "lpc/LpcThread.h"
#include "security/ActingAs.h"
#include "security/Impersonator.h"
#include "security/PrivilegeManager.h"
#include "volume/RegTool.h"
#include "volume/VolumeDeviceNotificator.h"

using std::chrono::milliseconds;

namespace {

// Every disk is created and removed with this tag; the client's plays no part.
const std::u16string kConnectionTag = u"first_tag";
// This is passed in as the sector size, and installImage receives it by reference.
constexpr uint32_t kFirstSectorSize = 512;

// The wait is shared by all objects; swapUmountWait replaces it and returns the previous wait.
std::atomic<milliseconds> umountWait{CVirtualDisk::kUmountWait};

// What a mount answers when it may not read the image for its client.
int32_t refusal(const MountParams& params) {
  return params.isNetworkImage() ? CVirtualDisk::kCannotReadNetworkImage : CVirtualDisk::kCannotReadImage;
}

// Makes the events of a mount's object the target of the provider's progress
// reports while the mount runs.
class ProgressTarget {
 public:
  explicit ProgressTarget(std::shared_ptr<CProxy_IVirtualDiskEvents> events)
      : context_(std::make_shared<ProgressContext>()) {
    context_->setTarget(std::move(events));
    VirtualImageManager::setProgressCallback(&indexProgressCallback, context_);
  }
  // Clearing the target stops later progress reports from reaching this mount's events.
  ~ProgressTarget() { context_->clearTarget(); }
  ProgressTarget(const ProgressTarget&) = delete;
  ProgressTarget& operator=(const ProgressTarget&) = delete;

  const ProgressContext& context() const { return *context_; }

 private:
  std::shared_ptr<ProgressContext> context_;
};

// Raises a flag for the guard's scope: this object's mount holds the session.
class RaisedFlag {
 public:
  // mounting_ tells cancelOwnMount that this object's mount is the one holding the session.
  explicit RaisedFlag(std::atomic<bool>& flag) : flag_(flag) { flag_ = true; }
  ~RaisedFlag() { flag_ = false; }
  RaisedFlag(const RaisedFlag&) = delete;
  RaisedFlag& operator=(const RaisedFlag&) = delete;

 private:
  std::atomic<bool>& flag_;
};

}  // namespace

CVirtualDisk::CVirtualDisk() : events_(std::make_shared<CProxy_IVirtualDiskEvents>()) {}

milliseconds CVirtualDisk::swapUmountWait(milliseconds wait) { return umountWait.exchange(wait); }

int32_t CVirtualDisk::mount(const char16_t* imageFilePath, const char16_t* baseImageFilePath,
                            int16_t usingImageEncryption, const char16_t* imageMasterPassword,
                            const char16_t* debugLogPath, const char16_t* tempFile, const char16_t* additionalOpts) {
  debugLog(u"CVirtualDisk::mount =%s\n", imageFilePath);
  MountSession::Operation operation = MountSession::instance().beginMount();
  // A stopping service and a busy session are told apart only in the log, since both answer
  // kDeviceFailure.
  if (operation.refusal() == MountSession::Refusal::Stopping) {
    debugLog(u"CVirtualDisk::mount refused: the service is stopping\n");
    return kDeviceFailure;
  }
  if (!operation.held()) {
    debugLog(u"CVirtualDisk::mount another mount or unmount is in progress\n");
    return kDeviceFailure;
  }
  // This is declared after operation, so it is destroyed first and the flag drops before the
  // session is released.
  const RaisedFlag mounting(mounting_);  // lowered before the operation lets the session go
  DevInfo info;
  uint32_t count = 0;
  if (!RequestDevInfoWorker::requestDevInfo(&info, &count)) {
    VirtualImageManager::closeImage();
    return kDeviceFailure;
  }
  // An existing disk is left as it is, and its image is not closed.
  if (count > 0) return kDeviceFailure;  // nothing of the mounted disk is touched
  // advance returns false once the mount has been cancelled.
  if (!operation.advance(MountSession::Phase::Opening)) return cancelled();
  // A mount never reuses an image that is already open.
  if (VirtualImageManager::isImageOpen()) VirtualImageManager::closeImage();
  const MountParams params(imageFilePath, baseImageFilePath, usingImageEncryption, imageMasterPassword, debugLogPath,
                           tempFile, additionalOpts);
  if (params.getFileName() == nullptr) {
    debugLog(u"CVirtualDisk::mount no image file\n");
    return refusal(params);
  }
  return mountImage(imageFilePath, params, operation);
}

int32_t CVirtualDisk::mountImage(const char16_t* imageFilePath, const MountParams& params,
                                 MountSession::Operation& operation) {
  VirtualImageManager::setDebugLogPath(params.getDebugFile());
  VirtualImageManager::setTempFile(params.getTempFile());
  // The target is registered before the opening, so its progress goes to this object's events.
  const ProgressTarget progress(events_);

  std::optional<Sid> owner;
  const std::shared_ptr<Impersonator> actor = chooseActor(params, owner);
  // chooseActor has already logged why. It sets owner whenever it returns an actor, which the
  // dereference below relies on.
  if (!actor) return refusal(params);
  ActingAs acting(*actor);
  if (!acting.acting()) {
    debugLog(u"CVirtualDisk::mount refused: cannot act as the client\n");
    return refusal(params);
  }
  // The port thread reads the image for the driver: it must act as the same
  // user, never serve with the service's rights in the user's place.
  debugLog(u"CVirtualDisk::mount restart impersonated LPC\n");
  LpcThread* const port = LpcThread::instance();
  if (port == nullptr || !port->restart(actor)) {
    debugLog(u"CVirtualDisk::mount refused: the port thread cannot act as the client\n");
    return refusal(params);
  }
  // This records who may later unmount or cancel. The owner is the COM client's user even when a
  // process is acted as.
  MountSession::instance().setActor(actor, *owner);
  // The opening acts as the client on a thread of its own; this one goes on
  // as the service.
  debugLog(u"CVirtualDisk::mount drop impersonation otherwise DeviceNotificator would not work\n");
  acting.revert();
  std::unique_ptr<VirtualImageManager::PreparedImage> prepared;
  // A stalled opening is answered like a refused one.
  switch (ImageOpening::run(actor, params, progress.context(), prepared)) {
    case ImageOpening::Outcome::Opened: break;
    case ImageOpening::Outcome::Cancelled: return cancelled();
    case ImageOpening::Outcome::Refused:
    case ImageOpening::Outcome::Stalled: return refusal(params);
  }
  uint64_t diskSize = 0;
  uint32_t sectorSize = kFirstSectorSize;
  const int32_t opened = VirtualImageManager::installImage(std::move(prepared), diskSize, sectorSize);
  // kOpenedWithCondition still mounts, is passed on to createDev and is returned. A cancellation
  // during install closes the image and answers kCancelled.
  if (opened != 0 && opened != kOpenedWithCondition) {
    debugLog(u"CVirtualDisk::mount openImage failed\n");
    VirtualImageManager::closeImage();
    return opened == kCancelled ? cancelled() : opened;
  }
  return createDisk(imageFilePath, diskSize, sectorSize, opened, operation);
}

int32_t CVirtualDisk::createDisk(const char16_t* imageFilePath, uint64_t diskSize, uint32_t sectorSize, int32_t opened,
                                 MountSession::Operation& operation) {
  if (!operation.advance(MountSession::Phase::Creating)) {
    VirtualImageManager::closeImage();
    return cancelled();
  }
  // Listening starts before the device is created, and each failure path drops it again.
  VolumeDeviceNotificator::listen();
  if (!CreateDevWorker::createDev(imageFilePath, kConnectionTag, diskSize, sectorSize,
                                  opened == kOpenedWithCondition)) {
    debugLog(u"CVirtualDisk::mount createDev failed\n");
    VirtualImageManager::closeImage();
    VolumeDeviceNotificator::drop();
    return kDeviceFailure;
  }
  // A cancel arriving during createDev is seen here, and the new disk is removed and the image
  // closed.
  if (!operation.advance(MountSession::Phase::Mounted)) {
    // Cancelled while the disk was made: it goes again.
    VolumeDeviceNotificator::drop();
    if (!RemoveDevWorker::removeDev(kConnectionTag)) debugLog(u"CVirtualDisk::mount removeDev failed\n");
    VirtualImageManager::closeImage();
    return cancelled();
  }
  return opened;
}

int32_t CVirtualDisk::cancelled() {
  debugLog(u"CVirtualDisk::mount cancelled\n");
  return kCancelled;
}

std::shared_ptr<Impersonator> CVirtualDisk::chooseActor(const MountParams& params, std::optional<Sid>& owner) {
  const uint32_t pid = params.getPid();
  debugLog(pid != 0 ? u"CVirtualDisk::mount impersonate to process for access to image via network\n"
                    : u"CVirtualDisk::mount impersonate to COM client for access to image via network\n");
  auto client = std::make_shared<Impersonator>();
  const std::optional<Sid> clientUser = client->logonAsComClient() ? client->loggedOnUser() : std::nullopt;
  if (!clientUser) {
    debugLog(u"CVirtualDisk::mount refused: no identity of the client\n");
    return nullptr;
  }
  owner = clientUser;
  // Without a pid, the COM client itself is acted as.
  if (pid == 0) return client;
  auto process = std::make_shared<Impersonator>();
  if (!process->logonAsProcess(pid)) {
    debugLog(u"CVirtualDisk::mount refused: no identity of process %u\n", pid);
    return nullptr;
  }
  // A named process is accepted when it runs as the client's user, or when the client is an
  // administrator.
  if (!process->isLoggedOnAs(*clientUser) && !client->isAdministrator()) {
    debugLog(u"CVirtualDisk::mount refused: process %u is not the client's\n", pid);
    return nullptr;
  }
  return process;
}

bool CVirtualDisk::callerMayActOnMount() {
  const std::optional<Sid> owner = MountSession::instance().owner();
  // With no recorded owner there is no mount to guard, so any caller may act.
  if (!owner) return true;
  Impersonator caller;
  return caller.logonAsComClient() && (caller.isLoggedOnAs(*owner) || caller.isAdministrator());
}

int32_t CVirtualDisk::umount(const char16_t* mountTag, UmountOutcome* outcome) {
  debugLog(u"TEST CVirtualDisk::umount =%s\n", mountTag);
  if (!callerMayActOnMount()) {
    debugLog(u"CVirtualDisk::umount refused: the mount is another user's\n");
    if (outcome != nullptr) *outcome = UmountOutcome::Refused;
    return kAnotherUsersMount;
  }
  MountSession& session = MountSession::instance();
  // Cancelling first lets a mount in progress fail its next advance and release the session.
  // beginUnmount is then given the current umountWait.
  const bool cancelling = session.cancelMount();
  if (cancelling) debugLog(u"CVirtualDisk::umount cancels the mount in progress\n");
  UmountOutcome done = UmountOutcome::NotUnmounted;
  {
    const MountSession::Operation operation = session.beginUnmount(umountWait.load());
    if (!operation.held()) {
      debugLog(u"CVirtualDisk::umount another mount or unmount is in progress\n");
    } else {
      VolumeDeviceNotificator::drop();
      if (RemoveDevWorker::removeDev(kConnectionTag)) {
        done = UmountOutcome::Unmounted;
      } else {
        debugLog(u"CVirtualDisk::umount removeDev failed\n");
        // When no disk remains, the outcome is CancelledMount if a cancelled mount had not reached
        // Mounted, and NothingMounted otherwise. A remaining disk or a failed query gives
        // NotUnmounted.
        done = unremovedOutcome(cancelling && operation.phaseBefore() != MountSession::Phase::Mounted);
      }
      // Teardown runs even when removal failed, resetting the image, port thread, saved parameters
      // and privileges.
      VirtualImageManager::closeImage();
      LpcThread::stopLpcThread();
      RegTool::clearMountedParams();
      PrivilegeManager::resetServicePrivileges();
    }
  }
  if (outcome != nullptr) *outcome = done;
  // 0 is returned whenever the caller may act, and the result lies in outcome.
  return 0;
}

CVirtualDisk::UmountOutcome CVirtualDisk::unremovedOutcome(bool cancelledMount) {
  DevInfo info;
  uint32_t count = 0;
  if (!RequestDevInfoWorker::requestDevInfo(&info, &count) || count != 0) return UmountOutcome::NotUnmounted;
  return cancelledMount ? UmountOutcome::CancelledMount : UmountOutcome::NothingMounted;
}

void CVirtualDisk::cancelOwnMount() {
  // Only a mount started by this object is cancelled, so a departed client cannot cancel another
  // object's mount.
  if (mounting_ && MountSession::instance().cancelMount()) {
    debugLog(u"CVirtualDisk::cancelOwnMount the object's client is gone: its mount is cancelled\n");
  }
}

bool CVirtualDisk::cancelMount() {
  if (!callerMayActOnMount()) {
    debugLog(u"CVirtualDisk::cancelMount refused: the mount is another user's\n");
    return false;
  }
  // The result is true only when a mount was in progress to cancel.
  const bool cancelling = MountSession::instance().cancelMount();
  debugLog(cancelling ? u"CVirtualDisk::cancelMount the mount in progress is cancelled\n"
                      : u"CVirtualDisk::cancelMount no mount is in progress\n");
  return cancelling;
}

int32_t CVirtualDisk::enumMounted(uint32_t* mountedCount) {
  debugLog(u"TEST CVirtualDisk::enumMounted\n");
  DevInfo info;
  uint32_t count = 0;
  // count is reported even to callers who may not see the image path.
  if (!RequestDevInfoWorker::requestDevInfo(&info, &count)) return kQueryFailed;
  if (mountedCount != nullptr) *mountedCount = count;
  // Both empty when nothing is mounted; the image is named only to its owner and administrators.
  const std::u16string image = callerMayActOnMount() ? std::u16string(info.image_path) : std::u16string();
  events_->Fire_onEnumMounted(info.connection_tag, image);
  return 0;
}

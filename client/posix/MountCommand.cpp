/*
 * Runs a mount. prepare builds the request with absolute paths and reads a password when
 * encryption is asked for. run then connects to the service, shows indexing progress, sends Mount
 * and waits a day plus a margin. An interrupt before sending ends it; one during the wait goes to
 * finishInterrupted, which cancels the mount or undoes it once answered. Otherwise finishAnswered
 * turns the result into an outcome and waits for the mount record to show where the volume
 * appeared. Each path ends in an ExitCode that tells whether anything is left mounted.
 */
#include "MountCommand.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "DiskInspector.h"
#include "MountOutcome.h"
#include "MountRecordReader.h"
#include "PasswordInput.h"
#include "Unmounter.h"

namespace {

// Pause between reads of the mount record while waiting for the volume.
constexpr std::chrono::milliseconds kRecordCheckInterval{200};
// The mount's result when it was cancelled.
constexpr int32_t kCancelledResult = -19;
// Beyond the call's own timeout, after which the bus library answers for it.
constexpr std::chrono::minutes kMountWaitMargin{1};

// The service runs in a process of its own, with another working directory,
// and opens no symbolic link itself: each path is sent absolute, with the
// links in it resolved (as far as it exists).
std::string absolutePath(const std::string& path) {
  // An empty path stays empty, so optional paths left unset are sent empty.
  if (path.empty()) return path;
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  // If the path cannot be made absolute, it is sent as given.
  if (error) return path;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, error);
  // weakly_canonical resolves links in the part that exists and keeps the rest; if it fails, the
  // unresolved absolute path is used.
  return (error ? absolute : resolved).string();
}

// The user finds no file at `path` (the service says only that it cannot read it).
bool imageMissing(const std::string& path) {
  struct stat status {};
  // Only a missing entry counts; a stat denied for other reasons (EACCES) does not.
  return stat(path.c_str(), &status) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

}  // namespace

ExitCode MountCommand::run() {
  MountRequest request;
  ExitCode exitCode = ExitCode::Done;
  // A false return has already reported its error and set exitCode.
  if (!prepare(request, exitCode)) return exitCode;
  // Kept absolute for every later message and for imageMissing.
  image_ = request.image;
  BusFailure failure;
  const std::unique_ptr<MountService> service = MountService::connect(failure);
  if (!service) return serviceFailed(failure);
  service->onProgress(
      [this](int32_t part, double total, double processed) { progress_.update(part, total, processed); });
  // Without advising, the mount still proceeds; only progress is lost.
  if (!service->advise(failure)) err_ << "vkbvd: the indexing progress cannot be shown: " << failure.describe() << "\n";
  // An interrupt before Mount is sent leaves nothing to cancel or undo.
  if (interrupts_.take()) {
    err_ << "Interrupted; nothing was mounted.\n";
    return ExitCode::Interrupted;
  }
  if (!service->sendMount(request, failure)) return serviceFailed(failure);
  const MountService::Wait wait = service->waitForMount(MountService::kMountTimeout + kMountWaitMargin, interrupts_);
  // Finishes the progress display before any result line is printed.
  progress_.finish();
  if (wait == MountService::Wait::Interrupted) return finishInterrupted(*service);
  return finishAnswered(*service, wait);
}

ExitCode MountCommand::finishAnswered(MountService& service, MountService::Wait wait) {
  int32_t result = 0;
  // Pre-filled for a wait that timed out: mountResult is then never called, so this is the failure
  // described.
  BusFailure failure{"", "no answer within a day"};
  const bool answered = wait == MountService::Wait::Answered && service.mountResult(result, failure);
  // A busy refusal came before the call ran, so nothing was mounted and a retry is suggested.
  if (!answered && failure.busy()) {
    err_ << "Cannot mount " << image_ << ": the service is busy with other calls of this user ("
         << failure.describe() << "); nothing was mounted. Try again later.\n";
    return ExitCode::ServiceUnreachable;
  }
  if (!answered) {
    err_ << "The service did not answer the mount: " << failure.describe()
         << ". Whether the image was mounted cannot be told; 'vkbvd list' shows it.\n";
    return ExitCode::ServiceUnreachable;
  }
  const MountOutcome outcome =
      MountOutcome::of(result, image_, result == -9 ? checkDriver(service) : DriverCheck(), imageMissing(image_));
  if (!outcome.mounted) {
    err_ << outcome.sentence << "\n";
    return outcome.exitCode;
  }
  MountRecord record;
  const RecordWait recordWait = waitForRecord(record);
  // An interrupt while waiting for the volume undoes a mount that did succeed.
  if (recordWait == RecordWait::Interrupted) return undo(service);
  out_ << outcome.sentence << "\n";
  // Missing still ends with Done; waitForRecord has already printed why the device is not shown.
  if (recordWait == RecordWait::Found) {
    for (const std::string& line : record.describe()) out_ << line << "\n";
  }
  return ExitCode::Done;
}

bool MountCommand::prepare(MountRequest& request, ExitCode& exitCode) {
  request.image = absolutePath(arguments_.image);
  request.baseImage = absolutePath(arguments_.baseImage);
  request.debugLog = absolutePath(arguments_.logFile);
  request.tempFile = absolutePath(arguments_.tempFile);
  request.options = arguments_.options;
  // A password file or a prompt request turns encryption on; readPassword then picks the prompt
  // over the file.
  request.usingEncryption = !arguments_.passwordFile.empty() || arguments_.askPassword;
  return !request.usingEncryption || readPassword(request.password, exitCode);
}

bool MountCommand::readPassword(std::string& password, ExitCode& exitCode) {
  std::string error;
  const PasswordInput::Result result =
      arguments_.askPassword ? PasswordInput::fromTerminal("Password for " + absolutePath(arguments_.image) + ": ",
                                                           interrupts_, password, error)
                             : PasswordInput::fromFile(arguments_.passwordFile, password, error);
  if (result == PasswordInput::Result::Read) return true;
  if (result == PasswordInput::Result::Interrupted) {
    err_ << "Interrupted; nothing was mounted.\n";
    exitCode = ExitCode::Interrupted;
  } else {
    err_ << "vkbvd: " << error << "\n";
    exitCode = ExitCode::Usage;
  }
  return false;
}

ExitCode MountCommand::finishInterrupted(MountService& service) {
  bool cancelling = false;
  BusFailure failure;
  // Even when cancelling fails, the answer is still awaited, so a completed mount can be undone.
  if (service.cancelMount(cancelling, failure)) {
    err_ << "Interrupted: cancelling the mount. Waiting for the service to end it (at most "
         << kInterruptedWait.count() << " minutes; Ctrl-C again stops waiting).\n";
  } else {
    err_ << "Interrupted: the mount cannot be cancelled (" << failure.describe()
         << "). Waiting for its answer (at most " << kInterruptedWait.count()
         << " minutes; Ctrl-C again stops waiting) to undo it.\n";
  }
  // A second interrupt ends this wait early.
  const MountService::Wait wait = service.waitForMount(kInterruptedWait, interrupts_);
  progress_.finish();
  if (wait != MountService::Wait::Answered) {
    service.onProgress(nullptr);  // what still comes while the object is released
    err_ << "Stopped waiting: the service may still mount " << image_
         << ". 'vkbvd list' shows whether it did; 'vkbvd umount' unmounts it.\n";
    return ExitCode::OutcomeUnknown;
  }
  int32_t result = 0;
  if (!service.mountResult(result, failure)) {
    err_ << "The service did not answer the mount: " << failure.describe()
         << ". Whether the image was mounted cannot be told; 'vkbvd list' shows it.\n";
    return ExitCode::OutcomeUnknown;
  }
  const MountOutcome outcome = MountOutcome::of(result, image_);
  // Checked before outcome.mounted so a cancelled mount gets its own message.
  if (result == kCancelledResult) {
    err_ << "Interrupted; the mount was cancelled and nothing is mounted.\n";
    return ExitCode::Interrupted;
  }
  if (!outcome.mounted) {
    err_ << "Interrupted; nothing was mounted. (" << outcome.sentence << ")\n";
    return ExitCode::Interrupted;
  }
  // The mount completed despite the interrupt, so it is unmounted again.
  return undo(service);
}

ExitCode MountCommand::undo(MountService& service) {
  err_ << "Interrupted after " << image_ << " was mounted: unmounting it.\n";
  BusFailure failure;
  const std::optional<RemainsReport> report = Unmounter(service, err_).unmount(failure);
  if (!report) {
    err_ << "The image stays mounted: the service cannot be asked to unmount it (" << failure.describe()
         << "). 'vkbvd umount' unmounts it.\n";
    // LeftBehind whenever the unmount cannot be asked for or reports something remaining.
    return ExitCode::LeftBehind;
  }
  if (!report->succeeded()) {
    err_ << report->text() << "\n";
    return ExitCode::LeftBehind;
  }
  err_ << "Interrupted; the mount was undone.\n";
  return ExitCode::Interrupted;
}

ExitCode MountCommand::serviceFailed(const BusFailure& failure) {
  // Uses the path as typed, since a connection failure can happen before image_ is set.
  err_ << "Cannot mount " << arguments_.image << ": " << failure.reason() << ".\n";
  return failure.exitCode();
}

DriverCheck MountCommand::checkDriver(MountService& service) {
  MountService::Enumeration enumeration;
  BusFailure failure;
  // A failed enumeration gives a default DriverCheck.
  if (!service.enumMounted(enumeration, failure)) return DriverCheck();
  // A nonzero result means the service could not ask the driver.
  if (enumeration.result != 0) return DriverCheck{DriverCheck::State::Unreachable, {}};
  if (enumeration.count > 0) return DriverCheck{DriverCheck::State::HoldsDisk, enumeration.image};
  return DriverCheck{DriverCheck::State::Free, {}};
}

MountCommand::RecordWait MountCommand::waitForRecord(MountRecord& record) {
  // Waits at most kRecordWait; the record is read at least once before the deadline is checked.
  const auto deadline = std::chrono::steady_clock::now() + kRecordWait;
  MountRecordReader reader;
  const DiskInspector inspector;
  while (true) {
    uint32_t error = 0;
    if (!reader.read(record, error)) {
      err_ << "vkbvd: where the volume is cannot be told: the mount record cannot be read: "
           << MountRecordReader::describeError(error) << "\n";
      return RecordWait::Missing;
    }
    // Found only once the record names a device and that device has a partition; until then the
    // record is reread every 200 ms.
    if (!record.empty() && inspector.hasPartition(record.deviceName)) {
      inspector.completeMountPoints(record);
      return RecordWait::Found;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      err_ << "vkbvd: the volume has not turned up within " << kRecordWait.count()
           << " s; 'vkbvd list' shows it once it does\n";
      return RecordWait::Missing;
    }
    // True when an interrupt arrives during the pause.
    if (interrupts_.wait(kRecordCheckInterval)) return RecordWait::Interrupted;
  }
}

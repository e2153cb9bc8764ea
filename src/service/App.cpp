/*
 * Starts and stops the service's process-wide parts. startup initializes the image manager and
 * opens the debug log only when -log names a path; shutdown closes the log last, so each earlier
 * step can still write to it.
 */
#include "service/App.h"

#include <string>

#include "com/MountSession.h"
#include "com/OptionMap.h"
#include "disk/VirtualImageManager.h"
#include "log/DebugLog.h"
#include "log/VersionInfo.h"
#include "volume/RegTool.h"
#include "volume/VolumeDeviceNotificator.h"
#include "volume/VolumeDeviceNotificatorThread.h"

void App::startup(const OptionMap& options) {
  VirtualImageManager::init();
  std::u16string logPath;
  if (!options.findOption(u"-log", logPath)) return;
  openDebugLog(logPath.c_str());
  VersionInfo::logReport();
}

void App::stopMounts() {
  // A stop that times out is only logged, and shutdown goes on.
  if (!MountSession::instance().stop(MountSession::kStopWait)) {
    debugLog(u"App::stopMounts a mount or unmount is still in progress\n");
  }
}

void App::shutdown() {
  VirtualImageManager::shutdown();
  VolumeDeviceNotificator::drop();
  VolumeDeviceNotificatorThread::shutdown();
  RegTool::clearMountedParams();
  debugLog(u"App::shutdown OK\n");
  closeDebugLog();
}

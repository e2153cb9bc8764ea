/*
 * Talks to the virtual-disk driver through one process-wide channel. Each public entry point runs
 * as a transaction that holds the channel lock, waiting up to 60 s for it. Inside, the code finds
 * the driver by walking the interfaces of the virtual-disk class and checking the GUID each device
 * reports, then sends requests through control. control records the device and thread of the
 * request in flight, so cancelRequestOf can cancel it from another thread, and it refuses to start
 * once the transaction's caller has set its abandoned flag. connectDevice and disconnectDevice
 * first query the active count, so each opens the driver twice within one transaction.
 */
#include "device/IoctlDevManager.h"

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "common/Lock.h"
#include "common/WinError.h"
#include "device/DriverRecords.h"
#include "device/SetupDevApi.h"
#include "log/DebugLog.h"
#include "sys/Platform.h"

namespace records = driver_records;

namespace {

using Handle = sys::DeviceIo::Handle;
constexpr Handle kNone = sys::DeviceIo::kInvalidHandle;

// Longer than any one transaction, whose requests are each bounded by the
// device layer; a caller that still cannot get the channel gives up.
constexpr std::chrono::milliseconds kChannelWait{60000};

// The channel's lock, the request in flight under it, if any, and the flag by
// which the caller of the transaction under way gives up (null: it never does).
struct Channel {
  Lock lock;
  // Guards only inFlightDevice and inFlightOwner, and is never held across the request itself, so
  // cancelRequestOf never waits behind a long request.
  std::mutex inFlightMutex;
  Handle inFlightDevice = kNone;
  std::thread::id inFlightOwner;
  // Set and cleared by transaction while it holds the lock, and read by callerGaveUp from inside
  // that same transaction's operation.
  const std::atomic<bool>* abandoned = nullptr;
};

// Never destroyed: a worker left behind may still leave the channel at exit.
Channel& channel() {
  // Function-local static initialization runs once, even when several threads make the first call
  // at the same time.
  static Channel* instance = new Channel;
  return *instance;
}

// Runs one entry point: its opening line, the operation under the lock, "\n".
bool transaction(const char16_t* opening, const std::atomic<bool>* abandoned, const std::function<bool()>& operation) {
  // Transactions never overlap, so channel().abandoned always belongs to the one under way.
  ScopedLock guard(channel().lock, kChannelWait);
  if (!guard.locked()) {
    debugLog(u"IoctlDevManager::transaction driver channel busy\n");
    return false;
  }
  // Checked only after the lock is gained, so a caller that gave up during the wait of up to 60 s
  // never starts its operation.
  if (abandoned && abandoned->load()) return false;  // its caller gave up waiting
  channel().abandoned = abandoned;
  debugLog(opening);
  const bool result = operation();
  debugLog(u"\n");
  // Cleared before the lock is released, so a later transaction without a flag never sees this
  // one's flag.
  channel().abandoned = nullptr;
  return result;
}

// Whether the caller of the transaction under way has stopped waiting for it.
bool callerGaveUp() {
  // Outside a transaction the flag is null, so this returns false.
  const std::atomic<bool>* abandoned = channel().abandoned;
  return abandoned && abandoned->load();
}

// Closes the device on every way out of a request.
class OpenDevice {
 public:
  explicit OpenDevice(Handle device) : device_(device) {}
  ~OpenDevice() { close(); }
  OpenDevice(const OpenDevice&) = delete;
  OpenDevice& operator=(const OpenDevice&) = delete;
  Handle get() const { return device_; }
  // Hands the open device to the caller.
  Handle release() { return std::exchange(device_, kNone); }
  // Resets to kNone, so the destructor does not close the device a second time after an early
  // close().
  void close() {
    if (device_ != kNone) sys::platform().deviceIo().close(device_);
    device_ = kNone;
  }

 private:
  Handle device_;
};

// The four input bytes of a request that carries only its sub-command.
std::vector<uint8_t> subCommandInput(uint32_t subCommand) {
  // Little-endian: sub-command 0x00000102 becomes the bytes 02 01 00 00.
  return {static_cast<uint8_t>(subCommand), static_cast<uint8_t>(subCommand >> 8),
          static_cast<uint8_t>(subCommand >> 16), static_cast<uint8_t>(subCommand >> 24)};
}

}  // namespace

bool IoctlDevManager::createDev(const std::u16string& image_path, const std::u16string& connection_tag,
                                uint64_t volume_size, uint32_t sector_size, bool mount_flag) {
  return createDev(image_path, connection_tag, volume_size, sector_size, mount_flag, nullptr);
}

bool IoctlDevManager::removeDev(const std::u16string& connection_tag) { return removeDev(connection_tag, nullptr); }

bool IoctlDevManager::requestDevInfo(DevInfo* info, uint32_t* count) { return requestDevInfo(info, count, nullptr); }

bool IoctlDevManager::createDev(const std::u16string& image_path, const std::u16string& connection_tag,
                                uint64_t volume_size, uint32_t sector_size, bool mount_flag,
                                const std::atomic<bool>* abandoned) {
  return transaction(u"\nIoctlDevManager::createDev\n", abandoned,
                     [&] { return connectDevice(image_path, connection_tag, volume_size, sector_size, mount_flag); });
}

bool IoctlDevManager::removeDev(const std::u16string& connection_tag, const std::atomic<bool>* abandoned) {
  return transaction(u"\nIoctlDevManager::removeDev\n", abandoned, [&] { return disconnectDevice(connection_tag); });
}

bool IoctlDevManager::requestDevInfo(DevInfo* info, uint32_t* count, const std::atomic<bool>* abandoned) {
  return transaction(u"\nIoctlDevManager::requestDevInfo\n", abandoned, [&] { return getActiveDevice(info, count); });
}

// Cancels only a request started on the requester's thread; a request from another thread, or no
// request, is left alone. Holding inFlightMutex keeps control from clearing the handle, and its
// caller from closing it, between the check and the cancel.
void IoctlDevManager::cancelRequestOf(std::thread::id requester) {
  Channel& c = channel();
  std::lock_guard<std::mutex> guard(c.inFlightMutex);
  if (c.inFlightDevice != kNone && c.inFlightOwner == requester) sys::platform().deviceIo().cancel(c.inFlightDevice);
}

bool IoctlDevManager::control(Handle device, uint32_t subCommand, const void* input, uint32_t inputSize, void* output,
                              uint32_t outputSize, uint32_t& bytesReturned, uint32_t& error) {
  Channel& c = channel();
  {
    // The caller gives up before it cancels: a request either sees that here or is cancelled.
    std::lock_guard<std::mutex> guard(c.inFlightMutex);
    // A caller that gave up gets OperationAborted without the request ever being sent.
    if (callerGaveUp()) {
      error = WinError::OperationAborted;
      return false;
    }
    c.inFlightDevice = device;
    c.inFlightOwner = std::this_thread::get_id();
  }
  // The sub-command reaches the driver only through these default bytes, which are used when input
  // is null.
  const std::vector<uint8_t> command = subCommandInput(subCommand);
  if (!input) {
    input = command.data();
    inputSize = static_cast<uint32_t>(command.size());
  }
  // Every request uses the same control code; requests differ by their input bytes.
  const bool done = sys::platform().deviceIo().control(device, records::IOCTL_MINIPORT_PROCESS_SERVICE_IRP, input,
                                                       inputSize, output, outputSize, bytesReturned, error);
  // Cleared under the mutex once the call returns, so a cancel after this point finds kNone and
  // the device may be closed.
  std::lock_guard<std::mutex> guard(c.inFlightMutex);
  c.inFlightDevice = kNone;
  return done;
}

// Returns an open handle only for a device whose reported 16-byte GUID equals DRIVER_CONTROL_GUID.
// On every failure path, OpenDevice closes the handle.
Handle IoctlDevManager::getDriverHandle(const std::u16string* dev_path) {
  if (!dev_path) {
    debugLog(u"IoctlDevManager::getDriverHandle dev_path=NULL\n");
    return kNone;
  }
  debugLog(u"IoctlDevManager::getDriverHandle dev_path=%s\n", *dev_path);
  uint32_t error = 0;
  OpenDevice device(sys::platform().deviceIo().open(*dev_path, error));
  if (device.get() == kNone) {
    debugLog(u"IoctlDevManager::getDriverHandle CreateFile err=0x%X\n", error);
    return kNone;
  }
  uint8_t guidBytes[16] = {};
  uint32_t returned = 0;
  // The failure can also be OperationAborted, from a caller that gave up.
  if (!control(device.get(), records::CMD_GET_DRIVER_GUID, nullptr, 0, guidBytes, sizeof(guidBytes), returned, error)) {
    debugLog(u"IoctlDevManager::getDriverHandle DeviceIoControl err=0x%X\n", error);
    return kNone;
  }
  const Guid driverGuid = Guid::fromBytes(guidBytes);
  debugLog(u"IoctlDevManager::getDriverHandle  driver_guid=%s\n", driverGuid.toString());
  debugLog(u"IoctlDevManager::getDriverHandle control_guid=%s\n", records::DRIVER_CONTROL_GUID.toString());
  if (driverGuid != records::DRIVER_CONTROL_GUID) {
    debugLog(u"IoctlDevManager::getDriverHandle guid not equals\n");
    return kNone;
  }
  debugLog(u"IoctlDevManager::getDriverHandle driver found OK\n");
  // Ownership passes to the caller, which must close the handle.
  return device.release();
}

// Tries the interfaces in enumeration order and returns the first that passes getDriverHandle; an
// empty list gives kNone. Checking callerGaveUp between interfaces cuts a long walk short.
Handle IoctlDevManager::openDevice() {
  std::vector<std::u16string> paths;
  if (!SetupDevApi::getDeviceInterfaceList(records::VIRTUAL_DISK_INTERFACE_GUID, paths)) {
    debugLog(u"IoctlDevManager::openDevice getDeviceInterfaceList failed\n");
    return kNone;
  }
  debugLog(u"IoctlDevManager::openDevice found interface_count=%u\n", static_cast<uint32_t>(paths.size()));
  for (const std::u16string& path : paths) {
    if (callerGaveUp()) {
      debugLog(u"IoctlDevManager::openDevice caller gave up\n");
      return kNone;
    }
    const Handle device = getDriverHandle(&path);
    if (device != kNone) return device;
    debugLog(u"IoctlDevManager::openDevice try next interface\n");
  }
  debugLog(u"IoctlDevManager::openDevice no devices\n");
  return kNone;
}

// count and volume_size are cleared first, so after a failure or an empty reply they read 0, while
// the other fields of info keep their previous values.
bool IoctlDevManager::getActiveDevice(DevInfo* info, uint32_t* count) {
  if (!info || !count) return false;
  *count = 0;
  info->volume_size = 0;
  OpenDevice device(openDevice());
  if (device.get() == kNone) {
    debugLog(u"IoctlDevManager::getActiveDevice openDevice fail\n");
    return false;
  }
  std::vector<uint8_t> reply;
  try {
    // resize may throw; the catch turns that into a false return.
    reply.resize(records::kActiveDeviceReplySize);
  } catch (const std::bad_alloc&) {
    debugLog(u"IoctlDevManager::getActiveDevice failed to allocate memory\n");
    return false;
  }
  uint32_t returned = 0;
  uint32_t error = 0;
  const bool done = control(device.get(), records::CMD_GET_ACTIVE_DEVICE, nullptr, 0, reply.data(),
                            records::kActiveDeviceReplySize, returned, error);
  // The device is closed before the reply is parsed; the reply lives in its own vector.
  device.close();
  if (!done) {
    debugLog(u"IoctlDevManager::getActiveDevice DeviceIoControl err=0x%X\n", error);
    return false;
  }
  const uint32_t active = records::replyCount(reply.data());
  // A successful request with no bytes returned, or with a count of 0, still returns true with
  // count 0. Only the first device's fields are copied, even when active is larger.
  if (returned != 0 && active != 0) {
    const DevInfo first = records::replyFirstDevice(reply.data());
    info->connection_tag = first.connection_tag;
    info->image_path = first.image_path;
    info->volume_size = first.volume_size;
    info->sector_size = first.sector_size;
    *count = active;
  }
  return true;
}

int32_t IoctlDevManager::getConnectionCount() {
  DevInfo scratch;
  uint32_t count = 0;
  // -1 means the query failed; otherwise the result is the driver's active count, for example 0
  // when no disk is connected. The device info is discarded.
  return getActiveDevice(&scratch, &count) ? static_cast<int32_t>(count) : -1;
}

bool IoctlDevManager::connectDevice(const std::u16string& image_path, const std::u16string& connection_tag,
                                    uint64_t volume_size, uint32_t sector_size, bool mount_flag) {
  // Both lengths are in UTF-16 code units.
  if (image_path.size() > records::kMaxPathLength) {
    debugLog(u"IoctlDevManager::connectDevice image_path incorrect size\n");
    return false;
  }
  if (connection_tag.size() > records::kMaxTagLength) {
    debugLog(u"IoctlDevManager::connectDevice connection_tag incorrect size\n");
    return false;
  }
  if (volume_size == 0) {
    debugLog(u"IoctlDevManager::connectDevice volume_size==0\n");
    return false;
  }
  if (sector_size == 0) {
    debugLog(u"IoctlDevManager::connectDevice sector_size==0\n");
    return false;
  }
  const int32_t connections = getConnectionCount();
  // Only one disk may be connected at a time: a count of 1 already refuses a new connection.
  if (connections > 0) {
    debugLog(u"IoctlDevManager::connectDevice connection limit excided\n");
    return false;
  }
  if (connections < 0) {
    // Without the driver's count a second disk cannot be ruled out.
    debugLog(u"IoctlDevManager::connectDevice connection count unknown\n");
    return false;
  }
  const std::vector<uint8_t> record = records::makeConnectRecord(records::CMD_CONNECT_DEVICE, connection_tag,
                                                                 image_path, volume_size, sector_size, mount_flag);
  OpenDevice device(openDevice());
  if (device.get() == kNone) {
    debugLog(u"IoctlDevManager::connectDevice openDevice fail\n");
    return false;
  }
  // status is zeroed, so dbgStatus reads 0 if the driver writes nothing; it is logged even when
  // the request failed.
  uint8_t status[4] = {};
  uint32_t returned = 0;
  uint32_t error = 0;
  const bool done = control(device.get(), records::CMD_CONNECT_DEVICE, record.data(),
                            static_cast<uint32_t>(record.size()), status, sizeof(status), returned, error);
  device.close();
  // Assembled little-endian. status[3] is widened before the 24-bit shift, so the top bit does not
  // land in a signed int.
  const uint32_t dbgStatus = status[0] | status[1] << 8 | status[2] << 16 | static_cast<uint32_t>(status[3]) << 24;
  debugLog(u"IoctlDevManager::connectDevice DeviceIoControl dbg_status=%u\n", dbgStatus);
  if (!done) {
    debugLog(u"IoctlDevManager::connectDevice DeviceIoControl err=0x%X\n", error);
    return false;
  }
  return true;
}

bool IoctlDevManager::disconnectDevice(const std::u16string& connection_tag) {
  if (connection_tag.size() > records::kMaxTagLength) {
    debugLog(u"IoctlDevManager::disconnectDevice connection_tag incorrect size\n");
    return false;
  }
  // Requires at least one connection by the driver's count; a failed count (-1) also refuses. The
  // tag is not compared with the connected device's tag here.
  if (getConnectionCount() < 1) {
    debugLog(u"IoctlDevManager::disconnectDevice no connection found\n");
    return false;
  }
  // Disconnect uses the connect record format with an empty path, zero sizes and no mount.
  const std::vector<uint8_t> record =
      records::makeConnectRecord(records::CMD_DISCONNECT_DEVICE, connection_tag, u"", 0, 0, false);
  OpenDevice device(openDevice());
  if (device.get() == kNone) {
    debugLog(u"IoctlDevManager::disconnectDevice openDevice fail\n");
    return false;
  }
  uint32_t returned = 0;
  uint32_t error = 0;
  // There is no output buffer, so success depends only on the control call.
  const bool done = control(device.get(), records::CMD_DISCONNECT_DEVICE, record.data(),
                            static_cast<uint32_t>(record.size()), nullptr, 0, returned, error);
  device.close();
  if (!done) {
    debugLog(u"IoctlDevManager::disconnectDevice DeviceIoControl err=0x%X\n", error);
    return false;
  }
  return true;
}

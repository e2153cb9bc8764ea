/*
 * Wraps SetupDevice for two lookups, each on its own SetupDevice, which frees its device set when
 * it goes out of scope. getDeviceInterfaceList collects the path of every interface in a class,
 * skipping any path that cannot be read. getDevInfoByInterface finds the volume interface whose
 * path matches the given one, ignoring letter case, and reads that device's physical device object
 * name.
 */
#include "device/SetupDevApi.h"

#include "common/WideString.h"
#include "device/SetupDevice.h"
#include "log/DebugLog.h"

bool SetupDevApi::getDeviceInterfaceList(const Guid& interfaceClass, std::vector<std::u16string>& paths) {
  paths.clear();
  SetupDevice device;
  if (!device.open(interfaceClass)) {
    debugLog(u"SetupDevApi::getDeviceInterfaceList dev interface open fail\n");
    return false;
  }
  device.enumerate([&](const SetupDevice::InterfaceData& data) {
    std::u16string path;
    SetupDevice::DeviceRecord record;
    if (device.getInterfacePath(&data, path, record)) {
      debugLog(u"SetupDevApi::getDeviceInterfaceList dev_interface_path=%s\n", path);
      paths.push_back(path);
    } else {
      debugLog(u"SetupDevApi::getDeviceInterfaceList getInterfacePath fail\n");
    }
    // true keeps the enumeration going past failed entries.
    return true;
  });
  // Returns true even when no paths were found or every read failed; the caller then sees an empty
  // list.
  return true;
}

bool SetupDevApi::getDevInfoByInterface(const std::u16string& interfacePath, std::u16string& deviceName) {
  deviceName.clear();
  SetupDevice device;
  if (!device.open(sys::DeviceInterfaces::GUID_DEVINTERFACE_VOLUME)) {
    debugLog(u"SetupDevApi::getDevInfoByInterface dev interface open fail\n");
    return false;
  }
  // Both sides are lower-cased, so paths that differ only in letter case still match.
  const std::u16string source = wide::toLower(interfacePath);
  debugLog(u"SetupDevApi::getDevInfoByInterface source_interface_path=%s\n", source);
  bool matched = false;
  SetupDevice::DeviceRecord matchedRecord;
  device.enumerate([&](const SetupDevice::InterfaceData& data) {
    std::u16string path;
    SetupDevice::DeviceRecord record;
    if (!device.getInterfacePath(&data, path, record)) {
      debugLog(u"SetupDevApi::getDevInfoByInterface getInterfacePath fail\n");
      return true;
    }
    const std::u16string found = wide::toLower(path);
    debugLog(u"SetupDevApi::getDevInfoByInterface  found_interface_path=%s\n", found);
    if (found != source) return true;
    matched = true;
    matchedRecord = record;
    // false stops the enumeration at the first match, and the matching record is kept for the
    // property read.
    return false;
  });
  if (!matched) return false;
  return device.getDevicePropertyData(matchedRecord, sys::DeviceInterfaces::SPDRP_PHYSICAL_DEVICE_OBJECT_NAME,
                                      deviceName);
}

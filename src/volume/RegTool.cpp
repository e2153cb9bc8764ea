/*
 * Writes a record of a mounted volume into HKEY_LOCAL_MACHINE through the platform's Registry
 * interface. setMountedParams makes sure the vendor key and the record key under it exist, then
 * sets the volume and device names as REG_SZ and the mount points as REG_MULTI_SZ;
 * clearMountedParams writes the same values empty. Each helper opens its key by path, acts and
 * closes it again, logging the Win32 error of a failure.
 */
#include "volume/RegTool.h"

#include <limits>

#include "common/MultiString.h"
#include "log/DebugLog.h"
#include "sys/Platform.h"

namespace {

using sys::Registry;

std::u16string withoutTrailingBackslash(const std::u16string& path) {
  // Drops one backslash only: "Software\" becomes "Software", and a path ending in two keeps one.
  if (!path.empty() && path.back() == u'\\') return path.substr(0, path.size() - 1);
  return path;
}

// `path` joined with `name` less one leading and one trailing backslash.
std::u16string joinKeyPath(const std::u16string& path, const std::u16string& name) {
  std::u16string part = name;
  // Example: "Software" and "\Sub\" give "Software\Sub"; an empty name or a lone backslash gives
  // the path unchanged.
  if (!part.empty() && part.front() == u'\\') part.erase(part.begin());
  if (!part.empty() && part.back() == u'\\') part.pop_back();
  if (part.empty()) return path;
  // A name joined to an empty path is a key right under the root.
  if (path.empty() || path.back() == u'\\') return path + part;
  return path + u'\\' + part;
}

// Bytes of a REG_SZ with its terminating zero, which c_str supplies: "ab" gives (2 + 1) * 2 = 6,
// and an empty string 2.
uint32_t stringBytes(const std::u16string& text) { return static_cast<uint32_t>((text.size() + 1) * 2); }

}  // namespace

bool RegTool::setMountedParams(const std::u16string& volumeGuidPath, const std::u16string& deviceName,
                               const std::vector<std::u16string>& mountPoints) {
  // KEY_WOW64_32KEY selects the 32-bit registry view on 64-bit Windows.
  const RegTool tool(Registry::HKEY_LOCAL_MACHINE, Registry::KEY_WOW64_32KEY);
  const std::u16string companyKey = u"Software\\Velkara Software";
  if (!tool.ensureKey(companyKey)) {
    debugLog(u"RegTool::setMountedParams failed to create HKLM\\[%s]\n", companyKey);
    return false;
  }
  const std::u16string recordKey = joinKeyPath(companyKey, u"Velkara Backup");
  if (!tool.ensureKey(recordKey)) {
    debugLog(u"RegTool::setMountedParams failed to create HKLM\\[%s]\n", recordKey);
    return false;
  }
  // A value that fails is logged but stops neither the others nor the result: true means only that
  // both keys exist.
  if (!tool.setParamValue(recordKey, u"MountedVolumeID", volumeGuidPath.c_str(), stringBytes(volumeGuidPath),
                          Registry::REG_SZ)) {
    debugLog(u"RegTool::setMountedParams setParamValue err for [MountedVolumeID]\n");
  }
  if (!tool.setParamValue(recordKey, u"MountedDeviceName", deviceName.c_str(), stringBytes(deviceName),
                          Registry::REG_SZ)) {
    debugLog(u"RegTool::setMountedParams setParamValue err for [MountedDeviceName]\n");
  }
  if (!tool.setMultiStringValue(recordKey, u"MountedDrives", mountPoints)) {
    debugLog(u"RegTool::setMountedParams setParamValue err for [MountedDrives]\n");
  }
  return true;
}

void RegTool::clearMountedParams() { setMountedParams(u"", u"", {}); }

bool RegTool::ensureKey(const std::u16string& keyPath) const {
  Registry& registry = sys::platform().registry();
  Registry::Key key = 0;
  // A key that opens with query access is left as it is; any failure to open, missing or denied,
  // falls back to creating it.
  if (registry.openKeyEx(root_, keyPath, Registry::KEY_QUERY_VALUE | extraAccess_, key) == 0) {
    registry.closeKey(key);
    return true;
  }
  return createFolder(keyPath, u"");
}

bool RegTool::createFolder(const std::u16string& keyPath, const std::u16string& subkeyName) const {
  // With an empty subkey name the trimmed path itself is created, which is how ensureKey uses it.
  const std::u16string path = joinKeyPath(withoutTrailingBackslash(keyPath), subkeyName);
  Registry& registry = sys::platform().registry();
  Registry::Key key = 0;
  const uint32_t error =
      registry.createKeyEx(root_, path, Registry::REG_OPTION_NON_VOLATILE, Registry::KEY_WRITE | extraAccess_, key);
  if (error != 0) {
    debugLog(u"RegTool::createFolder RegCreateKeyEx winerr=%d folder=%s\n", static_cast<int32_t>(error), path);
    return false;
  }
  registry.closeKey(key);
  return true;
}

bool RegTool::setParamValue(const std::u16string& keyPath, const std::u16string& valueName, const void* data,
                            uint32_t size, uint32_t type) const {
  // An empty key path is refused, so no value is set on the root itself; null data is refused too.
  if (valueName.empty() || keyPath.empty() || !data) return false;
  Registry& registry = sys::platform().registry();
  Registry::Key key = 0;
  uint32_t error =
      registry.openKeyEx(root_, withoutTrailingBackslash(keyPath), Registry::KEY_SET_VALUE | extraAccess_, key);
  if (error != 0) {
    debugLog(u"RegTool::setParamValue RegOpenKeyEx winerr=%d\n", static_cast<int32_t>(error));
    return false;
  }
  error = registry.setValueEx(key, valueName, type, data, size);
  registry.closeKey(key);
  if (error != 0) {
    debugLog(u"RegTool::setParamValue RegSetValueEx winerr=%d\n", static_cast<int32_t>(error));
    return false;
  }
  return true;
}

bool RegTool::setMultiStringValue(const std::u16string& keyPath, const std::u16string& valueName,
                                  const std::vector<std::u16string>& strings) const {
  std::u16string data = multi_string::join(strings);
  if (strings.empty()) data += u'\0';  // an empty list is stored as two zeros, as the system stores it
  // A list whose size does not fit a value is treated as one that cannot be allocated.
  const bool fits = data.size() <= std::numeric_limits<uint32_t>::max() / 2;
  // The size is in bytes, two per unit; a list too large passes null data, so setParamValue
  // returns false before opening any key.
  return setParamValue(keyPath, valueName, fits ? data.data() : nullptr, static_cast<uint32_t>(data.size() * 2),
                       Registry::REG_MULTI_SZ);
}

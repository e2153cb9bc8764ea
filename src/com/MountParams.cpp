/*
 * Builds a mount's parameters from its raw UTF-16 arguments. The constructor copies each text into
 * an optional: an empty image, base or debug path counts as absent, while the temp file and
 * password keep an empty string apart from null. The password is kept only when the encryption
 * flag is nonzero. It then reads the extra options and logs every field, with the password masked.
 */
#include "com/MountParams.h"

#include "com/OptionMap.h"
#include "log/DebugLog.h"

namespace {

// What the log shows of a password: whether one was given, never its text.
constexpr const char16_t* kPasswordMask = u"********";

// Null and "" both give nullopt, so a caller passing an empty path is treated as giving none.
std::optional<std::u16string> copyIfGiven(const char16_t* text) {
  if (text == nullptr || *text == 0) return std::nullopt;
  return std::u16string(text);
}

// Unlike copyIfGiven, an empty string is kept, so "" stays distinct from null.
std::optional<std::u16string> copyIfNotNull(const char16_t* text) {
  if (text == nullptr) return std::nullopt;
  return std::u16string(text);
}

const char16_t* orNull(const char16_t* text) { return text ? text : u"NULL"; }

}  // namespace

MountParams::MountParams(const char16_t* imageFilePath, const char16_t* baseImageFilePath, int16_t usingImageEncryption,
                         const char16_t* imageMasterPassword, const char16_t* debugLogPath, const char16_t* tempFile,
                         const char16_t* additionalOpts)
    : fileName_(copyIfGiven(imageFilePath)),
      baseFileName_(copyIfGiven(baseImageFilePath)),
      debugFile_(copyIfGiven(debugLogPath)),
      tempFile_(copyIfNotNull(tempFile)),
      password_(usingImageEncryption != 0 ? copyIfNotNull(imageMasterPassword) : std::nullopt) {
  // Options are read before logging so the log shows the parsed pid and network flag.
  readOptions(additionalOpts);
  log();
}

void MountParams::readOptions(const char16_t* additionalOpts) {
  // With no option string, pid_ and networkImage_ keep their initial values.
  if (additionalOpts == nullptr) return;
  const OptionMap options(additionalOpts, u'/', u'=');
  options.getUIntOption(u"/pid", pid_);
  networkImage_ = options.hasOption(u"/network");
}

void MountParams::log() const {
  // Three cases: no password logs "NULL", an empty one logs "", and any other, for example
  // "secret", logs ********.
  const char16_t* password = password_ ? (password_->empty() ? u"" : kPasswordMask) : u"NULL";
  debugLog(u"MountParams::MountParams getFileName=%s\n", orNull(getFileName()));
  debugLog(u"MountParams::MountParams getBaseFileName=%s\n", orNull(getBaseFileName()));
  debugLog(u"MountParams::MountParams getDebugFile=%s\n", orNull(getDebugFile()));
  debugLog(u"MountParams::MountParams getTempFile=%s\n", orNull(getTempFile()));
  debugLog(u"MountParams::MountParams getPassword=%s\n", password);
  debugLog(u"MountParams::MountParams getPid=%u\n", pid_);
  debugLog(u"MountParams::MountParams isNetworkImage=%s\n", networkImage_ ? u"true" : u"false");
}

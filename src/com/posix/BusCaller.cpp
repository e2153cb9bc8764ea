#include "com/posix/BusCaller.h"

#include <sdbus-c++/Error.h>
#include <sdbus-c++/Message.h>
#include <sdbus-c++/Types.h>

#include <map>

namespace {

// A credential of the reply that holds a 32-bit unsigned number.
std::optional<uint32_t> numberOf(const std::map<std::string, sdbus::Variant>& credentials, const std::string& name) {
  const auto found = credentials.find(name);
  if (found == credentials.end() || !found->second.containsValueOfType<uint32_t>()) return std::nullopt;
  return found->second.get<uint32_t>();
}

// The user and process of each connection that called, as the daemon said:
// a round trip to the daemon per call would let a client that floods the
// service with calls hold up every other caller's. Kept while the connection
// lives (unique names are never reused); emptied when it grows past a bound.
struct Credentials {
  uint32_t uid;
  uint32_t pid;
};
constexpr size_t kMaxRemembered = 4096;

std::map<std::string, Credentials>& remembered() {
  static std::map<std::string, Credentials> credentials;
  return credentials;
}

std::optional<Credentials> askDaemon(sdbus::IProxy& busDaemon, const std::string& sender) {
  try {
    sdbus::MethodCall query = busDaemon.createMethodCall("org.freedesktop.DBus", "GetConnectionCredentials");
    query << sender;
    sdbus::MethodReply reply = busDaemon.callMethod(query, BusCaller::kQueryTimeout);
    std::map<std::string, sdbus::Variant> credentials;
    reply >> credentials;
    const std::optional<uint32_t> uid = numberOf(credentials, "UnixUserID");
    const std::optional<uint32_t> pid = numberOf(credentials, "ProcessID");
    if (!uid || !pid) return std::nullopt;
    return Credentials{*uid, *pid};
  } catch (const sdbus::Error&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<BusCaller> BusCaller::identify(sdbus::IProxy& busDaemon, const std::string& sender) {
  std::map<std::string, Credentials>& known = remembered();
  auto found = known.find(sender);
  if (found == known.end()) {
    const std::optional<Credentials> asked = askDaemon(busDaemon, sender);
    if (!asked) return std::nullopt;
    if (known.size() >= kMaxRemembered) known.clear();
    found = known.emplace(sender, *asked).first;
  }
  return BusCaller(sender, found->second.uid, found->second.pid);
}

void BusCaller::forget(const std::string& sender) { remembered().erase(sender); }

std::optional<sys::posix::Identity> BusCaller::identityOf(uint32_t pid, uint32_t uid) {
  std::optional<sys::posix::Identity> identity = sys::posix::readProcessIdentity(pid);
  if (!identity || identity->uid != uid) return std::nullopt;
  return identity;
}

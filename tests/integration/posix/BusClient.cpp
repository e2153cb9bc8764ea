/*
 * Drives the mount service over D-Bus from the test's side. Each call makes a fresh proxy on the
 * client's one connection, addressed to the service's name and the object path given, names the
 * interface, and blocks for the typed reply until its timeout. A client that reads runs the
 * connection's event loop on a thread of its own, where onSignal records connection-point signals
 * under the mutex for the event getters to copy out. Objects come from createInstance, and mount
 * and umount share the fixed tag "my_tag", so umount finds what mount made.
 */
#include "BusClient.h"

namespace {

constexpr char kService[] = "com.velkara.MountService";
constexpr char kClassObject[] = "/com/velkara/MountService/VirtualDisk";
constexpr char kClassFactory[] = "com.velkara.MountService.ClassFactory";
constexpr char kVirtualDisk[] = "com.velkara.MountService.VirtualDisk";
constexpr char kConnectionPoint[] = "com.velkara.MountService.ConnectionPoint";
constexpr std::chrono::seconds kCallTimeout{60};

// callback_context, which the service ignores.
sdbus::Variant noContext() { return sdbus::Variant(std::string()); }

}  // namespace

BusClient::BusClient(const std::string& address, Reading reading)
    : connection_(sdbus::createSessionBusConnectionWithAddress(address)), reading_(reading) {
  // A client that never reads adds no match and starts no loop, so signals sent to it are neither
  // recorded nor read.
  if (reading_ == Reading::Never) return;
  // The match takes every signal on the connection-point interface, whatever its object or member;
  // onSignal keeps only two members and drops the rest.
  signals_ = connection_->addMatch(std::string("type='signal',interface='") + kConnectionPoint + "'",
                                   [this](sdbus::Message& signal) { onSignal(signal); });
  connection_->enterEventLoopAsync();
}

BusClient::~BusClient() {
  // Leaving the loop before the slot goes stops the thread that runs onSignal before the match is
  // released.
  if (reading_ == Reading::Always) connection_->leaveEventLoop();
  signals_.reset();
}

bool BusClient::serviceOnBus() {
  const std::unique_ptr<sdbus::IProxy> bus =
      sdbus::createProxy(*connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
  bool owned = false;
  // The bus daemon itself answers, so this holds as soon as the name is owned, before any object
  // of the service is reached.
  bus->callMethod("NameHasOwner").onInterface("org.freedesktop.DBus").withArguments(kService).storeResultsTo(owned);
  return owned;
}

std::unique_ptr<sdbus::IProxy> BusClient::proxy(const std::string& object) {
  return sdbus::createProxy(*connection_, kService, object);
}

std::string BusClient::createInstance() {
  sdbus::ObjectPath path;
  // CreateInstance on the class object returns the path of a new VirtualDisk object, which the
  // other calls take as `object`.
  proxy(kClassObject)
      ->callMethod("CreateInstance")
      .onInterface(kClassFactory)
      .withTimeout(kCallTimeout)
      .storeResultsTo(path);
  return path;
}

int32_t BusClient::mount(const std::string& object, const std::string& image) {
  int32_t result = 0;
  // Nine arguments: the image, an empty string, the tag "my_tag" that umount passes too, false,
  // four empty strings and an empty callback_context; the wait is kMountTimeout, 180 s rather than
  // 60 s.
  proxy(object)
      ->callMethod("Mount")
      .onInterface(kVirtualDisk)
      .withTimeout(kMountTimeout)
      .withArguments(image, std::string(), std::string("my_tag"), false, std::string(), std::string(), std::string(),
                     std::string(), noContext())
      .storeResultsTo(result);
  return result;
}

int32_t BusClient::umount(const std::string& object) {
  int32_t result = 0;
  proxy(object)
      ->callMethod("Umount")
      .onInterface(kVirtualDisk)
      .withTimeout(kCallTimeout)
      .withArguments(std::string("my_tag"), noContext())
      .storeResultsTo(result);
  return result;
}

std::pair<int32_t, sdbus::Variant> BusClient::enumMounted(const std::string& object) {
  int32_t result = 0;
  sdbus::Variant context;
  proxy(object)
      ->callMethod("EnumMounted")
      .onInterface(kVirtualDisk)
      .withTimeout(kCallTimeout)
      .storeResultsTo(result, context);
  return {result, context};
}

size_t BusClient::sendEnumMounted(const std::string& object, size_t count, Replies replies) {
  // The proxy is made on the first call and kept, so a later flood reuses that object even when
  // `object` differs.
  if (!flooded_) flooded_ = proxy(object);
  for (size_t sent = 0; sent < count; ++sent) {
    try {
      // Unwanted sends each call flagged as needing no reply; Awaited sends it asynchronously with
      // a handler that drops whatever comes back.
      if (replies == Replies::Unwanted) {
        flooded_->callMethod("EnumMounted").onInterface(kVirtualDisk).dontExpectReply();
      } else {
        flooded_->callMethodAsync("EnumMounted")
            .onInterface(kVirtualDisk)
            .withTimeout(kCallTimeout)
            .uponReplyInvoke([](const sdbus::Error*, int32_t, sdbus::Variant) {});
      }
    } catch (const sdbus::Error&) {
      return sent;  // the connection's own queue is full
    }
  }
  return count;
}

void BusClient::release(const std::string& object) {
  // No result is stored; the call goes out when the temporary invoker ends with the statement, and
  // an error reply still throws.
  proxy(object)->callMethod("Release").onInterface(kVirtualDisk).withTimeout(kCallTimeout);
}

std::pair<int32_t, uint32_t> BusClient::advise(const std::string& object) {
  int32_t result = 0;
  uint32_t cookie = 0;
  proxy(object)
      ->callMethod("Advise")
      .onInterface(kConnectionPoint)
      .withTimeout(kCallTimeout)
      .storeResultsTo(result, cookie);
  return {result, cookie};
}

int32_t BusClient::unadvise(const std::string& object, uint32_t cookie) {
  int32_t result = 0;
  proxy(object)
      ->callMethod("Unadvise")
      .onInterface(kConnectionPoint)
      .withTimeout(kCallTimeout)
      .withArguments(cookie)
      .storeResultsTo(result);
  return result;
}

std::vector<sdbus::Struct<std::string, uint32_t>> BusClient::enumConnections(const std::string& object) {
  std::vector<sdbus::Struct<std::string, uint32_t>> connections;
  proxy(object)
      ->callMethod("EnumConnections")
      .onInterface(kConnectionPoint)
      .withTimeout(kCallTimeout)
      .storeResultsTo(connections);
  return connections;
}

void BusClient::sendNameLeft(const std::string& destination, const std::string& name) {
  const std::unique_ptr<sdbus::IObject> bus = sdbus::createObject(*connection_, "/org/freedesktop/DBus");
  sdbus::Signal signal = bus->createSignal("org.freedesktop.DBus", "NameOwnerChanged");
  signal.setDestination(destination);
  // The arguments are name, old owner, new owner; an empty new owner marks the name as gone, and
  // setDestination delivers it to that one connection instead of broadcasting it.
  signal << name << name << std::string();
  signal.send();
}

void BusClient::ownServiceName() { connection_->requestName(kService); }

std::vector<BusClient::EnumMountedEvent> BusClient::enumMountedEvents() {
  const std::lock_guard<std::mutex> guard(mutex_);
  // A copy is taken under the mutex, so the caller can read it while the loop thread keeps
  // appending.
  return enumMounted_;
}

std::vector<BusClient::ProgressEvent> BusClient::progressEvents() {
  const std::lock_guard<std::mutex> guard(mutex_);
  return progress_;
}

void BusClient::onSignal(sdbus::Message& signal) {
  const std::lock_guard<std::mutex> guard(mutex_);
  if (signal.getMemberName() == "OnEnumMounted") {
    // The path tells which VirtualDisk object sent the signal; the tag and then the image path are
    // read in that order.
    EnumMountedEvent event{signal.getPath(), {}, {}};
    signal >> event.mountTag >> event.imagePath;
    enumMounted_.push_back(event);
  } else if (signal.getMemberName() == "OnImageIndexProgress") {
    ProgressEvent event{signal.getPath(), 0, 0, 0, {}, {}};
    sdbus::Variant userData;
    signal >> event.imagePartNumber >> event.totalSectors >> event.sectorsProcessed >> userData;
    // The variant is kept as its type signature, and its text only when that is "s"; an int32
    // variant, say, gives type "i" and empty userData.
    event.userDataType = userData.peekValueType();
    if (event.userDataType == "s") event.userData = userData.get<std::string>();
    progress_.push_back(event);
  }
}

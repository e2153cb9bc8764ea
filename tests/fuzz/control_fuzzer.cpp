// The driver's control requests, both ways. As vkvd receives one: the
// message's framing, then the request itself (the driver GUID, disconnect,
// the active device; a connect's record is parsed and written back, but no
// disk is made). As the service receives the answer: the reply's framing,
// then what the service reads out of an active-device reply.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "ConnectRecord.h"
#include "DiskDriver.h"
#include "DriverControl.h"
#include "DriverLog.h"
#include "FuzzWorkDirectory.h"
#include "RuntimeDirectory.h"
#include "device/DriverRecords.h"
#include "sys/posix/DeviceProtocol.h"

namespace protocol = sys::posix::device_protocol;

namespace {

uint32_t subCommandOf(std::span<const uint8_t> input) {
  return input.size() < 4 ? 0 : input[0] | input[1] << 8 | input[2] << 16 | static_cast<uint32_t>(input[3]) << 24;
}

struct Driver {
  std::shared_ptr<DriverLog> log;
  std::unique_ptr<RuntimeDirectory> runtime;
  std::unique_ptr<DiskDriver> driver;
};

DiskDriver& driver() {
  static Driver made = [] {
    Driver d;
    setenv("VKBVD_RUNTIME_DIR", (fuzzWorkDirectory() + "/run").c_str(), 1);
    d.log = DriverLog::open(fuzzWorkDirectory() + "/vkvd.log");
    if (!d.log) std::abort();
    d.runtime = RuntimeDirectory::open(*d.log);
    if (!d.runtime) std::abort();
    d.driver = std::make_unique<DiskDriver>(*d.runtime, nullptr, d.log);
    return d;
  }();
  return *made.driver;
}

void receiveRequest(std::span<const uint8_t> message) {
  protocol::ControlRequestHeader header{};
  if (protocol::requestRefusal(message, message.size(), header)) return;
  const std::span<const uint8_t> input = message.subspan(sizeof(header), header.inputSize);
  if (header.controlCode == driver_control::kControlCode && subCommandOf(input) == driver_control::CMD_CONNECT_DEVICE) {
    const std::optional<ConnectRecord> record = ConnectRecord::parse(input);
    if (!record) return;
    std::vector<uint8_t> written(ConnectRecord::kSize);
    record->writeFields(written.data());
    const std::optional<ConnectRecord> again = ConnectRecord::parse(written);
    if (!again || again->connectionTag != record->connectionTag || again->imagePath != record->imagePath ||
        again->volumeSize != record->volumeSize || again->sectorSize != record->sectorSize) {
      std::abort();
    }
    return;
  }
  const DiskDriver::Reply reply = driver().handle(header.controlCode, input, header.outputSize, {0, 0});
  if (reply.output.size() > header.outputSize) std::abort();
}

void receiveReply(std::span<const uint8_t> message, uint32_t outputSize) {
  protocol::ControlReplyHeader header{};
  if (!protocol::replyHolds(message, message.size(), outputSize, header)) return;
  if (header.bytesReturned > outputSize || message.size() != sizeof(header) + header.bytesReturned) std::abort();
  // The service reads an active-device reply in a buffer of its whole size.
  std::vector<uint8_t> reply(driver_records::kActiveDeviceReplySize);
  const auto output = message.subspan(sizeof(header));
  std::copy(output.begin(), output.begin() + std::min(output.size(), reply.size()), reply.begin());
  if (driver_records::replyCount(reply.data()) != 0) {
    const DevInfo first = driver_records::replyFirstDevice(reply.data());
    if (first.connection_tag.size() > driver_records::kTagUnits ||
        first.image_path.size() > driver_records::kPathUnits) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  const bool asReply = input.ConsumeBool();
  const auto outputSize = input.ConsumeIntegralInRange<uint32_t>(0, protocol::kMaxPayload);
  const std::vector<uint8_t> message = input.ConsumeRemainingBytes<uint8_t>();
  if (asReply) {
    receiveReply(message, outputSize);
  } else {
    receiveRequest(message);
  }
  return 0;
}

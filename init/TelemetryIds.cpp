//===- init/TelemetryIds.cpp - Machine and session identifiers ------------===//
#include "init/TelemetryIds.h"

#include "runtime/Support.h"

#include "llvm/Support/BLAKE3.h"
#include "llvm/Support/Base64.h"

#include <algorithm>
#include <array>

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <sys/socket.h>

namespace Q {

std::vector<std::string> getHardwareAddresses() {
  std::vector<std::string> addresses;
  struct ifaddrs *list = nullptr;
  if (::getifaddrs(&list) != 0)
    return addresses;
  static const char Hex[] = "0123456789ABCDEF";
  for (const struct ifaddrs *entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_PACKET)
      continue;
    const auto *link = reinterpret_cast<const struct sockaddr_ll *>(entry->ifa_addr);
    std::string text;
    text.reserve(17);
    for (int i = 0; i < 6; ++i) {
      if (i)
        text += ':';
      text += Hex[link->sll_addr[i] >> 4];
      text += Hex[link->sll_addr[i] & 15];
    }
    addresses.push_back(std::move(text));
  }
  ::freeifaddrs(list);
  return addresses;
}

std::string encodeBase64Url(const void *data, size_t size) {
  std::string text = llvm::encodeBase64(llvm::ArrayRef<uint8_t>(static_cast<const uint8_t *>(data), size));
  for (char &c : text) {
    if (c == '+')
      c = '-';
    else if (c == '/')
      c = '_';
  }
  while (!text.empty() && text.back() == '=')
    text.pop_back();
  return text;
}

TelemetryIds computeTelemetryIds(std::vector<std::string> hardwareAddresses, llvm::ArrayRef<uint8_t> randomBytes) {
  // Sorted, so the identifier does not depend on the order the system lists
  // its interfaces in.
  std::sort(hardwareAddresses.begin(), hardwareAddresses.end());
  llvm::BLAKE3 hasher;
  for (const std::string &address : hardwareAddresses)
    hasher.update(llvm::StringRef(address));
  TelemetryIds ids;
  // Taking a digest leaves the hasher as it was: the session digest covers
  // the addresses followed by the random bytes.
  llvm::BLAKE3Result<> machine = hasher.final();
  ids.machineId = encodeBase64Url(machine.data(), machine.size());
  hasher.update(randomBytes);
  llvm::BLAKE3Result<> session = hasher.final();
  ids.sessionId = encodeBase64Url(session.data(), session.size());
  return ids;
}

const TelemetryIds &getTelemetryIds() {
  static const TelemetryIds ids = [] {
    std::array<uint8_t, 32> random{};
    // A failing random source leaves the bytes zero; the session identifier
    // then equals on every such process, which is all it can be.
    (void)fillRandomBytes(random.data(), random.size());
    return computeTelemetryIds(getHardwareAddresses(), random);
  }();
  return ids;
}

} // namespace Q

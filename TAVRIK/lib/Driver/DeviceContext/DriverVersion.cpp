//===- TAVRIK/lib/Driver/DeviceContext/DriverVersion.cpp - Driver versions -===//
#include "TAVRIK/lib/Driver/DeviceContext/DriverVersion.h"

#include <cstdio>

namespace Q::Driver {

DriverVersion::DriverVersion(llvm::StringRef versionText) : text(versionText.str()) {
  // sscanf stops at the first piece that is missing and leaves the rest 0.
  std::sscanf(text.c_str(), "%d.%d.%d", &major, &minor, &patch);
}

} // namespace Q::Driver

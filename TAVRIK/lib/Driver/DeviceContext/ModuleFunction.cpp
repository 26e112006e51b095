//===- TAVRIK/lib/Driver/DeviceContext/ModuleFunction.cpp - Loaded modules -===//
#include "TAVRIK/lib/Driver/DeviceContext/ModuleFunction.h"

namespace Q::Driver {

ModuleFunction::~ModuleFunction() = default;

} // namespace Q::Driver

//===- AIRFunctionWriter.cpp - Function blocks of AIR bitcode -------------===//

#include "PLIX/air/AIRModuleWriter.h"

namespace Q::PLIX::air {

void AIRModuleBitcodeWriter::writeFunctionBlocks() {
  // Function definitions are refused before writing starts, so there is no
  // body to write yet.
}

} // namespace Q::PLIX::air

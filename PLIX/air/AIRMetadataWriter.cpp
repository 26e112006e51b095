//===- AIRMetadataWriter.cpp - Metadata of AIR bitcode --------------------===//

#include "PLIX/air/AIRModuleWriter.h"

namespace Q::PLIX::air {

void AIRModuleBitcodeWriter::writeModuleMetadata() {
  // Named metadata and attachments are refused before writing starts, so
  // there is no metadata to write yet.
}

} // namespace Q::PLIX::air

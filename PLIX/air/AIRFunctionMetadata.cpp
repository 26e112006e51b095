//===- AIRFunctionMetadata.cpp - Metadata in function blocks --------------===//
//
// The metadata of function bodies: local metadata, debug locations and
// attachments. Modules that carry any are refused before writing starts, so
// these write nothing; the metadata writer replaces them.
//
//===----------------------------------------------------------------------===//

#include "PLIX/air/AIRModuleWriter.h"

namespace Q::PLIX::air {

void AIRModuleBitcodeWriter::writeFunctionMetadata(const Function &) {}

void AIRModuleBitcodeWriter::writeDebugLocation(const Instruction &, const DILocation *&) {}

void AIRModuleBitcodeWriter::writeFunctionMetadataAttachment(const Function &) {}

} // namespace Q::PLIX::air

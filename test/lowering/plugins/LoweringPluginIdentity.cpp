//===- test/lowering/plugins/LoweringPluginIdentity.cpp - Who a plug-in is ===//
//
// Compiled once per plug-in with PLUGIN_NAME, PLUGIN_ARCH and PLUGIN_NULL.
//
//===----------------------------------------------------------------------===//
#include "LoweringPluginIdentity.h"

const char *const PluginName = PLUGIN_NAME;
const llvm::Triple::ArchType PluginArch = llvm::Triple::PLUGIN_ARCH;
const bool PluginOffersNone = PLUGIN_NULL;

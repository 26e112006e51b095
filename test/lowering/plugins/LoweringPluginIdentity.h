//===- test/lowering/plugins/LoweringPluginIdentity.h - Who a plug-in is --===//
//
// What tells the test plug-ins apart. The lowering itself is compiled once;
// each plug-in links it with its own LoweringPluginIdentity.cpp, compiled
// with the definitions PLUGIN_NAME, PLUGIN_ARCH and PLUGIN_NULL.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TEST_LOWERING_PLUGINS_LOWERINGPLUGINIDENTITY_H
#define XELRT_TEST_LOWERING_PLUGINS_LOWERINGPLUGINIDENTITY_H

#include "llvm/TargetParser/Triple.h"

/// The lowering's name.
extern const char *const PluginName;
/// The architecture whose targets the lowering supports.
extern const llvm::Triple::ArchType PluginArch;
/// True: the plug-in's entry point offers no lowering.
extern const bool PluginOffersNone;

#endif

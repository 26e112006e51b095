//===- PLIX/backends/PluginObjectList.h - Once-only plug-in object lists -*- C++ -*-===//
//
// Each kind of plug-in object (back ends, traits, lowerings) has its own list:
// the plug-in libraries opened for it and the non-null objects their entry
// point returned, in library order. A list is loaded once per process, on its
// first use, and released by an exit handler, so the objects are dropped
// before the libraries that own them are closed.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_PLIX_BACKENDS_PLUGINOBJECTLIST_H
#define XELRT_PLIX_BACKENDS_PLUGINOBJECTLIST_H

#include "PLIX/backends/CompilerPluginLibrary.h"

#include "llvm/ADT/StringRef.h"

#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

namespace Q::PLIX {

template <typename T> struct PluginObjectList {
  CompilerPluginLibraries libraries;
  std::vector<T *> objects;
};

namespace detail {

template <typename T> PluginObjectList<T> *&pluginListPointer() {
  static PluginObjectList<T> *List = nullptr;
  return List;
}

template <typename T> void closePluginList() {
  PluginObjectList<T> *list = std::exchange(pluginListPointer<T>(), nullptr);
  if (!list)
    return;
  list->objects = {};
  for (std::unique_ptr<CompilerPluginLibrary> &library : list->libraries)
    library.reset();
  delete list;
}

} // namespace detail

/// The list of T objects from the entry point \p entryPoint, loaded on the
/// first call (the entry point of that call counts); empty once the exit
/// handler ran.
template <typename T> const PluginObjectList<T> &loadPluginList(llvm::StringRef entryPoint) {
  // Thread-safe once-only initialisation: concurrent first callers wait.
  static PluginObjectList<T> *const Loaded = [&] {
    auto *list = new PluginObjectList<T>();
    list->objects = loadPluginEntryObjects<T>(list->libraries, entryPoint);
    detail::pluginListPointer<T>() = list;
    std::atexit(detail::closePluginList<T>);
    return list;
  }();
  static const PluginObjectList<T> Empty;
  return detail::pluginListPointer<T>() ? *Loaded : Empty;
}

} // namespace Q::PLIX

#endif

//===- test/backends/PluginTest.cpp - Compiler plug-in libraries ----------===//
//
// Each scenario runs in its own process with its own environment (CTest), as
// the plug-in lists are loaded once per process. Which plug-ins loaded is
// observed through the dynamic loader (RTLD_NOLOAD) and the objects they
// contribute.
//
//===----------------------------------------------------------------------===//
#include "PLIX/backends/CompilerPluginLibrary.h"
#include "PLIX/backends/PluginTargets.h"
#include "PLIX/backends/TargetBackend.h"
#include "PLIX/backends/TargetTraits.h"

#include "llvm/TargetParser/Triple.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <dlfcn.h>

using namespace Q;
using namespace Q::PLIX;

namespace {

const llvm::Triple Riscv64("riscv64-unknown-linux-gnu");
const llvm::Triple Riscv32("riscv32-unknown-elf");
const llvm::Triple X86("x86_64-unknown-linux-gnu");

bool isLoaded(const char *path) {
  void *handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  if (handle)
    dlclose(handle);
  return handle != nullptr;
}

TargetBackend &pluginEntry() {
  for (const auto &backend : getTargetBackendRegistry())
    if (backend->getName() == "plugin")
      return *backend;
  std::abort();
}

/// The first registered back end for \p triple, as a compiler selects it.
std::string selectedBackend(const llvm::Triple &triple) {
  for (const auto &entry : getTargetBackendRegistry())
    if (TargetBackend *backend = entry->getBackendFor(triple))
      return backend->getName().str();
  return "";
}

std::string lookedUpTraits(const llvm::Triple &triple) {
  Result<const TargetTraits *> traits = lookupTargetTraits(getTargetTraitsRegistry(), triple);
  return traits ? (*traits)->getName().str() : std::string("error: ") + traits.errorText();
}

template <typename T> std::vector<std::string> names(const std::vector<T *> &objects) {
  std::vector<std::string> result;
  for (T *object : objects)
    result.push_back(object->getName().str());
  return result;
}

using Names = std::vector<std::string>;

/// CTest cannot pass a ";" inside one variable, so the scenarios write the
/// plug-in lists with ","; restored before the library reads anything.
class RestoreListSeparators : public ::testing::Environment {
  void SetUp() override {
    for (const char *name : {"VORLANT_COMPILER_PLUGINS", "VORLANT_VEXA_ZARVO_VEXA_PLUGIN_PATHS"})
      if (const char *value = std::getenv(name)) {
        std::string list = value;
        std::replace(list.begin(), list.end(), ',', ';');
        setenv(name, list.c_str(), 1);
      }
  }
};
::testing::Environment *const ListSeparators = ::testing::AddGlobalTestEnvironment(new RestoreListSeparators);

TEST(PluginScenario, ConfigurationWinsOverTheEnvironment) {
  EXPECT_FALSE(isLoaded(PLUGIN_ALPHA)) << "nothing is opened before the first use";
  EXPECT_EQ(selectedBackend(Riscv64), "alpha");
  EXPECT_TRUE(isLoaded(PLUGIN_ALPHA));
  EXPECT_TRUE(isLoaded(PLUGIN_TRAITS_ONLY));
  EXPECT_FALSE(isLoaded(PLUGIN_BETA)) << "the environment's list is ignored";
  EXPECT_FALSE(pluginEntry().supportsTarget(Riscv64));

  // The traits-only library contributes traits but no back end.
  EXPECT_EQ(names(getPluginBackends()), (Names{"alpha"}));
  EXPECT_EQ(names(getPluginTargetTraits()), (Names{"alpha", "traits-only"}));
  EXPECT_EQ(getLoadedCompilerPluginPaths(), (Names{PLUGIN_ALPHA, PLUGIN_TRAITS_ONLY}));

  // Plug-in traits win over the host's although the host comes first.
  EXPECT_EQ(lookedUpTraits(X86), "traits-only");
  EXPECT_EQ(lookedUpTraits(Riscv64), "alpha");
  EXPECT_EQ(selectedBackend(X86), "host");

  // Loading happens once: a library configured later is not seen.
  setenv("VORLANT_VEXA_ZARVO_VEXA_PLUGIN_PATHS", PLUGIN_BETA, 1);
  setenv("VORLANT_COMPILER_PLUGINS", PLUGIN_BETA, 1);
  EXPECT_EQ(selectedBackend(Riscv64), "alpha");
  EXPECT_EQ(lookedUpTraits(Riscv64), "alpha");
  EXPECT_FALSE(isLoaded(PLUGIN_BETA));
}

TEST(PluginScenario, EnvironmentListInOrder) {
  Config config;
  EXPECT_TRUE(getCompilerPluginPathsFromConfig(config).empty());
  CompilerPluginLibraries libraries;
  loadCompilerPluginLibraries(libraries);
  Names paths;
  for (const auto &library : libraries)
    paths.push_back(library->getPath());
  EXPECT_EQ(paths, (Names{PLUGIN_BETA, PLUGIN_ALPHA})) << "a path that does not open is skipped";

  // Both accept riscv64: the one listed first wins, for back ends and traits.
  EXPECT_EQ(selectedBackend(Riscv64), "beta");
  EXPECT_EQ(lookedUpTraits(Riscv64), "beta");
  EXPECT_EQ(names(getPluginBackends()), (Names{"beta", "alpha"}));
}

TEST(PluginScenario, EmptyEnvironmentOpensNothing) {
  EXPECT_EQ(selectedBackend(Riscv32), "");
  EXPECT_TRUE(getLoadedCompilerPluginPaths().empty());
  EXPECT_FALSE(isLoaded("libvexa-compiler-plugin.so")) << "not even the default name";
}

TEST(PluginScenario, DefaultNameIsTried) {
  EXPECT_EQ(selectedBackend(Riscv32), "default-plugin");
  EXPECT_EQ(getLoadedCompilerPluginPaths(), (Names{"libvexa-compiler-plugin.so"}));
}

TEST(PluginScenario, NoPluginAnywhere) {
  for (const llvm::Triple &triple : {Riscv32, Riscv64, X86, llvm::Triple("nvptx64-nvidia-cuda")})
    EXPECT_EQ(pluginEntry().getBackendFor(triple), nullptr) << triple.str();
  EXPECT_TRUE(getLoadedCompilerPluginPaths().empty());
  EXPECT_EQ(lookedUpTraits(Riscv64), "error: target 'riscv64-unknown-linux-gnu' is not supported by this build");
}

TEST(PluginScenario, PluginTraitsNeedThePackage) {
  EXPECT_EQ(lookedUpTraits(X86), "error: please install ZARVO for accelerator support");
}

// A list of separators only names no library: nothing opens, and the default
// name is not tried in its place.
TEST(PluginScenario, SeparatorsOnlyOpenNothing) {
  EXPECT_EQ(selectedBackend(Riscv32), "");
  EXPECT_TRUE(getLoadedCompilerPluginPaths().empty());
  EXPECT_FALSE(isLoaded("libvexa-compiler-plugin.so"));
}

// The key as a line of the configuration file wins over the environment.
TEST(PluginScenario, ConfigurationFileNamesThePlugins) {
  EXPECT_EQ(selectedBackend(Riscv64), "alpha");
  EXPECT_EQ(getLoadedCompilerPluginPaths(), (Names{PLUGIN_ALPHA}));
  EXPECT_FALSE(isLoaded(PLUGIN_BETA));
}

// A library whose entry-point names are data objects contributes nothing
// and is never called into; the libraries after it still count.
TEST(PluginScenario, DataObjectsAreNotCalled) {
  EXPECT_EQ(selectedBackend(Riscv64), "alpha");
  EXPECT_EQ(lookedUpTraits(Riscv64), "alpha");
  EXPECT_EQ(names(getPluginBackends()), (Names{"alpha"}));
  EXPECT_EQ(names(getPluginTargetTraits()), (Names{"alpha"}));
  EXPECT_EQ(getLoadedCompilerPluginPaths(), (Names{PLUGIN_DATA, PLUGIN_ALPHA}));

  void *handle = dlopen(PLUGIN_DATA, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr);
  EXPECT_TRUE(resolvePluginSymbol(handle, "Q_PLIX_getTargetTraits")) << "the name is there";
  Result<void *> entry = resolvePluginFunction(handle, "Q_PLIX_getTargetTraits");
  ASSERT_FALSE(entry);
  EXPECT_STREQ(entry.errorText(), "failed to resolve Q_PLIX_getTargetTraits: the symbol is not a function");
  dlclose(handle);
}

// The library selects plug-in objects by their supportsTarget and returns
// them: what a plug-in object's own getTraitsFor or getBackendFor would
// answer (a decoy in the test plug-ins) is never handed out.
TEST(PluginScenario, PlugInObjectsAreSelectedNotAsked) {
  EXPECT_EQ(selectedBackend(Riscv64), "beta");
  EXPECT_EQ(lookedUpTraits(Riscv64), "beta");
  for (TargetTraits *traits : getPluginTargetTraits())
    EXPECT_EQ(traits->getTraitsFor(Riscv64)->getName(), traits->getName().str() + "-decoy");
}

TEST(PluginSymbols, ResolutionFailuresNameTheSymbol) {
  void *handle = dlopen(PLUGIN_TRAITS_ONLY, RTLD_NOW);
  ASSERT_NE(handle, nullptr);
  Result<void *> traits = resolvePluginSymbol(handle, "Q_PLIX_getTargetTraits");
  EXPECT_TRUE(traits);
  Result<void *> function = resolvePluginFunction(handle, "Q_PLIX_getTargetTraits");
  ASSERT_TRUE(function) << function.errorText();
  EXPECT_EQ(*function, *traits);
  Result<void *> missing = resolvePluginFunction(handle, "Q_PLIX_getTargetBackend");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(llvm::StringRef(missing.errorText()).starts_with("failed to resolve Q_PLIX_getTargetBackend"));
  Result<void *> backend = resolvePluginSymbol(handle, "Q_PLIX_getTargetBackend");
  ASSERT_FALSE(backend);
  llvm::StringRef message = backend.errorText();
  EXPECT_TRUE(message.starts_with("failed to resolve Q_PLIX_getTargetBackend")) << message.str();
  // The loader's own text follows the name directly.
  EXPECT_TRUE(message.contains("undefined symbol: Q_PLIX_getTargetBackend")) << message.str();
  dlclose(handle);
}

TEST(PluginSymbols, ConfiguredPathsSplitAtSemicolons) {
  // The key's value by the configuration's lookup order (here: the
  // environment form of the key).
  setenv("VORLANT_VEXA_ZARVO_VEXA_PLUGIN_PATHS", "a.so;;b.so; c.so ;", 1);
  llvm::SmallVector<std::string> paths = getCompilerPluginPathsFromConfig(Config());
  unsetenv("VORLANT_VEXA_ZARVO_VEXA_PLUGIN_PATHS");
  EXPECT_EQ(Names(paths.begin(), paths.end()), (Names{"a.so", "b.so", " c.so "}));
}

} // namespace

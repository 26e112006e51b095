//===- bench/ConfigBench.cpp - Configuration getters beside their floor ---===//
//
// A getter on a key that comes from the file, from the environment and from
// the derived-path table, beside a plain getenv and a string-map lookup.
// Every getter consults the overrides (under their mutex), the environment
// and the derived-path table before the copy's own entries.
//
//===----------------------------------------------------------------------===//
#include "init/Config.h"

#include "llvm/ADT/StringMap.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/raw_ostream.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

namespace {

// A private home with "vorlant.cfg", a runfiles tree holding the engine
// library, and one variable; removed at exit.
struct BenchSetup {
  BenchSetup() {
    llvm::SmallString<128> dir;
    if (llvm::sys::fs::createUniqueDirectory("xelrt-config-bench", dir))
      std::abort();
    root = std::string(dir);
    llvm::sys::fs::create_directories(root + "/home");
    llvm::sys::fs::create_directories(root + "/tree/_main/zarvo/internal");
    write(root + "/home/vorlant.cfg", "[bench]\nfrom_file = file-value\n");
    write(root + "/tree/_main/zarvo/internal/libzarvo.so", "");
    ::setenv("VORLANT_HOME", (root + "/home").c_str(), 1);
    ::setenv("TEST_SRCDIR", (root + "/tree").c_str(), 1);
    ::unsetenv("RUNFILES_MANIFEST_FILE");
    ::unsetenv("RUNFILES_DIR");
    ::unsetenv("VORLANT_DEBUG");
    ::setenv("VORLANT_BENCH_FROM_ENV", "env-value", 1);
    Q::Result<Q::Config> loaded = Q::loadConfigOnce();
    if (!loaded) {
      llvm::errs() << loaded.errorText() << "\n";
      std::abort();
    }
    config = loaded.takeValue();
    if (Q::lookupConfigValueWithSource(config, "bench.from_file").source != Q::ConfigSource::File ||
        Q::lookupConfigValueWithSource(config, "bench.from_env").source != Q::ConfigSource::Environment ||
        Q::lookupConfigValueWithSource(config, "zarvo.lib_path").source != Q::ConfigSource::Derived)
      std::abort();
    map["bench.from_file"] = "file-value";
  }
  ~BenchSetup() { llvm::sys::fs::remove_directories(root); }

  static void write(const std::string &path, llvm::StringRef text) {
    std::error_code error;
    llvm::raw_fd_ostream out(path, error, llvm::sys::fs::CD_CreateNew);
    if (error)
      std::abort();
    out << text;
  }

  std::string root;
  Q::Config config;
  llvm::StringMap<std::string> map;
};

BenchSetup &setup() {
  static BenchSetup instance;
  return instance;
}

void getterOn(benchmark::State &state, const char *key) {
  const Q::Config &config = setup().config;
  for (auto _ : state)
    benchmark::DoNotOptimize(Q::getConfigString(config, key).data());
}

void BM_GetterFileKey(benchmark::State &state) { getterOn(state, "bench.from_file"); }
void BM_GetterEnvironmentKey(benchmark::State &state) { getterOn(state, "bench.from_env"); }
void BM_GetterDerivedKey(benchmark::State &state) { getterOn(state, "zarvo.lib_path"); }

void BM_PlainGetenv(benchmark::State &state) {
  setup();
  for (auto _ : state)
    benchmark::DoNotOptimize(std::getenv("VORLANT_BENCH_FROM_ENV"));
}

void BM_StringMapLookup(benchmark::State &state) {
  const llvm::StringMap<std::string> &map = setup().map;
  llvm::StringRef key = "bench.from_file";
  benchmark::DoNotOptimize(key);
  for (auto _ : state)
    benchmark::DoNotOptimize(map.find(key));
}

BENCHMARK(BM_GetterFileKey);
BENCHMARK(BM_GetterEnvironmentKey);
BENCHMARK(BM_GetterDerivedKey);
BENCHMARK(BM_PlainGetenv);
BENCHMARK(BM_StringMapLookup);

} // namespace

BENCHMARK_MAIN();

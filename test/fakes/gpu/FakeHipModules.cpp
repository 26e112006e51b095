//===- test/fakes/gpu/FakeHipModules.cpp - Simulated HIP modules and launches -===//
//
// A module is an AMDGPU code object as the linker writes it (a 64-bit ELF
// shared object for EM_AMDGPU). Its kernels are the symbols that have a
// matching "<name>.kd" descriptor symbol; its globals are the other data
// symbols, each given zeroed device memory. A launch checks its shape and
// runs the body a test registered for the kernel's name (Fake::registerKernel)
// on the stream, with argument values copied at launch, or the machine's
// built-in body of an add-global kernel (Machine::addGlobalKernels).
//
//===----------------------------------------------------------------------===//
#include "test/fakes/gpu/FakeElf.h"
#include "test/fakes/gpu/FakeGpuModules.h"
#include "test/fakes/gpu/FakeHipState.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace Fake = Q::Testing::FakeGpu;
namespace Elf = Q::Testing::FakeGpu::Elf;
using namespace Q::Testing::FakeGpu::Hip;

struct Q::Driver::ihipModuleSymbol_t {
  std::string name;
  hipModule_t module;
};

/// A module: its kernels are its functions.
struct Q::Driver::ihipModule_t : Fake::FakeModule<ihipModuleSymbol_t> {};

namespace {

constexpr hipError_t InvalidImage = static_cast<hipError_t>(200);
constexpr hipError_t InvalidDeviceFunction = static_cast<hipError_t>(98);

constexpr uint16_t SharedObject = 3, AmdGpu = 224;
/// Far beyond any test's code object: a header claiming more is not one.
constexpr uint64_t MaxImageBytes = 1ull << 30;

using Modules = Fake::ModuleTable<ihipModule_t, ihipModuleSymbol_t>;
Modules modules(runtimeMutex());

void releaseGlobal(uintptr_t address) { releaseDeviceBytes(reinterpret_cast<void *>(address)); }

/// The symbols of a code object: name and whether it is data, with its size.
struct Symbol {
  bool data;
  uint64_t size;
};

/// Reads the symbols of \p image; false when it is not an AMDGPU shared
/// object or its tables lie outside what its header claims.
bool readSymbols(const unsigned char *image, std::map<std::string, Symbol> &symbols) {
  Elf::Header header;
  std::memcpy(&header, image, sizeof(header));
  if (std::memcmp(header.ident,
                  "\x7f"
                  "ELF",
                  4) != 0 ||
      header.ident[4] != 2 || header.ident[5] != 1 || header.type != SharedObject || header.machine != AmdGpu ||
      header.sectionHeaderSize != sizeof(Elf::Section) || header.sectionHeaders == 0 ||
      header.sectionHeaderCount == 0 || header.sectionHeaderCount > 4096)
    return false;
  uint64_t end = header.sectionHeaders + uint64_t(header.sectionHeaderCount) * sizeof(Elf::Section);
  if (end > MaxImageBytes)
    return false;
  std::vector<Elf::Section> sections(header.sectionHeaderCount);
  std::memcpy(sections.data(), image + header.sectionHeaders, sections.size() * sizeof(Elf::Section));
  for (const Elf::Section &section : sections) {
    if (section.type != Elf::SymbolTable && section.type != Elf::DynamicSymbolTable)
      continue;
    if (section.link >= sections.size() || section.entrySize != sizeof(Elf::Symbol) ||
        section.offset + section.size > MaxImageBytes)
      return false;
    const Elf::Section &names = sections[section.link];
    if (names.offset + names.size > MaxImageBytes)
      return false;
    const char *text = reinterpret_cast<const char *>(image + names.offset);
    for (uint64_t at = section.offset; at + sizeof(Elf::Symbol) <= section.offset + section.size;
         at += sizeof(Elf::Symbol)) {
      Elf::Symbol symbol;
      std::memcpy(&symbol, image + at, sizeof(symbol));
      if (symbol.name == 0 || symbol.name >= names.size)
        continue;
      std::string name(text + symbol.name, ::strnlen(text + symbol.name, names.size - symbol.name));
      symbols[name] = Symbol{(symbol.info & 0xF) == Elf::ObjectSymbol, symbol.size};
    }
  }
  return true;
}

hipError_t loadModule(hipModule_t *module, const void *image) {
  if (!module || !image)
    return hipErrorInvalidValue;
  std::map<std::string, Symbol> symbols;
  if (!readSymbols(static_cast<const unsigned char *>(image), symbols))
    return InvalidImage;
  auto created = std::make_unique<ihipModule_t>();
  for (const auto &[name, symbol] : symbols) {
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".kd") == 0)
      continue;
    if (symbols.count(name + ".kd")) {
      created->functions[name] = std::make_unique<ihipModuleSymbol_t>(ihipModuleSymbol_t{name, created.get()});
    } else if (symbol.data && symbol.size) {
      void *memory = nullptr;
      if (hipError_t status = allocateDeviceBytes(symbol.size, &memory); status != hipSuccess) {
        created->releaseGlobals(releaseGlobal);
        return status;
      }
      created->globals[name] = {reinterpret_cast<uintptr_t>(memory), symbol.size};
    }
  }
  modules.add(created.get());
  Fake::handleCreated("hip-module");
  *module = created.release();
  return hipSuccess;
}

bool isFunction(hipFunction_t function) { return modules.isFunction(function); }

/// The checks of a launch: a live function and a shape the GPU can run.
hipError_t checkLaunch(hipFunction_t function, const dim3 &grid, const dim3 &block, unsigned sharedBytes) {
  if (!isFunction(function))
    return InvalidDeviceFunction;
  uint64_t threads = uint64_t(block.x) * block.y * block.z;
  if (!grid.x || !grid.y || !grid.z || !threads || threads > 1024 || sharedBytes > 65536)
    return hipErrorInvalidValue;
  return hipSuccess;
}

} // namespace

namespace Q::Testing::FakeGpu::Hip {
hipError_t makeLaunch(hipFunction_t function, const dim3 &grid, const dim3 &block, unsigned sharedBytes,
                      void **arguments, StreamOp &op) {
  if (hipError_t status = checkLaunch(function, grid, block, sharedBytes); status != hipSuccess)
    return status;
  auto globalOf = [function](const std::string &name, Fake::GlobalPlace &place) {
    return modules.globalOf(*function->module, name, place);
  };
  Fake::StreamWork work;
  if (!Fake::makeAddGlobalWork(function->name, arguments, globalOf, isLiveRange, work)) {
    const unsigned gridSize[3] = {grid.x, grid.y, grid.z}, blockSize[3] = {block.x, block.y, block.z};
    if (!Fake::makeKernelWork(function->name, gridSize, blockSize, sharedBytes, arguments, nullptr, work))
      return hipErrorInvalidValue;
  }
  op = StreamOp{std::move(work.label), std::move(work.run)};
  return hipSuccess;
}
} // namespace Q::Testing::FakeGpu::Hip

FAKE_EXPORT hipError_t hipModuleLoadData(hipModule_t *module, const void *image) {
  XELRT_FAKE_ENTER(hipError_t);
  FAKE_HIP_REQUIRE_INIT();
  return loadModule(module, image);
}

FAKE_EXPORT hipError_t hipModuleUnload(hipModule_t module) {
  XELRT_FAKE_ENTER(hipError_t);
  FAKE_HIP_REQUIRE_INIT();
  if (!modules.remove(module))
    return hipErrorInvalidHandle;
  module->releaseGlobals(releaseGlobal);
  delete module;
  Fake::handleDestroyed("hip-module");
  return hipSuccess;
}

FAKE_EXPORT hipError_t hipModuleGetFunction(hipFunction_t *function, hipModule_t module, const char *name) {
  XELRT_FAKE_ENTER(hipError_t);
  FAKE_HIP_REQUIRE_INIT();
  if (!function || !name)
    return hipErrorInvalidValue;
  switch (modules.function(module, name, *function)) {
  case Modules::Lookup::NoModule:
    return hipErrorInvalidHandle;
  case Modules::Lookup::NotFound:
    return hipErrorNotFound;
  case Modules::Lookup::Found:
    break;
  }
  return hipSuccess;
}

FAKE_EXPORT hipError_t hipModuleGetGlobal(hipDeviceptr_t *pointer, size_t *size, hipModule_t module, const char *name) {
  XELRT_FAKE_ENTER(hipError_t);
  FAKE_HIP_REQUIRE_INIT();
  if (!name)
    return hipErrorInvalidValue;
  Fake::GlobalPlace place;
  switch (modules.global(module, name, place)) {
  case Modules::Lookup::NoModule:
    return hipErrorInvalidHandle;
  case Modules::Lookup::NotFound:
    return hipErrorNotFound;
  case Modules::Lookup::Found:
    break;
  }
  if (pointer)
    *pointer = reinterpret_cast<void *>(place.address);
  if (size)
    *size = place.size;
  return hipSuccess;
}

FAKE_EXPORT hipError_t hipFuncGetAttribute(int *value, hipFunction_attribute attribute, hipFunction_t function) {
  XELRT_FAKE_ENTER(hipError_t);
  FAKE_HIP_REQUIRE_INIT();
  if (!value || !isFunction(function))
    return hipErrorInvalidValue;
  // Maximum threads per block, static shared, constant and local bytes,
  // registers, two versions, cache mode, maximum dynamic shared bytes.
  constexpr int Answers[] = {1024, 0, 0, 0, 32, 0, 94, 0, 65536};
  int index = static_cast<int>(attribute);
  if (index < 0 || index >= static_cast<int>(std::size(Answers)))
    return hipErrorInvalidValue;
  *value = Answers[index];
  return hipSuccess;
}

FAKE_EXPORT hipError_t hipModuleOccupancyMaxActiveBlocksPerMultiprocessor(int *blocks, hipFunction_t function,
                                                                          int blockSize, size_t) {
  XELRT_FAKE_ENTER(hipError_t);
  FAKE_HIP_REQUIRE_INIT();
  if (!blocks || !isFunction(function) || blockSize <= 0 || blockSize > 1024)
    return hipErrorInvalidValue;
  *blocks = std::max(1, 2048 / blockSize);
  return hipSuccess;
}

FAKE_EXPORT hipError_t hipModuleLaunchKernel(hipFunction_t function, unsigned gridX, unsigned gridY, unsigned gridZ,
                                             unsigned blockX, unsigned blockY, unsigned blockZ, unsigned sharedBytes,
                                             hipStream_t stream, void **parameters, void **extra) {
  XELRT_FAKE_ENTER(hipError_t);
  FAKE_HIP_REQUIRE_INIT();
  if (extra)
    return hipErrorNotSupported; // arguments come as an array of pointers here
  // The benchmarks' fast mode: a checked launch that runs nothing.
  if (Fake::fastMode())
    return checkLaunch(function, dim3{gridX, gridY, gridZ}, dim3{blockX, blockY, blockZ}, sharedBytes);
  StreamOp op;
  if (hipError_t status =
          makeLaunch(function, dim3{gridX, gridY, gridZ}, dim3{blockX, blockY, blockZ}, sharedBytes, parameters, op);
      status != hipSuccess)
    return status;
  return enqueue(stream, std::move(op));
}

//===- test/fakes/gpu/FakeCudaModules.cpp - Simulated CUDA modules and launches -===//
//
// A module is PTX text or a cubin (a 64-bit ELF for EM_CUDA). From PTX the
// fake reads the entries with their parameters and the module-scope .global
// and .const variables; from a cubin the entry function symbols, their
// parameter sizes from the kernel's .nv.info.<name> section, and the data
// symbols. Each variable gets zeroed device memory. A launch checks its shape
// and queues the body a test registered for the kernel's name
// (Fake::registerKernel), with argument values copied at launch.
//
//===----------------------------------------------------------------------===//
#include "test/fakes/gpu/FakeCudaState.h"
#include "test/fakes/gpu/FakeElf.h"
#include "test/fakes/gpu/FakeGpuModules.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace Fake = Q::Testing::FakeGpu;
using namespace Q::Testing::FakeGpu::Cuda;

// Turns PTX text or an ELF image into a module of functions and zeroed variables, and turns
// launches into work run on the host. loadModule picks readPtx or readCubin by the image's first
// four bytes; either fills a ModuleContents, from which the module is built and entered in a
// shared table. The module owns its functions and they point back to it, so unloading ends their
// handles too. Launches resolve the function through that table, pass checkLaunchShape, and then
// take a built-in body or the one makeKernelWork supplies, for a stream or for a graph node.
struct Q::Driver::CUfunc_st {
  std::string name;
  std::vector<size_t> parameterSizes;
  // Values stored by cuFuncSetAttribute, keyed by attribute number; an absent key means the
  // default applies. Guarded by driverMutex(), unlike the name and sizes, which stay as loadModule
  // set them.
  std::map<int, int> attributes;
  // Not owning: the module holds this object. addGlobalWork follows the pointer to find the
  // variables of the same module.
  CUmod_st *module = nullptr;
};

struct Q::Driver::CUmod_st : Fake::FakeModule<CUfunc_st> {
  CUdevice device = -1;
};

namespace {

constexpr CUresult InvalidImage = static_cast<CUresult>(200);
constexpr CUresult InvalidPtx = static_cast<CUresult>(218);
constexpr CUresult NotFound = static_cast<CUresult>(500);
constexpr CUresult InvalidHandle = static_cast<CUresult>(400);
/// Far beyond any test's binary: a header claiming more is not one.
constexpr uint64_t MaxImageBytes = 1ull << 30;

// Guarded by driverMutex(); never destroyed, as modules cached by devices
// that live to the end of the process stay loaded.
using Modules = Fake::ModuleTable<CUmod_st, CUfunc_st>;
Modules &modules = *new Modules(driverMutex());

struct Variable {
  std::string name;
  size_t size;
};

struct ModuleContents {
  // Parameter sizes in bytes by kernel name; a parameter's position in the vector is its index.
  std::map<std::string, std::vector<size_t>> entries;
  std::vector<Variable> variables;
};

//===-- PTX ---------------------------------------------------------------===//

/// The byte size of a PTX scalar type (".u32", ".f64", ".b8", ".pred").
size_t ptxTypeSize(const std::string &type) {
  // This type has no digits, so the scan below would report it as unknown.
  if (type == ".pred")
    return 1;
  size_t digits = type.find_first_of("0123456789");
  if (type.size() < 3 || type[0] != '.' || digits == std::string::npos)
    return 0;
  // The number in the name is a bit count: ".u32" gives 32 / 8 = 4 and ".b8" gives 1. A result of
  // 0 marks a type the caller cannot use.
  unsigned long bits = std::strtoul(type.c_str() + digits, nullptr, 10);
  return bits % 8 == 0 ? bits / 8 : 0;
}

/// The size of a declaration's tokens after its state space: ".align N",
/// the type, and the name with an optional "[count]".
bool declarationSize(const std::vector<std::string> &tokens, size_t from, std::string &name, size_t &size) {
  size_t typeSize = 0;
  // Remembers the latest type and stops at the first token without a leading dot, which is the
  // name. ".align 4 .f32 table[10]" skips two tokens, sets typeSize to 4 and returns "table" with
  // size 40.
  for (size_t i = from; i < tokens.size(); ++i) {
    const std::string &token = tokens[i];
    // Each of these takes the next token with it. In ".u64 .ptr .global .align 4 p", ".global"
    // would otherwise be read as a type and reset typeSize to 0, and "4" would be taken for the
    // name.
    if (token == ".align" || token == ".ptr") {
      ++i;
      continue;
    }
    if (token[0] == '.') {
      typeSize = ptxTypeSize(token);
      continue;
    }
    if (!typeSize)
      return false;
    size_t bracket = token.find('[');
    name = token.substr(0, bracket);
    size_t count = 1;
    // strtoull stops at the closing bracket. Empty brackets give a count of 0, hence a size of 0.
    if (bracket != std::string::npos)
      count = std::strtoull(token.c_str() + bracket + 1, nullptr, 10);
    size = typeSize * count;
    return !name.empty();
  }
  return false;
}

/// Splits PTX into tokens, with "(", ")", ",", ";", "{" and "}" as tokens
/// of their own and comments dropped.
std::vector<std::string> ptxTokens(const std::string &text) {
  std::vector<std::string> tokens;
  std::string current;
  auto flush = [&] {
    if (!current.empty())
      tokens.push_back(std::move(current));
    // A moved-from string has unspecified contents, so it is emptied explicitly before the next
    // token is gathered.
    current.clear();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      flush();
      // Leaves i on the newline, so the loop's increment resumes on the next line. A comment with
      // no newline after it ends the text.
      i = text.find('\n', i);
      if (i == std::string::npos)
        break;
      continue;
    }
    if (std::isspace(static_cast<unsigned char>(c))) {
      flush();
    } else if (std::strchr("(),;{}", c)) {
      flush();
      tokens.emplace_back(1, c);
    } else {
      current += c;
    }
  }
  flush();
  return tokens;
}

// Makes one pass over the tokens, tracking brace depth so that declarations inside function bodies
// are ignored. Returns false when a required directive is absent or the braces do not balance;
// contents may be partly filled by then.
bool readPtx(const std::string &text, ModuleContents &contents) {
  if (text.find(".version") == std::string::npos || text.find(".target") == std::string::npos)
    return false;
  std::vector<std::string> tokens = ptxTokens(text);
  int depth = 0;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const std::string &token = tokens[i];
    if (token == "{") {
      ++depth;
    } else if (token == "}") {
      --depth;
    } else if (depth == 0 && token == ".entry" && i + 1 < tokens.size()) {
      // Indexing creates the entry at once, so a kernel with an empty parameter list is still
      // known, with no sizes.
      std::vector<size_t> &parameters = contents.entries[tokens[i + 1]];
      size_t at = i + 2;
      if (at < tokens.size() && tokens[at] == "(") {
        std::vector<std::string> declaration;
        for (++at; at < tokens.size() && tokens[at] != ")"; ++at) {
          if (tokens[at] == ",") {
            std::string name;
            size_t size = 0;
            // Starting at 1 skips the leading ".param". The list ".param .u64 a, .param .u32 b"
            // thus yields sizes 8 and 4.
            if (!declaration.empty() && declarationSize(declaration, 1, name, size))
              parameters.push_back(size);
            declaration.clear();
          } else {
            declaration.push_back(tokens[at]);
          }
        }
        // The last parameter is ended by the closing parenthesis, not a comma, so it is still
        // waiting here after the loop.
        std::string name;
        size_t size = 0;
        if (!declaration.empty() && declarationSize(declaration, 1, name, size))
          parameters.push_back(size);
      }
      i = at;
    } else if (depth == 0 && (token == ".global" || token == ".const")) {
      std::vector<std::string> declaration;
      size_t at = i + 1;
      // Stops before an initialiser, whose values are not used since variables start zeroed. Any
      // braces in it are counted by the outer loop, which returns to depth 0 after them.
      for (; at < tokens.size() && tokens[at] != ";" && tokens[at] != "="; ++at)
        declaration.push_back(tokens[at]);
      std::string name;
      size_t size = 0;
      // Zero-sized variables are left out because allocateDeviceBytes refuses size 0, which would
      // fail the whole load.
      if (declarationSize(declaration, 0, name, size) && size)
        contents.variables.push_back({name, size});
      i = at;
    }
  }
  return depth == 0;
}

//===-- cubin -------------------------------------------------------------===//

using ElfHeader = Fake::Elf::Header;
using ElfSection = Fake::Elf::Section;
using ElfSymbol = Fake::Elf::Symbol;
using Fake::Elf::FunctionSymbol;
using Fake::Elf::ObjectSymbol;
using Fake::Elf::SymbolTable;

constexpr uint16_t CudaMachine = 190;
/// st_other bit of a kernel entry.
constexpr unsigned char EntrySymbol = 0x10;
/// The kernel-information record of one parameter: its index, ordinal,
/// offset and a word whose top 14 bits are the size.
constexpr unsigned char KernelParameterInfo = 0x17, SizedValue = 0x04;

std::string sectionName(const unsigned char *image, const std::vector<ElfSection> &sections, uint16_t names,
                        uint32_t name) {
  // An index or offset outside the string table yields an empty name, which matches no section
  // looked for. strnlen keeps a name without a terminator from running past the table.
  if (names >= sections.size() || name >= sections[names].size)
    return {};
  const char *text = reinterpret_cast<const char *>(image + sections[names].offset + name);
  return std::string(text, ::strnlen(text, sections[names].size - name));
}

/// The parameter sizes recorded in a .nv.info.<kernel> section, by ordinal.
std::vector<size_t> kernelParameters(const unsigned char *data, uint64_t size) {
  // Records are gathered by ordinal first, so their order in the section does not matter.
  std::map<unsigned, size_t> byOrdinal;
  for (uint64_t at = 0; at + 4 <= size;) {
    unsigned char format = data[at], attribute = data[at + 1];
    uint16_t length = 0;
    std::memcpy(&length, data + at + 2, 2);
    // A record is a four-byte header (format, attribute, two-byte length), followed by length
    // bytes of payload only when the format is SizedValue.
    uint64_t next = at + 4 + (format == SizedValue ? length : 0);
    // A record reaching past the section ends the scan; sizes read before it are kept.
    if (next > size)
      break;
    // The payload starts at at + 4, so 12 bytes of it are needed to cover the word read at at +
    // 12.
    if (format == SizedValue && attribute == KernelParameterInfo && length >= 12) {
      uint16_t ordinal = 0;
      uint32_t word = 0;
      std::memcpy(&ordinal, data + at + 8, 2);
      std::memcpy(&word, data + at + 12, 4);
      // Shifting by 18 leaves the top 14 bits: a word of 0x200000 gives 8 bytes.
      byOrdinal[ordinal] = (word >> 18) & 0x3FFF;
    }
    at = next;
  }
  std::vector<size_t> sizes;
  // Stops at the first gap, because a size's position must equal its ordinal: ordinals 0, 1 and 3
  // give two sizes.
  for (unsigned i = 0; byOrdinal.count(i); ++i)
    sizes.push_back(byOrdinal[i]);
  return sizes;
}

bool readCubin(const unsigned char *image, ModuleContents &contents) {
  ElfHeader header;
  // Copied rather than cast, since the image need not be aligned for the struct.
  std::memcpy(&header, image, sizeof(header));
  // In ELF, ident byte 4 equal to 2 means 64-bit and byte 5 equal to 1 means little-endian, the
  // layout the structs and copies here assume. The cap on the section count also limits the vector
  // allocated below.
  if (header.ident[4] != 2 || header.ident[5] != 1 || header.machine != CudaMachine ||
      header.sectionHeaderSize != sizeof(ElfSection) || header.sectionHeaders == 0 || header.sectionHeaderCount == 0 ||
      header.sectionHeaderCount > 4096)
    return false;
  // The image comes without a length, so its claims are held to MaxImageBytes. The caller must
  // supply memory that really spans what the header describes.
  uint64_t end = header.sectionHeaders + uint64_t(header.sectionHeaderCount) * sizeof(ElfSection);
  if (end > MaxImageBytes)
    return false;
  std::vector<ElfSection> sections(header.sectionHeaderCount);
  std::memcpy(sections.data(), image + header.sectionHeaders, sections.size() * sizeof(ElfSection));
  for (const ElfSection &section : sections)
    if (section.offset + section.size > MaxImageBytes)
      return false;
  // Filled in a pass of its own, because a symbol table may come before the sections describing
  // its kernels.
  std::map<std::string, std::vector<size_t>> parameters;
  for (const ElfSection &section : sections) {
    std::string name = sectionName(image, sections, header.sectionNames, section.name);
    // The prefix is nine characters long, so substr(9) is the kernel's name. Its final dot keeps
    // out a section called just ".nv.info".
    if (name.rfind(".nv.info.", 0) == 0)
      parameters[name.substr(9)] = kernelParameters(image + section.offset, section.size);
  }
  for (const ElfSection &section : sections) {
    if (section.type != SymbolTable)
      continue;
    // For a symbol table, ELF's link field is the index of the section holding the symbols' names.
    if (section.link >= sections.size() || section.entrySize != sizeof(ElfSymbol))
      return false;
    const ElfSection &names = sections[section.link];
    const char *text = reinterpret_cast<const char *>(image + names.offset);
    for (uint64_t at = section.offset; at + sizeof(ElfSymbol) <= section.offset + section.size;
         at += sizeof(ElfSymbol)) {
      ElfSymbol symbol;
      std::memcpy(&symbol, image + at, sizeof(symbol));
      // Offset 0 means no name and section 0 means undefined in this image, so neither kind offers
      // anything to load.
      if (symbol.name == 0 || symbol.name >= names.size || symbol.section == 0)
        continue;
      std::string name(text + symbol.name, ::strnlen(text + symbol.name, names.size - symbol.name));
      // The low four bits hold the symbol's type; the upper four hold its binding.
      unsigned char type = symbol.info & 0xF;
      // Functions without the entry bit cannot be launched and are skipped. A kernel with no
      // information section gets an empty size list.
      if (type == FunctionSymbol && (symbol.other & EntrySymbol))
        contents.entries[name] = parameters[name];
      else if (type == ObjectSymbol && symbol.size)
        contents.variables.push_back({name, symbol.size});
    }
  }
  return true;
}

//===-- Loading -----------------------------------------------------------===//

CUresult loadModule(CUmodule *module, const void *image) {
  if (!module || !image)
    return CUDA_ERROR_INVALID_VALUE;
  const auto *bytes = static_cast<const unsigned char *>(image);
  ModuleContents contents;
  // The literal is split because E is a hex digit and would be absorbed into the \x7f escape. The
  // image must have at least four readable bytes.
  if (std::memcmp(bytes,
                  "\x7f"
                  "ELF",
                  4) == 0) {
    if (!readCubin(bytes, contents))
      return InvalidImage;
  } else if (!readPtx(static_cast<const char *>(image), contents)) {
    return InvalidPtx;
  }
  auto created = std::make_unique<CUmod_st>();
  created->device = deviceOfContext(currentContext());
  // The back pointer stays valid after created.release(), which hands over the same heap object
  // without moving it.
  for (auto &[name, parameters] : contents.entries)
    created->functions[name] = std::make_unique<CUfunc_st>(CUfunc_st{name, parameters, {}, created.get()});
  for (const Variable &variable : contents.variables) {
    uintptr_t memory = 0;
    if (CUresult status = allocateDeviceBytes(memory, variable.size); status != CUDA_SUCCESS) {
      // Gives back what was already placed: if the third variable fails, the first two are
      // released here before the unique_ptr deletes the module.
      created->releaseGlobals(releaseDeviceBytes);
      return status;
    }
    created->globals[variable.name] = {memory, variable.size};
  }
  // Done last, so other threads cannot find a module whose functions or variables are still being
  // filled in.
  modules.add(created.get());
  Fake::handleCreated("cuda-module");
  *module = created.release();
  return CUDA_SUCCESS;
}

// Turns an unknown handle into null, so entry points can test it before touching the object.
CUfunc_st *liveFunction(CUfunction function) { return modules.isFunction(function) ? function : nullptr; }

/// The machine's built-in body for \p function when no body is registered
/// for it (see Machine::addGlobalKernels).
bool addGlobalWork(const CUfunc_st &function, void **parameters, Fake::StreamWork &work) {
  // makeAddGlobalWork is given the argument pointers but no count, so the minimum of two
  // parameters is checked here.
  if (function.parameterSizes.size() < 2)
    return false;
  // The search is confined to the function's own module, so variables of the same name in two
  // modules stay apart.
  auto globalOf = [&function](const std::string &name, Fake::GlobalPlace &place) {
    return modules.globalOf(*function.module, name, place);
  };
  return Fake::makeAddGlobalWork(function.name, parameters, globalOf, isLiveRange, work);
}

/// The driver's limits on a launch's shape: a non-empty grid, at most 1024
/// threads a block, and no more shared memory than the function allows.
CUresult checkLaunchShape(CUfunc_st &state, const unsigned grid[3], const unsigned block[3], unsigned sharedBytes) {
  // Multiplied in 64 bits: a block of 2147483649 x 2 x 1 is 4294967298 threads, which 32 bits
  // would wrap to 2 and accept. A zero in any dimension makes the product 0.
  uint64_t threads = uint64_t(block[0]) * block[1] * block[2];
  if (!grid[0] || !grid[1] || !grid[2] || !threads || threads > 1024)
    return CUDA_ERROR_INVALID_VALUE;
  int sharedLimit = 48 * 1024;
  {
    // cuFuncSetAttribute may store attribute 8 from another thread, so it is read under the lock.
    // Without it the limit is 49152 bytes: 49152 passes and 49153 fails.
    std::lock_guard<std::mutex> lock(driverMutex());
    if (auto it = state.attributes.find(8); it != state.attributes.end())
      sharedLimit = it->second;
  }
  return sharedBytes > static_cast<unsigned>(sharedLimit) ? CUDA_ERROR_INVALID_VALUE : CUDA_SUCCESS;
}

} // namespace

FAKE_EXPORT CUresult cuModuleLoadDataEx(CUmodule *module, const void *image, unsigned optionCount,
                                        CUjit_option *options, void **optionValues) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_CONTEXT();
  if (optionCount && (!options || !optionValues))
    return CUDA_ERROR_INVALID_VALUE;
  std::vector<std::pair<unsigned, intptr_t>> given;
  for (unsigned i = 0; i < optionCount; ++i)
    given.emplace_back(static_cast<unsigned>(options[i]), reinterpret_cast<intptr_t>(optionValues[i]));
  // Recorded before loading, so the options can be inspected even when the image is rejected. They
  // do not influence the load.
  Fake::setLastJitOptions(std::move(given));
  return loadModule(module, image);
}

FAKE_EXPORT CUresult cuModuleUnload(CUmodule module) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_INIT();
  // Leaving the table comes first, so lookups stop finding the module before its memory goes, and
  // a second unload fails here instead of deleting twice.
  if (!modules.remove(module))
    return InvalidHandle;
  module->releaseGlobals(releaseDeviceBytes);
  delete module;
  Fake::handleDestroyed("cuda-module");
  return CUDA_SUCCESS;
}

FAKE_EXPORT CUresult cuModuleGetFunction(CUfunction *function, CUmodule module, const char *name) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_CONTEXT();
  if (!function || !name)
    return CUDA_ERROR_INVALID_VALUE;
  switch (modules.function(module, name, *function)) {
  case Modules::Lookup::NoModule:
    return InvalidHandle;
  case Modules::Lookup::NotFound:
    return NotFound;
  case Modules::Lookup::Found:
    break;
  }
  return CUDA_SUCCESS;
}

FAKE_EXPORT CUresult cuModuleGetGlobal_v2(CUdeviceptr *pointer, size_t *size, CUmodule module, const char *name) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_CONTEXT();
  if (!name)
    return CUDA_ERROR_INVALID_VALUE;
  Fake::GlobalPlace place;
  switch (modules.global(module, name, place)) {
  case Modules::Lookup::NoModule:
    return InvalidHandle;
  case Modules::Lookup::NotFound:
    return NotFound;
  case Modules::Lookup::Found:
    break;
  }
  // Either output may be null when the caller wants only the other.
  if (pointer)
    *pointer = place.address;
  if (size)
    *size = place.size;
  return CUDA_SUCCESS;
}

FAKE_EXPORT CUresult cuFuncSetAttribute(CUfunction function, CUfunction_attribute attribute, int value) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_CONTEXT();
  CUfunc_st *state = liveFunction(function);
  // Only the writable attributes: maximum dynamic shared bytes, preferred
  // shared carve-out and the cluster ones.
  int index = static_cast<int>(attribute);
  if (!state || (index != 8 && index != 9 && (index < 10 || index > 15)))
    return CUDA_ERROR_INVALID_VALUE;
  // Keeps the stored limit from being negative, which the conversion to unsigned in
  // checkLaunchShape relies on. The upper bound is 227 KiB.
  if (index == 8 && (value < 0 || value > 232448))
    return CUDA_ERROR_INVALID_VALUE;
  std::lock_guard<std::mutex> lock(driverMutex());
  state->attributes[index] = value;
  return CUDA_SUCCESS;
}

FAKE_EXPORT CUresult cuFuncGetAttribute(int *value, CUfunction_attribute attribute, CUfunction function) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_CONTEXT();
  CUfunc_st *state = liveFunction(function);
  int index = static_cast<int>(attribute);
  if (!value || !state || index < 0 || index > 19)
    return CUDA_ERROR_INVALID_VALUE;
  std::lock_guard<std::mutex> lock(driverMutex());
  // A stored value wins over the fixed answers. Otherwise attribute 4 gives 32, and 9, being past
  // the seven entries, gives 0.
  if (auto it = state->attributes.find(index); it != state->attributes.end()) {
    *value = it->second;
    return CUDA_SUCCESS;
  }
  // Maximum threads per block, static shared, constant and local bytes,
  // registers, PTX and binary versions; the rest 0.
  constexpr int Answers[] = {1024, 0, 0, 0, 32, 90, 90};
  *value = index < static_cast<int>(std::size(Answers)) ? Answers[index] : 0;
  return CUDA_SUCCESS;
}

FAKE_EXPORT CUresult cuFuncGetParamInfo(CUfunction function, size_t index, size_t *offset, size_t *size) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_INIT();
  CUfunc_st *state = liveFunction(function);
  if (!state || !offset || !size)
    return CUDA_ERROR_INVALID_VALUE;
  if (index >= state->parameterSizes.size())
    return CUDA_ERROR_INVALID_VALUE;
  size_t at = 0;
  // Each step adds parameter i and rounds up to the alignment of the next. Sizes {4, 8, 2} put
  // index 1 at (0 + 4) rounded to 8, and index 2 at 16. index is below the count, so i + 1 stays
  // in range, and the minimum of 1 avoids dividing by zero.
  for (size_t i = 0; i < index; ++i) {
    // Each parameter aligned to its own size, up to 8.
    size_t align = std::max<size_t>(1, std::min<size_t>(8, state->parameterSizes[i + 1]));
    at = (at + state->parameterSizes[i] + align - 1) / align * align;
  }
  *offset = at;
  *size = state->parameterSizes[index];
  return CUDA_SUCCESS;
}

FAKE_EXPORT CUresult cuOccupancyMaxActiveBlocksPerMultiprocessor(int *blocks, CUfunction function, int blockSize,
                                                                 size_t dynamicSharedBytes) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_CONTEXT();
  if (!blocks || !liveFunction(function) || blockSize <= 0 || blockSize > 1024)
    return CUDA_ERROR_INVALID_VALUE;
  // 2048 threads and 228 KiB of shared memory a multiprocessor.
  int byThreads = 2048 / blockSize;
  // Block size 256 allows 8 blocks by threads, and 65536 shared bytes allow 3, so the answer is 3.
  // No shared memory means no second limit and no division by zero. Block size 1 would allow 2048,
  // but the cap is 32.
  int byShared = dynamicSharedBytes ? static_cast<int>(233472 / dynamicSharedBytes) : byThreads;
  *blocks = std::max(0, std::min({byThreads, byShared, 32}));
  return CUDA_SUCCESS;
}

FAKE_EXPORT CUresult cuLaunchKernelEx(const CUlaunchConfig *config, CUfunction function, void **parameters,
                                      void **extra) {
  XELRT_FAKE_ENTER(CUresult);
  FAKE_REQUIRE_CONTEXT();
  if (!config || extra) // arguments come as an array of pointers here
    return CUDA_ERROR_INVALID_VALUE;
  CUfunc_st *state = liveFunction(function);
  if (!state)
    return InvalidHandle;
  if (config->numAttrs && !config->attrs)
    return CUDA_ERROR_INVALID_VALUE;
  const unsigned grid[3] = {config->gridDimX, config->gridDimY, config->gridDimZ};
  const unsigned block[3] = {config->blockDimX, config->blockDimY, config->blockDimZ};
  if (CUresult status = checkLaunchShape(*state, grid, block, config->sharedMemBytes); status != CUDA_SUCCESS)
    return status;
  // Placed after the checks, so a bad handle or shape still fails in fast mode. Nothing is queued
  // and the arguments are not read.
  if (Fake::fastMode())
    return CUDA_SUCCESS;
  // Only run is moved out, so label is still intact when its characters are passed on.
  if (Fake::StreamWork builtIn; addGlobalWork(*state, parameters, builtIn))
    return enqueueOnStream(config->hStream, std::move(builtIn.run), builtIn.label.c_str());
  Fake::StreamWork work;
  if (!Fake::makeKernelWork(state->name, grid, block, config->sharedMemBytes, parameters, &state->parameterSizes, work))
    return CUDA_ERROR_INVALID_VALUE;
  return enqueueOnStream(config->hStream, std::move(work.run), work.label.c_str());
}

namespace Q::Testing::FakeGpu::Cuda {
// Makes the same checks and the same choice of body as cuLaunchKernelEx, but returns the work to
// the caller instead of queuing it. It has no fast-mode shortcut, so a successful call fills work
// in either mode. Changes to the launch rules belong in both functions.
CUresult makeLaunchWork(CUfunction function, const unsigned grid[3], const unsigned block[3], unsigned sharedBytes,
                        void **arguments, Fake::StreamWork &work) {
  CUfunc_st *state = liveFunction(function);
  if (!state)
    return InvalidHandle;
  if (CUresult status = checkLaunchShape(*state, grid, block, sharedBytes); status != CUDA_SUCCESS)
    return status;
  if (addGlobalWork(*state, arguments, work))
    return CUDA_SUCCESS;
  return Fake::makeKernelWork(state->name, grid, block, sharedBytes, arguments, &state->parameterSizes, work)
             ? CUDA_SUCCESS
             : CUDA_ERROR_INVALID_VALUE;
}
} // namespace Q::Testing::FakeGpu::Cuda

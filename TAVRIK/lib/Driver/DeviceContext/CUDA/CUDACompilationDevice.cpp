//===- TAVRIK/lib/Driver/DeviceContext/CUDA/CUDACompilationDevice.cpp - PTX to cubin -===//
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDACompilationDevice.h"

#include "TAVRIK/lib/Driver/DeviceContext/CUDA/ExternalPtxas.h"
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/NvmlApi.h"
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/NvptxCompilerApi.h"
#include "runtime/BinaryBuffer.h"

#include "llvm/Support/raw_ostream.h"

#include <vector>

namespace Q::Driver {

namespace {

/// Destroys a compiler handle on every path out of a compilation.
class CompilerHandle {
public:
  // Keeps a reference to the function table, so the table must outlive the handle. Copying is
  // deleted because two owners would destroy the same compiler twice.
  explicit CompilerHandle(const NvptxCompilerApi &api) : api(api) {}
  CompilerHandle(const CompilerHandle &) = delete;
  CompilerHandle &operator=(const CompilerHandle &) = delete;
  ~CompilerHandle() {
    // The handle is still null when creation never succeeded, and then there is nothing to
    // destroy.
    if (handle)
      api.nvPTXCompilerDestroy(&handle); // its status cannot change the outcome
  }
  // For the create call, which writes the new handle through this pointer; from then on the
  // destructor owns it.
  nvPTXCompilerHandle *address() { return &handle; }
  nvPTXCompilerHandle get() const { return handle; }

private:
  const NvptxCompilerApi &api;
  nvPTXCompilerHandle handle = nullptr;
};

/// A log of the compiler: \p size bytes and a NUL, fetched by \p fetch.
template <typename Fetch> bool fetchLog(size_t size, Fetch fetch, std::string &log) {
  // One byte more than the reported size, all zero, so the text ends in a NUL even when the
  // compiler writes none. A size of 5 gives a buffer of 6.
  std::vector<char> buffer(size + 1, '\0');
  if (fetch(buffer.data()) != NVPTXCOMPILE_SUCCESS)
    return false;
  // Copies up to the first NUL, so padding never reaches the message. On a failed fetch the
  // caller's string stays as it was.
  log.assign(buffer.data());
  return true;
}

// Runs one compilation from start to end: create a compiler over the PTX, compile, ask for the
// size, copy the program out, then look at the info log. Each failure returns at once with its own
// message.
Result<BinaryBufferRef> compileWithNvptxLibrary(llvm::StringRef ptx, llvm::ArrayRef<std::string> arguments) {
  Result<const NvptxCompilerApi *> table = getNvptxCompilerApi();
  if (!table)
    return table.takeError();
  const NvptxCompilerApi &api = **table;

  unsigned major = 0, minor = 0;
  if (api.nvPTXCompilerGetVersion(&major, &minor) != NVPTXCOMPILE_SUCCESS)
    return makeErrorMessage("Failed to get NVPTX compiler version");
  // Declared before the create call so that each return below it destroys the compiler.
  CompilerHandle compiler(api);
  if (api.nvPTXCompilerCreate(compiler.address(), ptx.size(), ptx.data()) != NVPTXCOMPILE_SUCCESS)
    return makeErrorMessage("Failed to create NVPTX compiler");

  // Holds borrowed pointers into the argument strings, which must stay alive and unchanged until
  // the compile call returns. Three inline slots match the most that compilerArguments produces:
  // GPU name, debug argument and optimisation level.
  llvm::SmallVector<const char *, 3> options;
  for (const std::string &argument : arguments)
    options.push_back(argument.c_str());
  if (api.nvPTXCompilerCompile(compiler.get(), static_cast<int>(options.size()), options.data()) !=
      NVPTXCOMPILE_SUCCESS) {
    // The status of the size query is ignored: if it leaves the size at zero, the error carries
    // only the general message without a log.
    size_t logSize = 0;
    api.nvPTXCompilerGetErrorLogSize(compiler.get(), &logSize);
    std::string log;
    if (logSize != 0 &&
        !fetchLog(logSize, [&](char *out) { return api.nvPTXCompilerGetErrorLog(compiler.get(), out); }, log))
      return makeErrorMessage("Compilation failed and could not retrieve error log");
    return makeErrorMessage(log + "\nCompilation to CUBIN failed");
  }

  size_t size = 0;
  if (api.nvPTXCompilerGetCompiledProgramSize(compiler.get(), &size) != NVPTXCOMPILE_SUCCESS)
    return makeErrorMessage("Failed to get compiled program size");
  // An empty program is no cubin: success with nothing would only fail later,
  // where the module is loaded.
  if (size == 0)
    return makeErrorMessage("Failed to get compiled program: the compiler returned an empty program");
  // The size must be known first, since the compiler writes the program straight into this buffer.
  BinaryBufferRef buffer = BinaryBufferRef::adopt(new BinaryBuffer(nullptr, size));
  if (api.nvPTXCompilerGetCompiledProgram(compiler.get(), const_cast<char *>(buffer->data())) != NVPTXCOMPILE_SUCCESS)
    return makeErrorMessage("Failed to get compiled program");

  // Read only after the program was fetched. As above, a size left at zero means there is no log
  // to report.
  size_t infoSize = 0;
  api.nvPTXCompilerGetInfoLogSize(compiler.get(), &infoSize);
  bool warn = isEnvironmentSet("VORLANT_NVPTX_COMPILER_WARN");
  bool werror = isEnvironmentSet("VORLANT_NVPTX_COMPILER_WERROR");
  // Either variable is enough to fetch the log, and any text in it counts as a warning. If both
  // are set, the error wins and nothing is printed; with only the first set, the log goes to
  // stderr and the program is still returned.
  if (infoSize != 0 && (warn || werror)) {
    std::string info;
    if (!fetchLog(infoSize, [&](char *out) { return api.nvPTXCompilerGetInfoLog(compiler.get(), out); }, info))
      return makeErrorMessage("Compilation has warnings but could not retrieve info log");
    if (werror)
      return makeErrorMessage(info + "\nCompilation failed due to warnings");
    llvm::errs() << info << "\n";
  }
  return buffer;
}

} // namespace

std::unique_ptr<CompilationDevice> CUDACompilationDevice::create(llvm::StringRef arch) {
  return std::make_unique<CUDACompilationDevice>(arch);
}

llvm::SmallVector<std::string, 3> CUDACompilationDevice::compilerArguments(llvm::StringRef arch,
                                                                           llvm::StringRef debugLevel,
                                                                           int32_t optimizationLevel,
                                                                           llvm::StringRef gpuName) {
  llvm::SmallVector<std::string, 3> arguments;
  // An explicit GPU name overrides the architecture: arch "sm_80" with an empty name gives
  // "--gpu-name=sm_80".
  arguments.push_back(("--gpu-name=" + (gpuName.empty() ? arch : gpuName)).str());
  // Any other debug level, including an empty one, adds no argument.
  bool full = debugLevel == "full";
  if (debugLevel == "line-tables")
    arguments.push_back("--generate-line-info");
  else if (full)
    arguments.push_back("-g");
  // Full debugging wins over the requested level: "full" with 3 gives 0. Otherwise -1 and 3 give
  // 4, while 0, 1 and 2 pass through. Larger values are not clamped here.
  int32_t level = full ? 0 : (optimizationLevel < 0 || optimizationLevel == 3) ? 4 : optimizationLevel;
  arguments.push_back("--opt-level=" + std::to_string(level));
  return arguments;
}

Result<int32_t> CUDACompilationDevice::getApiVersion() {
  Result<const NvptxCompilerApi *> api = getNvptxCompilerApi();
  if (!api)
    return api.takeError();
  unsigned major = 0, minor = 0;
  if ((*api)->nvPTXCompilerGetVersion(&major, &minor) != NVPTXCOMPILE_SUCCESS)
    return makeErrorMessage("Failed to get NVPTX compiler version");
  // Same scale as the CUDA driver's version number: 12.8 becomes 12 * 1000 + 8 * 10 = 12080.
  return static_cast<int32_t>(major * 1000 + minor * 10);
}

Result<const DriverVersion *> CUDACompilationDevice::getDriverVersion() {
  // Created on the first call and never deleted, so it is shared by all compilation devices and
  // outlives static destruction.
  static const CachedNvmlDriverVersion *version = new CachedNvmlDriverVersion;
  return version->get();
}

Result<const char *> CUDACompilationDevice::archName() { return arch().c_str(); }

Result<BinaryBufferRef> CUDACompilationDevice::compileFunction(const char *source, size_t sourceSize,
                                                               llvm::StringRef debugLevel, int32_t optimizationLevel,
                                                               llvm::StringRef gpuName) {
  // Built before the compiler is chosen, so the external program and the library get the same
  // arguments.
  llvm::SmallVector<std::string, 3> arguments = compilerArguments(arch(), debugLevel, optimizationLevel, gpuName);
  // A view, not a copy: the source must stay valid for the whole call, and its length comes from
  // the size, not from a NUL.
  llvm::StringRef ptx(source, sourceSize);
  // Chosen by the environment on purpose, read at every call: whoever sets
  // the variable picks the program that compiles.
  if (std::optional<std::string> ptxas = readEnvironment("VORLANT_NVPTX_COMPILER_PATH"))
    return compileWithExternalPtxas(*ptxas, ptx, arguments);
  return compileWithNvptxLibrary(ptx, arguments);
}

} // namespace Q::Driver

//===- PLIX/backends/metal/MetalBackend.cpp - Apple GPU back end ----------===//
#include "PLIX/backends/metal/MetalBackend.h"

#include "PLIX/air/AIRBitcodeWriter.h"
#include "PLIX/backends/CodeGenRequest.h"
#include "PLIX/backends/PointerRewriter.h"
#include "PLIX/backends/SanitizerPasses.h"
#include "PLIX/backends/SaveTemps.h"
#include "PLIX/backends/metal/InstructionRewritePass.h"
#include "PLIX/backends/metal/MetalAIRPass.h"
#include "PLIX/backends/metal/MetalModuleRewritePass.h"
#include "PLIX/backends/metal/MetalRewriteDebugInfoPass.h"
#include "PLIX/backends/metal/MetalToolchain.h"
#include "PLIX/backends/metal/MetalVerifierPass.h"

#include "llvm/IR/Constants.h"
#include "llvm/IR/Function.h"
#include "llvm/IR/Module.h"
#include "llvm/Passes/PassBuilder.h"
#include "llvm/Support/CommandLine.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/MemoryBuffer.h"
#include "llvm/Support/raw_ostream.h"
#include "llvm/Target/TargetMachine.h"

#include <mutex>
#include <vector>

using namespace llvm;

namespace Q::PLIX {
namespace {

// Drives the Metal back end: it supplies the pass pipeline that brings a module into AIR form,
// then has Apple's compiler turn the written AIR into a metallib. emitMetalLibrary carries the
// data through temporary files, from AIR bitcode on disk through an xcrun run to a metallib read
// back into memory, and reports each failing stage as an error result. A command line option,
// reached through one shared pointer, can put another AIR file in place of the generated one.
constexpr StringLiteral CustomAIROptionName = "plix-object-compiler-use-custom-air";

// Returns a reference to the pointer so that registration can set it and getCustomAIRPath can read
// it. It is null until registerMetalCommandLineOptions has run.
cl::opt<std::string> *&customAIROption() {
  static cl::opt<std::string> *option = nullptr;
  return option;
}

/// Removes the files it holds when it goes, whatever the outcome.
class TemporaryFiles {
public:
  TemporaryFiles() = default;
  // A copy would hold the same paths, and the first of the two to be destroyed would delete files
  // the other still needs.
  TemporaryFiles(const TemporaryFiles &) = delete;
  TemporaryFiles &operator=(const TemporaryFiles &) = delete;
  ~TemporaryFiles() {
    // The result of each removal is ignored, so one file that cannot be deleted does not keep the
    // rest from being tried.
    for (const std::string &path : Paths)
      sys::fs::remove(path);
  }

  /// Creates a unique file from \p prefix and \p suffix; its path, or the
  /// error.
  ErrorOr<std::string> create(StringRef prefix, StringRef suffix) {
    SmallString<128> path;
    if (std::error_code error = sys::fs::createTemporaryFile(prefix, suffix, path))
      return error;
    // Recorded only after the file exists on disk, so the destructor has nothing to remove for a
    // failed creation.
    Paths.push_back(path.str().str());
    return Paths.back();
  }

private:
  std::vector<std::string> Paths;
};

/// The Metal language major version the module asks for, when it says.
bool targetsMetal4(const Module &module) {
  NamedMDNode *version = module.getNamedMetadata("air.language_version");
  // The version is a tuple in the first operand, with the major number at index 1. Missing or
  // shorter metadata counts as not Metal 4.
  if (!version || version->getNumOperands() == 0 || version->getOperand(0)->getNumOperands() < 2)
    return false;
  auto *major = mdconst::dyn_extract_or_null<ConstantInt>(version->getOperand(0)->getOperand(1));
  // A major version of 4 gives true and 3 gives false.
  return major && static_cast<uint32_t>(major->getZExtValue()) > 3;
}

/// The error text for a failed compilation whose log holds \p log.
std::string describeCompilerFailure(const Module &module, StringRef log) {
  // Version complaints are tested first and get upgrade advice that depends on the module's
  // language version. Only the missing-utility case below passes the log text on to the user; the
  // other messages replace it.
  if (log.contains("is using language version ") || log.contains("air version set to")) {
    if (targetsMetal4(module))
      return "Targeting Metal 4.0 requires Xcode with Metal 4.0 support and macOS 26.0 or later.\n"
             "If after update you still see compilation error, please submit a bug report.";
    return "Please make sure Xcode version is at least 16.0 and macOS is at least 15.0.\n"
           "If after update you still see compilation error, please submit a bug report.";
  }
  if (log.contains("unable to find utility \"metallib\""))
    return ("Please make sure Xcode is installed and setup correctly\n" + log).str();
  return "Metal Compiler failed to compile metallib. Please submit a bug report.";
}

} // namespace

void registerMetalCommandLineOptions() {
  static std::once_flag once;
  std::call_once(once, [] {
    // LLVM ends the process when two options register under one name, so an option that is already
    // registered is looked up and reused.
    auto &registered = cl::getRegisteredOptions();
    if (auto found = registered.find(CustomAIROptionName); found != registered.end()) {
      // If the registered option has another value type the cast gives null, and getCustomAIRPath
      // then returns an empty string.
      customAIROption() = dynamic_cast<cl::opt<std::string> *>(found->second);
      return;
    }
    // Constructing the option is what registers it. Being static, it outlives this call, as the
    // stored pointer and LLVM's registry both require.
    static cl::opt<std::string> option(
        "plix-object-compiler-use-custom-air", cl::Optional, cl::init(""),
        cl::desc("Specify custom AIR file to compile a program. The custom AIR file is not removed after "
                 "compilation. WARNING: to run the program AIR file must contain all kernels used by it."));
    customAIROption() = &option;
  });
}

std::string getCustomAIRPath() {
  cl::opt<std::string> *option = customAIROption();
  return option ? option->getValue() : std::string();
}

const TargetTraits *MetalBackend::getTargetTraits() const { return getMetalTargetTraits(); }
int MetalBackend::getFramePointerKind(const TargetBackendOptions &) const { return 0; }
bool MetalBackend::isGPU() const { return true; }
bool MetalBackend::usesDeviceKernels() const { return true; }
std::optional<unsigned> MetalBackend::getSharedAddressSpace() const { return 3; }
bool MetalBackend::isDefaultBackend() const { return false; }

CodeGenConfig MetalBackend::adjustCodeGenConfig(CodeGenConfig config) const {
  config.first = 2;
  return config;
}

void MetalBackend::addSanitizerPasses(ModulePassManager &passes, const TargetBackendOptions &options) const {
  // Only the address sanitizer bit has an effect here; other requested sanitizers add no pass.
  if (options.sanitizers & SanitizeAddress)
    addAddressSanitizerPass(passes);
}

// Code is generated for an AArch64 host; the AIR writer and Apple's
// compiler take the place of LLVM's code generator.
TargetBackendOptions MetalBackend::getCodeGenOptions(const TargetBackendOptions &options, StringRef triple) const {
  TargetBackendOptions copy = options;
  // Replaces the five characters of "air64": "air64-apple-macosx26.0.0" becomes
  // "arm64-apple-macosx26.0.0". A triple of five characters or fewer becomes plain "arm64".
  copy.triple = ("arm64" + (triple.size() > 5 ? triple.drop_front(5) : StringRef())).str();
  // Feature names meant for AIR mean nothing to an AArch64 target machine. The versions are read
  // from the function attributes in the module, not from these options.
  copy.features.clear();
  return copy;
}

void MetalBackend::prepareLLVMModule(Module &module, const TargetMachine &targetMachine, StringRef triple) const {
  // The layout comes from the target machine but the triple from the caller, so the two need not
  // describe the same target.
  module.setDataLayout(targetMachine.createDataLayout());
  module.setTargetTriple(Triple(triple));
}

void MetalBackend::writeBitcode(const Module &module, raw_ostream &out) const {
  // There is no return value to carry a failure, so it is printed. emitObject goes through
  // emitMetalLibrary instead, which returns the error.
  if (Error error = WriteAIRBitcodeToFile(module, out))
    errs() << "MetalBackend: " << toString(std::move(error)) << '\n';
}

bool MetalBackend::addModulePasses(ModulePassManager &passes) const {
  // The verifier runs on the incoming module and again at the end, on what the passes in between
  // have made of it.
  passes.addPass(MetalVerifierPass());
  passes.addPass(MetalModuleRewritePass());
  FunctionPassManager functionPasses;
  functionPasses.addPass(InstructionRewritePass());
  passes.addPass(createModuleToFunctionPassAdaptor(std::move(functionPasses), /*EagerlyInvalidate=*/false));
  // Removes freeze, fneg and the lifetime intrinsics, so a pass placed after it must not create
  // them again.
  passes.addPass(MetalAIRPass());
  passes.addPass(PointerRewriter());
  passes.addPass(MetalRewriteDebugInfoPass());
  passes.addPass(MetalVerifierPass());
  return true;
}

void MetalBackend::registerPassBuilderCallbacks(PassBuilder &builder) const {
  // Returning false tells the PassBuilder that the name is not handled here, so it can go on to
  // other callbacks. Function passes need the separate callback below because they join a
  // different pass manager.
  builder.registerPipelineParsingCallback(
      [](StringRef name, ModulePassManager &passes, ArrayRef<PassBuilder::PipelineElement>) {
        if (name == "plix-pointer-rewriter")
          passes.addPass(PointerRewriter());
        else if (name == "plix-metal-rewrite-di")
          passes.addPass(MetalRewriteDebugInfoPass());
        else if (name == "plix-metal-verifier")
          passes.addPass(MetalVerifierPass());
        else if (name == "plix-metal-air")
          passes.addPass(MetalAIRPass());
        else
          return false;
        return true;
      });
  builder.registerPipelineParsingCallback(
      [](StringRef name, FunctionPassManager &passes, ArrayRef<PassBuilder::PipelineElement>) {
        if (name != "plix-instruction-rewrite")
          return false;
        passes.addPass(InstructionRewritePass());
        return true;
      });
}

void MetalBackend::addTargetFunctionAttributes(Function &function) const { function.addFnAttr(Attribute::NoRecurse); }

Result<BinaryBufferRef> MetalBackend::emitAssembly(Module &module, const CodeGenRequest &) const {
  auto *stream = new BinaryBufferOStream();
  // The buffer takes over the stream before anything is written, so no separate delete is needed
  // on any path.
  BinaryBufferRef buffer = BinaryBufferRef::adopt(stream);
  // Unbuffered, so each write reaches the buffer at once. Otherwise the last bytes could still sit
  // inside the stream when the buffer is returned.
  stream->SetUnbuffered();
  // The assembly form of this back end is textual LLVM IR, not machine code.
  module.print(*stream, nullptr, /*ShouldPreserveUseListOrder=*/false, /*IsForDebug=*/false);
  return buffer;
}

Result<BinaryBufferRef> MetalBackend::emitObject(Module &module, const CodeGenRequest &request) const {
  return emitMetalLibrary(
      module, request, [](const Module &written, raw_fd_ostream &out) { return WriteAIRBitcodeToFile(written, out); });
}

Result<BinaryBufferRef> MetalBackend::createArchive(ArrayRef<BinaryBufferRef> objects) const {
  // emitObject already yields a finished metallib, so archiving hands the one object back
  // unchanged. An empty list is an error just as two objects are.
  if (objects.size() != 1)
    return Result<BinaryBufferRef>::error("metal backend expects a single object to archive");
  return BinaryBufferRef(objects.front());
}

Result<BinaryBufferRef> emitMetalLibrary(Module &module, const CodeGenRequest &request, AIRWriterFn writeAIR) {
  using Failure = Result<BinaryBufferRef>;
  const TargetBackendOptions &options = *request.options;
  // Declared ahead of every early return, so each exit deletes the temporary files, the log
  // included.
  TemporaryFiles files;

  ErrorOr<std::string> airPath = files.create("kernel", ".air");
  if (!airPath)
    return makeErrorMessage("Failed to create temporary AIR file: " + airPath.getError().message());
  {
    std::error_code error;
    raw_fd_ostream out(*airPath, error, sys::fs::OF_None);
    if (error)
      return makeErrorMessage("Failed to open AIR file for writing: " + error.message());
    Error written = writeAIR(module, out);
    // Closing flushes the stream, so a late failure such as a full disk shows up in the check
    // below, and the file is complete before anything reads it.
    out.close();
    // A write error left on the stream would end the process when the
    // stream goes: it is taken here and returned.
    if (out.has_error()) {
      std::error_code streamError = out.error();
      out.clear_error();
      // The stream's error is the one reported. The writer's own Error must still be consumed,
      // since LLVM builds that check errors abort when one is destroyed unhandled.
      consumeError(std::move(written));
      return makeErrorMessage("Failed to write AIR file: " + streamError.message());
    }
    if (written)
      return makeErrorMessage("Failed to write AIR file: " + toString(std::move(written)));
  }

  if (!options.saveTempsPrefix.empty()) {
    // Read back from disk so that the saved copy holds the very bytes that were written. Saving
    // happens before compilation, which keeps the AIR available when the compiler rejects it.
    ErrorOr<std::unique_ptr<MemoryBuffer>> air = MemoryBuffer::getFile(*airPath, /*IsText=*/false);
    if (!air)
      return makeErrorMessage("Failed to read AIR file back: " + air.getError().message());
    StringRef bytes = (*air)->getBuffer();
    if (!saveTempsFile(options.saveTempsPrefix, ".air", bytes.data(), bytes.size()))
      return Failure::error("failed to save air to saveTempsPrefix");
  }

  ErrorOr<std::string> metallibPath = files.create("kernel", ".metallib");
  if (!metallibPath)
    return makeErrorMessage("Failed to create temporary metallib file: " + metallibPath.getError().message());

  // The input path must stay at index 5, where the custom AIR override replaces it. An optLevel of
  // 2 gives "-O2".
  std::vector<std::string> arguments = {
      "/usr/bin/xcrun", "-sdk", "macosx",     "metal", "-O" + std::to_string(options.optLevel),
      *airPath,         "-o",   *metallibPath};
  if (std::string custom = getCustomAIRPath(); !custom.empty()) {
    errs() << "WARNING: Using custom AIR file: " << custom << '\n';
    // Only the argument changes. The custom path never enters the list of temporary files, so it
    // survives the call, while the generated AIR file is still removed.
    arguments[5] = custom;
  }

  // Failing to create the log does not stop the compilation; the toolchain then gets an empty log
  // path.
  ErrorOr<std::string> logPath = files.create("metallib_error", "log");
  ToolchainOutcome outcome =
      runMetalToolchain(getMetalToolchainSettings(), arguments, logPath ? StringRef(*logPath) : StringRef());
  if (outcome.ExitCode != 0) {
    // A log that was never created is turned into an error value, so it takes the same branch
    // below as one that cannot be read.
    ErrorOr<std::unique_ptr<MemoryBuffer>> log =
        logPath ? MemoryBuffer::getFile(*logPath, /*IsText=*/true)
                : ErrorOr<std::unique_ptr<MemoryBuffer>>(std::make_error_code(std::errc::io_error));
    // A child that never started, crashed or ran out of time leaves no log
    // to read from: its exit code and cause say more.
    if (!log || (*log)->getBufferSize() == 0)
      return makeErrorMessage("xcrun metallib compilation failed with code " + Twine(outcome.ExitCode) + ": " +
                              outcome.Failure);
    return makeErrorMessage(describeCompilerFailure(module, (*log)->getBuffer()));
  }

  ErrorOr<std::unique_ptr<MemoryBuffer>> metallib = MemoryBuffer::getFile(*metallibPath, /*IsText=*/false);
  if (!metallib)
    return makeErrorMessage("Failed to read metallib file: " + metallib.getError().message());
  StringRef bytes = (*metallib)->getBuffer();
  // The file was created empty before the compiler ran, so its existence proves nothing; only its
  // size shows that something was written.
  if (bytes.empty())
    return Failure::error("Metal compiler exited with success but wrote an empty metallib");
  if (!saveTempsFile(options.saveTempsPrefix, ".metallib", bytes.data(), bytes.size()))
    return Failure::error("failed to save metallib to saveTempsPrefix");

  // The bytes are copied into a buffer of their own, because the file and the memory it was read
  // into both go when this function returns.
  auto *stream = new BinaryBufferOStream();
  BinaryBufferRef buffer = BinaryBufferRef::adopt(stream);
  stream->SetUnbuffered();
  *stream << bytes;
  return buffer;
}

} // namespace Q::PLIX

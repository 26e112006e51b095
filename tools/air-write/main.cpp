//===- air-write: write an LLVM IR file as AIR bitcode --------------------===//
//
// air-write IN -o OUT reads textual IR or bitcode and writes it as
// typed-pointer bitcode in the Darwin wrapper. "-" names standard input or
// output.
//
//===----------------------------------------------------------------------===//

#include "PLIX/air/AIRBitcodeWriter.h"

#include "llvm/IR/LLVMContext.h"
#include "llvm/IR/Module.h"
#include "llvm/IRReader/IRReader.h"
#include "llvm/Support/CommandLine.h"
#include "llvm/Support/FileSystem.h"
#include "llvm/Support/InitLLVM.h"
#include "llvm/Support/SourceMgr.h"
#include "llvm/Support/WithColor.h"
#include "llvm/Support/raw_ostream.h"

using namespace llvm;

// Without an argument the input is standard input; the output has no default and must be named.
static cl::opt<std::string> inputFile(cl::Positional, cl::desc("<input>"), cl::init("-"));
static cl::opt<std::string> outputFile("o", cl::desc("output file"), cl::value_desc("file"), cl::Required);

int main(int argc, char **argv) {
  InitLLVM init(argc, argv);
  cl::ParseCommandLineOptions(argc, argv, "write LLVM IR as AIR bitcode\n");
  LLVMContext context;
  SMDiagnostic diagnostic;
  // Parsing comes before the output is opened, because opening truncates: bad input leaves an
  // existing output file as it was. The module lives in the context, which is therefore declared
  // first.
  std::unique_ptr<Module> module = parseIRFile(inputFile, diagnostic, context);
  if (!module) {
    diagnostic.print(argv[0], errs());
    return 1;
  }
  std::error_code code;
  // OF_None keeps the stream binary, with no newline translation.
  raw_fd_ostream out(outputFile, code, sys::fs::OF_None);
  if (code) {
    WithColor::error(errs(), argv[0]) << outputFile << ": " << code.message() << "\n";
    return 1;
  }
  // A failed write may leave part of a file, so the stream is closed and the file removed;
  // standard output cannot be removed. A stream error still set at destruction would be fatal,
  // hence the clearing.
  if (Error error = Q::PLIX::WriteAIRBitcodeToFile(*module, out)) {
    WithColor::error(errs(), argv[0]) << toString(std::move(error)) << "\n";
    out.close();
    if (out.has_error())
      out.clear_error();
    if (outputFile != "-")
      sys::fs::remove(outputFile);
    return 1;
  }
  // Closing flushes the buffer, so an error such as a full disk may only show up after it.
  out.close();
  if (out.has_error()) {
    WithColor::error(errs(), argv[0]) << outputFile << ": " << out.error().message() << "\n";
    out.clear_error();
    return 1;
  }
  return 0;
}

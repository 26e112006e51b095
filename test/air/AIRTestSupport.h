// Helpers shared by the AIR writer's tests: parse IR text, write AIR, and read
// bitcode back with LLVM 22's reader and verifier.

#ifndef XELRT_TEST_AIR_AIRTESTSUPPORT_H
#define XELRT_TEST_AIR_AIRTESTSUPPORT_H

#include "PLIX/air/AIRBitcodeWriter.h"

#include "llvm/AsmParser/Parser.h"
#include "llvm/Bitcode/BitcodeReader.h"
#include "llvm/Bitcode/BitcodeWriter.h"
#include "llvm/IR/LLVMContext.h"
#include "llvm/IR/Module.h"
#include "llvm/IR/Verifier.h"
#include "llvm/Support/MemoryBuffer.h"
#include "llvm/Support/SourceMgr.h"
#include "llvm/Support/raw_ostream.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace airtest {

inline std::unique_ptr<llvm::Module> parse(llvm::StringRef text, llvm::LLVMContext &context) {
  llvm::SMDiagnostic diagnostic;
  std::unique_ptr<llvm::Module> module = llvm::parseAssemblyString(text, diagnostic, context);
  if (!module) {
    std::string message;
    llvm::raw_string_ostream out(message);
    diagnostic.print("test", out);
    ADD_FAILURE() << message;
  }
  return module;
}

/// The module as AIR bitcode; a failure is reported and gives "".
inline std::string writeAIR(const llvm::Module &module) {
  std::string bytes;
  llvm::raw_string_ostream out(bytes);
  llvm::Error error = Q::PLIX::WriteAIRBitcodeToFile(module, out);
  EXPECT_FALSE(error) << llvm::toString(std::move(error));
  return bytes;
}

/// Reads bitcode back with LLVM 22, verifies it and prints it.
inline std::string readAndPrint(llvm::StringRef bytes) {
  llvm::LLVMContext context;
  llvm::Expected<std::unique_ptr<llvm::Module>> module =
      llvm::parseBitcodeFile(llvm::MemoryBufferRef(bytes, "round-trip"), context);
  if (!module) {
    ADD_FAILURE() << llvm::toString(module.takeError());
    return "";
  }
  std::string problems;
  llvm::raw_string_ostream problemStream(problems);
  EXPECT_FALSE(llvm::verifyModule(**module, &problemStream)) << problems;
  std::string text;
  llvm::raw_string_ostream out(text);
  (*module)->print(out, nullptr);
  return text;
}

/// The AIR file, read by LLVM 22, prints as LLVM 22's own bitcode of the
/// same module does.
inline void expectRoundTrip(const llvm::Module &module) {
  std::string air = writeAIR(module);
  ASSERT_FALSE(air.empty());
  std::string reference;
  llvm::raw_string_ostream out(reference);
  llvm::WriteBitcodeToFile(module, out);
  EXPECT_EQ(readAndPrint(air), readAndPrint(reference));
}

/// One row of a table of refusals: a module's text and what its error says.
struct Refusal {
  const char *name;
  const char *module;
  const char *message;
};

/// The writer refuses the module with an error containing `message`, and
/// nothing reaches the stream.
inline void expectRefused(llvm::StringRef text, llvm::StringRef message) {
  llvm::LLVMContext context;
  std::unique_ptr<llvm::Module> module = parse(text, context);
  ASSERT_TRUE(module);
  std::string bytes;
  llvm::raw_string_ostream out(bytes);
  llvm::Error error = Q::PLIX::WriteAIRBitcodeToFile(*module, out);
  ASSERT_TRUE(bool(error));
  EXPECT_NE(llvm::toString(std::move(error)).find(message), std::string::npos);
  EXPECT_TRUE(bytes.empty());
}

} // namespace airtest

#endif

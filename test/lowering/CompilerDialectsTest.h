//===- test/lowering/CompilerDialectsTest.h - Parsing the compiler's syntax -*- C++ -*-===//
//
// A fixture with the compiler's dialects (the stand-in library) loaded, so
// cases are written in the compiler's own syntax and read by its parsers.
//
//===----------------------------------------------------------------------===//
#ifndef XELRT_TEST_LOWERING_COMPILERDIALECTSTEST_H
#define XELRT_TEST_LOWERING_COMPILERDIALECTSTEST_H

#include "platform/plix/Registration.h"

#include "mlir/AsmParser/AsmParser.h"
#include "mlir/IR/BuiltinAttributeInterfaces.h"
#include "mlir/IR/DialectRegistry.h"
#include "mlir/IR/MLIRContext.h"

#include <gtest/gtest.h>

class CompilerDialectsTest : public ::testing::Test {
protected:
  CompilerDialectsTest() {
    mlir::DialectRegistry registry;
    Q::PLIX::registerCompilerDialects(registry);
    context.appendDialectRegistry(registry);
    context.loadAllAvailableDialects();
  }
  mlir::Type type(llvm::StringRef text) {
    mlir::Type parsed = mlir::parseType(text, &context);
    EXPECT_TRUE(parsed) << text.str();
    return parsed;
  }
  mlir::Attribute attribute(llvm::StringRef text) {
    mlir::Attribute parsed = mlir::parseAttribute(text, &context);
    EXPECT_TRUE(parsed) << text.str();
    return parsed;
  }
  mlir::TypedAttr typed(llvm::StringRef text) { return llvm::cast<mlir::TypedAttr>(attribute(text)); }
  mlir::MLIRContext context;
};

#endif

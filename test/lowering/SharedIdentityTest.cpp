//===- test/lowering/SharedIdentityTest.cpp - One object on both sides ----===//
//
// The library builds the compiler's types and attributes through its own
// views; the compiler (here the stand-in library) parses and builds them
// through its classes. Both must meet the very same uniqued objects, whichever
// of the two libraries the process loads first: this file is built twice,
// once linking each library first (XELRT_LOADED_FIRST says which).
//
//===----------------------------------------------------------------------===//
#include "PLIX/lowering/PLIXHelpers.h"
#include "runtime/DenseElementsAttr.h"

#include "platform/plix/PLIXDialects.h"
#include "platform/plix/Registration.h"

#include "mlir/AsmParser/AsmParser.h"
#include "mlir/IR/BuiltinTypes.h"
#include "mlir/IR/DialectRegistry.h"
#include "mlir/IR/MLIRContext.h"
#include "llvm/ADT/APFloat.h"

#include <gtest/gtest.h>

#include <link.h>

#include <string>
#include <vector>

using namespace Q;

namespace {

std::vector<std::string> loadedLibraries() {
  std::vector<std::string> names;
  dl_iterate_phdr(
      [](dl_phdr_info *info, size_t, void *data) {
        static_cast<std::vector<std::string> *>(data)->push_back(info->dlpi_name ? info->dlpi_name : "");
        return 0;
      },
      &names);
  return names;
}

size_t positionOf(const std::vector<std::string> &names, llvm::StringRef library) {
  for (size_t i = 0; i < names.size(); ++i)
    if (llvm::StringRef(names[i]).ends_with(library))
      return i;
  return names.size();
}

TEST(SharedIdentity, LibrariesAreLoadedInTheOrderThisBuildStands) {
  std::vector<std::string> names = loadedLibraries();
  size_t runtime = positionOf(names, "/libXELRT.so");
  size_t compiler = positionOf(names, "/libPLIXCompilerRTShared.so");
  ASSERT_LT(runtime, names.size());
  ASSERT_LT(compiler, names.size());
  EXPECT_EQ(runtime < compiler, bool(XELRT_LOADED_FIRST));
}

class SharedIdentityContext : public ::testing::Test {
protected:
  SharedIdentityContext() {
    mlir::DialectRegistry registry;
    PLIX::registerCompilerDialects(registry);
    context.appendDialectRegistry(registry);
    context.loadAllAvailableDialects();
  }
  mlir::Type parseType(llvm::StringRef text) { return mlir::parseType(text, &context); }
  mlir::Attribute parseAttribute(llvm::StringRef text) { return mlir::parseAttribute(text, &context); }
  mlir::MLIRContext context;
};

TEST_F(SharedIdentityContext, LibraryTypesArePointerIdenticalToParsedOnes) {
  // Library first, then the parser: the parser must find the library's object.
  mlir::Type built = PLIX::makeSIMDType(&context, 4, DType::F32);
  ASSERT_TRUE(built);
  mlir::Type parsed = parseType("!plix.simd<4 : index, #plix.dtype<f32>>");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(built.getAsOpaquePointer(), parsed.getAsOpaquePointer());
  EXPECT_TRUE(llvm::isa<PLIX::SIMDType>(built));

  // Parser first, then the library.
  mlir::Type parsedFirst = parseType("!plix.simd<8 : index, #plix.dtype<si16>>");
  EXPECT_EQ(PLIX::makeSIMDType(&context, 8, DType::SI16).getAsOpaquePointer(), parsedFirst.getAsOpaquePointer());

  mlir::Type pointer = PLIX::getPointerTo(built, 3, true);
  EXPECT_EQ(pointer, parseType("!plix.ptr<!plix.simd<4 : index, #plix.dtype<f32>>, 3 : index, flagged>"));
  EXPECT_EQ(pointer,
            PLIX::PointerType::get(&context, built, mlir::IntegerAttr::get(mlir::IndexType::get(&context), 3), true));
}

TEST_F(SharedIdentityContext, LibraryElementsArePointerIdenticalToParsedOnes) {
  auto type = mlir::VectorType::get({2}, mlir::Float32Type::get(&context));
  llvm::APFloat values[] = {llvm::APFloat(1.0f), llvm::APFloat(-2.0f)};
  mlir::Attribute built = buildDenseElementsAttr(type, values, 2);
  ASSERT_TRUE(built);
  auto parsed = parseAttribute("#q.elements<vector<2xf32>, \"0000803F000000C0\">");
  EXPECT_EQ(built, parsed);
  auto elements = llvm::dyn_cast<ArrayElementsAttr>(built);
  ASSERT_TRUE(elements);
  EXPECT_EQ(elements.getData(), parseAttribute("#q.primitive_array<\"0000803F000000C0\", vector<2xf32>>"));
}

TEST(SharedIdentity, WithoutTheCompilerDialectsTheLibraryBuildsNothing) {
  mlir::MLIRContext context;
  EXPECT_FALSE(PLIX::makeSIMDType(&context, 4, DType::F32));
  EXPECT_FALSE(PLIX::getPointerTo(mlir::Float32Type::get(&context), 1, false));
  auto type = mlir::VectorType::get({2}, mlir::Float32Type::get(&context));
  llvm::APFloat values[] = {llvm::APFloat(1.0f), llvm::APFloat(2.0f)};
  EXPECT_FALSE(buildDenseElementsAttr(type, values, 2));
}

} // namespace

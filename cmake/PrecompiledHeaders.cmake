# Precompiled LLVM and MLIR headers (clang). Parsing them is most of the cost
# of the project's heavier translation units, so each build configuration
# parses them twice, not once per file: into the precompiled header of an
# empty object library built as shared libraries are (-fPIC), which the
# library and every plug-in reuse, and into that of one built as executables
# are (-fPIE), which every test, tool and benchmark program reuses. clang
# refuses a precompiled header built with other code-generation flags
# (position independence, sanitizers), hence the two; fuzz targets, built
# with -fsanitize=fuzzer, parse their headers themselves.

option(XELRT_PRECOMPILED_HEADERS "Precompile the LLVM and MLIR headers (clang)" ON)

# The installed headers most of the project's translation units include. No
# header of the project belongs here: it would hide its own include lines'
# mistakes.
set(XELRT_PRECOMPILED_HEADERS_LIST
  <algorithm>
  <atomic>
  <cstdint>
  <cstring>
  <functional>
  <map>
  <memory>
  <mutex>
  <optional>
  <string>
  <thread>
  <unordered_map>
  <utility>
  <vector>
  <llvm/ADT/ArrayRef.h>
  <llvm/ADT/DenseMap.h>
  <llvm/ADT/STLExtras.h>
  <llvm/ADT/SmallString.h>
  <llvm/ADT/SmallVector.h>
  <llvm/ADT/StringExtras.h>
  <llvm/ADT/StringMap.h>
  <llvm/ADT/StringRef.h>
  <llvm/ADT/Twine.h>
  <llvm/IR/Constants.h>
  <llvm/IR/IRBuilder.h>
  <llvm/IR/Instructions.h>
  <llvm/IR/LLVMContext.h>
  <llvm/IR/Module.h>
  <llvm/IR/PassManager.h>
  <llvm/IR/Verifier.h>
  <llvm/Passes/PassBuilder.h>
  <llvm/Support/Error.h>
  <llvm/Support/FileSystem.h>
  <llvm/Support/MemoryBuffer.h>
  <llvm/Support/Path.h>
  <llvm/Support/SourceMgr.h>
  <llvm/Support/raw_ostream.h>
  <llvm/TargetParser/Triple.h>
  <mlir/Conversion/LLVMCommon/TypeConverter.h>
  <mlir/Dialect/LLVMIR/LLVMDialect.h>
  <mlir/IR/Builders.h>
  <mlir/IR/BuiltinOps.h>
  <mlir/IR/BuiltinTypes.h>
  <mlir/IR/DialectRegistry.h>
  <mlir/IR/MLIRContext.h>
  <mlir/IR/PatternMatch.h>
  <mlir/IR/SymbolTable.h>
  <mlir/Parser/Parser.h>
  <mlir/Transforms/DialectConversion.h>)

# The compiler cache hashes what a precompiled header was made from instead of
# the header itself (ccache's pch_external_checksum, set in Toolchain.cmake),
# which names the folder it was built in: a clone in another folder then
# reuses the cached objects. What a header is made from: the compiler, LLVM's
# version, the build's flags and options, the header list, and the files that
# set compile flags.
function(xelrt_write_precompiled_header_checksum holder)
  set(inputs "${holder}: ${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION} LLVM ${LLVM_PACKAGE_VERSION}")
  string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
  foreach(variable CMAKE_BUILD_TYPE CMAKE_CXX_FLAGS CMAKE_CXX_FLAGS_${config} XELRT_SANITIZE_ADDRESS
                   XELRT_SANITIZE_THREAD XELRT_BUILD_FUZZERS XELRT_DEBUG_INFO XELRT_PRECOMPILED_HEADERS_LIST)
    string(APPEND inputs "\n${variable}=${${variable}}")
  endforeach()
  get_target_property(pic ${holder} POSITION_INDEPENDENT_CODE)
  string(APPEND inputs "\nPIC=${pic}")
  foreach(file Toolchain.cmake Dependencies.cmake PrecompiledHeaders.cmake)
    file(SHA256 ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${file} digest)
    string(APPEND inputs "\n${file} ${digest}")
  endforeach()
  string(SHA256 checksum "${inputs}")
  file(WRITE ${CMAKE_BINARY_DIR}/CMakeFiles/${holder}.dir/cmake_pch.hxx.pch.sum "${checksum}\n")
endfunction()

if(XELRT_PRECOMPILED_HEADERS AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # CMake passes the header to use as "-Xclang -include -Xclang <absolute
  # path>", which the compiler cache hashes as text (so a clone in another
  # folder never hits). The driver's own "-include <header>" finds
  # <header>.pch beside it, and ccache rewrites that path relative to the
  # source root and detects the precompiled header.
  set(CMAKE_CXX_COMPILE_OPTIONS_USE_PCH -include <PCH_HEADER>)
  foreach(kind libraries executables)
    add_library(xelrt-pch-${kind} OBJECT ${CMAKE_CURRENT_LIST_DIR}/PrecompiledHeaders.cpp)
    if(kind STREQUAL "executables")
      set_target_properties(xelrt-pch-executables PROPERTIES POSITION_INDEPENDENT_CODE OFF)
      target_compile_options(xelrt-pch-executables PRIVATE -fPIE)
    endif()
    target_link_libraries(xelrt-pch-${kind} PRIVATE xelrt_mlir)
    target_precompile_headers(xelrt-pch-${kind} PRIVATE ${XELRT_PRECOMPILED_HEADERS_LIST})
    xelrt_write_precompiled_header_checksum(xelrt-pch-${kind})
  endforeach()
endif()

# Gives \p target the precompiled headers of its kind. A library compiled for
# libFuzzer's coverage (XELRT_BUILD_FUZZERS) precompiles its own: clang
# refuses one made without the coverage flags.
function(xelrt_use_precompiled_headers target)
  if(NOT TARGET xelrt-pch-executables)
    return()
  endif()
  get_target_property(type ${target} TYPE)
  get_target_property(options ${target} COMPILE_OPTIONS)
  if("-fsanitize=fuzzer-no-link" IN_LIST options)
    target_precompile_headers(${target} PRIVATE ${XELRT_PRECOMPILED_HEADERS_LIST})
    xelrt_write_precompiled_header_checksum(${target})
  elseif(type STREQUAL "EXECUTABLE")
    target_precompile_headers(${target} REUSE_FROM xelrt-pch-executables)
  else()
    target_precompile_headers(${target} REUSE_FROM xelrt-pch-libraries)
  endif()
endfunction()

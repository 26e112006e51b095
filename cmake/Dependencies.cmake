# LLVM and MLIR 22, linked as the shared libLLVM / libMLIR: the static component
# libraries would register LLVM's command-line options a second time in any host
# that links LLVM itself.

list(APPEND CMAKE_PREFIX_PATH /usr/lib/llvm-22)
find_package(LLVM 22.1 REQUIRED CONFIG)
find_package(MLIR REQUIRED CONFIG)
message(STATUS "LLVM ${LLVM_PACKAGE_VERSION} from ${LLVM_DIR}")

separate_arguments(XELRT_LLVM_DEFINITIONS NATIVE_COMMAND ${LLVM_DEFINITIONS})
add_definitions(${XELRT_LLVM_DEFINITIONS})

# One interface target for LLVM's shared library and headers (as system headers,
# so their warnings stay out of ours).
add_library(xelrt_llvm INTERFACE)
target_include_directories(xelrt_llvm SYSTEM INTERFACE ${LLVM_INCLUDE_DIRS})
target_link_libraries(xelrt_llvm INTERFACE LLVM)

add_library(xelrt_mlir INTERFACE)
target_include_directories(xelrt_mlir SYSTEM INTERFACE ${MLIR_INCLUDE_DIRS})
target_link_libraries(xelrt_mlir INTERFACE MLIR xelrt_llvm)

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)

//===- test/driver/gpu-common/Contains.h - Text checks of the GPU tests -*- C++ -*-===//
#ifndef XELRT_TEST_DRIVER_GPU_COMMON_CONTAINS_H
#define XELRT_TEST_DRIVER_GPU_COMMON_CONTAINS_H

#include <string>

namespace Q::Testing {

/// Whether \p text (an error text, say) holds \p part.
inline bool contains(const char *text, const std::string &part) {
  return std::string(text).find(part) != std::string::npos;
}

} // namespace Q::Testing

#endif

//===- TAVRIK/lib/Driver/DeviceContext/CUDA/CUDAStreamPool.cpp - Shared CUDA streams -===//
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDAStreamPool.h"

#include "TAVRIK/lib/Driver/DeviceContext/CUDA/CUDADevice.h"

#include "llvm/Support/raw_ostream.h"

#include <cstdlib>

namespace Q::Driver {

// Keeps a list of CUDA streams that several contexts share and hands them out by index. The
// constructor puts the first stream at index 0 and addStream appends under the mutex. Nothing is
// removed while the pool lives, so an index stays good once given out.
CUDAStreamPool::CUDAStreamPool(const CudaDriverApi &api, CUcontext context, CUstream first)
    : api(api), context(context), streams{first} {}

CUDAStreamPool::~CUDAStreamPool() {
  ScopedCUDAContext bound(api, context); // a failure to bind shows in the calls below
  for (CUstream stream : streams) {
    CUresult status = api.cuStreamSynchronize(stream);
    if (status == CUDA_SUCCESS)
      status = api.cuStreamDestroy(stream);
    if (status != CUDA_SUCCESS) {
      writeErrorText(llvm::errs(), XELRT_CUDA_CALL_ERROR("~CUDAStreamPool", status)) << "\n";
      llvm::errs().flush();
      std::abort();
    }
  }
}

uint32_t CUDAStreamPool::addStream(CUstream stream) {
  std::lock_guard<std::mutex> lock(mutex);
  streams.push_back(stream);
  // Computed under the same lock as the push, so two threads adding at once cannot get the same
  // index.
  return static_cast<uint32_t>(streams.size() - 1);
}

uint32_t CUDAStreamPool::size() {
  std::lock_guard<std::mutex> lock(mutex);
  return static_cast<uint32_t>(streams.size());
}

CUstream CUDAStreamPool::at(uint32_t index) {
  std::lock_guard<std::mutex> lock(mutex);
  return streams[index];
}

} // namespace Q::Driver

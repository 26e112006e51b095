//===- bench/TensorDumpBench.cpp - Tensor dumps beside write(2) -----------===//
//
// A ".zarvo" dump file (open without following links, header, data, close)
// beside the floor: open, write(2) of the same bytes, close. Both replace a
// file in a private directory on the same file system.
//
//===----------------------------------------------------------------------===//
#include "runtime/DType.h"
#include "runtime/TensorDump.h"
#include "runtime/TensorShape.h"

#include "llvm/ADT/SmallString.h"
#include "llvm/Support/FileSystem.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Times two ways of writing the same payload, so the dump writer's extra cost shows as the
// difference. Both benchmarks share one lazily created directory, removed at process exit, and one
// byte buffer. Each iteration rewrites its benchmark's single file, so disk use does not grow with
// the iteration count.
struct BenchDirectory {
  BenchDirectory() {
    llvm::SmallString<128> dir;
    if (llvm::sys::fs::createUniqueDirectory("xelrt-dump-bench", dir))
      std::abort();
    path = std::string(dir);
  }
  ~BenchDirectory() { llvm::sys::fs::remove_directories(path); }
  std::string path;
};

BenchDirectory &directory() {
  static BenchDirectory dir;
  return dir;
}

// Grows but never shrinks, so the result can be longer than requested and callers must pass their
// own size. Growing can invalidate data pointers taken earlier.
std::vector<char> &bytes(size_t size) {
  static std::vector<char> data;
  if (data.size() < size)
    data.assign(size, '\x5a');
  return data;
}

void BM_TensorDumpFile(benchmark::State &state) {
  size_t size = size_t(state.range(0));
  const std::vector<char> &data = bytes(size);
  // An F32 element takes 4 bytes, so the 4096-byte run describes 1024 elements.
  int64_t dims[] = {int64_t(size / 4)};
  Q::TensorShape shape(dims, 1, Q::DType::F32);
  std::string path = directory().path + "/dump.zarvo";
  for (auto _ : state) {
    Q::Result<void> written = Q::writeTensorDumpFile(path, "dump", shape, data.data(), size, /*withHeader=*/true);
    if (!written)
      state.SkipWithError(written.errorText());
  }
  // Counts the payload without the header, which keeps the rate comparable with BM_Write2.
  state.SetBytesProcessed(state.iterations() * int64_t(size));
}
BENCHMARK(BM_TensorDumpFile)->Arg(4096)->Arg(64 << 20)->Unit(benchmark::kMicrosecond);

void BM_Write2(benchmark::State &state) {
  size_t size = size_t(state.range(0));
  const std::vector<char> &data = bytes(size);
  std::string path = directory().path + "/plain.bin";
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    size_t done = 0;
    while (done < size) {
      // One write may accept only part of the request, so the next pass resumes at done.
      ssize_t n = ::write(fd, data.data() + done, size - done);
      if (n <= 0)
        break;
      done += size_t(n);
    }
    ::close(fd);
  }
  state.SetBytesProcessed(state.iterations() * int64_t(size));
}
BENCHMARK(BM_Write2)->Arg(4096)->Arg(64 << 20)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();

//===- test/metal/FakeMetalToolchain.cpp - Stands in for Apple's toolchain ===//
//
// The Metal back end runs Apple's compiler as "xcrun -sdk macosx metal -O<n>
// <air> -o <metallib>". This program takes its place in tests, steered by
// the environment it inherits:
//
//   FAKE_METAL_ARGUMENTS  file that receives the arguments, one per line
//   FAKE_METAL_COPY_AIR   file that receives a copy of the input (argument 5)
//   FAKE_METAL_OUTPUT     bytes written to the path after "-o"
//   FAKE_METAL_STDERR     text printed to standard error
//   FAKE_METAL_SLEEP_MS   milliseconds to sleep first; with
//   FAKE_METAL_SLEEP_WHEN only when one argument equals its value
//   FAKE_METAL_CRASH      when set, ends by SIGSEGV
//   FAKE_METAL_EXIT       exit code (default 0)
//
//===----------------------------------------------------------------------===//
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace {

const char *variable(const char *name) { return std::getenv(name); }

bool copyFile(const char *from, const char *to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  out << in.rdbuf();
  return in.good() || in.eof();
}

} // namespace

int main(int argc, char **argv) {
  if (const char *path = variable("FAKE_METAL_ARGUMENTS")) {
    std::ofstream out(path, std::ios::trunc);
    for (int i = 0; i != argc; ++i)
      out << argv[i] << '\n';
  }
  if (const char *path = variable("FAKE_METAL_COPY_AIR"); path && argc > 5)
    copyFile(argv[5], path);
  bool sleep = true;
  if (const char *when = variable("FAKE_METAL_SLEEP_WHEN")) {
    sleep = false;
    for (int i = 1; i != argc; ++i)
      sleep |= std::strcmp(argv[i], when) == 0;
  }
  if (const char *ms = variable("FAKE_METAL_SLEEP_MS"); ms && sleep)
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(ms)));
  if (const char *text = variable("FAKE_METAL_STDERR"))
    std::fputs(text, stderr);
  if (const char *bytes = variable("FAKE_METAL_OUTPUT"))
    for (int i = 1; i + 1 < argc; ++i)
      if (std::strcmp(argv[i], "-o") == 0) {
        std::ofstream out(argv[i + 1], std::ios::binary | std::ios::trunc);
        out << bytes;
      }
  if (variable("FAKE_METAL_CRASH")) {
    // Dies by the signal even where a sanitizer's handler would catch it.
    std::signal(SIGSEGV, SIG_DFL);
    std::raise(SIGSEGV);
  }
  const char *code = variable("FAKE_METAL_EXIT");
  return code ? std::atoi(code) : 0;
}

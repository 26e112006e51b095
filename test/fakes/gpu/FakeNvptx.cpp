//===- test/fakes/gpu/FakeNvptx.cpp - The simulated PTX compiler library -===//
//
// Compiles for real: each compile runs the machine's ptxas on files in a
// private temporary folder and keeps the cubin and the logs in the handle.
//
//===----------------------------------------------------------------------===//
#include "TAVRIK/lib/Driver/DeviceContext/CUDA/NvptxCompilerTypes.h"
#include "test/fakes/gpu/FakeGpuMachine.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// POSIX leaves it to the program to declare environ. The spawn below passes it on, so ptxas runs
// with this process's environment.
extern char **environ;

using namespace Q::Driver;
namespace Fake = Q::Testing::FakeGpu;

// C linkage keeps the plain names, and default visibility keeps them exported from a library built
// with hidden symbols, so a lookup by name can find them.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

// The flag decides whether the program may be read. A successful compile fills program and
// infoLog, a failed one fills errorLog.
struct Q::Driver::nvPTXCompiler {
  std::string ptx;
  bool compiled = false;
  std::vector<char> program;
  std::string errorLog;
  std::string infoLog;
};

namespace {
// A file that cannot be opened reads as an empty string, just like an empty file. A read error
// ends the loop as the end of the file does, keeping the bytes read so far.
std::string readFile(const std::string &path) {
  std::string bytes;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return bytes;
  char chunk[65536];
  ssize_t n;
  while ((n = ::read(fd, chunk, sizeof(chunk))) > 0)
    bytes.append(chunk, static_cast<size_t>(n));
  ::close(fd);
  return bytes;
}

/// Runs ptxas on the handle's PTX; false with the error log set on failure.
bool runPtxas(nvPTXCompiler &compiler, const std::vector<std::string> &options) {
  const char *tmp = std::getenv("TMPDIR");
  // mkdtemp writes the real name over the six X's, so the template has to be a writable string
  // that later paths are built from. An empty TMPDIR counts as unset: with TMPDIR=/var/t the
  // folder starts with /var/t/fake-nvptx-, otherwise with /tmp/fake-nvptx-.
  std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/fake-nvptx-XXXXXX";
  if (!::mkdtemp(folder.data())) {
    compiler.errorLog = "fake libNVPTX: cannot make a temporary folder";
    return false;
  }
  std::string ptxPath = folder + "/input.ptx", cubinPath = folder + "/output.cubin", logPath = folder + "/log";
  int ptxFd = ::open(ptxPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // A short write counts as a failure, so ptxas is not started on truncated PTX.
  bool written = ptxFd >= 0 &&
                 ::write(ptxFd, compiler.ptx.data(), compiler.ptx.size()) == static_cast<ssize_t>(compiler.ptx.size());
  if (ptxFd >= 0)
    ::close(ptxFd);
  // The descriptor closes on exec, but its duplicates on 1 and 2 do not carry that flag, so ptxas
  // keeps just those two.
  int logFd = ::open(logPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);

  bool ok = false;
  if (written && logFd >= 0) {
    std::string ptxas = Fake::machine().ptxas;
    // Each option is one argument and no shell is involved, so spaces and quotes in an option
    // reach ptxas unchanged.
    std::vector<std::string> args = {ptxas, ptxPath, "-o", cubinPath};
    args.insert(args.end(), options.begin(), options.end());
    // These pointers point into the strings of args, which must stay unchanged until the spawn has
    // returned. The null at the end marks the end of the list.
    std::vector<char *> argv;
    for (std::string &arg : args)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With an empty standard input ptxas can neither wait for the test's input nor consume it.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, logFd, 1);
    posix_spawn_file_actions_adddup2(&actions, logFd, 2);
    pid_t pid;
    int status = 0;
    // posix_spawn returns an error number, 0 for success, and takes the path as it is, without a
    // PATH search. If it fails, ok stays false and the empty log turns into "ptxas failed" below.
    if (::posix_spawn(&pid, ptxas.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
      // waitpid also returns -1 when a signal interrupts it. Going on at that point would read the
      // log and the cubin while ptxas may still be writing them.
      while (::waitpid(pid, &status, 0) < 0) {
      }
      // A ptxas killed by a signal has no exit status and counts as failed.
      ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    posix_spawn_file_actions_destroy(&actions);
    // Opening the log again by its path starts at the first byte. Reading from logFd would start
    // where ptxas stopped writing, because the duplicates share its offset.
    std::string log = readFile(logPath);
    if (ok) {
      std::string cubin = readFile(cubinPath);
      compiler.program.assign(cubin.begin(), cubin.end());
      compiler.infoLog = log;
    } else {
      compiler.errorLog = log.empty() ? "ptxas failed" : log;
    }
  } else {
    compiler.errorLog = "fake libNVPTX: cannot write the PTX";
  }
  // Success and failure both end here. The files have to go before the folder, since rmdir removes
  // an empty folder only; unlinking a file that was not made fails and is ignored.
  if (logFd >= 0)
    ::close(logFd);
  ::unlink(logPath.c_str());
  ::unlink(cubinPath.c_str());
  ::unlink(ptxPath.c_str());
  ::rmdir(folder.c_str());
  return ok;
}

using Log = std::string nvPTXCompiler::*;

// The member pointer selects the error or the info log, so both size getters share one handle
// check. The size leaves out the terminating null: a log "ab" gives 2.
nvPTXCompileResult logSize(const nvPTXCompiler *compiler, Log log, size_t *size) {
  if (!compiler)
    return NVPTXCOMPILE_ERROR_INVALID_COMPILER_HANDLE;
  *size = (compiler->*log).size();
  return NVPTXCOMPILE_SUCCESS;
}

// Writes the terminating null too, so the buffer must hold one byte more than logSize reports: 3
// bytes for "ab".
nvPTXCompileResult copyLog(const nvPTXCompiler *compiler, Log log, char *out) {
  if (!compiler)
    return NVPTXCOMPILE_ERROR_INVALID_COMPILER_HANDLE;
  std::memcpy(out, (compiler->*log).c_str(), (compiler->*log).size() + 1);
  return NVPTXCOMPILE_SUCCESS;
}
} // namespace

FAKE_EXPORT nvPTXCompileResult nvPTXCompilerGetVersion(unsigned *major, unsigned *minor) {
  XELRT_FAKE_ENTER(nvPTXCompileResult);
  // One copy of the machine serves both numbers, so they belong to the same state.
  Fake::Machine machine = Fake::machine();
  *major = machine.nvptxMajor;
  *minor = machine.nvptxMinor;
  return NVPTXCOMPILE_SUCCESS;
}

// Copies the PTX into the handle, so the caller's text is not needed after the call. A null text
// is accepted with length 0 only. Nothing is compiled yet.
FAKE_EXPORT nvPTXCompileResult nvPTXCompilerCreate(nvPTXCompilerHandle *compiler, size_t length, const char *ptx) {
  XELRT_FAKE_ENTER(nvPTXCompileResult);
  if (!compiler || (!ptx && length))
    return NVPTXCOMPILE_ERROR_INVALID_INPUT;
  *compiler = new nvPTXCompiler;
  (*compiler)->ptx.assign(ptx, length);
  Fake::handleCreated("nvptx-compiler");
  return NVPTXCOMPILE_SUCCESS;
}

// Takes the address of the handle to set it to null, so a second call through the same variable
// reports an invalid handle and does not count the destruction twice.
FAKE_EXPORT nvPTXCompileResult nvPTXCompilerDestroy(nvPTXCompilerHandle *compiler) {
  XELRT_FAKE_ENTER(nvPTXCompileResult);
  if (!compiler || !*compiler)
    return NVPTXCOMPILE_ERROR_INVALID_COMPILER_HANDLE;
  delete *compiler;
  *compiler = nullptr;
  Fake::handleDestroyed("nvptx-compiler");
  return NVPTXCOMPILE_SUCCESS;
}

FAKE_EXPORT nvPTXCompileResult nvPTXCompilerCompile(nvPTXCompilerHandle compiler, int optionCount,
                                                    const char *const *options) {
  XELRT_FAKE_ENTER(nvPTXCompileResult);
  if (!compiler)
    return NVPTXCOMPILE_ERROR_INVALID_COMPILER_HANDLE;
  std::vector<std::string> arguments(options, options + optionCount);
  // The latest compile decides whether the program getters answer, so a failure after a success
  // closes them again.
  compiler->compiled = runPtxas(*compiler, arguments);
  return compiler->compiled ? NVPTXCOMPILE_SUCCESS : NVPTXCOMPILE_ERROR_COMPILATION_FAILURE;
}

FAKE_EXPORT nvPTXCompileResult nvPTXCompilerGetCompiledProgramSize(nvPTXCompilerHandle compiler, size_t *size) {
  XELRT_FAKE_ENTER(nvPTXCompileResult);
  if (!compiler)
    return NVPTXCOMPILE_ERROR_INVALID_COMPILER_HANDLE;
  if (!compiler->compiled)
    return NVPTXCOMPILE_ERROR_COMPILATION_FAILURE;
  *size = Fake::machine().nvptxEmptyProgram ? 0 : compiler->program.size();
  return NVPTXCOMPILE_SUCCESS;
}

FAKE_EXPORT nvPTXCompileResult nvPTXCompilerGetCompiledProgram(nvPTXCompilerHandle compiler, void *program) {
  XELRT_FAKE_ENTER(nvPTXCompileResult);
  if (!compiler)
    return NVPTXCOMPILE_ERROR_INVALID_COMPILER_HANDLE;
  if (!compiler->compiled)
    return NVPTXCOMPILE_ERROR_COMPILATION_FAILURE;
  // Follows the same switch as the size getter: a caller who was told 0 bytes may have allocated
  // nothing, so nothing may be written.
  if (!Fake::machine().nvptxEmptyProgram)
    std::memcpy(program, compiler->program.data(), compiler->program.size());
  return NVPTXCOMPILE_SUCCESS;
}

// Needs no compile first: a fresh handle has an empty log and reports 0.
FAKE_EXPORT nvPTXCompileResult nvPTXCompilerGetErrorLogSize(nvPTXCompilerHandle compiler, size_t *size) {
  XELRT_FAKE_ENTER(nvPTXCompileResult);
  return logSize(compiler, &nvPTXCompiler::errorLog, size);
}

FAKE_EXPORT nvPTXCompileResult nvPTXCompilerGetErrorLog(nvPTXCompilerHandle compiler, char *log) {
  XELRT_FAKE_ENTER(nvPTXCompileResult);
  return copyLog(compiler, &nvPTXCompiler::errorLog, log);
}

FAKE_EXPORT nvPTXCompileResult nvPTXCompilerGetInfoLogSize(nvPTXCompilerHandle compiler, size_t *size) {
  XELRT_FAKE_ENTER(nvPTXCompileResult);
  return logSize(compiler, &nvPTXCompiler::infoLog, size);
}

FAKE_EXPORT nvPTXCompileResult nvPTXCompilerGetInfoLog(nvPTXCompilerHandle compiler, char *log) {
  XELRT_FAKE_ENTER(nvPTXCompileResult);
  return copyLog(compiler, &nvPTXCompiler::infoLog, log);
}

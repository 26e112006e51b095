//===- test/support/GPUTestSupport.h - Helpers of the GPU library tests -*- C++ -*-===//
#ifndef XELRT_TEST_SUPPORT_GPUTESTSUPPORT_H
#define XELRT_TEST_SUPPORT_GPUTESTSUPPORT_H

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// These helpers give a test the standard error written while it runs, the output and status of a
// child process, and a temporary folder for its files. StderrCapture and ScratchFolder tie their
// files to object lifetime: the constructor creates them and the destructor removes them.
// runProgram works separately, passing on the parent's environment through environ, declared here,
// and returning once the child has been reaped.
extern char **environ;

namespace Q::Testing {

/// Sends standard error to a file while alive; text() reads what was written.
class StderrCapture {
public:
  StderrCapture() {
    char pattern[] = "/tmp/xelrt-stderr-XXXXXX";
    fd = ::mkstemp(pattern);
    path = pattern;
    // Text still buffered goes to the old target first; otherwise it would land in the capture
    // file.
    std::fflush(stderr);
    saved = ::dup(2);
    ::dup2(fd, 2);
  }
  ~StderrCapture() {
    restore();
    ::close(fd);
    ::unlink(path.c_str());
  }
  std::string text() {
    // Reading ends the capture: restoring flushes pending text into the file, and later messages
    // go to the original standard error.
    restore();
    std::ifstream in(path);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }

private:
  void restore() {
    // A saved descriptor of -1 means already restored, so text() followed by the destructor
    // restores only once.
    if (saved >= 0) {
      std::fflush(stderr);
      ::dup2(saved, 2);
      ::close(saved);
      saved = -1;
    }
  }
  int fd = -1;
  int saved = -1;
  std::string path;
};

/// Runs \p argv (no shell) with extra \p environment entries; its standard
/// output and error, and its exit status in \p status.
inline std::string runProgram(const std::vector<std::string> &argv, int &status,
                              const std::vector<std::string> &environment = {}) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0)
    return "pipe failed";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  std::vector<char *> args, env;
  for (const std::string &arg : argv)
    args.push_back(const_cast<char *>(arg.c_str()));
  args.push_back(nullptr);
  for (char **e = environ; *e; ++e)
    env.push_back(*e);
  for (const std::string &entry : environment)
    env.push_back(const_cast<char *>(entry.c_str()));
  env.push_back(nullptr);
  pid_t pid;
  // posix_spawn does not search PATH, so the first argument must be a path to the program.
  int error = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  std::string output;
  char chunk[4096];
  ssize_t n;
  // End of file comes only when no write end is open, hence the parent's close above. Draining
  // before waitpid keeps a child that fills the pipe from blocking forever.
  while ((n = ::read(pipeFds[0], chunk, sizeof(chunk))) > 0)
    output.append(chunk, static_cast<size_t>(n));
  ::close(pipeFds[0]);
  // Stays -1 if the spawn failed; otherwise holds waitpid's encoded value, to be read with
  // WIFEXITED and WEXITSTATUS.
  status = -1;
  if (error == 0)
    ::waitpid(pid, &status, 0);
  return output;
}

/// A fresh private folder, removed with what it holds when the test ends.
class ScratchFolder {
public:
  ScratchFolder() {
    char pattern[] = "/tmp/xelrt-gpu-test-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  ~ScratchFolder() {
    // The files go first because rmdir removes only an empty folder.
    for (const std::string &entry : entries())
      ::unlink((path + "/" + entry).c_str());
    ::rmdir(path.c_str());
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    if (DIR *dir = ::opendir(path.c_str())) {
      while (dirent *entry = ::readdir(dir))
        if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
          names.push_back(entry->d_name);
      ::closedir(dir);
    }
    return names;
  }
  std::string write(const std::string &name, const std::string &text, mode_t mode = 0600) const {
    std::string file = path + "/" + name;
    // The umask trims the mode given to open, and an existing file keeps its old one, so chmod
    // sets it exactly: 0666 under umask 022 would otherwise become 0644.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    [[maybe_unused]] ssize_t written = ::write(fd, text.data(), text.size());
    ::close(fd);
    ::chmod(file.c_str(), mode);
    return file;
  }
  std::string path;
};

/// A small kernel for sm_75 and later.
inline const char *const SamplePtx = R"(.version 8.0
.target sm_90a
.address_size 64

.visible .entry xelrt_sample_kernel(.param .u64 out)
{
  .reg .b32 %r<2>;
  .reg .b64 %rd<3>;
  ld.param.u64 %rd1, [out];
  cvta.to.global.u64 %rd2, %rd1;
  mov.u32 %r1, 42;
  st.global.u32 [%rd2], %r1;
  ret;
}
)";

} // namespace Q::Testing

#endif

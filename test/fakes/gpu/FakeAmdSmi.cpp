//===- test/fakes/gpu/FakeAmdSmi.cpp - The simulated amd-smi tool -===//
//
// Answers "amd-smi metric --gpu N" with a few metrics of GPU N, among them a
// throttle-status line when one is configured. Set by the environment:
//   XELRT_FAKE_AMD_SMI_THROTTLE   the throttle status printed (none: no line)
//   XELRT_FAKE_AMD_SMI_BEHAVIOUR  "hang" (say nothing and never end), "fail"
//                                 (an error and exit code 1), "linger" (print,
//                                 then never end), "chatter" (print, then a
//                                 megabyte more)
//   XELRT_FAKE_AMD_SMI_LOG        a file that gets one line per run: the
//                                 arguments, its process id, where standard
//                                 input comes from, and the descriptors it was
//                                 given
//
//===----------------------------------------------------------------------===//
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string environment(const char *name) {
  const char *value = std::getenv(name);
  return value ? value : "";
}

/// "<arguments> | stdin=<target> | fds=<n> <n> ..."
void logRun(int argc, char **argv, const std::string &path) {
  std::string line;
  for (int i = 1; i < argc; ++i)
    line += (i > 1 ? " " : "") + std::string(argv[i]);
  char target[PATH_MAX] = {};
  ssize_t n = ::readlink("/proc/self/fd/0", target, sizeof(target) - 1);
  line += " | pid=" + std::to_string(::getpid()) + " | stdin=" + std::string(n > 0 ? target : "?") + " | fds=";
  if (DIR *fds = ::opendir("/proc/self/fd")) {
    int own = ::dirfd(fds);
    bool first = true;
    while (dirent *entry = ::readdir(fds)) {
      if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own)
        continue;
      line += (first ? "" : " ") + std::string(entry->d_name);
      first = false;
    }
    ::closedir(fds);
  }
  line += "\n";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) {
    [[maybe_unused]] ssize_t written = ::write(fd, line.data(), line.size());
    ::close(fd);
  }
}

} // namespace

int main(int argc, char **argv) {
  if (std::string log = environment("XELRT_FAKE_AMD_SMI_LOG"); !log.empty())
    logRun(argc, argv, log);
  std::string behaviour = environment("XELRT_FAKE_AMD_SMI_BEHAVIOUR");
  if (behaviour == "hang")
    for (;;)
      ::pause();
  if (argc != 4 || std::strcmp(argv[1], "metric") != 0 || std::strcmp(argv[2], "--gpu") != 0 || behaviour == "fail") {
    std::fprintf(stderr, "amd-smi: cannot answer\n");
    return 1;
  }
  std::printf("GPU: %s\n    USAGE:\n        GFX_ACTIVITY: 3 %%\n        UMC_ACTIVITY: 0 %%\n"
              "    POWER:\n        SOCKET_POWER: 141 W\n    THROTTLE:\n",
              argv[3]);
  if (const char *status = std::getenv("XELRT_FAKE_AMD_SMI_THROTTLE"))
    std::printf("        THROTTLE_STATUS: %s\n", status);
  std::printf("    TEMPERATURE:\n        HOTSPOT: 41 C\n");
  std::fflush(stdout);
  if (behaviour == "linger")
    for (;;)
      ::pause();
  if (behaviour == "chatter")
    for (int i = 0; i < 1 << 15; ++i)
      if (std::printf("        THROTTLE_STATUS: PROCHOT VR_THERMAL (repeated line %d)\n", i) < 0)
        return 2;
  return 0;
}

//===- test/backends/MountNamespace.cpp - Private mounts for one process --===//
#include "MountNamespace.h"

#include "llvm/ADT/StringSet.h"
#include "llvm/Support/Path.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Q::PLIX::testing {

namespace {

std::string &refusal() {
  static std::string reason = "the private mount namespace was not entered";
  return reason;
}

std::string systemError(const std::string &what) { return what + ": " + std::strerror(errno); }

bool writeProcFile(const char *path, const std::string &text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

} // namespace

std::string enterPrivateMountNamespace() {
  uid_t uid = ::getuid();
  gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
    return refusal() = systemError("user and mount namespaces are refused here (unshare)");
  // Map this user to root in the namespace, as --map-root-user does.
  if (!writeProcFile("/proc/self/setgroups", "deny") ||
      !writeProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
      !writeProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
    return refusal() = systemError("the user namespace's identity maps could not be written");
  // Nothing mounted here may reach the rest of the machine.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return refusal() = systemError("the mounts could not be made private");
  refusal().clear();
  return {};
}

const std::string &privateMountsRefusal() { return refusal(); }

std::string mountAt(llvm::StringRef target, llvm::StringRef directory) {
  if (!refusal().empty())
    return refusal();
  std::string path = target.str();
  std::string parent = llvm::sys::path::parent_path(target).str();
  // The parent (for "/opt/rocm", "/opt") is covered once by an empty tmpfs,
  // so the target can be made whether or not the machine has it.
  static llvm::StringSet<> covered;
  if (!covered.contains(parent)) {
    if (::mount("none", parent.c_str(), "tmpfs", 0, "mode=0755") != 0)
      return systemError("tmpfs over " + parent);
    covered.insert(parent);
  }
  // Whatever an earlier call put there goes.
  if (::umount2(path.c_str(), MNT_DETACH) != 0 && errno != EINVAL && errno != ENOENT)
    return systemError("unmounting " + path);
  if (directory.empty()) {
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT)
      return systemError("removing " + path);
    return {};
  }
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
    return systemError("creating " + path);
  std::string source = directory.str();
  if (::mount(source.c_str(), path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
    return systemError("binding " + source + " at " + path);
  return {};
}

} // namespace Q::PLIX::testing

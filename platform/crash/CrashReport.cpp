//===- platform/crash/CrashReport.cpp - The crash report's format ---------===//
#include "platform/crash/CrashReport.h"

#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>

#include <sys/random.h>

namespace Q::Crash {

namespace {

// Turns a crash message into the text of one JSON report. readModules lists the executable file
// mappings of the crashed process, and formatReport matches each frame address against them to add
// a module path and file offset. Strings pass through quote, and addresses go through hex first,
// so 64-bit values stay exact in readers that hold JSON numbers as doubles. The mappings come from
// /proc, so they must be read while the crashed process still exists, before the handler
// acknowledges the message.
std::string hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

/// \p text as a JSON string, quotes included.
std::string quote(const std::string &text) {
  std::string out = "\"";
  // Reading bytes as unsigned keeps UTF-8 bytes of 0x80 and above out of the control-character
  // test, so they are copied unchanged.
  for (unsigned char c : text) {
    switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      if (c < 0x20) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
        out += escaped;
      } else {
        out += char(c);
      }
    }
  }
  return out + "\"";
}

std::string utcNow() {
  std::time_t now = std::time(nullptr);
  std::tm parts;
  gmtime_r(&now, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

} // namespace

std::vector<Module> readModules(int pid) {
  std::vector<Module> modules;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    // start-end perms offset dev inode path
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, path;
    fields >> range >> perms >> offset >> device >> inode;
    // The rest of the line is the path, so a name with spaces stays whole; std::ws skips the
    // padding before it.
    std::getline(fields >> std::ws, path);
    size_t dash = range.find('-');
    // Keeps only executable mappings backed by a file: "r-xp" has x at index 2, while anonymous
    // memory has no path and entries such as [vdso] don't start with a slash.
    if (dash == std::string::npos || perms.size() < 3 || perms[2] != 'x' || path.empty() || path[0] != '/')
      continue;
    modules.push_back({std::stoull(range.substr(0, dash), nullptr, 16),
                       std::stoull(range.substr(dash + 1), nullptr, 16), std::stoull(offset, nullptr, 16), path});
  }
  return modules;
}

std::string newReportId() {
  unsigned char bytes[16] = {};
  (void)::getrandom(bytes, sizeof bytes, 0);
  bytes[6] = (bytes[6] & 0x0f) | 0x40; // version 4
  bytes[8] = (bytes[8] & 0x3f) | 0x80; // variant 1
  std::string id;
  char pair[3];
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10)
      id += '-';
    std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
    id += pair;
  }
  return id;
}

std::string signalName(int signal) {
  switch (signal) {
  case SIGSEGV:
    return "SIGSEGV";
  case SIGBUS:
    return "SIGBUS";
  case SIGILL:
    return "SIGILL";
  case SIGFPE:
    return "SIGFPE";
  case SIGABRT:
    return "SIGABRT";
  default:
    return "signal " + std::to_string(signal);
  }
}

std::string formatReport(const std::string &id, const CrashMessage &message,
                         const std::map<std::string, std::string> &annotations, const std::vector<Module> &modules) {
  std::ostringstream out;
  out << "{\n"
      << "  \"format\": \"vorlant-crash-report\",\n"
      << "  \"format_version\": 1,\n"
      << "  \"id\": " << quote(id) << ",\n"
      << "  \"time\": " << quote(utcNow()) << ",\n"
      << "  \"pid\": " << message.pid << ",\n"
      << "  \"tid\": " << message.tid << ",\n"
      << "  \"signal\": " << message.signal << ",\n"
      << "  \"signal_name\": " << quote(signalName(message.signal)) << ",\n"
      << "  \"signal_code\": " << message.signalCode << ",\n"
      << "  \"fault_address\": " << quote(hex(message.faultAddress)) << ",\n"
      << "  \"annotations\": {";
  // The first entry gets only a line break and later ones a comma too, so no trailing comma
  // appears; an empty map closes as {}.
  const char *separator = "\n";
  for (const auto &[key, value] : annotations) {
    out << separator << "    " << quote(key) << ": " << quote(value);
    separator = ",\n";
  }
  out << (annotations.empty() ? "},\n" : "\n  },\n") << "  \"frames\": [";
  separator = "\n";
  // frameCount must not exceed MaxCrashFrames; the handler's main checks this before calling.
  for (uint32_t i = 0; i < message.frameCount; ++i) {
    uint64_t pc = message.frames[i];
    out << separator << "    {\"pc\": " << quote(hex(pc));
    for (const Module &module : modules) {
      // The end is exclusive. With start 0x5000, offset 0x1000 and pc 0x5234, the file offset is
      // 0x1234. A frame outside every module keeps only its pc.
      if (pc >= module.start && pc < module.end) {
        out << ", \"module\": " << quote(module.path)
            << ", \"offset\": " << quote(hex(pc - module.start + module.offset));
        break;
      }
    }
    out << "}";
    separator = ",\n";
  }
  out << (message.frameCount ? "\n  ]\n" : "]\n") << "}\n";
  return out.str();
}

} // namespace Q::Crash

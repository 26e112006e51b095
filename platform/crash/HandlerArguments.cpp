//===- platform/crash/HandlerArguments.cpp - The handler's command line ---===//
#include "platform/crash/HandlerArguments.h"

#include "platform/crash/CrashProtocol.h"

#include <cstdlib>
#include <cstring>

namespace Q::Crash {

namespace {
// Converts HandlerOptions to the handler's command line and back. buildHandlerArguments writes
// each option as a prefix plus its value, and parseHandlerArguments strips the same prefixes
// through takeValue, so a prefix must change in both places. restartable and asynchronousStart are
// not passed on and keep their defaults after parsing.
bool takeValue(const std::string &arg, const char *prefix, std::string &value) {
  size_t length = std::strlen(prefix);
  // An argument shorter than the prefix compares unequal, so it needs no length check.
  if (arg.compare(0, length, prefix) != 0)
    return false;
  value = arg.substr(length);
  return true;
}
} // namespace

std::vector<std::string> buildHandlerArguments(const HandlerOptions &options) {
  std::vector<std::string> args{options.handlerPath, "--database=" + options.databaseDir,
                                "--metrics-dir=" + options.metricsDir, "--url=" + options.url};
  for (const auto &[key, value] : options.annotations)
    args.push_back("--annotation=" + key + "=" + value);
  for (const std::string &attachment : options.attachments)
    args.push_back("--attachment=" + attachment);
  args.insert(args.end(), options.arguments.begin(), options.arguments.end());
  // Placed last because a later duplicate wins in the parser, so this descriptor overrides one
  // among the extra arguments.
  args.push_back("--initial-client-fd=" + std::to_string(HandlerSocketFd));
  return args;
}

HandlerOptions parseHandlerArguments(int argc, const char *const *argv, int &clientFd) {
  HandlerOptions options;
  clientFd = HandlerSocketFd;
  if (argc > 0)
    options.handlerPath = argv[0];
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i], value;
    if (takeValue(arg, "--database=", value))
      options.databaseDir = value;
    else if (takeValue(arg, "--metrics-dir=", value))
      options.metricsDir = value;
    else if (takeValue(arg, "--url=", value))
      options.url = value;
    else if (takeValue(arg, "--attachment=", value))
      options.attachments.push_back(value);
    else if (takeValue(arg, "--initial-client-fd=", value))
      clientFd = std::atoi(value.c_str());
    else if (takeValue(arg, "--annotation=", value)) {
      // Splits at the first equals sign: "a=b=c" gives key "a" and value "b=c". Without one, the
      // annotation is dropped.
      size_t equals = value.find('=');
      if (equals != std::string::npos)
        options.annotations[value.substr(0, equals)] = value.substr(equals + 1);
    } else {
      // Unrecognised arguments are kept in order, not rejected.
      options.arguments.push_back(arg);
    }
  }
  return options;
}

} // namespace Q::Crash

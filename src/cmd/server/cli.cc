/*
 * Resolves the configuration path by scanning the arguments for one option, accepting one or two
 * dashes and a value given inline after '=' or as the next argument.
 */
#include "cmd/server/internal/cli.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace brindlow::cmd {

std::string ResolveConfigPath(const std::string& program, const std::vector<std::string>& args,
                              std::string_view env_config, std::string* diagnostics) {
  std::string fallback(TrimAsciiSpace(env_config));
  if (fallback.empty()) fallback = "./configs/config.yaml";
  const std::string usage = fmt::format(
      "Usage of {}:\n  -config string\n    \tpath to the configuration file (default \"{}\")\n", program, fallback);

  std::string path = fallback;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& arg = args[i];
    // A lone "-" is shorter than 2, so it also ends the options like any non-option argument.
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-option ends the options
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--"
    std::string name = arg.substr(dashes);
    // Refuses forms such as "---x" and "-=x": after the dashes are stripped, the name would start
    // with '-' or '='.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      *diagnostics += fmt::format("bad flag syntax: {}\n{}", arg, usage);
      break;
    }
    std::string value;
    bool has_value = false;
    size_t eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    if (name == "help" || name == "h") {
      *diagnostics += usage;
      break;
    }
    if (name != "config") {
      *diagnostics += fmt::format("flag provided but not defined: -{}\n{}", name, usage);
      break;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        *diagnostics += fmt::format("flag needs an argument: -{}\n{}", name, usage);
        break;
      }
      // The next argument is taken verbatim even when it starts with '-'; e.g. "-config -x" sets
      // the path to "-x".
      value = args[++i];
    }
    // A repeated -config keeps the last value given.
    path = value;
  }
  return path;
}

}  // namespace brindlow::cmd

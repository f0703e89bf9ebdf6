// brindlow-config-docs: prints the reference files made from the settings
// table. `--yaml` prints docs/config.yaml, `--markdown` prints
// docs/configuration.md (`make reference` writes both).
#include <cstdio>
#include <string_view>

#include "config/internal/reference.h"

int main(int argc, char** argv) {
  const std::string_view what = argc == 2 ? std::string_view(argv[1]) : std::string_view();
  std::string text;
  if (what == "--yaml") {
    text = brindlow::config::ReferenceYAML();
  } else if (what == "--markdown") {
    text = brindlow::config::ReferenceMarkdown();
  } else {
    std::fputs("usage: brindlow-config-docs --yaml | --markdown\n", stderr);
    return 2;
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  return std::ferror(stdout) ? 1 : 0;
}

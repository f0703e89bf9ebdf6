/*
 * Renders the settings table into the reference YAML file and the Markdown configuration page.
 * Both functions walk kSettings in its order and keep no state between calls. ReferenceYAML splits
 * each row's path into sections and a key. It writes only the section headers that differ from the
 * previous row's, then the description as a comment and the default as YAMLValue renders it.
 * ReferenceMarkdown writes a fixed introduction and the ANN profile sentence, then one table per
 * top-level section, with a row per setting built from KindName, MarkdownDefault, Cell and
 * RuleText.
 */
#include "config/internal/reference.h"

#include <fmt/format.h>

#include <string_view>
#include <vector>

#include "config/settings.h"

namespace brindlow::config {

namespace {

// Splits at every dot, and the last piece, the key, is always pushed: "security.auth.enabled"
// gives {"security", "auth", "enabled"}, and a dotless path gives one piece. The views point into
// the text passed in.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  while (true) {
    const size_t dot = path.find('.');
    if (dot == std::string_view::npos) break;
    parts.push_back(path.substr(0, dot));
    path.remove_prefix(dot + 1);
  }
  parts.push_back(path);
  return parts;
}

// A text in YAML double quotes: only '"' and '\' need escaping in the
// table's texts.
std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // A backslash goes before each quote and each backslash, so the text a"b is written "a\"b".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The row's default as the file writes it. An empty numeric default (a
// setting the ANN profile fills) is written 0, which the loader reads as
// "the profile's".
std::string YAMLValue(const Setting& s) {
  // Texts and durations are quoted, so "10s" stays a text and an empty default is written as two
  // quotes. Booleans and numbers go out unquoted, as the table spells them.
  switch (s.kind) {
    case SettingKind::kText:
    case SettingKind::kDuration:
      return Quoted(s.default_value);
    case SettingKind::kBool:
      // Not set: null leaves it to the derived settings.
      return s.default_value.empty() ? "null" : std::string(s.default_value);
    case SettingKind::kInt:
    case SettingKind::kUint:
      return s.default_value.empty() ? "0" : std::string(s.default_value);
    case SettingKind::kList: {
      if (s.default_value.empty()) return "[]";
      std::string out = "[";
      std::string_view rest = s.default_value;
      bool first = true;
      // Each comma-separated item of the default is quoted on its own and kept as written, not
      // trimmed: a default "a,b" prints ["a", "b"].
      while (!rest.empty()) {
        const size_t comma = rest.find(',');
        const std::string_view item = rest.substr(0, comma);
        out += (first ? "" : ", ") + Quoted(item);
        first = false;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
      return out + "]";
    }
  }
  return "";
}

std::string_view KindName(SettingKind kind) {
  switch (kind) {
    case SettingKind::kText:
      return "text";
    case SettingKind::kDuration:
      return "duration";
    case SettingKind::kBool:
      return "bool";
    case SettingKind::kInt:
      return "int";
    case SettingKind::kUint:
      return "unsigned int";
    case SettingKind::kList:
      return "list";
  }
  return "";
}

// What an environment value must be to be taken, for the Markdown table.
std::string_view RuleText(SettingRule rule) {
  // Each text begins with a space because it is appended right after the description in the
  // Meaning cell; kAny adds nothing.
  switch (rule) {
    case SettingRule::kAny:
      return "";
    case SettingRule::kPositive:
      return " Variable: above 0.";
    case SettingRule::kNonNegative:
      return " Variable: 0 or more.";
    case SettingRule::kReplicationMode:
      return " Variable: one of the four modes, any case.";
    case SettingRule::kTrueWords:
      return " Variable: \"1\", \"true\" or \"yes\" (any case) is true, anything else false.";
    case SettingRule::kRefuse:
      return " A variable that is not a boolean stops the start.";
    case SettingRule::kSecurityProfile:
      return " Another value, in the file or the variable, stops the start.";
    case SettingRule::kFileMode:
      return " A value that is not an octal mode, in the file or the variable, stops the start.";
    case SettingRule::kPort:
      return " A value that is not a port from 1 to 65535, in the file or the variable, stops the start.";
    case SettingRule::kAddressPrefixes:
      return " An entry that is not an IP address or prefix, in the file or the variable, stops the start.";
    case SettingRule::kHostNames:
      return " An entry that is not a host name or IP address (a scheme, a path, a wildcard), in the file or the "
             "variable, stops the start.";
  }
  return "";
}

// A cell of a Markdown table: '|' would end the cell.
std::string Cell(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Only '|' is escaped; backticks and other Markdown in the text pass through as written.
    if (c == '|') out += '\\';
    out += c;
  }
  return out;
}

// Only an empty default is turned into a word. A derived integer left empty (the graph degree and
// the two beam widths) is "the profile's", an empty boolean is "unset", an empty list is "empty
// list" and any other empty default is "empty". A non-empty default, derived or not, is shown in
// backticks, such as `64` for the IVF centroids.
std::string MarkdownDefault(const Setting& s) {
  if (s.derived && (s.kind == SettingKind::kInt) && s.default_value.empty()) return "the profile's";
  if (s.default_value.empty()) {
    if (s.kind == SettingKind::kBool) return "unset";
    return s.kind == SettingKind::kList ? "empty list" : "empty";
  }
  return fmt::format("`{}`", s.default_value);
}

}  // namespace

std::string ReferenceYAML() {
  std::string out =
      "# Brindlow's configuration: every setting at its built-in default.\n"
      "#\n"
      "# docs/config.yaml is the reference, printed by `make reference` from the\n"
      "# settings table (src/config/settings.h). `make run` reads\n"
      "# configs/config.yaml, a copy of it made on the first run: edit that copy\n"
      "# (git ignores it), or delete it to start again from the reference.\n"
      "# Unknown keys and sections are ignored, so check a key's spelling\n"
      "# against docs/configuration.md. Each setting's VECTOR_DB_ variable,\n"
      "# where it has one, overrides the value given here.\n";
  // Holds the sections of the previous row, so that only the headers that differ are written
  // again.
  std::vector<std::string_view> open;  // the sections written last
  for (const Setting& s : kSettings) {
    const std::vector<std::string_view> parts = SplitPath(s.path);
    const std::vector<std::string_view> sections(parts.begin(), parts.end() - 1);
    size_t common = 0;
    while (common < open.size() && common < sections.size() && open[common] == sections[common]) ++common;
    // A blank line separates top-level sections; a row with no sections adds no blank line.
    if (common == 0 && !sections.empty()) out += "\n";
    // Headers are written from the first section this row does not share with the previous one.
    // After security.auth.api_key, the row security.transport.tls_enabled shares "security", so
    // only "  transport:" is written, indented two spaces per level.
    for (size_t i = common; i < sections.size(); ++i) {
      out += std::string(2 * i, ' ') + std::string(sections[i]) + ":\n";
    }
    open = sections;
    // The description comment and the key line sit one level below the row's innermost section.
    const std::string indent(2 * sections.size(), ' ');
    out += indent + "# " + std::string(s.description) + "\n";
    out += indent + std::string(parts.back()) + ": " + YAMLValue(s) + "\n";
  }
  return out;
}

std::string ReferenceMarkdown() {
  std::string out =
      "# Configuration\n"
      "\n"
      "<!-- Printed by `make reference` from the settings table\n"
      "     (src/config/settings.h); edit the table, then print this page again. -->\n"
      "\n"
      "The server reads one YAML file, named with `-config FILE`. `make run` passes\n"
      "`configs/config.yaml`, your own copy of the reference `docs/config.yaml`\n"
      "(every setting below at its default), made on the first run and ignored by\n"
      "git.\n"
      "The configuration is built once, at start, in four layers, each overriding\n"
      "the one before:\n"
      "\n"
      "1. the built-in defaults (the Default column);\n"
      "2. the YAML file: a key present replaces its setting, an absent key leaves\n"
      "   it, a list in the file replaces the whole list, and a null value leaves\n"
      "   the setting as it was. A file that cannot be read (missing, a directory,\n"
      "   no permission) leaves every default; a file that is not valid YAML, or a\n"
      "   value of the wrong kind (a text for a number, a section for a value), stops\n"
      "   the start with an error naming the file, the line, the key and its\n"
      "   variable;\n"
      "3. the environment variables: a variable that is set and not blank replaces\n"
      "   its setting; one whose value does not parse for the setting's kind, or\n"
      "   breaks the rule noted in its row, changes nothing, except for the\n"
      "   security settings, the ports and the proxy and host lists: their rows\n"
      "   say which values stop the start, with an error naming the variable\n"
      "   (or, for a value in the file, the file and its line), the key and the\n"
      "   values it takes, since a security setting read wrongly\n"
      "   must not quietly leave the server open, nor a port or an address start\n"
      "   a server that listens elsewhere or trusts no one. A list variable is\n"
      "   comma-separated;\n"
      "4. the derived settings: the protocol and `grpc.enabled`, the ANN backend and\n"
      "   the profile's graph parameters, then the security profile's defaults.\n"
      "\n"
      "**Unknown keys and sections are ignored.** A misspelt key is not an error:\n"
      "the server starts with that setting at its default. Check the spelling of\n"
      "every key against this page.\n"
      "\n"
      "With `security.auth.enabled: true`, or the `production` security profile,\n"
      "and no API key (`security.auth.api_key` or `server.api_key`), the server\n"
      "refuses to start.\n"
      "\n"
      "Durations are written like `10s`, `250ms`, `1h30m` (units `ns`, `us`, `ms`,\n"
      "`s`, `m`, `h`). Booleans in the file are `true`/`false`, `yes`/`no`, `on`/`off`\n"
      "or `y`/`n` (all lower case, capitalised or upper case); a variable takes the\n"
      "same words and also `1`/`0` and `t`/`f` (`T`, `F`).\n"
      "\n"
      "A few variables are read outside this table and have no key in the file:\n"
      "`VECTOR_DB_CONFIG` (the file's path when `-config` is not given; default\n"
      "`./configs/config.yaml`), `VECTOR_DB_PPROF_ADDR` (address of a diagnostic\n"
      "listener serving process pages under `/debug/pprof/`, without\n"
      "authentication, such as `127.0.0.1:6060` or `:6060`; empty: none; an\n"
      "address whose port is not one from 1 to 65535 stops the start, one that\n"
      "is busy is logged and the server runs on), `VECTOR_DB_STARTUP_TRACE` (`true` prints the\n"
      "time of each start-up phase), `BRINDLOW_COMPACTION_THRESHOLD` (sealed\n"
      "segments of an ANN segmented index before its background merge; at least 2,\n"
      "default 8) and `BRINDLOW_COMPACTION_BUDGET_MS` (milliseconds one merge step\n"
      "may take; default 250).\n"
      "\n"
      "ANN profiles set the graph parameters left at 0:";
  // One clause per profile, each ending in ";", such as " `fast` M 8, beam widths 32;".
  for (const ANNProfileParams& p : kANNProfiles) {
    out += fmt::format(" `{}` M {}, beam widths {};", p.name, p.m, p.ef);
  }
  // The last clause's ";" becomes the full stop of the sentence.
  out.back() = '.';
  out += "\n";
  // Starts empty, so the first row opens a table. Rows of one section must be adjacent in
  // kSettings, or that section gets a second heading.
  std::string_view section;
  for (const Setting& s : kSettings) {
    // The part before the first dot; a dotless path is taken whole, since find then gives npos.
    const std::string_view top = s.path.substr(0, s.path.find('.'));
    if (top != section) {
      section = top;
      out += fmt::format(
          "\n## {}\n\n"
          "| Key | Variable | Kind | Default | Meaning |\n"
          "|---|---|---|---|---|\n",
          section);
    }
    // Rows without a variable show "none".
    const std::string env = s.env.empty() ? "none" : fmt::format("`{}`", s.env);
    // The key and the variable sit in backticks and are not escaped. The Meaning cell is the
    // escaped description followed by the rule's text, which does not pass through Cell.
    out += fmt::format("| `{}` | {} | {} | {} | {}{} |\n", s.path, env, KindName(s.kind), Cell(MarkdownDefault(s)),
                       Cell(s.description), RuleText(s.rule));
  }
  return out;
}

}  // namespace brindlow::config

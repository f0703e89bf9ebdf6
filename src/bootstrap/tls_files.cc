#include "bootstrap/tls_files.h"

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "api/http/tls.h"
#include "config/settings.h"

namespace brindlow::bootstrap {
namespace {

// The setting's key and variable, as a user finds them in the file and in
// docs/configuration.md.
std::string SettingName(std::string_view path) {
  for (const config::Setting& s : config::kSettings) {
    if (s.path == path) return fmt::format("{} ({})", s.path, s.env);
  }
  return std::string(path);
}

}  // namespace

Error CheckTLSFiles(const front::ServerOptions& opts) {
  if (!opts.tls_enabled) return Error();
  const std::optional<api::TLSFileProblem> problem =
      api::CheckTLSFiles(opts.tls_cert_file, opts.tls_key_file, opts.tls_client_ca_file);
  if (!problem) return Error();
  struct Named {
    std::string_view setting;
    const std::string& path;
  };
  const Named file = problem->file == api::TLSFile::kCert  ? Named{"security.transport.cert_file", opts.tls_cert_file}
                     : problem->file == api::TLSFile::kKey ? Named{"security.transport.key_file", opts.tls_key_file}
                                                           : Named{"security.transport.client_ca_file",
                                                                   opts.tls_client_ca_file};
  if (file.path.empty()) {
    return Error::New(ErrorCode::kInvalidArgument,
                      fmt::format("TLS is on but {} is not set", SettingName(file.setting)));
  }
  return Error::New(ErrorCode::kInvalidArgument,
                    fmt::format("{} \"{}\" {}", SettingName(file.setting), file.path, problem->reason));
}

}  // namespace brindlow::bootstrap

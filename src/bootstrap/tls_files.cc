/*
 * Checks the TLS files only when TLS is on, and turns the first problem api::CheckTLSFiles reports
 * into an invalid-argument error naming the setting and the path.
 */
#include "bootstrap/tls_files.h"

#include <string>

#include <fmt/format.h>

#include "api/http/tls.h"
#include "config/settings.h"

namespace brindlow::bootstrap {

Error CheckTLSFiles(const front::ServerOptions& opts) {
  if (!opts.tls_enabled) return Error();
  const std::optional<api::TLSFileProblem> problem =
      api::CheckTLSFiles(opts.tls_cert_file, opts.tls_key_file, opts.tls_client_ca_file);
  if (!problem) return Error();
  struct Named {
    config::SettingKey setting;
    const std::string& path;
  };
  // The reported file picks the setting key and the path to quote; any file other than the
  // certificate or the key is taken as the client CA.
  const Named file = problem->file == api::TLSFile::kCert  ? Named{"security.transport.cert_file", opts.tls_cert_file}
                     : problem->file == api::TLSFile::kKey ? Named{"security.transport.key_file", opts.tls_key_file}
                                                           : Named{"security.transport.client_ca_file",
                                                                   opts.tls_client_ca_file};
  // A blank path gets its own message, since quoting an empty path beside a reason would say
  // nothing useful.
  if (file.path.empty()) {
    return Error::New(ErrorCode::kInvalidArgument,
                      fmt::format("TLS is on but {} is not set", config::SettingName(file.setting)));
  }
  return Error::New(ErrorCode::kInvalidArgument,
                    fmt::format("{} \"{}\" {}", config::SettingName(file.setting), file.path, problem->reason));
}

}  // namespace brindlow::bootstrap

// The start's check of the files the TLS settings name.
#pragma once

#include "base/error.h"
#include "front/server_options.h"

namespace brindlow::bootstrap {

// With TLS on, checks the certificate, the key and the client CA named by
// the options before anything is built or announced, and names the setting
// of the first file that cannot serve, its variable and its path:
//
//   TLS is on but security.transport.cert_file (VECTOR_DB_TLS_CERT_FILE)
//   is not set
//
//   security.transport.key_file (VECTOR_DB_TLS_KEY_FILE) "/etc/k.pem"
//   cannot be read: no such file or directory
//
// Without TLS, or with every file fit, no error.
Error CheckTLSFiles(const front::ServerOptions& opts);

}  // namespace brindlow::bootstrap

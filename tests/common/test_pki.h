// Certificates for the TLS tests, made by the openssl command into a
// directory: a CA (ca.pem, ca.key), an EC server certificate for localhost
// and 127.0.0.1 (server.pem, server.key), an EC client certificate
// (client.pem, client.key), a file holding no certificate (empty.pem) and,
// when asked, an RSA server certificate (rsa.pem, rsa.key).
#pragma once

#include <cstdlib>
#include <string>

namespace brindlow::testing {

// True when the files are made; false when the openssl command is missing
// or fails.
inline bool MakeTestPKI(const std::string& dir, bool with_rsa_server) {
  if (std::system("command -v openssl >/dev/null 2>&1") != 0) return false;
  std::string script = "cd '" + dir + "'" +
                       " && K='-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes'"
                       " && openssl req -x509 $K -keyout ca.key -out ca.pem -days 2 -subj /CN=test-ca"
                       " && openssl req $K -keyout server.key -out server.csr -subj /CN=localhost"
                       " && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > san.ext"
                       " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
                       "    -out server.pem -days 2 -extfile san.ext"
                       " && openssl req $K -keyout client.key -out client.csr -subj /CN=client"
                       " && openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
                       "    -out client.pem -days 2"
                       " && printf 'no certificates here\\n' > empty.pem";
  if (with_rsa_server) {
    script +=
        " && openssl req -newkey rsa:2048 -nodes -keyout rsa.key -out rsa.csr -subj /CN=localhost"
        " && openssl x509 -req -in rsa.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
        "    -out rsa.pem -days 2 -extfile san.ext";
  }
  script = "(" + script + ") >/dev/null 2>&1";
  return std::system(script.c_str()) == 0;
}

}  // namespace brindlow::testing

// The admin console's files, served from the copy compiled into the
// program. Everything under "/admin" is public: the console itself holds no
// secret, and the API it calls checks the key.
#include <string>
#include <string_view>

#include "api/internal/embedded_files.h"
#include "api/server.h"

namespace brindlow::api {
namespace {

constexpr std::string_view kAssetPrefix = "/admin/";

std::string_view ContentTypeFor(std::string_view name) {
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  // Served as HTML the logo would be refused by the browser.
  if (name.ends_with(".png")) return "image/png";
  return "text/html; charset=utf-8";
}

}  // namespace

void Server::AdminIndexHandler(ResponseWriter& w, Request& r) {
  if (r.Path() != "/admin") {
    WriteNotFound(w, r);
    return;
  }
  WriteRedirect(w, r, "/admin/", 307);
}

void Server::AdminAssetHandler(ResponseWriter& w, Request& r) {
  std::string_view name = r.Path();
  if (!name.starts_with(kAssetPrefix)) {
    WriteNotFound(w, r);
    return;
  }
  name.remove_prefix(kAssetPrefix.size());
  if (name.empty()) name = "index.html";
  if (name.find("..") != std::string_view::npos) {
    WriteNotFound(w, r);
    return;
  }
  std::optional<std::string_view> body = FindEmbeddedFile("adminui/" + std::string(name));
  if (!body) {
    WriteNotFound(w, r);
    return;
  }
  w.Header().Set("Content-Type", ContentTypeFor(name));
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  w.Write(*body);
}

}  // namespace brindlow::api

/*
 * Serves a metrics scrape. Each request gathers the registry afresh and renders the families as
 * exposition text. When the request's Accept-Encoding lists gzip, or "*", with a positive quality,
 * the body is compressed in one zlib pass. Quality and AcceptsGzip read the header, Gzip builds
 * the compressed body, and ExpositionHandler joins them, sending plain text if compression fails.
 */
#include "api/prometheus/handler.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>

#include "base/strings.h"

namespace brindlow::api::prometheus {

namespace {

// The quality of one entry ("gzip;q=0.5"); 1 when absent, 0 when unreadable.
double Quality(std::string_view params) {
  // Walks the ';'-separated parameters and answers from the first "q=" one: " level=1; q=0.25"
  // skips "level=1" and gives 0.25.
  while (!params.empty()) {
    size_t semi = params.find(';');
    std::string_view p = TrimSpace(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (p.size() < 2 || (p[0] != 'q' && p[0] != 'Q') || p[1] != '=') continue;
    std::string text(TrimSpace(p.substr(2)));
    char* end = nullptr;
    double q = std::strtod(text.c_str(), &end);
    // An empty value, trailing characters, or a number outside [0, 1] all count as refusal. NaN is
    // included, since its comparisons fail.
    if (text.empty() || *end != '\0' || !(q >= 0 && q <= 1)) return 0;
    return q;
  }
  return 1;
}

}  // namespace

bool AcceptsGzip(std::string_view accept_encoding) {
  // -1 marks "not listed", so an explicit "gzip;q=0" decides over "*". "gzip;q=0, *" gives false,
  // "*;q=0.3" gives true, and an empty header gives false.
  double gzip = -1, star = -1;
  while (!accept_encoding.empty()) {
    size_t comma = accept_encoding.find(',');
    std::string_view entry = accept_encoding.substr(0, comma);
    accept_encoding = comma == std::string_view::npos ? std::string_view() : accept_encoding.substr(comma + 1);
    size_t semi = entry.find(';');
    std::string_view coding = TrimSpace(entry.substr(0, semi));
    double q = semi == std::string_view::npos ? 1 : Quality(entry.substr(semi + 1));
    if (EqualFoldAscii(coding, "gzip")) gzip = std::max(gzip, q);
    if (coding == "*") star = std::max(star, q);
  }
  return gzip >= 0 ? gzip > 0 : star > 0;
}

Result<std::string> Gzip(std::string_view data) {
  z_stream z{};
  // 15 window bits plus 16: a gzip header and trailer around the deflate stream.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Error::New(ErrorCode::kInternal, "gzip: cannot start the compressor");
  }
  // deflateBound gives room for the whole output, so the single Z_FINISH call below can end the
  // stream; total_out then trims the buffer.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return Error::New(ErrorCode::kInternal, "gzip: compression did not finish");
  return out;
}

HandlerPtr ExpositionHandler(std::shared_ptr<front::prometheus::Registry> registry) {
  return MakeHandler([registry = std::move(registry)](ResponseWriter& w, Request& r) {
    Result<std::vector<front::prometheus::MetricFamily>> families = registry->Gather();
    if (!families.ok()) {
      WriteTextError(w, "An error has occurred while serving metrics:\n\n" + families.error().message(), 500);
      return;
    }
    std::string text = front::prometheus::WriteText(*families);
    w.Header().Set("Content-Type", front::prometheus::kTextContentType);
    std::string accept;
    // Repeated header lines are joined into one comma list; the trailing comma yields an empty
    // entry that matches neither coding.
    for (const std::string& v : r.Header().Values("Accept-Encoding")) accept += v + ",";
    if (AcceptsGzip(accept)) {
      Result<std::string> packed = Gzip(text);
      // On failure the uncompressed text is sent and no Content-Encoding is set.
      if (packed.ok()) {
        w.Header().Set("Content-Encoding", "gzip");
        text = std::move(*packed);
      }
    }
    w.WriteHeader(200);
    w.Write(text);
  });
}

}  // namespace brindlow::api::prometheus

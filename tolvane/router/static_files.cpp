#include "router/static_files.hpp"

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <memory>

namespace router {
namespace {

std::string ContentType(const std::filesystem::path& file) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
  };
  std::string ext = file.extension().string();
  for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

bool RegularFile(const std::filesystem::path& p, std::uint64_t& size) {
  struct stat st {};
  if (stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

}  // namespace

HandlerFunc StaticHandler(std::string base, std::filesystem::path root) {
  return [base = std::move(base), root = std::move(root)](Context& c) -> Status {
    const std::string& path = c.Request().path;  // already decoded from %xx
    std::string rest = path.size() > base.size() ? path.substr(base.size()) : "";
    if (rest.find('\0') != std::string::npos) return Fail(Error::HTTP(404));
    // Cleaned as an absolute path first, so that ".." stops at the folder's top.
    std::filesystem::path clean = (std::filesystem::path("/") / rest).lexically_normal();
    std::filesystem::path file = root / clean.relative_path();
    std::error_code ec;
    if (std::filesystem::is_directory(file, ec)) file /= "index.html";
    std::uint64_t size = 0;
    if (!RegularFile(file, size)) return Fail(Error::HTTP(404));
    auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
    if (!*in) return Fail(Error::HTTP(404));
    return c.Stream(200, ContentType(file), size,
                    [in](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                      char chunk[64 * 1024];
                      in->seekg(static_cast<std::streamoff>(offset));
                      in->read(chunk, static_cast<std::streamsize>(std::min(length, sizeof chunk)));
                      std::streamsize got = in->gcount();
                      if (got <= 0) return false;
                      return sink.write(chunk, static_cast<std::size_t>(got));
                    });
  };
}

}  // namespace router

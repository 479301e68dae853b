#include "cli/api_client.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cli/client_config.hpp"
#include "cli/resource_commands.hpp"
#include "foundation/build_info.hpp"
#include "foundation/json.hpp"
#include "foundation/log.hpp"
#include "foundation/strings.hpp"
#include "net/https_client.hpp"

namespace tolvu::cli {

ApiClient::ApiClient() {
  ClientApiPaths paths = LoadClientApiPaths();
  base_url_ = "unix://" + paths.socket_path;
  ca_file_ = paths.ca_file;
  // Another daemon's CA, for an --api-url the local CA file does not cover.
  if (const char* ca = std::getenv("TOLVU_API_CA_FILE"); ca && *ca) ca_file_ = ca;
}

void ApiClient::SetApiUrl(std::string url) {
  base_url_ = std::move(url);
  url_error_.reset();
  if (base_url_.rfind("unix://", 0) == 0) return;
  if (base_url_.rfind("https://", 0) != 0 || base_url_.size() <= 8)
    url_error_ = Error(fmt::format("invalid API URL \"{}\": only https:// URLs are supported", base_url_));
}

std::string ApiClient::SocketPath() const {
  if (base_url_.rfind("unix://", 0) == 0) return base_url_.substr(7);
  return {};
}

std::string ApiClient::RequestUrl(const std::string& path) const {
  if (base_url_.rfind("unix://", 0) == 0) return "https://localhost" + path;
  std::string base = base_url_;
  if (!base.empty() && base.back() == '/') base.pop_back();
  return base + path;
}

ApiClient ClientWithOverrides(const ApiTarget& target) {
  ApiClient client;
  if (!target.token.empty()) client.SetApiToken(target.token);
  if (!target.url.empty()) client.SetApiUrl(target.url);
  return client;
}

Error ExplainConnectionError(const Error& err, const std::string& socket_path) {
  const std::string& product = BuildInfo.ProductName;
  std::string lower_product = AsciiLower(product);
  if (err.code() == ECONNREFUSED || err.code() == ENOENT)
    return Error(fmt::format(
                     "cannot connect to {} server (socket: {})\n\nMake sure the {} server is running:\n  tolvu start",
                     product, socket_path, product),
                 err.kind(), err.code())
        .WithDetail(err.detail());
  std::string text = AsciiLower(err.message());
  if (err.code() == EACCES || text.find("permission denied") != std::string::npos)
    return Error(fmt::format(
                     "permission denied while connecting to {} server (socket: {})\n\nYou may need to run this "
                     "command as root using sudo, or add yourself to the '{}' group:\n  sudo usermod -aG {} $USER",
                     product, socket_path, lower_product, lower_product),
                 err.kind(), err.code())
        .WithDetail(err.detail());
  return err;
}

Result<std::unique_ptr<ApiStream>> ApiClient::Stream(const std::string& method, const std::string& path,
                                                     const JsonValue* body, const std::string& accept) const {
  return StreamWithContext(std::stop_token(), method, path, body, accept);
}

Result<std::unique_ptr<ApiStream>> ApiClient::StreamWithContext(std::stop_token stop, const std::string& method,
                                                                const std::string& path, const JsonValue* body,
                                                                const std::string& accept) const {
  if (url_error_) return Fail(*url_error_);
  const std::string url = RequestUrl(path);
  net::HttpsRequest req;
  req.method = method;
  req.url = url;
  req.socket_path = SocketPath();
  req.ca_file = ca_file_;
  req.system_roots = req.socket_path.empty();
  req.timeout = timeout_;
  req.stop = stop;
  req.headers.push_back("Accept: " + (accept.empty() ? std::string("application/json") : accept));
  if (body) {
    try {
      req.body = JsonWrite(*body);
    } catch (const std::exception& e) {
      return Failf("failed to marshal request: {}", e.what());
    }
    req.headers.push_back("Content-Type: application/json");
    req.has_body = true;
  }
  if (!token_.empty()) req.headers.push_back(fmt::format("Authorization: Bearer {}", token_));
  LogDebug("API Request: {} {}", method, url);
  auto stream = net::OpenHttps(std::move(req));
  if (!stream) {
    Error err = stream.error();
    if (!SocketPath().empty()) err = ExplainConnectionError(err, SocketPath());
    LogError("API Request failed: {}", err.message());
    return Fail(err);
  }
  return std::move(*stream);
}

ApiReply ApiClient::Request(const std::string& method, const std::string& path, const JsonValue* body) const {
  ApiReply reply;
  auto stream = Stream(method, path, body, "application/json");
  if (!stream) {
    reply.error = Fail(stream.error());
    return reply;
  }
  ApiStream& s = **stream;
  reply.status = s.status();
  std::string data;
  for (;;) {
    auto chunk = s.Read();
    if (!chunk) {
      // A body cut short (time limit, lost connection) is a transport failure,
      // never a shorter answer: an empty or partial body must not pass as success.
      Error err = chunk.error();
      if (!SocketPath().empty()) err = ExplainConnectionError(err, SocketPath());
      LogError("API Request failed: {}", err.message());
      reply.status = 0;
      reply.error = WrapFail("failed to read response: ", err);
      return reply;
    }
    if (chunk->empty()) break;
    data += *chunk;
  }
  LogDebug("API Response Status: {}, Body length: {} bytes", reply.status, data.size());
  if (data.empty() || reply.status == 204) {
    if (reply.status >= 400) reply.error = Fail(ApiError{reply.status, nullptr}.ToResponseError());
    return reply;
  }
  if (s.content_type().find("text/plain") != std::string::npos) {
    if (reply.status >= 400) {
      reply.error = Fail(ApiError{reply.status, data}.ToResponseError());
    } else {
      reply.result = JsonValue(data);
      reply.is_text = true;
    }
    return reply;
  }
  JsonValue decoded;
  try {
    decoded = JsonValue::parse(data);
  } catch (const std::exception& e) {
    LogError("Failed to parse JSON response (status {}): {}\nRaw response:\n{}", reply.status, e.what(), data);
    reply.error = Failf("failed to parse response: {}", data);
    return reply;
  }
  if (reply.status >= 400) {
    reply.error = Fail(ApiError{reply.status, decoded}.ToResponseError());
    return reply;
  }
  reply.result = std::move(decoded);
  return reply;
}

}  // namespace tolvu::cli

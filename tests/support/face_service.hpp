// A stand-in for the robot's local face service: plain HTTP on 127.0.0.1 (Boost.Beast, so GET
// requests may carry a body on kept-alive connections). It logs users in with tokens, holds
// persons (list, delete by id, add by multipart form), records every request and can be
// scripted to be down, to answer a status, to send a raw list reply or to stall.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace support {

struct FaceRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;
  // The value of the first header named `name` (any letter case).
  std::optional<std::string> Header(const std::string& name) const;
};

// One part of a multipart/form-data body.
struct FacePart {
  std::string name;
  std::optional<std::string> filename;
  std::string contentType;  // empty when the part names none
  std::string content;
};

struct FacePerson {
  std::int64_t id = 0;
  std::string name;
  std::string type;
  std::string source;
  std::string group;
  std::optional<std::string> imageName;  // the file part's name; none without a file part
  std::string image;                     // the file part's bytes
};

class FaceService {
 public:
  // Accepts `username` with `password`; tokens are "face-token-1", "face-token-2", ...
  explicit FaceService(std::string username = "Admin", std::string password = "Plumtree58");
  ~FaceService();
  FaceService(const FaceService&) = delete;
  FaceService& operator=(const FaceService&) = delete;

  std::uint16_t Port() const;
  // "http://127.0.0.1:<port>".
  std::string BaseURL() const;

  void SetPersons(std::vector<FacePerson> persons);
  std::vector<FacePerson> Persons() const;
  std::vector<FaceRequest> Requests() const;
  // The requests with this method and path.
  std::vector<FaceRequest> Requests(const std::string& method, const std::string& path) const;
  // Waits until `n` requests with this method and path have arrived; false when the wait ran out.
  bool WaitForRequests(const std::string& method, const std::string& path, std::size_t n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  std::vector<std::string> Tokens() const;  // issued so far, oldest first

  // Down: connections are closed at once, unanswered.
  void SetDown(bool down);
  // Logins are refused with code 1 while false.
  void SetAcceptLogin(bool accept);
  // Requests on `path` are answered with `status` and a short JSON body, doing nothing.
  void SetStatus(const std::string& path, int status);
  // The list is answered with exactly this body (none: the held persons).
  void SetListReply(std::optional<std::string> body);
  // Requests on `path` wait this long (or until the stand-in ends) before they are handled.
  void SetStall(const std::string& path, std::chrono::milliseconds stall);

  // The parts of a multipart request, in order.
  static std::vector<FacePart> Parts(const FaceRequest& request);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace support

// A full person synchronisation against the stand-in face service: the face holds N persons and
// the message brings N new ones with ~30 KB images, so one sync is a login, a list, N deletes
// and N multipart adds. Beside it the same requests sent by the bare HTTP exchange with bodies
// built beforehand, so the figures show what the handler adds (decoding the message, Base64,
// building the forms, the per-request log lines formatted at information level and discarded).
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "logger/log.hpp"
#include "service/person_sync.hpp"
#include "support/face_service.hpp"
#include "tovra/base64.hpp"
#include "tovra/http.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kImageBytes = 30 * 1024;

class DiscardSink final : public logger::Sink {
 public:
  bool Enabled(logger::Level level) const override { return level >= logger::Level::Info; }
  void Write(logger::Level, std::string_view, const std::source_location&) override {}
  void Sync() override {}
};

// Ids run from 1000000, so n = 100 gives 1000000 to 1000099. BareSeconds builds its delete bodies
// from the same formula, so the two must change together.
std::vector<support::FacePerson> Held(int n) {
  std::vector<support::FacePerson> out;
  for (int i = 0; i < n; ++i) out.push_back({.id = 1000000 + i, .name = "held-" + std::to_string(i)});
  return out;
}

// The generator comes by reference, so each call continues its sequence and the images differ. The
// low eight bits of each draw make one byte; the result has the size of a picture but not its
// format.
std::vector<std::uint8_t> Image(std::mt19937& random) {
  std::vector<std::uint8_t> bytes(kImageBytes);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

// A view without a copy: the string must outlive the request that reads it.
std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Times ProcessMessage alone. The message with its Base64 texts, the held persons and the handler
// are all made before the clock starts, so encoding is not counted while the handler's decoding
// is. `images` must hold at least n entries.
double SyncSeconds(support::FaceService& face, int n, const std::vector<std::vector<std::uint8_t>>& images) {
  tovra::Value persons = tovra::Value::array();
  for (int i = 0; i < n; ++i) {
    persons.push_back({{"id", i + 1},
                       {"name", "person-" + std::to_string(i)},
                       {"typeName", "员工"},
                       {"imageUrl", "data:image/jpeg;base64," + tovra::EncodeBase64(images[i])}});
  }
  const tovra::Value message = {{"messageType", "person_sync_all"}, {"data", persons}};
  face.SetPersons(Held(n));
  const tovra::ContextPtr ctx = tovra::Context::Background();
  service::PersonSyncMessageHandler handler(ctx, std::make_shared<service::PersonSyncService>(ctx));
  const auto t0 = Clock::now();
  auto st = handler.ProcessMessage("person_sync_all", message);
  const auto t = Clock::now() - t0;
  // The face starts with n persons and ends with n once the n deletes and n adds have gone
  // through; a lost delete alone leaves more, a lost add alone fewer. A failure is printed and the
  // time is still returned.
  if (!st || face.Persons().size() != static_cast<std::size_t>(n)) std::fprintf(stderr, "sync of %d failed\n", n);
  return std::chrono::duration<double>(t).count();
}

// Sends the requests of one sync with no handler. The bodies are finished before the clock starts,
// so the time covers the exchanges and not the building of forms.
double BareSeconds(support::FaceService& face, int n, const std::vector<std::vector<std::uint8_t>>& images) {
  const std::string base = face.BaseURL();
  const std::string boundary = "benchboundary0123456789";
  std::vector<std::string> deletes, adds;
  for (int i = 0; i < n; ++i) {
    deletes.push_back("{\"ids\":[" + std::to_string(1000000 + i) + "]}");
    std::string body;
    // Each text part opens with two dashes and the boundary and has a blank line between its
    // header and its value. The image part follows these four, and the boundary with two more
    // dashes behind it closes the form.
    for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"name", "person-" + std::to_string(i)}, {"type", "员工"}, {"source", "convergence"}, {"group_name", "默认分组"}}) {
      body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
    }
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"image\"; filename=\"person.jpg\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n";
    // Appending by iterators keeps zero bytes, which random image data contains and a C string
    // would end at.
    body.append(images[i].begin(), images[i].end());
    body += "\r\n--" + boundary + "--\r\n";
    adds.push_back(std::move(body));
  }
  const std::string login = R"({"language":"zh","name":"Admin","pass":"Plumtree58"})";
  const std::string list = R"({"page":1,"pageSize":1000})";
  // SyncSeconds has left its own new persons in the face, so the held ones are put back for the
  // prepared deletes to find their ids.
  face.SetPersons(Held(n));
  auto json = [](tovra::Header& h) { h.Set("Content-Type", "application/json"); };
  auto form = [&](tovra::Header& h) { h.Set("Content-Type", "multipart/form-data; boundary=" + boundary); };
  const tovra::ContextPtr ctx = tovra::Context::Background();
  // The requests go out one after another, in the order login, list, deletes, adds. Their results
  // are dropped; the count of persons after the clock stops is the check.
  const auto t0 = Clock::now();
  (void)tovra::Request(ctx, base + "/api/auth/login", "POST", Bytes(login), 30s, json, false);
  (void)tovra::Request(ctx, base + "/civil/face/person/list", "GET", Bytes(list), 30s, json, false);
  for (const auto& d : deletes) (void)tovra::Request(ctx, base + "/civil/face/person", "DELETE", Bytes(d), 30s, json, false);
  for (const auto& a : adds) (void)tovra::Request(ctx, base + "/civil/face/person/add", "POST", Bytes(a), 30s, form, false);
  const auto t = Clock::now() - t0;
  if (face.Persons().size() != static_cast<std::size_t>(n)) std::fprintf(stderr, "bare run of %d failed\n", n);
  return std::chrono::duration<double>(t).count();
}

}  // namespace

int main() {
  logger::Install(std::make_shared<DiscardSink>());
  // A fixed seed gives the same image bytes in each run of the program.
  std::mt19937 random(7);
  std::vector<std::vector<std::uint8_t>> images;
  // 1000 images cover the larger size, and the smaller one uses the first 100. They take 1000 *
  // 30720 bytes, about 30 MB, and are made once so that both sizes and both measurements share
  // them.
  for (int i = 0; i < 1000; ++i) images.push_back(Image(random));

  std::printf("full person sync against the stand-in face service, %zu KB images\n", kImageBytes / 1024);
  std::printf("%-8s %16s %16s %10s\n", "persons", "sync ms/person", "bare ms/person", "sync/bare");
  double per_sync[2] = {}, per_bare[2] = {};
  const int sizes[2] = {100, 1000};
  for (int k = 0; k < 2; ++k) {
    const int n = sizes[k];
    // A fresh stand-in per size, so its records of the smaller run do not weigh on the larger.
    support::FaceService face;
    auto cfg = std::make_shared<config::Config>(config::Defaults());
    cfg->PersonSync.BaseURL = face.BaseURL();
    cfg->PersonSync.Password = "Plumtree58";  // the stand-in's login
    // Must come before SyncSeconds: the handler made there receives no address, so the fresh face
    // is named by the configuration alone.
    config::SetCfg(cfg);
    // Seconds to milliseconds per person: 0.5 s for 100 persons is 0.5 * 1000 / 100 = 5 ms.
    per_sync[k] = SyncSeconds(face, n, images) * 1000 / n;
    per_bare[k] = BareSeconds(face, n, images) * 1000 / n;
    std::printf("%-8d %16.3f %16.3f %10.2f\n", n, per_sync[k], per_bare[k], per_sync[k] / per_bare[k]);
  }
  // A value near 1 means that the cost per person does not depend on the size; 2 ms at 100 persons
  // and 3 ms at 1000 would print 1.50.
  std::printf("growth of time per person from 100 to 1000: sync %.2f, bare %.2f\n", per_sync[1] / per_sync[0],
              per_bare[1] / per_bare[0]);
  return 0;
}

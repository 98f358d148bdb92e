/*
 * Turns texts from the response topic into objects and finds the one that answers this run. The
 * reader loop pops a text, decodes it and compares its request_id with the expected one. A match
 * goes to Replies and ends the loop; after an unreadable text or another run's response the loop
 * goes on.
 */
#include "snapwick/response.hpp"

#include "app/dds_message.hpp"
#include "tovra/format.hpp"
#include "tovra/json.hpp"
#include "tovra/repair.hpp"

namespace snapwick {

namespace {

// The text as an object, else its repair as an object; the error is that of the text itself.
tovra::Result<Response> DecodeObject(std::string_view text) {
  Response object;
  tovra::Status first = tovra::Unmarshal(text, object);
  if (first) return object;
  // A fresh object, so nothing that the failed first attempt may have stored gets into the result.
  Response repaired;
  if (tovra::Unmarshal(tovra::RepairJSON(text), repaired)) return repaired;
  return tovra::Fail(first.error());
}

}  // namespace

tovra::Result<Response> extractCommonMessage(std::string_view raw) {
  const std::string text = tovra::TrimSpace(raw);
  if (text.empty()) return tovra::Fail("empty raw message");
  app::DDSCommonRequest envelope;
  if (tovra::Unmarshal(text, envelope) && !tovra::TrimSpace(envelope.Message).empty()) {
    if (auto message = DecodeObject(envelope.Message)) return message;
  }
  // Reached by a bare {"request_id":"a1"}, which has no message to unwrap, and by an envelope
  // whose message gives no object.
  return DecodeObject(text);
}

void subscribeCameraResp(std::stop_token stop, dds::DDSTopic& subscriber, const std::string& requestId,
                         Replies& replies, Lines& lines) {
  // An exception leaving the thread's function would end the program through std::terminate.
  try {
    while (!stop.stop_requested()) {
      std::optional<std::string> raw = subscriber.C.Pop(stop);
      if (!raw) return;
      lines.Out(tovra::Sprintf("[DEBUG] subscriber raw message: %s", *raw));
      tovra::Result<Response> response = extractCommonMessage(*raw);
      if (!response) {
        replies.OfferError(std::move(response.error()));
        continue;
      }
      // Stays empty when the id is missing or isn't a string, such as the number 7, and an empty
      // id never matches.
      std::string received;
      if (auto it = response->find("request_id"); it != response->end() && it->second.is_string()) {
        received = it->second.get<std::string>();
      }
      if (!tovra::TrimSpace(received).empty() && received == requestId) {
        replies.OfferResponse(std::move(*response));
        return;
      }
      lines.Out(tovra::Sprintf("[DEBUG] ignore response: request_id=%s expected=%s", received, requestId));
    }
  } catch (const std::exception& e) {
    lines.Err(tovra::Sprintf("[WARN] response reader stopped: %s", e.what()));
  } catch (...) {
    lines.Err("[WARN] response reader stopped");
  }
}

}  // namespace snapwick

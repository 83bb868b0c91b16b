/*
 * Reads back what the development server recorded for one job. accepted_publications filters the
 * received requests down to POSTs answered 200 on the status and output paths, and its outputs
 * then feed console_text, which rebuilds the console text the way the server would, or
 * described_outputs, which summarises the messages for a failure message. read_output parses one
 * output body into its job id, text and three flags.
 */
#include "job_publications.h"

#include <functional>

#include "codec.h"
#include "helpers/string_helper.h"
#include "models/json_reader.h"

namespace testing_support {
namespace {

constexpr const char* kStatuses = "/vel/statuses/publish";
constexpr const char* kOutputs = "/vel/outputs/publish";

// Fields match the JSON members JobId, Output, Compressed, Partial and LastPart.
struct output_message {
  std::string job_id;
  std::string text;
  bool compressed = false;
  bool partial = false;
  bool last = false;
};

// A true result from models::read_object is treated as failure here, giving nullopt.
std::optional<output_message> read_output(const std::string& body) {
  output_message message;
  if (models::read_object(body, {{"JobId", message.job_id},
                                 {"Output", message.text},
                                 {"Compressed", message.compressed},
                                 {"Partial", message.partial},
                                 {"LastPart", message.last}})) {
    return std::nullopt;
  }
  return message;
}

}  // namespace

job_publications accepted_publications(const std::vector<devserver::request_ptr>& received, const std::string& job_id) {
  job_publications accepted;
  for (const auto& request : received) {
    // Requests refused or not yet answered with 200 never count as accepted.
    if (request->method != "POST" || request->status != 200) continue;
    if (request->path == kStatuses) {
      std::string job;
      std::string status;
      // The job id is compared only after the body parsed; a status body that fails to parse is
      // skipped.
      if (!models::read_object(request->body, {{"JobId", job}, {"Status", status}}) && job == job_id) {
        accepted.statuses.push_back(status);
      }
    } else if (request->path == kOutputs) {
      // Read in full only when needed: an output message may hold megabytes.
      // The agent writes the job id first.
      if (request->body.substr(0, 256).find("\"JobId\":\"" + job_id + "\"") == std::string::npos) continue;
      // Only an immediate repeat is dropped: bodies A, A, B, A are kept as A, B, A.
      if (!accepted.outputs.empty() && accepted.outputs.back() == request->body) continue;
      accepted.outputs.push_back(request->body);
    }
  }
  return accepted;
}

// Unreadable bodies are skipped. Parts feed one decoder that lives across messages until a part
// flagged last; a whole message met first returns at once. Example: part P1, then last part P2,
// give the decoded text of P1 followed by P2.
std::optional<std::string> console_text(const std::vector<std::string>& outputs) {
  std::optional<devserver::compressed_text_decoder> parts;
  for (const auto& body : outputs) {
    auto message = read_output(body);
    if (!message) continue;
    if (!message->partial && message->compressed) {
      // A whole compressed message gets a fresh decoder of its own, independent of any parts seen
      // before it.
      devserver::compressed_text_decoder whole;
      whole.append(message->text);
      return whole.finish();
    }
    if (!message->partial) {
      // Turns the transport markers back into line feed and carriage return.
      helpers::string_helper::replace_all(message->text, "chr_10", "\n");
      helpers::string_helper::replace_all(message->text, "chr_13", "\r");
      return message->text;
    }
    if (!parts) parts.emplace();
    parts->append(message->text);
    if (message->last) return parts->finish();
  }
  // Reached when no whole message turns up, e.g. parts without one flagged last.
  return std::nullopt;
}

std::string described_outputs(const std::vector<std::string>& outputs) {
  std::string described;
  for (const auto& body : outputs) {
    const auto message = read_output(body);
    if (!described.empty()) described += ", ";
    if (!message) {
      described += "unreadable";
      continue;
    }
    // The number after "#" is the text's hash modulo 1000, from 0 to 999; it tells apart most
    // texts of equal length, but two texts can share it. A 12-byte plain message reads "12 bytes
    // #" followed by that number.
    described += std::to_string(message->text.size()) + " bytes" + (message->compressed ? " compressed" : "") +
                 (message->partial ? " part" : "") + (message->last ? " last" : "") + " #" +
                 std::to_string(std::hash<std::string>{}(message->text) % 1000);
  }
  return described;
}

}  // namespace testing_support

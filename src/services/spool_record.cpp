// The record of an entry, written and read: a small JSON object, so that a
// technician can read it and a later version can add members.
#include "services/spool_record.h"

#include "models/json_reader.h"
#include "models/json_writer.h"

namespace services::spool {
namespace {

constexpr int kRecordVersion = 1;

const char* form_name(output_form form) {
  switch (form) {
    case output_form::plain: return "plain";
    case output_form::compressed: return "compressed";
    case output_form::lost: return "lost";
  }
  return "";
}

std::optional<output_form> form_named(const std::string& name) {
  for (const output_form form : {output_form::plain, output_form::compressed, output_form::lost}) {
    if (name == form_name(form)) return form;
  }
  return std::nullopt;
}

const char* stage_name(stage at) { return at == stage::running ? "running" : at == stage::ended ? "ended" : ""; }

std::optional<stage> stage_named(const std::string& name) {
  if (name.empty()) return stage::stored;
  for (const stage at : {stage::running, stage::ended}) {
    if (name == stage_name(at)) return at;
  }
  return std::nullopt;
}

std::string stored_text(const job_result& result) {
  return models::json_object_writer()
      .integer("version", kRecordVersion)
      .string("jobId", result.job_id)
      .string("deviceId", result.device_id)
      .string("status", models::wire_text(result.status))
      .integer("finished", result.finished)
      .string("form", form_name(result.form))
      .integer("outputSize", static_cast<std::int64_t>(result.output_size))
      .integer("dataSize", static_cast<std::int64_t>(result.data_size))
      .boolean("statusAccepted", result.status_accepted)
      .integer("partsAccepted", static_cast<std::int64_t>(result.parts_accepted))
      .finish();
}

constexpr const char* kIncomplete = "неизвестная версия или неполная запись";

}  // namespace

std::string record_text(const record& value) {
  if (value.stage == stage::stored) return stored_text(value.result);
  models::json_object_writer writer;
  writer.integer("version", kRecordVersion)
      .string("stage", stage_name(value.stage))
      .string("jobId", value.result.job_id)
      .string("deviceId", value.result.device_id)
      .integer("started", value.started);
  if (value.stage == stage::ended) {
    writer.string("status", models::wire_text(value.result.status)).integer("finished", value.result.finished);
  }
  if (!value.cut.empty()) writer.string("cut", value.cut);
  return writer.finish();
}

parsed_record parse_record(const std::string& text) {
  record parsed;
  job_result& result = parsed.result;
  std::int32_t version = 0;
  std::string stage_text;
  std::string status;
  std::string form;
  std::int64_t output_size = -1;
  std::int64_t data_size = -1;
  std::int64_t parts_accepted = -1;
  if (models::read_object(text, {{"version", version},
                                 {"stage", stage_text},
                                 {"jobId", result.job_id},
                                 {"deviceId", result.device_id},
                                 {"started", parsed.started},
                                 {"cut", parsed.cut},
                                 {"status", status},
                                 {"finished", result.finished},
                                 {"form", form},
                                 {"outputSize", output_size},
                                 {"dataSize", data_size},
                                 {"statusAccepted", result.status_accepted},
                                 {"partsAccepted", parts_accepted}})) {
    return {.problem = "запись не разбирается"};
  }
  const auto at = stage_named(stage_text);
  if (version != kRecordVersion || !at || result.job_id.empty()) return {.problem = kIncomplete};
  parsed.stage = *at;
  if (parsed.stage == stage::running) return {.value = std::move(parsed)};
  const auto state = models::job_state_named(status);
  if (!state || *state == models::job_state::running) return {.problem = kIncomplete};
  result.status = *state;
  if (parsed.stage == stage::ended) return {.value = std::move(parsed)};
  const auto parsed_form = form_named(form);
  if (!parsed_form || output_size < 0 || data_size < 0 || parts_accepted < 0) return {.problem = kIncomplete};
  result.form = *parsed_form;
  result.output_size = static_cast<std::uint64_t>(output_size);
  result.data_size = static_cast<std::uint64_t>(data_size);
  result.parts_accepted = static_cast<std::uint64_t>(parts_accepted);
  if (result.parts_accepted > output_messages(result)) return {.problem = kIncomplete};
  return {.value = std::move(parsed)};
}

}  // namespace services::spool

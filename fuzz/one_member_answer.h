/*
 * Checks an answer that has a single member. The body is read into Record by from_json and judged
 * against the strict parser's view of that one member. When the read succeeds, the value is
 * written with json_object_writer and must read back unchanged. The write_member overloads choose
 * the writer call by the member's type, bool or std::int32_t.
 */
#pragma once

// The management server's answers of one member (the binding check, the bind
// request, the activity reports): the reader against the strict parser, and
// the way back through the writer.

#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "json_oracle.h"
#include "models/json_reader.h"
#include "models/json_writer.h"

namespace fuzz {

inline void write_member(models::json_object_writer& writer, const char* key, bool value) { writer.boolean(key, value); }
inline void write_member(models::json_object_writer& writer, const char* key, std::int32_t value) {
  writer.integer(key, value);
}

template <class Record, class Value>
void check_one_member_answer(const std::string& body, const char* key, Value Record::*member_of) {
  Record read;
  // The call is unqualified, so from_json is found by argument-dependent lookup in Record's
  // namespace.
  const auto failure = from_json(body, read);
  require(!failure || !failure->message.empty(), "a failure without a message");

  if (const auto object = strict_object(body)) {
    Value value{};
    const member state = expected_member(*object, key, value);
    // Only an integer member given a number with a fraction is unsure, and then either outcome of
    // the read is accepted.
    if (state != member::unsure) {
      require(failure.has_value() == (state == member::refused), "the reader and the strict parser disagree", body);
    }
    if (state == member::read) require(read.*member_of == value, "the value differs from the strict parser's", body);
    // A missing or null member must leave the field at its value-initialized default.
    if (state == member::absent) require(read.*member_of == Value{}, "an absent member is set", body);
  }
  if (failure) return;

  models::json_object_writer writer;
  // Overload resolution on the member's type picks boolean or integer here.
  write_member(writer, key, read.*member_of);
  const std::string written = writer.finish();
  Record again;
  require(!from_json(written, again), "a written answer does not read back", written);
  require(again.*member_of == read.*member_of, "the value changed on the way back", written);
}

}  // namespace fuzz

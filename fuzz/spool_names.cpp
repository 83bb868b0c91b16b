// The spool's entry names and records as a listing and a read of its
// directory give them, without the disk: a name is read back as it was
// written, a file name belongs to the entry it names, and a record is read
// back whole. Input: "<file name>\n<record>".
#include "services/spool_names.h"

#include "fuzz_support.h"
#include "services/spool_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = fuzz::pieces(fuzz::text_of(data, size), '\n');
  const std::string_view file = parts[0];

  if (const auto name = services::spool::parse_entry_name(file); name && name->born) {
    const std::string again = services::spool::entry_name_text(name->sequence, *name->born, name->job_id);
    const auto reread = services::spool::parse_entry_name(again);
    fuzz::require(reread.has_value(), "a written name is not read back", again);
    fuzz::require(reread->sequence == name->sequence && reread->born == name->born, "the numbers change", again, file);
    // A job id too long for a name is left out of it.
    fuzz::require(reread->job_id == name->job_id || reread->job_id.empty(), "the job id changes", again, file);
  }
  if (const auto parsed = services::spool::parse_file_name(file)) {
    fuzz::require(services::spool::parse_entry_name(parsed->entry).has_value(), "a file of no entry", file);
    fuzz::require(file.starts_with(parsed->entry), "the entry is not the file's start", file, parsed->entry);
  }

  if (parts.size() > 1) {
    const services::spool::parsed_record read = services::spool::parse_record(std::string(parts[1]));
    fuzz::require(read.value.has_value() != (read.problem != nullptr), "a record and a problem", parts[1]);
    if (read.value) {
      fuzz::require(!read.value->result.job_id.empty(), "a record without its job", parts[1]);
      const std::string written = services::spool::record_text(*read.value);
      const auto reread = services::spool::parse_record(written);
      fuzz::require(reread.value.has_value(), "a written record is not read back", written, parts[1]);
      fuzz::require(services::spool::record_text(*reread.value) == written, "a record changes when read back", written);
    }
  }
  return 0;
}

#include "services/output_collector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "fixtures.h"
#include "syslog_capture.h"

namespace {

using services::job_result;
using services::output_collector;
using services::output_form;
using testing_support::captured_log;

std::string random_bytes(std::size_t size) {
  std::mt19937_64 random(11);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

// The whole of a zlib stream; fails the test when it is not whole.
std::string inflated(const std::string& stream) {
  z_stream z{};
  EXPECT_EQ(inflateInit(&z), Z_OK);
  std::string out;
  std::string chunk(1 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  int status = Z_OK;
  while (status == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(chunk.data());
    z.avail_out = static_cast<uInt>(chunk.size());
    status = inflate(&z, Z_NO_FLUSH);
    out.append(chunk.data(), chunk.size() - z.avail_out);
  }
  inflateEnd(&z);
  EXPECT_EQ(status, Z_STREAM_END);
  return out;
}

// The stream as it will be sent: its file, then what followed in memory.
std::string stream_of(const job_result& result) {
  return (result.data_file.empty() ? std::string() : testing_support::read_file(result.data_file)) + result.data;
}

// An output beyond the spool's budget is cut: what was kept, then a line
// saying why, in a stream that stays whole; the job is named in a warning.
TEST(OutputCollector, OutputBeyondItsBudgetIsCutWithALineSayingWhy) {
  captured_log().clear();
  const std::string dir = testing_support::make_temp_dir("collector");
  const std::string printed = random_bytes(12 << 20);
  output_collector output("big", dir + "/out.partial", std::uint64_t{3} << 20);
  for (std::size_t at = 0; at < printed.size(); at += 65536) output.append(std::string_view(printed).substr(at, 65536));
  job_result result;
  output.finish(result);
  EXPECT_EQ(result.form, output_form::compressed);
  EXPECT_EQ(result.output_size, printed.size());
  EXPECT_LE(result.data_size, std::uint64_t{5} << 20);
  const std::string sent = inflated(stream_of(result));
  const std::string note = "\nВывод команды обрезан: очередь результатов заполнена (512 МиБ).";
  ASSERT_GT(sent.size(), note.size());
  EXPECT_EQ(sent.substr(sent.size() - note.size()), note);
  EXPECT_EQ(sent.substr(0, sent.size() - note.size()), printed.substr(0, sent.size() - note.size()));
  EXPECT_THAT(captured_log().texts(LOG_WARNING),
              testing::ElementsAre("[result_spool]: Вывод задачи [big] обрезан: очередь результатов заполнена (512 МиБ)"));
}

}  // namespace

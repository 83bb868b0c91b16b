// Verification of the server by a CA file and a pinned key, against the
// development server of the test bed (certificate for vel.school.test).
#include "helpers/tls_verification.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "dev_server_fixture.h"
#include "helpers/error_text.h"
#include "helpers/http_helper.h"
#include "recording_sleeper.h"
#include "services/consumer.h"

namespace {

using helpers::http_helper;
using helpers::tls_verification;
using testing::HasSubstr;
using testing::StartsWith;
using testing_support::captured_log;
using testing_support::kCertificate;
using testing_support::log_record;
using testing_support::shell;

// The host name and port of the test bed's development server. Its certificate is issued for this
// name, which the "another name" case relies on.
constexpr const char* kUrl = "https://vel.school.test:443/probe";
// http_helper puts this prefix before every transport failure message. The checks below match it
// with StartsWith.
constexpr const char* kFailurePrefix = "Ошибка выполнения запроса: ";
// The jobs path the consumer polls for the test device. ConfiguredVerification counts GET requests
// to it.
const std::string kJobs = std::string("/vel/storage/api/jobs/") + testing_support::kDeviceId;

// Removes only trailing line breaks, such as the one a shell pipeline ends with.
std::string without_line_break(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// libcurl's pin of the certificate's public key, computed the way an
// administrator would.
std::string pin_of(const std::string& certificate) {
  // Extracts the public key, encodes it as DER, takes its SHA-256 digest and encodes that in
  // Base64. The "sha256//" prefix is libcurl's format for a pinned public key.
  return "sha256//" + without_line_break(shell("openssl x509 -pubkey -noout -in '" + certificate +
                                               "' | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary"
                                               " | base64"));
}

// What an impostor at the server's name presents: a certificate of its own.
std::string impostor_certificate() {
  // A fresh directory for each call, so two impostors do not overwrite each other's files.
  const std::string directory = testing_support::make_temp_dir("impostor");
  // A self-signed P-256 certificate with the server's name as its subject. Only the CA or the pin
  // can tell it apart, never the name. -nodes leaves the key unencrypted, so no passphrase is
  // asked for.
  shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=vel.school.test"
        " -keyout '" + directory + "/key.pem' -out '" + directory + "/cert.pem'");
  return directory + "/cert.pem";
}

// tls_verification_of only checks the values in the configuration map. A malformed pin is still
// copied into pinned_public_key alongside a problem, while an empty CA file gives only a problem.
TEST(TlsVerificationOf, JudgesTheKeysWithoutReadingFiles) {
  const std::string pin = "sha256//x3/yelWwz4bHTYd0o58jW9aMDnMUG+cT26dqZkrgUPk=";
  const std::string other = "sha256//HXEMCu0KtcbFjj6OHnTdp50RNC+ZLe7P/SwsO2EuUAQ=";
  // The expected message quotes the offending value as given, so a trailing separator, space or
  // carriage return shows up inside the quotes.
  const auto bad_pin = [](const std::string& value) {
    return "значение tls_pinned_public_key '" + value +
           "' не в виде sha256//<Base64 SHA-256 открытого ключа>, несколько через ';'";
  };
  const struct {
    const char* label;
    helpers::config_map conf;
    tls_verification expected;
  } cases[] = {
      {"neither key", {{"base_url", "vel.school.test"}}, {}},
      {"a CA file", {{"tls_ca_file", "/etc/pki/ca.pem"}}, {.ca_file = "/etc/pki/ca.pem"}},
      {"a pin", {{"tls_pinned_public_key", pin}}, {.pinned_public_key = pin}},
      {"two pins", {{"tls_pinned_public_key", pin + ";" + other}}, {.pinned_public_key = pin + ";" + other}},
      {"both keys", {{"tls_ca_file", "/ca.pem"}, {"tls_pinned_public_key", pin}},
       {.ca_file = "/ca.pem", .pinned_public_key = pin}},
      {"empty CA file", {{"tls_ca_file", ""}}, {.problem = "значение tls_ca_file пусто"}},
      {"empty pin", {{"tls_pinned_public_key", ""}}, {.problem = bad_pin("")}},
      {"pin without its hash name", {{"tls_pinned_public_key", pin.substr(8)}},
       {.pinned_public_key = pin.substr(8), .problem = bad_pin(pin.substr(8))}},
      {"another hash", {{"tls_pinned_public_key", "sha1//" + pin.substr(8)}},
       {.pinned_public_key = "sha1//" + pin.substr(8), .problem = bad_pin("sha1//" + pin.substr(8))}},
      {"digest cut short (read up to an '=')", {{"tls_pinned_public_key", pin.substr(0, pin.size() - 1)}},
       {.pinned_public_key = pin.substr(0, pin.size() - 1), .problem = bad_pin(pin.substr(0, pin.size() - 1))}},
      {"character outside Base64", {{"tls_pinned_public_key", "sha256//x3/yelWwz4bHTYd0o58jW9aMDnMUG-cT26dqZkrgUPk="}},
       {.pinned_public_key = "sha256//x3/yelWwz4bHTYd0o58jW9aMDnMUG-cT26dqZkrgUPk=",
        .problem = bad_pin("sha256//x3/yelWwz4bHTYd0o58jW9aMDnMUG-cT26dqZkrgUPk=")}},
      {"trailing separator", {{"tls_pinned_public_key", pin + ";"}},
       {.pinned_public_key = pin + ";", .problem = bad_pin(pin + ";")}},
      {"space after the separator", {{"tls_pinned_public_key", pin + "; " + other}},
       {.pinned_public_key = pin + "; " + other, .problem = bad_pin(pin + "; " + other)}},
      {"a carriage return kept by the reader", {{"tls_pinned_public_key", pin + "\r"}},
       {.pinned_public_key = pin + "\r", .problem = bad_pin(pin + "\r")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The comparison covers every field, including the problem text.
    EXPECT_EQ(helpers::tls_verification_of(c.conf), c.expected);
  }
}

TEST(TlsVerificationOf, DescribesWhatIsChecked) {
  const std::string pin = "sha256//x3/yelWwz4bHTYd0o58jW9aMDnMUG+cT26dqZkrgUPk=";
  // No verification at all gives an empty description.
  EXPECT_EQ(helpers::describe({}), "");
  EXPECT_EQ(helpers::describe({.ca_file = "/ca.pem"}), "цепочка и имя сервера по файлу /ca.pem");
  // Pins are counted by ';'-separated entries, so the same pin twice counts as 2.
  EXPECT_EQ(helpers::describe({.ca_file = "/ca.pem", .pinned_public_key = pin + ";" + pin}),
            "цепочка и имя сервера по файлу /ca.pem; открытый ключ сервера (закреплённых ключей: 2)");
}

// with_checked_ca_file reads the file and requires a PEM certificate in it. The expected problem
// is before_path, then the path, then after_path, or empty when before_path is empty.
TEST(TlsVerificationOf, ReadsTheCaFileForACertificate) {
  const std::string directory = testing_support::make_temp_dir("ca");
  const std::string certificate = testing_support::read_file(kCertificate);
  // The marker straddles the first two blocks of the reader.
  const std::string straddling = std::string(16380, '#') + certificate;
  const std::string unreadable = "файл tls_ca_file '";
  const std::string without_certificate = "в файле tls_ca_file '";
  const struct {
    const char* label;
    const char* name;
    std::optional<std::string> content;  // nothing: no such file
    std::string before_path;             // the problem: this, the path, then `after_path`
    std::string after_path;
  } cases[] = {
      {"the server's certificate", "server.pem", certificate, "", ""},
      {"certificate after a long preamble", "long.pem", straddling, "", ""},
      {"missing file", "missing.pem", std::nullopt, unreadable, "' не читается: " + helpers::error_text(ENOENT)},
      {"not PEM", "key.txt", std::string("just text\n"), without_certificate, "' нет сертификата в формате PEM"},
      {"empty file", "empty.pem", std::string(), without_certificate, "' нет сертификата в формате PEM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string path = directory + "/" + c.name;
    // The missing case writes nothing, so the read fails with ENOENT.
    if (c.content) testing_support::write_file(path, *c.content);
    EXPECT_EQ(helpers::with_checked_ca_file({.ca_file = path}).problem,
              c.before_path.empty() ? "" : c.before_path + path + c.after_path);
  }
  // Naming a directory gets as far as reading and fails with EISDIR.
  EXPECT_EQ(helpers::with_checked_ca_file({.ca_file = directory}).problem,
            "файл tls_ca_file '" + directory + "' не читается: " + helpers::error_text(EISDIR));
  // A problem of the keys themselves is kept; the file is not looked at then.
  EXPECT_EQ(helpers::with_checked_ca_file({.ca_file = "/nowhere", .problem = "x"}).problem, "x");
}

class ServerVerification : public testing_support::server_test {};

// Each case makes a GET, a POST and a probe with the same client. A refusal must stop all of them
// before any request reaches the server, and the refusal text is matched as a substring.
TEST_F(ServerVerification, TheServerGetsRequestsOnlyWhenItPassesVerification) {
  const std::string pin = pin_of(kCertificate);
  const std::string impostor = impostor_certificate();
  const std::string impostor_pin = pin_of(impostor);
  const struct {
    const char* label;
    std::string url;
    tls_verification verification;
    const char* refusal;  // nullptr: the request goes through
  } cases[] = {
      {"no verification", kUrl, {}, nullptr},
      {"the server's certificate as CA file", kUrl, {.ca_file = kCertificate}, nullptr},
      {"the server's pin", kUrl, {.pinned_public_key = pin}, nullptr},
      {"its pin among others", kUrl, {.pinned_public_key = impostor_pin + ";" + pin}, nullptr},
      {"CA file and pin", kUrl, {.ca_file = kCertificate, .pinned_public_key = pin}, nullptr},
      {"another CA", kUrl, {.ca_file = impostor}, "self-signed certificate"},
      {"another pin", kUrl, {.pinned_public_key = impostor_pin}, "public key does not match pinned public key"},
      {"right CA, another pin", kUrl, {.ca_file = kCertificate, .pinned_public_key = impostor_pin},
       "public key does not match pinned public key"},
      {"right CA, another name", "https://127.0.0.1:443/probe", {.ca_file = kCertificate},
       "does not match target host name"},
  };
  // Both methods are answered, so a request that gets through shows up as a 200 with a known body.
  server.answer("GET", "/probe", {{.status = 200, .body = "got"}});
  server.answer("POST", "/probe", {{.status = 200, .body = "taken"}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Cleared for each case, so requests() counts only this case's traffic.
    server.clear();
    const http_helper client({}, c.verification);
    const helpers::http_response got = client.get(c.url, "");
    const helpers::http_response posted = client.post(c.url, "{\"secret\":1}", "");
    const helpers::connection_probe probe = client.probe(c.url);
    if (c.refusal == nullptr) {
      EXPECT_EQ(got.code, 200);
      EXPECT_EQ(got.body, "got");
      EXPECT_EQ(posted.code, 200);
      // The GET and the POST; the probe adds no request.
      EXPECT_EQ(server.requests().size(), 2u);
      EXPECT_TRUE(probe.secured);
      EXPECT_EQ(probe.address, "127.0.0.1");
      EXPECT_EQ(probe.failure, "");
      continue;
    }
    EXPECT_TRUE(server.requests().empty());  // nothing was sent, the body least of all
    EXPECT_EQ(got.code, 0);
    EXPECT_THAT(got.message, StartsWith(kFailurePrefix));
    EXPECT_THAT(got.message, HasSubstr(c.refusal));
    EXPECT_EQ(posted.code, 0);
    // A failed POST carries its failure in body, whereas a GET carries it in message.
    EXPECT_THAT(posted.body, StartsWith(kFailurePrefix));
    EXPECT_THAT(posted.body, HasSubstr(c.refusal));
    EXPECT_TRUE(probe.connected);  // refused in the handshake, after the TCP connection
    EXPECT_EQ(probe.address, "127.0.0.1");
    EXPECT_FALSE(probe.secured);
    EXPECT_THAT(probe.failure, HasSubstr(c.refusal));
  }
}

// The consumer's client pins the impostor's key, so the real server is refused during the
// handshake. poll_once then asks for a 30-second pause and logs a warning with status code 0.
TEST_F(ServerVerification, ACallerReportsARefusedServerAsATransportFailure) {
  testing_support::recording_sleeper pause;
  services::consumer consumer(pause, http_helper({}, {.pinned_public_key = pin_of(impostor_certificate())}));
  EXPECT_EQ(consumer.poll_once("Authorization: Basic x", std::chrono::seconds(30)),
            helpers::loop_pause::after(std::chrono::seconds(30)));
  // records() settles first, so the comparison sees everything logged during the poll.
  EXPECT_EQ(captured_log().records(),
            (std::vector<log_record>{{LOG_WARNING, "Ошибка при попытке получить сообщение. Status code: 0"}}));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ServerVerification, UnusableSettingsFailEveryRequestWithoutConnecting) {
  // The problem is already set in the settings. Every request fails with it before any name lookup
  // or connection, as the probe fields show.
  const tls_verification unusable{.ca_file = "/nowhere.pem", .problem = "файл tls_ca_file '/nowhere.pem' не читается"};
  const std::string failure =
      std::string(kFailurePrefix) + "проверка сервера настроена с ошибкой: файл tls_ca_file '/nowhere.pem' не читается";
  const http_helper client({}, unusable);
  const helpers::http_response got = client.get(kUrl, "");
  EXPECT_EQ(got.code, 0);
  EXPECT_EQ(got.message, failure);
  const helpers::http_response posted = client.post(kUrl, "{}", "");
  EXPECT_EQ(posted.code, 0);
  EXPECT_EQ(posted.body, failure);
  const helpers::connection_probe probe = client.probe(kUrl);
  EXPECT_FALSE(probe.resolved);
  EXPECT_FALSE(probe.connected);
  EXPECT_EQ(probe.failure, failure);
  EXPECT_TRUE(server.requests().empty());
}

// The configuration file as the agent reads it at start, one process per case.
struct configured_case {
  const char* label;
  // A function rather than a string, so that pin_of() runs its shell command only when the test
  // runs. The values are built during static initialisation, before main has checked that it is
  // inside the test bed.
  std::function<std::string()> lines;  // the TLS lines of the configuration file
  log_record start_up;                 // what the agent logs about them at start
  bool requests_go_through;
};

// Makes gtest print a case by its label instead of by its raw bytes.
void PrintTo(const configured_case& c, std::ostream* out) { *out << c.label; }

// A verification line the reader does not take as written: the key is named
// once at start and no request leaves.
configured_case misread_line(const char* label, std::function<std::string()> lines, const std::string& problem,
                             int line_number = 3) {
  // Every misread line logs one error at start and stops all requests. line_number defaults to 3,
  // and the case with a good line before the bad one passes 4.
  return {label, std::move(lines),
          {LOG_ERR, "Проверка сервера настроена с ошибкой: файл настроек, строка " + std::to_string(line_number) +
                        ": " + problem + ". Запросы к серверу выполняться не будут"},
          false};
}

class ConfiguredVerification : public testing_support::server_test,
                               public testing::WithParamInterface<configured_case> {
 protected:
  // The fixture adds these lines to the configuration file it writes, so each case starts from
  // different TLS settings.
  std::string extra_config() const override { return GetParam().lines(); }
};

TEST_P(ConfiguredVerification, IsReportedOnceAtStartAndAppliedToEveryRequest) {
  // The start-up report must be the only record. It is then cleared so that the consumer's records
  // are checked on their own.
  helpers::show_tls_verification();
  EXPECT_EQ(captured_log().records(), std::vector<log_record>{GetParam().start_up});
  captured_log().clear();

  testing_support::recording_sleeper pause;
  (void)services::consumer(pause).poll_once("Authorization: Basic x", std::chrono::seconds(30));
  if (GetParam().requests_go_through) {
    // The one GET to the device's jobs path shows that the settings let the request through.
    EXPECT_EQ(server.requests("GET", kJobs).size(), 1u);
    EXPECT_EQ(captured_log().records(), (std::vector<log_record>{{LOG_WARNING, "Для устройства нет активных задач"}}));
  } else {
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(captured_log().records(),
              (std::vector<log_record>{{LOG_WARNING, "Ошибка при попытке получить сообщение. Status code: 0"}}));
  }
}

// Test names come from the labels, so every label is a valid identifier with underscores.
INSTANTIATE_TEST_SUITE_P(
    Keys, ConfiguredVerification,
    testing::Values(
        configured_case{"neither", [] { return std::string(); },
                        {LOG_WARNING, "Сертификат сервера не проверяется: в настройках нет tls_ca_file и "
                                      "tls_pinned_public_key"},
                        true},
        // The pin's Base64 ends in "=": the whole rest of the line is its value.
        configured_case{"real_pin_and_ca_file",
                        [] {
                          // Both keys are given: the CA file is the server's own certificate and
                          // the pin is computed from it, so the request passes both checks.
                          return "tls_ca_file=" + std::string(kCertificate) +
                                 "\ntls_pinned_public_key=" + pin_of(kCertificate) + "\n";
                        },
                        {LOG_INFO, "Сервер проверяется: цепочка и имя сервера по файлу /run/testbed/tls/cert.pem; "
                                   "открытый ключ сервера (закреплённых ключей: 1)"},
                        true},
        configured_case{"unreadable_ca_file", [] { return std::string("tls_ca_file=/etc/pki/missing.pem\n"); },
                        {LOG_ERR, "Проверка сервера настроена с ошибкой: файл tls_ca_file '/etc/pki/missing.pem' не "
                                  "читается: " + helpers::error_text(ENOENT) +
                                      ". Запросы к серверу выполняться не будут"},
                        false},
        configured_case{"malformed_pin", [] { return std::string("tls_pinned_public_key=sha256//abc\n"); },
                        {LOG_ERR, "Проверка сервера настроена с ошибкой: значение tls_pinned_public_key "
                                  "'sha256//abc' не в виде sha256//<Base64 SHA-256 открытого ключа>, несколько через "
                                  "';'. Запросы к серверу выполняться не будут"},
                        false},
        // Quotes are the reader's to remove: this line is written as it takes it.
        configured_case{"quoted_ca_file", [] { return "tls_ca_file=\"" + std::string(kCertificate) + "\"\n"; },
                        {LOG_INFO, "Сервер проверяется: цепочка и имя сервера по файлу /run/testbed/tls/cert.pem"},
                        true},
        misread_line("empty_ca_file", [] { return std::string("tls_ca_file=\n"); }, "значение tls_ca_file пусто"),
        misread_line("empty_pin", [] { return std::string("tls_pinned_public_key=\n"); },
                     "значение tls_pinned_public_key пусто"),
        misread_line("only_equals_signs", [] { return std::string("tls_ca_file===\n"); }, "значение tls_ca_file пусто"),
        misread_line("only_quotes", [] { return std::string("tls_pinned_public_key=\"\"\n"); },
                     "значение tls_pinned_public_key пусто"),
        misread_line("empty_after_a_good_line",
                     [] { return "tls_ca_file=" + std::string(kCertificate) + "\ntls_ca_file=\n"; },
                     "значение tls_ca_file пусто", 4),
        misread_line("blank_before_equals", [] { return "tls_ca_file =" + std::string(kCertificate) + "\n"; },
                     "пробелы вокруг ключа tls_ca_file или знака '='"),
        misread_line("blank_after_equals", [] { return "tls_pinned_public_key= " + pin_of(kCertificate) + "\n"; },
                     "пробелы вокруг ключа tls_pinned_public_key или знака '='"),
        misread_line("tab_before_equals", [] { return "tls_pinned_public_key\t=" + pin_of(kCertificate) + "\n"; },
                     "пробелы вокруг ключа tls_pinned_public_key или знака '='"),
        misread_line("blank_before_key", [] { return " tls_ca_file=" + std::string(kCertificate) + "\n"; },
                     "пробелы вокруг ключа tls_ca_file или знака '='"),
        misread_line("upper_case_key", [] { return "TLS_CA_FILE=" + std::string(kCertificate) + "\n"; },
                     "ключ tls_ca_file записан в другом регистре ('TLS_CA_FILE')"),
        misread_line("mixed_case_key", [] { return "Tls_Pinned_Public_Key=" + pin_of(kCertificate) + "\n"; },
                     "ключ tls_pinned_public_key записан в другом регистре ('Tls_Pinned_Public_Key')"),
        misread_line("no_equals_sign", [] { return "tls_ca_file " + std::string(kCertificate) + "\n"; },
                     "после tls_ca_file нет знака '='")),
    [](const testing::TestParamInfo<configured_case>& given) { return std::string(given.param.label); });

}  // namespace

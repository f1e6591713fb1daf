// Runs sqllogictest scripts against a Velmora server through the client library:
// every statement and query is one execute request, each script gets a fresh
// database, and results are compared the way the reference runner compares them.
//
// The wire sends every value as text without its type, and NULL, an empty text
// and a zero-length blob all arrive as length 0. A length-0 value is taken as
// NULL; a record that fails only because of that reading is counted apart.
//
//   velmora_slt --server BINARY FILE|DIR...      starts its own server
//   velmora_slt --host H --port P FILE|DIR...    uses a running one (password in VELMORA_PASSWORD)
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypto.h"
#include "server_process.h"
#include "velmora_client.h"

namespace {

// Records that are known not to pass on a correct server, and why. Each must
// still fail: one that starts to pass is reported as a failure, so the list
// cannot hide a change.
struct known_difference {
  // Matched on the file name alone, so same-named files in different folders share an entry.
  const char *file;  // file name, without its folder
  int line;          // the record's first line
  // false marks a record that passes and only needs a note; true marks one that must fail.
  bool expected_to_fail;
  const char *reason;
};

const char *const sum_overflow_reason =
    "the corpus was completed with a newer SQLite whose sum() overflow handling differs from 3.40.1's";

// The first entry is listed so the runner notes it instead of reporting its second statement as a
// failure.
const known_difference known_differences[] = {
    {"slt_lang_aggfunc.test", 476, false,
     "holds two statements; the server runs only the first, and the records after it do not depend on the second"},
    {"slt_lang_aggfunc.test", 480, true, sum_overflow_reason},
    {"slt_lang_aggfunc.test", 484, true, sum_overflow_reason},
    {"slt_lang_aggfunc.test", 491, true, sum_overflow_reason},
    {"slt_lang_aggfunc.test", 496, true, sum_overflow_reason},
};

const known_difference *find_known(const std::string &file, int line) {
  std::string name = std::filesystem::path(file).filename().string();
  for (const known_difference &k : known_differences)
    if (name == k.file && line == k.line) return &k;
  return nullptr;
}

enum class record_kind { statement_ok, statement_error, query, hash_threshold, halt };
enum class sort_mode { none, rows, values };

// types has one letter per result column: 'T' is shown as text, 'I' as an integer, any other
// letter as a real with three decimals. label names a query whose result later queries with the
// same label must repeat; threshold is used only by hash_threshold records.
struct record {
  record_kind kind;
  int line = 0;
  std::string sql;
  std::string types;
  sort_mode sort = sort_mode::none;
  std::string label;
  std::vector<std::string> expected;
  int threshold = 0;
};

// Splits on spaces and tabs and stops at a word that begins with '#': "query IT rowsort # note"
// gives query, IT and rowsort, while a '#' inside a word stays part of it.
std::vector<std::string> words_of(const std::string &line) {
  std::vector<std::string> words;
  size_t at = 0;
  while (true) {
    at = line.find_first_not_of(" \t", at);
    if (at == std::string::npos || line[at] == '#') break;
    size_t end = line.find_first_of(" \t", at);
    words.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end;
  }
  return words;
}

// Parses a script into the records that apply to the engine "sqlite"; -1 with
// `message` for a line that is not understood.
int parse_script(const std::string &path, std::vector<record> &records, std::string &message) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    message = "cannot read " + path;
    return -1;
  }
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    // A line ending in CRLF loses its CR, so the words and the "----" marker compare equal.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  size_t i = 0;
  // Joins lines with '\n' from i up to a blank line, the end, or a line for which stop is true,
  // and leaves i there; that line is not taken.
  auto body_until = [&](auto stop) {
    std::string text;
    while (i < lines.size() && !lines[i].empty() && !stop(lines[i])) {
      if (!text.empty()) text += '\n';
      text += lines[i++];
    }
    return text;
  };
  while (i < lines.size()) {
    if (lines[i].empty() || lines[i][0] == '#') {
      ++i;
      continue;
    }
    bool applies = true;
    std::vector<std::string> words = words_of(lines[i]);
    // Conditions may stack before a record, and any one of them can exclude it: skipif sqlite
    // gives true == true, onlyif mysql gives false == false. An excluded record is still parsed so
    // its lines are consumed.
    while (!words.empty() && (words[0] == "skipif" || words[0] == "onlyif")) {
      if (words.size() < 2) {
        message = path + ":" + std::to_string(i + 1) + ": condition without an engine";
        return -1;
      }
      if ((words[0] == "skipif") == (words[1] == "sqlite")) applies = false;
      if (++i == lines.size()) {
        message = path + ":" + std::to_string(i) + ": condition without a record";
        return -1;
      }
      words = words_of(lines[i]);
    }
    record r;
    // The header's 1-based line, the number that known_differences uses.
    r.line = static_cast<int>(i) + 1;
    ++i;
    if (words.empty()) {
      message = path + ":" + std::to_string(r.line) + ": empty record";
      return -1;
    }
    if (words[0] == "statement" && words.size() >= 2 && (words[1] == "ok" || words[1] == "error")) {
      r.kind = words[1] == "ok" ? record_kind::statement_ok : record_kind::statement_error;
      // A statement's SQL runs to the next blank line.
      r.sql = body_until([](const std::string &) { return false; });
    } else if (words[0] == "query" && words.size() >= 2) {
      r.kind = record_kind::query;
      r.types = words[1];
      if (words.size() >= 3) {
        if (words[2] == "rowsort") r.sort = sort_mode::rows;
        else if (words[2] == "valuesort") r.sort = sort_mode::values;
        else if (words[2] != "nosort") {
          message = path + ":" + std::to_string(r.line) + ": unknown sort " + words[2];
          return -1;
        }
      }
      if (words.size() >= 4) r.label = words[3];
      // A query without a "----" line gets no expected values.
      r.sql = body_until([](const std::string &l) { return l == "----"; });
      if (i < lines.size() && lines[i] == "----") {
        ++i;
        while (i < lines.size() && !lines[i].empty()) r.expected.push_back(lines[i++]);
      }
    } else if (words[0] == "hash-threshold" && words.size() == 2) {
      r.kind = record_kind::hash_threshold;
      // atoi gives 0 for a word that is not a number, and a threshold of 0 turns hashing off in
      // as_written.
      r.threshold = std::atoi(words[1].c_str());
    } else if (words[0] == "halt") {
      r.kind = record_kind::halt;
    } else {
      message = path + ":" + std::to_string(r.line) + ": unknown record " + lines[r.line - 1];
      return -1;
    }
    if (applies) records.push_back(std::move(r));
  }
  return 0;
}

// SQLite's own conversions and printf, so values read like the reference runner's:
// text to integer and to double as the engine converts text, "%d" and "%.3f" as
// the engine prints them.
struct converter {
  sqlite3 *db = nullptr;
  sqlite3_stmt *stmt = nullptr;
  // One prepared "SELECT ?1" is reused: binding the value as text and reading it back as int or
  // double applies the engine's own text conversions.
  converter() {
    sqlite3_open(":memory:", &db);
    sqlite3_prepare_v2(db, "SELECT ?1", -1, &stmt, nullptr);
  }
  ~converter() {
    sqlite3_finalize(stmt);
    sqlite3_close(db);
  }
  std::string format(char type, std::string_view text) {
    sqlite3_reset(stmt);
    // SQLITE_STATIC is enough because text outlives the step and the column read in this call; the
    // reset first drops the previous row.
    sqlite3_bind_text(stmt, 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    sqlite3_step(stmt);
    char out[400];
    // Any type other than 'I' reaches here as a real, so "2" prints as 2.000.
    if (type == 'I') sqlite3_snprintf(sizeof out, out, "%d", sqlite3_column_int(stmt, 0));
    else sqlite3_snprintf(sizeof out, out, "%.3f", sqlite3_column_double(stmt, 0));
    return out;
  }
};

// A value as the reference prints it; `empty_as_null` decides how a length-0 value reads.
std::string format_value(converter &convert, char type, std::string_view value, bool empty_as_null) {
  // The NULL test comes first, so "(empty)" is only for a length-0 text read as empty. Bytes
  // outside printable ASCII become '@', one per byte: "ü" is two bytes and reads "@@".
  if (value.empty() && empty_as_null) return "NULL";
  if (type == 'T') {
    if (value.empty()) return "(empty)";
    std::string out(value);
    for (char &c : out)
      if (c < ' ' || c > '~') c = '@';
    return out;
  }
  return convert.format(type, value);
}

// The digest in lowercase hex, high nibble first.
std::string md5_hex(const std::string &text) {
  uint8_t digest[md5_digest_size];
  crypto_md5(reinterpret_cast<const uint8_t *>(text.data()), text.size(), digest);
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : digest) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The formatted values in the record's order; empty_text[i] says whether the
// length-0 value at index i (row-major) reads as an empty value instead of NULL.
std::vector<std::string> formatted(converter &convert, const record &r, const client_result &result,
                                   const std::vector<bool> &empty_text) {
  // Values are row-major, so index i is row * column_count + c. types must hold at least
  // column_count letters, which run_query checks before calling here.
  std::vector<std::vector<std::string>> rows(static_cast<size_t>(result.row_count));
  size_t i = 0;
  for (int32_t row = 0; row < result.row_count; ++row)
    for (int32_t c = 0; c < result.column_count; ++c, ++i)
      rows[row].push_back(format_value(convert, r.types[c], result.values[i], !empty_text[i]));
  // Sorting follows formatting, so rowsort and valuesort order the printed strings, as the
  // expected section lists them.
  if (r.sort == sort_mode::rows) std::sort(rows.begin(), rows.end());
  std::vector<std::string> values;
  for (auto &row : rows)
    for (auto &v : row) values.push_back(std::move(v));
  if (r.sort == sort_mode::values) std::sort(values.begin(), values.end());
  return values;
}

std::string hash_line(const std::vector<std::string> &values) {
  std::string all;
  // Each value is followed by '\n' before hashing: the values 1 and 2 hash "1\n2\n" and give "2
  // values hashing to " plus that digest.
  for (const std::string &v : values) all += v + "\n";
  return std::to_string(values.size()) + " values hashing to " + md5_hex(all);
}

// The result as the expected section writes it: the values, or their hash line.
std::vector<std::string> as_written(const std::vector<std::string> &values, int threshold) {
  // With the default 8, nine values become one hash line and eight stay listed; a threshold of 0
  // or less never hashes.
  if (threshold > 0 && static_cast<int>(values.size()) > threshold) return {hash_line(values)};
  return values;
}

// Whether the unsorted values match the expected ones when each length-0 value
// may read either way: per position, or with rows or values matched in any order.
bool matches_either_way(converter &convert, const record &r, const client_result &result) {
  size_t columns = static_cast<size_t>(result.column_count);
  // A hashed or wrongly sized expectation never matches here; hashed results are covered only by
  // run_query's mask search.
  if (r.expected.size() != static_cast<size_t>(result.row_count) * columns) return false;
  // unit is the group matched as a whole: one value for valuesort, one row for rowsort, all values
  // when unsorted. It is 0 only when there is nothing to compare, which returns false.
  size_t unit = r.sort == sort_mode::values ? 1 : r.sort == sort_mode::rows ? columns : r.expected.size();
  if (unit == 0) return false;
  auto fits = [&](size_t actual_start, size_t expected_start) {
    for (size_t k = 0; k < unit; ++k) {
      size_t at = actual_start + k;
      // A value's column, and with it its type, is its row-major index modulo the column count.
      char type = r.types[at % columns];
      std::string_view value = result.values[at];
      const std::string &want = r.expected[expected_start + k];
      if (want != format_value(convert, type, value, true) && want != format_value(convert, type, value, false))
        return false;
    }
    return true;
  };
  size_t units = r.expected.size() / unit;
  std::vector<bool> used(units, false);
  for (size_t a = 0; a < units; ++a) {
    bool found = false;
    for (size_t e = 0; e < units && !found; ++e) {
      // Unsorted units must match in place; sorted ones take the first unused expected unit that
      // fits, so each expected unit is used at most once.
      if (r.sort == sort_mode::none && e != a) continue;
      if (!used[e] && fits(a * unit, e * unit)) used[e] = found = true;
    }
    if (!found) return false;
  }
  return true;
}

// ambiguous means the record fails as read but passes when some length-0 values are read as empty
// instead of NULL.
enum class outcome { passed, failed, ambiguous };

struct file_counts {
  int passed = 0, failed = 0, ambiguous = 0, expected_failures = 0, skipped_after_halt = 0;
};

// connection and convert are shared by every script; labels maps a label to the hash line of its
// first query and, like threshold, lasts one script.
struct script_run {
  std::string path;
  client_connection &connection;
  converter &convert;
  int threshold = 8;  // the reference runner's default
  std::map<std::string, std::string> labels;
  std::vector<std::string> failures;
  std::vector<std::string> notes;
};

std::string shorten(const std::string &text) {
  std::string one_line = text;
  std::replace(one_line.begin(), one_line.end(), '\n', ' ');
  // Newlines become spaces; text over 120 characters keeps 117 and ends in "...", 120 in all.
  return one_line.size() > 120 ? one_line.substr(0, 117) + "..." : one_line;
}

// Text after the first complete statement, which the server would not run.
bool holds_more_than_one_statement(const std::string &sql) {
  // sqlite3_complete skips a ';' inside a string or a trigger body: "SELECT 'a;b'; SELECT 2" is
  // first complete at its second ';', and " SELECT 2" follows it. Only whitespace or more ';'
  // after it, or no complete prefix at all, gives false.
  for (size_t at = sql.find(';'); at != std::string::npos; at = sql.find(';', at + 1)) {
    if (!sqlite3_complete(sql.substr(0, at + 1).c_str())) continue;
    std::string rest = sql.substr(at + 1);
    return rest.find_first_not_of(" \t\r\n;") != std::string::npos;
  }
  return false;
}

outcome run_query(script_run &run, const record &r, const client_result &result, std::string &why) {
  if (static_cast<size_t>(result.column_count) != r.types.size()) {
    why = "expected " + std::to_string(r.types.size()) + " columns, got " + std::to_string(result.column_count);
    return outcome::failed;
  }
  // All false reads every length-0 value as NULL, the wire's default reading.
  std::vector<bool> as_null(result.values.size(), false);
  std::vector<std::string> values = formatted(run.convert, r, result, as_null);
  std::vector<std::string> written = as_written(values, run.threshold);
  // Labels compare the hash of all values whatever the threshold, so listed and hashed results
  // under one label compare alike.
  std::string hash = hash_line(values);
  bool ok = written == r.expected;
  if (!r.label.empty()) {
    // The first query with a label stores its hash even when it fails; later ones must match it.
    auto [it, fresh] = run.labels.emplace(r.label, hash);
    if (!fresh && it->second != hash) {
      why = "result differs from the earlier query labelled " + r.label;
      ok = false;
    }
  }
  if (ok) return outcome::passed;
  // why is set here only when the label check has not already set it.
  if (why.empty()) {
    why = "expected " + (r.expected.empty() ? std::string("no values") : shorten(r.expected[0])) + ", got " +
          (written.empty() ? std::string("no values") : shorten(written[0]));
    if (r.expected.size() > 1 || written.size() > 1)
      why += " (" + std::to_string(r.expected.size()) + " lines expected, " + std::to_string(written.size()) + " got)";
  }
  // Would some reading of the length-0 values pass? Every reading when there are
  // few of them (hashed results included); otherwise one reading per column, and
  // value by value for listed results.
  std::vector<size_t> empty;
  for (size_t i = 0; i < result.values.size(); ++i)
    if (result.values[i].empty()) empty.push_back(i);
  // With no length-0 value there is no other reading to try.
  if (empty.empty()) return outcome::failed;
  auto passes = [&](const std::vector<bool> &empty_text) {
    return as_written(formatted(run.convert, r, result, empty_text), run.threshold) == r.expected;
  };
  size_t columns = r.types.size();
  // Mask 0, all NULL, was tried above; 12 values give at most 4095 other readings, and bit k reads
  // empty[k] as empty text.
  if (empty.size() <= 12) {
    for (unsigned mask = 1; mask < (1u << empty.size()); ++mask) {
      std::vector<bool> empty_text(result.values.size(), false);
      for (size_t k = 0; k < empty.size(); ++k) empty_text[empty[k]] = (mask >> k) & 1;
      if (passes(empty_text)) return outcome::ambiguous;
    }
    return outcome::failed;
  }
  if (columns <= 10) {
    // Bit c reads every length-0 value in column c as empty; setting the flag on other values
    // changes nothing, since it only affects length-0 ones.
    for (unsigned mask = 1; mask < (1u << columns); ++mask) {
      std::vector<bool> empty_text(result.values.size(), false);
      for (size_t i = 0; i < empty_text.size(); ++i) empty_text[i] = (mask >> (i % columns)) & 1;
      if (passes(empty_text)) return outcome::ambiguous;
    }
  }
  if (matches_either_way(run.convert, r, result)) return outcome::ambiguous;
  return outcome::failed;
}

outcome run_record(script_run &run, const record &r, std::string &why) {
  client_result result;
  client_error error;
  int rc = client_execute(run.connection, r.sql, result, error);
  // An engine error is an answer the record may expect; any other kind means the request itself
  // failed.
  bool engine_error = rc != 0 && error.kind == client_error_kind::engine;
  if (rc != 0 && !engine_error) {
    why = std::string(client_error_kind_name(error.kind)) + ": " + error.message;
    return outcome::failed;
  }
  switch (r.kind) {
    case record_kind::statement_ok:
      if (engine_error) why = "statement failed: (code " + std::to_string(error.code) + ") " + error.message;
      return engine_error ? outcome::failed : outcome::passed;
    case record_kind::statement_error:
      if (!engine_error) why = "statement succeeded, an error was expected";
      return engine_error ? outcome::passed : outcome::failed;
    case record_kind::query:
      if (engine_error) {
        why = "query failed: (code " + std::to_string(error.code) + ") " + error.message;
        return outcome::failed;
      }
      return run_query(run, r, result, why);
    // hash_threshold and halt are handled in run_script and never reach here.
    default: return outcome::passed;
  }
}

// Runs one script on a fresh database; the counts go to `counts`.
void run_script(script_run &run, const std::string &host, int port, const std::string &password,
                const std::string &database, file_counts &counts) {
  // A script that does not parse counts as one failure and runs nothing.
  std::vector<record> records;
  std::string message;
  if (parse_script(run.path, records, message) != 0) {
    run.failures.push_back(message);
    ++counts.failed;
    return;
  }
  client_error error;
  // Connect, greet and open must succeed in that order; error holds whichever step failed.
  if (client_connect(run.connection, host.c_str(), port, 10000, error) != 0 ||
      client_greet(run.connection, error) != 0 ||
      client_open(run.connection, database, "admin", password, true, error) != 0) {
    run.failures.push_back(run.path + ": cannot open a database: " + client_error_kind_name(error.kind) + ": " +
                           error.message);
    ++counts.failed;
    return;
  }
  // Each statement may take up to 120 s, longer than the 10 s given to connect.
  run.connection.timeout_ms = 120000;
  for (size_t n = 0; n < records.size(); ++n) {
    const record &r = records[n];
    std::string where = run.path + ":" + std::to_string(r.line);
    if (r.kind == record_kind::halt) {
      // Records after halt are counted as not run, not as failures.
      counts.skipped_after_halt = static_cast<int>(records.size() - n - 1);
      break;
    }
    if (r.kind == record_kind::hash_threshold) {
      run.threshold = r.threshold;
      continue;
    }
    const known_difference *known = find_known(run.path, r.line);
    // A listed record is not reported for holding two statements; its entry explains it.
    if (holds_more_than_one_statement(r.sql) && !known)
      run.failures.push_back(where + ": holds more than one statement; the server would run only the first");
    std::string why;
    outcome result = run_record(run, r, why);
    // An expected failure that passes is itself a failure, so the list cannot go stale; one that
    // fails or is ambiguous only adds a note.
    if (known && known->expected_to_fail) {
      if (result == outcome::passed) {
        run.failures.push_back(where + ": passed, but is listed as an expected failure (" + known->reason + ")");
        ++counts.failed;
      } else {
        run.notes.push_back(where + ": expected failure: " + known->reason + " [" + why + "]");
        ++counts.expected_failures;
      }
    } else if (result == outcome::passed) {
      if (known) run.notes.push_back(where + ": " + known->reason);
      ++counts.passed;
    } else if (result == outcome::ambiguous) {
      run.notes.push_back(where + ": fails only because NULL and empty text look alike on the wire [" + why + "]");
      ++counts.ambiguous;
    } else {
      run.failures.push_back(where + ": " + why + "\n    " + shorten(r.sql));
      ++counts.failed;
    }
    // A negative socket means the client dropped the connection, as a time-out or a loss does, so
    // the script stops there.
    if (run.connection.socket < 0) {
      run.failures.push_back(where + ": connection gone; the rest of the script was not run");
      ++counts.failed;
      break;
    }
  }
  // The same connection object is connected again for the next script.
  client_close(run.connection);
}

void collect_scripts(const std::string &path, std::vector<std::string> &scripts) {
  // A directory contributes its .test files, searched recursively and sorted so runs go in a
  // stable order; any other path is taken as a script and fails later if it cannot be read.
  if (std::filesystem::is_directory(path)) {
    std::vector<std::string> found;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(path))
      if (entry.is_regular_file() && entry.path().extension() == ".test") found.push_back(entry.path().string());
    std::sort(found.begin(), found.end());
    scripts.insert(scripts.end(), found.begin(), found.end());
  } else {
    scripts.push_back(path);
  }
}

int usage() {
  fputs("usage: velmora_slt (--server BINARY | --host HOST --port PORT) FILE|DIR...\n"
        "With --host, the administrator's password comes from VELMORA_PASSWORD.\n",
        stderr);
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  std::string server_binary, host = "127.0.0.1";
  int port = 0;
  std::vector<std::string> scripts;
  // Each option takes a value; an option given last without one falls through to usage, and any
  // other word is a script path.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--server" && i + 1 < argc) server_binary = argv[++i];
    else if (arg == "--host" && i + 1 < argc) host = argv[++i];
    else if (arg == "--port" && i + 1 < argc) port = std::atoi(argv[++i]);
    else if (arg.rfind("--", 0) == 0) return usage();
    else collect_scripts(arg, scripts);
  }
  // Exactly one of --server and --port must be given: with both or neither, the two sides compare
  // equal. A --port value that atoi reads as 0 counts as none.
  if (scripts.empty() || (server_binary.empty() == (port == 0))) return usage();

  server_process server;
  std::string password;
  if (!server_binary.empty()) {
    std::string message;
    if (server_process_start(server, server_binary, message) != 0) {
      fprintf(stderr, "velmora_slt: cannot start the server: %s\n", message.c_str());
      return 1;
    }
    port = server.port;
    password = server.password;
  } else {
    const char *from_environment = getenv("VELMORA_PASSWORD");
    if (!from_environment) return usage();
    password = from_environment;
  }

  converter convert;
  client_connection connection;
  file_counts total;
  bool any_failure = false;
  auto start = std::chrono::steady_clock::now();
  for (size_t n = 0; n < scripts.size(); ++n) {
    // A new script_run for each script resets threshold to 8 and clears labels, failures and
    // notes.
    script_run run{scripts[n], connection, convert, 8, {}, {}, {}};
    file_counts counts;
    auto file_start = std::chrono::steady_clock::now();
    // The process id and the script's index give a database name that no other script of this run,
    // and no concurrent runner, shares.
    std::string database = "slt_" + std::to_string(getpid()) + "_" + std::to_string(n);
    run_script(run, host, port, password, database, counts);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - file_start).count();
    for (const std::string &note : run.notes) printf("note: %s\n", note.c_str());
    for (const std::string &failure : run.failures) printf("FAIL: %s\n", failure.c_str());
    printf("%s: %d passed, %d failed, %d ambiguous-only (NULL vs empty), %d expected failures", scripts[n].c_str(),
           counts.passed, counts.failed, counts.ambiguous, counts.expected_failures);
    if (counts.skipped_after_halt) printf(", %d after halt not run", counts.skipped_after_halt);
    printf(" (%.2f s)\n", seconds);
    total.passed += counts.passed;
    total.failed += counts.failed;
    total.ambiguous += counts.ambiguous;
    total.expected_failures += counts.expected_failures;
    // Only counted failures set the exit code; ambiguous records and expected failures do not.
    any_failure = any_failure || counts.failed > 0;
    fflush(stdout);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (scripts.size() > 1)
    printf("total: %d passed, %d failed, %d ambiguous-only (NULL vs empty), %d expected failures (%.2f s)\n",
           total.passed, total.failed, total.ambiguous, total.expected_failures, seconds);
  return any_failure ? 1 : 0;
}

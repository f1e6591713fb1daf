// Result printing for the shell. Widths count UTF-8 characters, not bytes, so
// tables of non-ASCII text stay aligned.
#include "output.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so "héllo", 6 bytes, has
// width 5; a wide or combining character still counts as one.
size_t display_width(std::string_view text) {
  size_t width = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++width;
  return width;
}

// Columns are numbered from one for display: index 0 gives "column1".
std::string column_name(int32_t column) { return "column" + std::to_string(column + 1); }

// True when strtod consumes the whole text and it does not start with white space; "12", "-3.5e2"
// and "inf" pass, while " 12", "12 " and "" do not. The std::string copy supplies the terminating
// NUL that strtod needs and a string_view does not guarantee.
bool looks_numeric(std::string_view text) {
  if (text.empty()) return false;
  char *end = nullptr;
  std::string copy(text);
  std::strtod(copy.c_str(), &end);
  return end && *end == '\0' && !std::isspace(static_cast<unsigned char>(copy[0]));
}

void write(FILE *out, std::string_view text) { fwrite(text.data(), 1, text.size(), out); }

void pad(FILE *out, size_t count) {
  for (size_t i = 0; i < count; ++i) fputc(' ', out);
}

// Works in two passes. The first sets each column's width to the widest of its header name and all
// its values. The second prints the header, a dash rule whose "-+-" joints sit under the " | "
// separators, each padded row, and finally a row count.
void print_table(FILE *out, const output_settings &settings, const client_result &result) {
  std::vector<size_t> widths(static_cast<size_t>(result.column_count), 0);
  for (int32_t c = 0; c < result.column_count; ++c) {
    // Header names are ASCII, so their byte size equals their display width.
    if (settings.headers) widths[c] = column_name(c).size();
    for (int32_t r = 0; r < result.row_count; ++r) widths[c] = std::max(widths[c], display_width(result_value(result, r, c)));
  }
  if (settings.headers) {
    for (int32_t c = 0; c < result.column_count; ++c) {
      std::string name = column_name(c);
      fputs(c ? " | " : " ", out);
      write(out, name);
      pad(out, widths[c] - name.size());
    }
    fputc('\n', out);
    for (int32_t c = 0; c < result.column_count; ++c) {
      fputs(c ? "-+-" : "-", out);
      for (size_t i = 0; i < widths[c]; ++i) fputc('-', out);
    }
    fputs("-\n", out);
  }
  for (int32_t r = 0; r < result.row_count; ++r) {
    for (int32_t c = 0; c < result.column_count; ++c) {
      std::string_view value = result_value(result, r, c);
      // widths[c] is a maximum that already includes this value's width, so the subtraction cannot
      // wrap.
      size_t gap = widths[c] - display_width(value);
      fputs(c ? " | " : " ", out);
      if (looks_numeric(value)) {  // numbers right-aligned, as people read them
        pad(out, gap);
        write(out, value);
      } else {
        write(out, value);
        // Text in the last column gets no trailing padding, so lines end without spaces; numbers
        // there are still padded on the left.
        if (c + 1 < result.column_count) pad(out, gap);
      }
    }
    fputc('\n', out);
  }
  // Printed even with headers off, e.g. "(1 row)" or "(0 rows)".
  fprintf(out, "(%d row%s)\n", result.row_count, result.row_count == 1 ? "" : "s");
}

// Quotes a field only when it holds a comma, quote, CR or LF, or starts or ends with a space;
// inside quotes each quote is doubled, so a"b becomes "a""b".
void print_csv_field(FILE *out, std::string_view value) {
  bool quote = value.find_first_of(",\"\r\n") != std::string_view::npos ||
               (!value.empty() && (value.front() == ' ' || value.back() == ' '));
  if (!quote) return write(out, value);
  fputc('"', out);
  for (char ch : value) {
    if (ch == '"') fputc('"', out);
    fputc(ch, out);
  }
  fputc('"', out);
}

void print_csv(FILE *out, const output_settings &settings, const client_result &result) {
  if (settings.headers) {
    for (int32_t c = 0; c < result.column_count; ++c) {
      if (c) fputc(',', out);
      write(out, column_name(c));
    }
    // Header and records both end in CRLF.
    fputs("\r\n", out);
  }
  for (int32_t r = 0; r < result.row_count; ++r) {
    for (int32_t c = 0; c < result.column_count; ++c) {
      if (c) fputc(',', out);
      print_csv_field(out, result_value(result, r, c));
    }
    fputs("\r\n", out);
  }
}

// Length of the valid UTF-8 sequence at text[at], or 0 when it is not one.
size_t utf8_sequence(std::string_view text, size_t at) {
  unsigned char c = static_cast<unsigned char>(text[at]);
  // The lead byte decides the length: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx gives 3,
  // 11110xxx gives 4, and a stray continuation byte or 0xF8 and above gives 0.
  size_t length = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  // Rejects a sequence that runs past the end, and the leads 0xC0 and 0xC1, whose two-byte forms
  // can only encode values below 0x80.
  if (length == 0 || at + length > text.size() || (length == 2 && c < 0xC2)) return 0;
  for (size_t i = 1; i < length; ++i)
    if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return 0;
  return length;
}

// A JSON string; bytes that are not valid UTF-8 become U+FFFD so the output stays valid JSON.
void print_json_string(FILE *out, std::string_view value) {
  fputc('"', out);
  for (size_t i = 0; i < value.size();) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    size_t length = utf8_sequence(value, i);
    if (length == 0) {
      fputs("\\ufffd", out);
      ++i;
      continue;
    }
    if (c == '"' || c == '\\') fprintf(out, "\\%c", c);
    else if (c == '\n') fputs("\\n", out);
    else if (c == '\r') fputs("\\r", out);
    else if (c == '\t') fputs("\\t", out);
    else if (c < 0x20) fprintf(out, "\\u%04x", c);
    else write(out, value.substr(i, length));
    i += length;
  }
  fputc('"', out);
}

// With headers each row becomes an object keyed column1, column2, ...; without, an array of values
// in column order. Rows are joined by ",\n", and zero rows print as "[]".
void print_json(FILE *out, const output_settings &settings, const client_result &result) {
  fputc('[', out);
  for (int32_t r = 0; r < result.row_count; ++r) {
    fputs(r ? ",\n" : "", out);
    fputc(settings.headers ? '{' : '[', out);
    for (int32_t c = 0; c < result.column_count; ++c) {
      if (c) fputc(',', out);
      if (settings.headers) {
        print_json_string(out, column_name(c));
        fputc(':', out);
      }
      print_json_string(out, result_value(result, r, c));
    }
    fputc(settings.headers ? '}' : ']', out);
  }
  fputs("]\n", out);
}

// Prints each row as "name = value" lines, names right-aligned to the last column's name, which is
// the longest, with a blank line between rows. It needs column_count to be at least 1, which
// output_print guarantees.
void print_line(FILE *out, const client_result &result) {
  size_t width = column_name(result.column_count - 1).size();
  for (int32_t r = 0; r < result.row_count; ++r) {
    if (r) fputc('\n', out);
    for (int32_t c = 0; c < result.column_count; ++c) {
      std::string name = column_name(c);
      pad(out, width - name.size());
      fprintf(out, "%s = ", name.c_str());
      write(out, result_value(result, r, c));
      fputc('\n', out);
    }
  }
}

}  // namespace

// Compares against output_mode_name for each mode, so the accepted names are exactly the ones
// printed; mode is left untouched when nothing matches.
bool output_mode_parse(const std::string &name, output_mode &mode) {
  for (output_mode m : {output_mode::table, output_mode::csv, output_mode::json, output_mode::line})
    if (name == output_mode_name(m)) {
      mode = m;
      return true;
    }
  return false;
}

const char *output_mode_name(output_mode mode) {
  switch (mode) {
    case output_mode::table: return "table";
    case output_mode::csv: return "csv";
    case output_mode::json: return "json";
    case output_mode::line: return "line";
  }
  // Reached only for a value that is none of the enumerators.
  return "table";
}

void output_print(FILE *out, const output_settings &settings, const client_result &result) {
  // This early return also protects print_line, which takes the name of column column_count - 1.
  if (result.column_count == 0) return;
  switch (settings.mode) {
    case output_mode::table: return print_table(out, settings, result);
    case output_mode::csv: return print_csv(out, settings, result);
    case output_mode::json: return print_json(out, settings, result);
    case output_mode::line: return print_line(out, result);
  }
}

// How the shell prints a result: aligned table, CSV, JSON or one value per line.
// The wire carries neither column names nor types, so columns are named
// column1, column2, ... and every value is printed as the text it arrived as.
#pragma once

#include <cstdio>
#include <string>

#include "velmora_client.h"

enum class output_mode { table, csv, json, line };

struct output_settings {
  output_mode mode = output_mode::table;
  bool headers = true;
};

// The mode for a name ("table", "csv", "json", "line"); false for another name.
bool output_mode_parse(const std::string &name, output_mode &mode);
const char *output_mode_name(output_mode mode);

// Prints a result with columns; a result without columns prints nothing.
void output_print(FILE *out, const output_settings &settings, const client_result &result);

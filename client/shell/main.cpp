// velmora: the interactive and scriptable shell of Velmora Server, in the manner
// of psql and sqlite3. Each SQL statement is one request; the server runs only
// the first statement of a text, so the shell splits input at statement ends.
#include <fcntl.h>
#include <getopt.h>
#include <readline/history.h>
#include <readline/readline.h>
#include <signal.h>
#include <sqlite3.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "output.h"
#include "velmora_client.h"

namespace {

// Exit codes returned by main; a lost connection yields 2 even when a statement also failed,
// because the lost check comes first.
constexpr int exit_ok = 0;
constexpr int exit_statement_failed = 1;
constexpr int exit_no_connection = 2;  // usage error, connection failure or loss
// Bound on nested .read files, which stops a file that reads itself from recursing without end.
constexpr int max_read_depth = 16;
constexpr const char *password_variable = "VELMORA_PASSWORD";

const char *usage_text =
    "velmora: the Velmora Server shell.\n"
    "\n"
    "Usage: velmora [OPTION]... DATABASE\n"
    "\n"
    "  -h, --host=HOST        server host (default 127.0.0.1)\n"
    "  -p, --port=PORT        server port (default 4000)\n"
    "  -U, --username=USER    user name (default admin)\n"
    "      --create           create the database when it does not exist\n"
    "  -c, --command=SQL      run SQL (may be given more than once) and exit\n"
    "      --mode=MODE        output mode: table (default), csv, json, line\n"
    "      --timeout=SECONDS  longest wait for one reply (default 60)\n"
    "      --help             show this help and exit\n"
    "\n"
    "The password is read from the VELMORA_PASSWORD environment variable, or asked\n"
    "for without echo on the terminal. Without -c, SQL is read from standard input:\n"
    "interactively with line editing when it is a terminal. Statements end with ';'.\n"
    "Exit status: 0 on success, 1 when a statement failed, 2 when the connection\n"
    "could not be made or was lost, or the command line was wrong.\n";

const char *dot_help_text =
    ".create NAME          create (if needed) and open database NAME\n"
    ".headers on|off       show column headers\n"
    ".help                 show this help\n"
    ".mode [MODE]          show or set the output mode: table, csv, json, line\n"
    ".open NAME            open existing database NAME\n"
    ".quit, .exit          leave the shell\n"
    ".read FILE            run the statements in FILE\n"
    ".timer on|off         show how long each statement took\n"
    "\n"
    "The server sends no column names, so columns are shown as column1, column2, ...\n"
    "It sends every value as text and does not tell NULL from an empty text: both\n"
    "show as empty.\n";

// Holds the state shared by every function below: one connection, the login details reused by
// .open and .create, output settings and the flags that decide when to stop and what exit status
// to give.
struct shell {
  client_connection connection;
  std::string user;
  std::string password;
  std::string database;  // empty after a refused open: the server may have closed the earlier one
  output_settings output;
  bool timer = false;
  bool failed = false;  // a statement or command failed
  bool stop = false;    // .quit, or the connection is gone
  // Set only when a failure leaves the connection's socket negative; main then returns
  // exit_no_connection.
  bool lost = false;
  // Count of .read files currently being run, checked against max_read_depth.
  int read_depth = 0;
};

// Engine errors carry a server code worth showing; other kinds are shown by their kind name
// instead.
void report(const client_error &error) {
  if (error.kind == client_error_kind::engine)
    fprintf(stderr, "Error (code %d): %s\n", error.code, error.message.c_str());
  else
    fprintf(stderr, "Error: %s: %s\n", client_error_kind_name(error.kind), error.message.c_str());
}

// After a loss, breach or time-out the client has closed the connection.
void note_failure(shell &s, const client_error &error) {
  report(error);
  s.failed = true;
  // A negative socket after the failure means the connection is gone, so further statements cannot
  // run: the shell stops, and the exit status becomes 2.
  if (s.connection.socket < 0) {
    s.lost = true;
    s.stop = true;
  }
}

// Runs one statement as one request; it prints the result or reports the error, then the timing if
// .timer is on.
void run_statement(shell &s, const std::string &sql) {
  client_result result;
  client_error error;
  auto start = std::chrono::steady_clock::now();
  int rc = client_execute(s.connection, sql, result, error);
  // The time is measured around the request alone, so printing the result is not counted.
  double elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  if (rc == 0) output_print(stdout, s.output, result);
  else note_failure(s, error);
  // The time is printed for failed statements too.
  if (s.timer) printf("Time: %.3f ms\n", elapsed);
  // Flushed so results appear in order with the error messages written to stderr.
  fflush(stdout);
}

bool blank(const std::string &text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string::npos; }

// Runs every complete statement at the start of `pending` and keeps the rest.
// A ';' inside a string, a comment or a trigger body does not end a statement.
void run_complete_statements(shell &s, std::string &pending) {
  // Text before start has already been run; only text after it is still pending.
  size_t start = 0;
  // Every ';' is tried as a possible end. For "select 'a;b'; select 2;", the first candidate
  // "select 'a;" is incomplete (open string) and is skipped; "select 'a;b';" is complete and runs;
  // "select 2;" then runs.
  for (size_t at = pending.find(';'); at != std::string::npos && !s.stop; at = pending.find(';', at + 1)) {
    std::string candidate = pending.substr(start, at + 1 - start);
    if (!sqlite3_complete(candidate.c_str())) continue;
    // A bare ';' with nothing before it still counts as complete and advances start, but sends no
    // request.
    if (!blank(candidate.substr(0, candidate.size() - 1))) run_statement(s, candidate);
    start = at + 1;
  }
  // Keeps only the unfinished tail, so the next line is appended to it; when the loop stopped
  // early, the unrun statements stay here.
  pending.erase(0, start);
  if (blank(pending)) pending.clear();
}

// Used at end of input and for each -c argument, where no further line can complete a statement.
void run_text_end(shell &s, std::string &pending) {
  run_complete_statements(s, pending);
  if (!s.stop && !blank(pending)) run_statement(s, pending);  // the last statement may lack its ';'
  pending.clear();
}

void run_file(shell &s, const std::string &path);

// Splits on whitespace, so dot-command arguments cannot contain spaces.
std::vector<std::string> split_words(const std::string &line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  std::string word;
  while (in >> word) words.push_back(word);
  return words;
}

// Accepts exactly one argument spelled on or off; anything else leaves value unchanged and returns
// false.
bool parse_on_off(const std::vector<std::string> &words, bool &value) {
  if (words.size() == 2 && (words[1] == "on" || words[1] == "off")) {
    value = words[1] == "on";
    return true;
  }
  return false;
}

// Shared by .open and .create, which differ only in the create flag passed to the server.
void open_database(shell &s, const std::string &name, bool create) {
  client_error error;
  if (client_open(s.connection, name, s.user, s.password, create, error) == 0) {
    s.database = name;
    return;
  }
  s.database.clear();
  note_failure(s, error);
}

// Precondition: line starts with '.', so words has at least one element and words[0] is safe.
void run_dot_command(shell &s, const std::string &line) {
  std::vector<std::string> words = split_words(line);
  const std::string &command = words[0];
  // Every usage error counts as a failure for the exit status, like a failed statement.
  auto usage = [&](const char *text) {
    fprintf(stderr, "Usage: %s\n", text);
    s.failed = true;
  };
  if (command == ".quit" || command == ".exit") {
    // Only sets the flag; run_stream and run_interactive see it and leave their loops without
    // running pending text.
    s.stop = true;
  } else if (command == ".help") {
    fputs(dot_help_text, stdout);
  } else if (command == ".mode") {
    if (words.size() == 1) printf("%s\n", output_mode_name(s.output.mode));
    else if (words.size() != 2 || !output_mode_parse(words[1], s.output.mode)) usage(".mode table|csv|json|line");
  } else if (command == ".headers") {
    if (!parse_on_off(words, s.output.headers)) usage(".headers on|off");
  } else if (command == ".timer") {
    if (!parse_on_off(words, s.timer)) usage(".timer on|off");
  } else if (command == ".open" || command == ".create") {
    if (words.size() != 2) return usage(command == ".open" ? ".open NAME" : ".create NAME");
    open_database(s, words[1], command == ".create");
  } else if (command == ".read") {
    if (words.size() != 2) return usage(".read FILE");
    // Recurses through run_stream and run_line, so a file may itself use .read, up to
    // max_read_depth deep.
    run_file(s, words[1]);
  } else {
    fprintf(stderr, "Error: unknown command %s; .help lists the commands\n", command.c_str());
    s.failed = true;
  }
  fflush(stdout);
}

// One line of input: a dot command when no statement is pending, otherwise SQL.
void run_line(shell &s, std::string &pending, const std::string &line) {
  // A line starting with '.' is a dot command only between statements; in the middle of a
  // statement it is appended as SQL.
  if (blank(pending)) {
    size_t first = line.find_first_not_of(" \t");
    if (first != std::string::npos && line[first] == '.') return run_dot_command(s, line.substr(first));
  }
  // The newline keeps line boundaries, so a '--' comment ends at the line's end rather than
  // swallowing the next line.
  pending += line;
  pending += '\n';
  run_complete_statements(s, pending);
}

// Each stream has its own pending text, so a statement left unfinished in a .read file never joins
// the text of the file that read it.
void run_stream(shell &s, std::istream &in) {
  std::string pending, line;
  while (!s.stop && std::getline(in, line)) run_line(s, pending, line);
  // At end of input the last statement runs even without ';'; after a stop nothing more runs.
  if (!s.stop) run_text_end(s, pending);
}

void run_file(shell &s, const std::string &path) {
  std::ifstream in(path);
  // An unreadable file is checked before the depth, so it fails without changing read_depth.
  if (!in) {
    fprintf(stderr, "Error: cannot read %s\n", path.c_str());
    s.failed = true;
    return;
  }
  if (s.read_depth >= max_read_depth) {
    fprintf(stderr, "Error: .read nested more than %d deep\n", max_read_depth);
    s.failed = true;
    return;
  }
  ++s.read_depth;
  run_stream(s, in);
  // Restored after the stream ends, including when it stopped early, so sibling .read commands get
  // the same allowance.
  --s.read_depth;
}

std::string history_path() {
  const char *home = getenv("HOME");
  // Without HOME, history is neither read nor written.
  return home ? std::string(home) + "/.velmora_history" : std::string();
}

// Ctrl-C at the prompt throws away what is being typed, the pending statement
// included, as in psql. The handler only sets the flag; readline's event hook,
// called when a signal interrupts its wait, acts on it without leaving readline.
volatile sig_atomic_t interrupted = 0;

// What the interrupt hook must clear, reachable from it only through current_typing.
struct typing {
  std::string pending;  // the statement being typed
  std::string entry;    // its lines, for the history
  std::string primary_prompt;
};
// Non-null only while run_interactive runs, so the hook does nothing at other times.
typing *current_typing = nullptr;

// Only stores the flag; the readline work is left to discard_on_interrupt, outside the signal
// handler.
void on_interrupt(int) { interrupted = 1; }

int discard_on_interrupt() {
  if (interrupted && current_typing) {
    interrupted = 0;
    current_typing->pending.clear();
    current_typing->entry.clear();
    // Empties the edit line, moves to a new line and redraws with the primary prompt, since the
    // discarded statement no longer needs a continuation prompt.
    rl_replace_line("", 0);
    rl_crlf();
    rl_set_prompt(current_typing->primary_prompt.c_str());
    rl_on_new_line();
    rl_redisplay();
  }
  // Returning 0 lets readline go on waiting for input.
  return 0;
}

void run_interactive(shell &s) {
  std::string history = history_path();
  if (!history.empty()) read_history(history.c_str());
  typing t;
  current_typing = &t;
  // sa_flags stays zero, so SA_RESTART is not set and the handler only sets the flag.
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigaction(SIGINT, &action, nullptr);
  rl_signal_event_hook = discard_on_interrupt;
  std::string &pending = t.pending, &entry = t.entry;
  while (!s.stop) {
    std::string name = s.database.empty() ? "velmora" : s.database;
    t.primary_prompt = name + "=> ";
    // "name=> " begins a statement; "name-> " shows that a statement is still pending.
    std::string prompt = blank(pending) ? t.primary_prompt : name + "-> ";
    interrupted = 0;  // a Ctrl-C while a statement ran has nothing left to discard
    char *raw = readline(prompt.c_str());
    if (!raw) {  // end of input
      fputc('\n', stdout);
      break;
    }
    std::string line(raw);
    free(raw);
    // Blank lines are left out of the history entry, but still go to run_line so the pending text
    // keeps its line breaks.
    if (!blank(line)) entry += (entry.empty() ? "" : "\n") + line;
    run_line(s, pending, line);
    // A statement typed over several lines becomes one history entry, joined with newlines.
    if (blank(pending) && !entry.empty()) {  // a whole statement or command is one history entry
      add_history(entry.c_str());
      entry.clear();
    }
  }
  current_typing = nullptr;
  // History is written only on a normal exit from the loop: end of input, .quit or a lost
  // connection.
  if (!history.empty()) write_history(history.c_str());
}

// Reads a line from the terminal with echo off; false when there is no terminal.
bool prompt_password(const std::string &user, std::string &password) {
  // The terminal is opened directly rather than using stdin, so a password can be asked for even
  // when SQL is piped in.
  int tty = open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (tty < 0) return false;
  std::string prompt = "Password for user " + user + ": ";
  (void)!write(tty, prompt.data(), prompt.size());
  termios saved{};
  bool restore = tcgetattr(tty, &saved) == 0;
  if (restore) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH also discards typed input not yet read, so earlier keystrokes do not end up in the
    // password.
    tcsetattr(tty, TCSAFLUSH, &quiet);
  }
  password.clear();
  char ch;
  while (read(tty, &ch, 1) == 1 && ch != '\n' && ch != '\r') password += ch;
  // Echo is restored only when the settings were read, and so were changed.
  if (restore) tcsetattr(tty, TCSAFLUSH, &saved);
  (void)!write(tty, "\n", 1);
  close(tty);
  return true;
}

// Parses a whole base-10 number within [low, high]: "4000" passes; "4000x", "" and "70000" for a
// port fail.
bool parse_number(const char *text, long low, long high, long &value) {
  char *end = nullptr;
  // errno is cleared first so that an ERANGE from strtol shows up as a failure rather than a
  // clamped value.
  errno = 0;
  value = strtol(text, &end, 10);
  return errno == 0 && end != text && *end == '\0' && value >= low && value <= high;
}

}  // namespace

int main(int argc, char **argv) {
  std::string host = "127.0.0.1";
  long port = client_default_port;
  long timeout_seconds = 60;
  bool create = false;
  std::vector<std::string> commands;
  shell s;
  s.user = "admin";

  // Long-only options get codes from 1000 up so they cannot collide with the short option
  // characters.
  enum { option_create = 1000, option_mode, option_help, option_timeout };
  static const option options[] = {
      {"host", required_argument, nullptr, 'h'},       {"port", required_argument, nullptr, 'p'},
      {"username", required_argument, nullptr, 'U'},   {"command", required_argument, nullptr, 'c'},
      {"create", no_argument, nullptr, option_create}, {"mode", required_argument, nullptr, option_mode},
      {"help", no_argument, nullptr, option_help},     {"timeout", required_argument, nullptr, option_timeout},
      {nullptr, 0, nullptr, 0}};
  int option;
  while ((option = getopt_long(argc, argv, "h:p:U:c:", options, nullptr)) != -1) {
    switch (option) {
      case 'h': host = optarg; break;
      case 'p':
        if (!parse_number(optarg, 1, 65535, port)) {
          fprintf(stderr, "velmora: invalid port %s\n", optarg);
          return exit_no_connection;
        }
        break;
      case 'U': s.user = optarg; break;
      case 'c': commands.push_back(optarg); break;
      case option_create: create = true; break;
      case option_mode:
        if (!output_mode_parse(optarg, s.output.mode)) {
          fprintf(stderr, "velmora: unknown mode %s (table, csv, json, line)\n", optarg);
          return exit_no_connection;
        }
        break;
      case option_timeout:
        if (!parse_number(optarg, 1, 86400, timeout_seconds)) {
          fprintf(stderr, "velmora: invalid time-out %s\n", optarg);
          return exit_no_connection;
        }
        break;
      case option_help: fputs(usage_text, stdout); return exit_ok;
      default: fputs("Try 'velmora --help'.\n", stderr); return exit_no_connection;
    }
  }
  // Exactly one argument must remain after the options: the database name.
  if (optind != argc - 1) {
    fprintf(stderr, "velmora: give exactly one DATABASE\nTry 'velmora --help'.\n");
    return exit_no_connection;
  }
  std::string database = argv[optind];

  if (const char *from_environment = getenv(password_variable)) s.password = from_environment;
  else if (!prompt_password(s.user, s.password)) {
    fprintf(stderr, "velmora: no password: set %s or run from a terminal\n", password_variable);
    return exit_no_connection;
  }

  client_error error;
  // The time-out is given in milliseconds; at most 86400 * 1000, which fits in an int.
  if (client_connect(s.connection, host.c_str(), static_cast<int>(port), static_cast<int>(timeout_seconds * 1000),
                     error) != 0 ||
      client_greet(s.connection, error) != 0) {
    fprintf(stderr, "velmora: cannot reach %s:%ld: %s: %s\n", host.c_str(), port, client_error_kind_name(error.kind),
            error.message.c_str());
    return exit_no_connection;
  }
  // A refused first open ends the program with status 2, unlike .open inside the shell, which only
  // marks a failure and carries on.
  if (client_open(s.connection, database, s.user, s.password, create, error) != 0) {
    if (error.kind == client_error_kind::open_refused)
      fprintf(stderr, "velmora: the server refused to open database %s (wrong user or password, a bad name, %s)\n",
              database.c_str(), create ? "or it cannot be created" : "or it does not exist: --create makes it");
    else
      fprintf(stderr, "velmora: %s: %s\n", client_error_kind_name(error.kind), error.message.c_str());
    return exit_no_connection;
  }
  s.database = database;

  if (!commands.empty()) {
    // Each -c text is run through run_text_end, so it may hold several statements and its last one
    // may lack ';'; later texts are skipped once the connection is lost or .quit is given.
    for (const std::string &sql : commands) {
      if (s.stop) break;
      std::string pending = sql;
      run_text_end(s, pending);
    }
  } else if (isatty(STDIN_FILENO)) {
    run_interactive(s);
  } else {
    std::ios::sync_with_stdio(false);
    run_stream(s, std::cin);
  }
  // A lost connection takes precedence over an ordinary statement failure.
  if (s.lost) return exit_no_connection;
  return s.failed ? exit_statement_failed : exit_ok;
}
